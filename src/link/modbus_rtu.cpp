#include "link/modbus_rtu.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/crc.h"
#include "core/log.h"
#include "core/text.h"
#include "core/modbus_frame.h"

namespace torva {
namespace {

bool crc_ok(const uint8_t *p, size_t n) {
    return crc16_modbus(p, n - 2) == static_cast<uint16_t>(p[n - 2] | p[n - 1] << 8);
}

} // namespace

std::string modbus_exception_name(uint8_t code) {
    static constexpr std::array<const char *, 12> names = {
        nullptr,          "IllegalFunction",  "IllegalDataAddress", "IllegalDataValue",
        "ServerDeviceFailure", "Acknowledge", "ServerDeviceBusy",   nullptr,
        "MemoryParityError", nullptr,         "GatewayPathUnavailable", "GatewayTargetDevice"};
    if (code < names.size() && names[code]) return names[code];
    return fmt::format("Custom({})", code);
}

std::string modbus_exception_description(uint8_t code) {
    static constexpr std::array<const char *, 12> texts = {
        nullptr, "Illegal function", "Illegal data address", "Illegal data value", "Server device failure",
        "Acknowledge", "Server device busy", nullptr, "Memory parity error", nullptr, "Gateway path unavailable",
        "Gateway target device failed to respond"};
    if (code < texts.size() && texts[code]) return texts[code];
    return "Custom";
}

ReplyPattern ReplyPattern::of_request(std::span<const uint8_t> frame) {
    ReplyPattern p;
    p.slave = frame[0];
    p.function = frame[1];
    if (p.is_read())
        p.data_bytes = static_cast<uint16_t>(2 * (frame[4] << 8 | frame[5]));
    else
        std::copy_n(frame.begin() + 2, 4, p.echo.begin());
    return p;
}

ReplySearch find_reply(std::span<const uint8_t> bytes, const ReplyPattern &p) {
    ReplySearch r;
    const uint8_t exception_fc = static_cast<uint8_t>(p.function | 0x80);
    size_t at = 0;
    for (; at + 2 <= bytes.size(); ++at) {
        const uint8_t *b = bytes.data() + at;
        const size_t have = bytes.size() - at;
        if (b[0] != p.slave || (b[1] != p.function && b[1] != exception_fc)) continue;
        const bool exception = b[1] == exception_fc;
        size_t need = 5;
        if (!exception) {
            if (p.is_read()) {
                if (have < 3) break;
                if (b[2] != p.data_bytes) continue; // a byte count of 256 or more never matches
                need = 5 + b[2];
            } else {
                need = 8;
                if (!std::equal(p.echo.begin(), p.echo.begin() + std::min<size_t>(4, have - 2), b + 2)) continue;
            }
        }
        if (have < need) break; // a candidate still arriving: wait for the rest
        if (!crc_ok(b, need)) {
            if (!r.crc_failed) {
                r.crc_failed = true;
                r.damaged_offset = at;
                r.damaged_length = need;
            }
            continue;
        }
        r.kind = ReplySearch::Kind::Found;
        r.offset = at;
        r.length = need;
        r.exception = exception;
        return r;
    }
    r.offset = at;
    return r;
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave)
    : port_(std::move(port)), slave_(slave) {}

Result<void> ModbusRtuClient::disconnect() {
    port_.reset();
    return {};
}

void ModbusRtuClient::owe(const ReplyPattern &p, std::span<const uint8_t> frame, Clock::time_point try_end) {
    // The reply may still come after the try's end, plus its own time on the
    // line (10 bits a byte).
    const uint32_t baud = port_->baud_rate();
    const auto on_line = std::chrono::microseconds(baud == 0 ? 0 : p.reply_length() * 10'000'000 / baud);
    const auto now = Clock::now();
    expect_stray_input(now);
    forget_past_owed(now);
    owed_.push_back({p, std::vector<uint8_t>(frame.begin(), frame.end()), call_,
                     try_end + kLateReplyWindow + on_line});
}

void ModbusRtuClient::forget_past_owed(Clock::time_point now) {
    std::erase_if(owed_, [&](const Owed &o) { return o.until <= now; });
}

void ModbusRtuClient::expect_stray_input(Clock::time_point now) {
    if (drop_input_until_ == kDropOnce || drop_input_until_ < now + kStaleInputHorizon)
        drop_input_until_ = now + kStaleInputHorizon;
}

bool ModbusRtuClient::same_request(const Owed &o, std::span<const uint8_t> frame) const {
    // A read's reply owed to an earlier call holds the values of then.
    return std::ranges::equal(o.request, frame) && (o.call == call_ || !o.pattern.is_read());
}

std::optional<Clock::time_point> ModbusRtuClient::doubtful(std::span<const uint8_t> frame, const ReplyPattern &p,
                                                           bool exception, Clock::time_point since) const {
    bool doubt = false;
    Clock::time_point others_until{};
    for (const auto &o : owed_) {
        if (o.pattern.slave != p.slave || o.pattern.function != p.function || same_request(o, frame)) continue;
        others_until = std::max(others_until, o.until);
        // A reply owed until before these bytes came had come before them.
        if (o.until > since && (exception || o.pattern == p)) doubt = true;
    }
    if (!doubt) return std::nullopt;
    return others_until;
}

void ModbusRtuClient::took_reply(const ReplyPattern &p, std::span<const uint8_t> frame, Clock::time_point since,
                                 Clock::time_point try_end) {
    auto earlier = std::ranges::find_if(owed_, [&](const Owed &o) { return o.until > since && same_request(o, frame); });
    if (earlier == owed_.end()) return; // the reply was this try's own
    // One of the two replies has come, the earlier try's or this one's: the
    // other is owed, at the latest until this try's would be.
    owed_.erase(earlier);
    owe(p, frame, try_end);
}

void ModbusRtuClient::await_owed_reads(const ReplyPattern &p) {
    forget_past_owed(Clock::now());
    size_t owed = 0;
    Clock::time_point until{};
    for (const auto &o : owed_)
        if (o.pattern == p) {
            ++owed;
            until = std::max(until, o.until);
        }
    if (owed == 0) return; // nothing late could pass for this read's reply
    // Read until each owed reply has come (and is dropped with everything
    // before it) or none can come any more. An exception could be owed to
    // any request of the function, so it settles nothing.
    in_.clear();
    uint8_t chunk[512];
    while (Clock::now() < until) {
        auto got = port_->read_some(chunk, until);
        if (!got || *got == 0) return;
        in_.insert(in_.end(), chunk, chunk + *got);
        for (;;) {
            auto found = find_reply(in_, p);
            if (found.kind != ReplySearch::Kind::Found) {
                in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(found.offset));
                break;
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(found.offset + found.length));
            if (found.exception) continue;
            // One of the owed replies came.
            owed_.erase(std::ranges::find_if(owed_, [&](const Owed &o) { return o.pattern == p; }));
            if (--owed == 0) return;
        }
    }
}

void ModbusRtuClient::drop_input_until(Clock::time_point until) {
    uint8_t chunk[512];
    while (Clock::now() < until) {
        auto got = port_->read_some(chunk, until);
        if (!got || *got == 0) return;
    }
}

RtuOutcome ModbusRtuClient::exchange(std::span<const uint8_t> frame, RtuTry t) {
    if (!port_) {
        RtuOutcome out;
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = "Transport(NotConnected)";
        return out;
    }
    if (!t.retry) ++call_;
    const ReplyPattern pattern = ReplyPattern::of_request(frame);
    if (pattern.is_read() && !t.retry) await_owed_reads(pattern);
    std::optional<Clock::time_point> doubtful_until;
    RtuOutcome out = attempt(frame, pattern, t.timeout, doubtful_until);
    // A doubtful reply: let every reply owed to another request pass, then
    // ask again in a try of its own. No reply owed to another request can
    // come after that, so the next try takes what answers it.
    while (doubtful_until) {
        drop_input_until(*doubtful_until);
        out = attempt(frame, pattern, t.timeout, doubtful_until);
    }
    return out;
}

RtuOutcome ModbusRtuClient::attempt(std::span<const uint8_t> frame, const ReplyPattern &pattern,
                                    std::chrono::milliseconds timeout,
                                    std::optional<Clock::time_point> &doubtful_until) {
    RtuOutcome out;
    doubtful_until.reset();
    // The try starts here: its time-out belongs to it alone.
    const Clock::time_point start = Clock::now();
    const Deadline deadline = start + timeout;
    // Since when the input is known to have held nothing: what is read later
    // arrived after it. Nothing is known of input that was not dropped (no
    // reply can be owed then).
    Clock::time_point quiet = Clock::time_point::min();
    if (start < drop_input_until_) {
        port_->discard_input();
        quiet = start;
        if (drop_input_until_ == kDropOnce) drop_input_until_ = {};
    }
    if (auto w = port_->write_all(frame, deadline); !w) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", w.error().message);
        return out;
    }
    // Measured from the write: its reply is owed until the window after that.
    const Clock::time_point try_end = Clock::now() + timeout;
    in_.clear();
    std::string damaged; // the first candidate that failed its CRC
    uint8_t chunk[512];
    Clock::time_point chunk_since = quiet; // the last bytes read arrived after this
    bool looked_past_deadline = false;
    for (;;) {
        auto found = find_reply(in_, pattern);
        if (found.crc_failed && damaged.empty())
            damaged = hex_byte_list(std::span(in_.data() + found.damaged_offset, found.damaged_length));
        if (found.kind == ReplySearch::Kind::Found) {
            if (found.offset + found.length < in_.size() || found.offset > 0)
                expect_stray_input(Clock::now()); // bytes besides the reply: more may follow
            // The reply was found once its last bytes came, in the last read.
            if ((doubtful_until = doubtful(frame, pattern, found.exception, chunk_since))) {
                owe(pattern, frame, try_end);
                return out;
            }
            took_reply(pattern, frame, chunk_since, try_end);
            const uint8_t *reply = in_.data() + found.offset;
            if (found.exception) {
                out.kind = RtuOutcome::Kind::Exception;
                out.exception = reply[2];
                return out;
            }
            if (pattern.is_read()) {
                out.registers.resize(pattern.data_bytes / 2);
                for (size_t i = 0; i < out.registers.size(); ++i)
                    out.registers[i] = static_cast<uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
            }
            return out;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(found.offset));
        // Checked before every read, so a line that never runs dry cannot
        // hold the try past its deadline; a thread that runs late still
        // takes one look at what arrived by then.
        if (Clock::now() >= deadline) {
            if (looked_past_deadline) break;
            looked_past_deadline = true;
        }
        // The rest of the reply is rarely there yet: wait for it, then read.
        auto readable = port_->wait_readable(deadline);
        if (readable && !*readable) break;
        const Clock::time_point before_read = Clock::now();
        auto got = readable ? port_->read_some(chunk, deadline) : Result<size_t>(std::unexpected(readable.error()));
        if (!got) {
            out.kind = RtuOutcome::Kind::ClientError;
            out.error = fmt::format("Transport({})", got.error().message);
            return out;
        }
        in_.insert(in_.end(), chunk, chunk + *got);
        chunk_since = quiet;
        if (*got < sizeof chunk) quiet = before_read; // the read took all there was
    }
    owe(pattern, frame, std::max(try_end, Clock::now()));
    if (!damaged.empty()) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Protocol(InvalidCrc {})", damaged);
        return out;
    }
    out.kind = RtuOutcome::Kind::Timeout;
    return out;
}

RtuOutcome ModbusRtuClient::request(ModbusRequest::Kind kind, uint16_t address, uint16_t count,
                                    std::span<const uint16_t> values, RtuTry t) {
    auto frame = encode_request_frame(kind, slave_, address, count, values);
    if (!frame) {
        RtuOutcome o;
        o.kind = RtuOutcome::Kind::ClientError;
        o.error = "Protocol(RequestTooLong)";
        return o;
    }
    return exchange(frame->view(), t);
}

RtuOutcome ModbusRtuClient::read_holding_registers(uint16_t address, uint16_t count, RtuTry t) {
    return request(ModbusRequest::Kind::ReadHolding, address, count, {}, t);
}

RtuOutcome ModbusRtuClient::read_input_registers(uint16_t address, uint16_t count, RtuTry t) {
    return request(ModbusRequest::Kind::ReadInput, address, count, {}, t);
}

RtuOutcome ModbusRtuClient::write_single_register(uint16_t address, uint16_t value, RtuTry t) {
    const uint16_t one[1] = {value};
    return request(ModbusRequest::Kind::WriteSingle, address, 0, one, t);
}

RtuOutcome ModbusRtuClient::write_multiple_registers(uint16_t address, std::span<const uint16_t> values, RtuTry t) {
    return request(ModbusRequest::Kind::WriteMultiple, address, 0, values, t);
}

} // namespace torva
