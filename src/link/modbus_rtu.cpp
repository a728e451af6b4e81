#include "link/modbus_rtu.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/crc.h"
#include "core/log.h"
#include "core/text.h"
#include "core/modbus_frame.h"

namespace torva {

SerialRtuLine::SerialRtuLine(std::shared_ptr<SerialPort> port) : port_(std::move(port)) {
    // Only a UART shifts the bytes out and in at the rate it was set to: a
    // built-in one (ttyS, major 4; ttyAMA, 204) or a USB-serial bridge
    // (ttyUSB, 188). A pseudo-terminal carries them at once, and a USB device
    // that only presents itself as a serial port (ttyACM) may answer sooner
    // than its nominal rate allows, so there no reply is judged by its time
    // on the line.
    struct stat st{};
    paced_ = ::fstat(port_->fd(), &st) == 0 && S_ISCHR(st.st_mode) &&
             (major(st.st_rdev) == 4 || major(st.st_rdev) == 188 || major(st.st_rdev) == 204);
}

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

namespace {

// The longest Modbus RTU frame: a damaged reply is no longer.
constexpr uint32_t kLongestRtuFrame = 256;

// The length of a frame from a Modbus slave starting at `b` (`have` bytes
// there) as its function code gives it; 0 for a function whose frames have
// no length of their own, SIZE_MAX while the byte that gives it is still to come.
size_t frame_length(const uint8_t *b, size_t have) {
    const uint8_t function = b[1];
    if ((function & 0x80) != 0) return 5;
    if (function >= 1 && function <= 4) return have < 3 ? SIZE_MAX : 5u + b[2];
    if (function == 5 || function == 6 || function == 15 || function == 16) return 8;
    return 0;
}

} // namespace

ReplySearch find_reply(std::span<const uint8_t> bytes, const ReplyPattern &p, std::span<const ReplyPattern> others,
                       std::span<const uint8_t> slaves, size_t taken) {
    ReplySearch r;
    std::optional<size_t> keep;     // the first damaged candidate still arriving
    std::optional<size_t> arriving; // the first reply of a request asked still arriving
    // Up to here the bytes are the rest of a frame taken or passed over:
    // only a reply that starts among them and runs on past them is read.
    size_t inside = taken;
    size_t at = 0;
    for (; at + 2 <= bytes.size(); ++at) {
        const uint8_t *b = bytes.data() + at;
        const size_t have = bytes.size() - at;
        bool more_to_come = false;
        // Whether a reply of `q` starts here (filling `r`).
        auto fits = [&](const ReplyPattern &q, ReplySearch::Fits what) {
            const uint8_t exception_fc = static_cast<uint8_t>(q.function | 0x80);
            if (b[0] != q.slave || (b[1] != q.function && b[1] != exception_fc)) return false;
            const bool exception = b[1] == exception_fc;
            size_t need = 5;
            if (!exception) {
                if (q.is_read()) {
                    if (have < 3) {
                        more_to_come = true;
                        return false;
                    }
                    if (b[2] != q.data_bytes) return false; // a byte count of 256 or more never matches
                    need = 5 + b[2];
                } else {
                    need = 8;
                    if (!std::equal(q.echo.begin(), q.echo.begin() + std::min<size_t>(4, have - 2), b + 2)) return false;
                }
            }
            if (have < need) {
                more_to_come = true;
                return false;
            }
            if (at + need <= inside) return false; // all of it inside that frame
            if (!crc_ok(b, need)) {
                if (what == ReplySearch::Fits::Own && !r.crc_failed && at >= inside) {
                    r.crc_failed = true;
                    r.damaged_offset = at;
                    r.damaged_length = need;
                }
                return false;
            }
            r.kind = ReplySearch::Kind::Found;
            r.offset = at;
            r.length = need;
            r.exception = exception;
            r.fits = what;
            r.pattern = q;
            return true;
        };
        if (fits(p, ReplySearch::Fits::Own)) return r;
        for (const ReplyPattern &q : others)
            if (!(q == p) && fits(q, ReplySearch::Fits::Other)) return r;
        // Inside a frame taken or passed over only a reply that runs on
        // past its end starts: that frame was cut short, and its CRC came
        // out right on the first bytes of the next.
        if (at < inside) {
            if (more_to_come && !arriving) arriving = at;
            continue;
        }
        // A reply still arriving: wait for the rest. But a whole reply of a
        // request asked after it (a frame of its length would overlap it)
        // says that it was cut short on the line: that one is taken.
        if (more_to_come && !arriving) arriving = at;
        if (arriving) continue;
        const size_t need = frame_length(b, have);
        if (std::ranges::find(slaves, b[0]) == slaves.end()) {
            // A whole frame of a slave nobody asked is passed over as one:
            // its bytes may hold what reads as a frame of ours.
            if (need != 0 && need != SIZE_MAX && need <= have && crc_ok(b, need)) inside = at + need;
            continue;
        }
        if (need == 0) continue;
        if (need > have) {
            if (!keep) keep = at;
            continue;
        }
        if (!crc_ok(b, need)) continue;
        // A frame naming a function no request of ours to that slave asked
        // (nor its exception) answers nothing: a slave answers with the
        // function it was asked. It is noise whose CRC came out right, and
        // is passed over like noise whose CRC did not.
        const auto asked = [&](const ReplyPattern &q) { return q.slave == b[0] && q.function == (b[1] & 0x7F); };
        if (!asked(p) && std::ranges::none_of(others, asked)) continue;
        r.kind = ReplySearch::Kind::Found;
        r.offset = at;
        r.length = need;
        r.exception = (b[1] & 0x80) != 0;
        r.fits = ReplySearch::Fits::Damaged;
        r.pattern = ReplyPattern{};
        r.pattern.slave = b[0];
        r.pattern.function = b[1];
        return r;
    }
    r.offset = std::min({keep.value_or(at), arriving.value_or(at), at});
    return r;
}

void RtuFramer::add(std::span<const uint8_t> bytes, bool after_silence) {
    if (after_silence) silence();
    size_t at = 0;
    while (at < bytes.size() && !noise_) { // noise lasts until the next silence
        const size_t need = frame_.size() < 2 ? SIZE_MAX : frame_length(frame_.data(), frame_.size());
        if (need == SIZE_MAX) { // its length is still to come
            frame_.push_back(bytes[at++]);
            continue;
        }
        if (need == 0 || need > kLongestRtuFrame) {
            lost_place(); // no frame has that function
            return;
        }
        const size_t take = std::min(need - frame_.size(), bytes.size() - at);
        frame_.insert(frame_.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                      bytes.begin() + static_cast<ptrdiff_t>(at + take));
        at += take;
        if (frame_.size() < need) return;
        if (crc_ok(frame_.data(), need)) frame_.clear();
        else lost_place();
    }
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave)
    : ModbusRtuClient(std::make_unique<SerialRtuLine>(std::move(port)), slave) {}

Result<void> ModbusRtuClient::disconnect() {
    line_.reset();
    return {};
}

namespace {

// A reply's detail: a read's byte count, a write's echoed address and value
// (or count); none for other functions.
uint64_t reply_detail(uint8_t function, std::span<const uint8_t> bytes) {
    if ((function == 3 || function == 4) && bytes.size() >= 3) return bytes[2];
    if ((function == 6 || function == 16) && bytes.size() >= 6)
        return uint64_t{bytes[2]} << 24 | uint64_t{bytes[3]} << 16 | uint64_t{bytes[4]} << 8 | bytes[5];
    return uint64_t{1} << 32;
}

// The time `bytes` take on a line at `baud` (10 bits a byte), in whole
// microseconds rounded down.
std::chrono::microseconds line_time(size_t bytes, uint32_t baud) {
    return std::chrono::microseconds(baud == 0 ? 0 : bytes * 10'000'000 / baud);
}

// The same rounded up: a bound never ends before the time it states.
std::chrono::microseconds line_time_up(size_t bytes, uint32_t baud) {
    return std::chrono::microseconds(baud == 0 ? 0 : (bytes * 10'000'000 + baud - 1) / baud);
}

// What a time on the line may come short of on a paced line, one a little
// faster than the rate given: a tenth of it and two characters, at most all.
std::chrono::microseconds line_margin(std::chrono::microseconds on_line, uint32_t baud) {
    return std::min(on_line, on_line / 10 + line_time(2, baud));
}

// The shortest reply a slave can send: an exception (5 bytes).
constexpr size_t kShortestReply = 5;

// How long the program must see no byte to know the line kept t3.5 of
// silence: a byte reaches it once it has crossed the line, so t3.5 and one
// character more (11 bits, a tenth more than a byte takes, for a line a
// little slower than its rate).
std::chrono::nanoseconds quiet_time(uint32_t baud) {
    if (baud == 0) return std::chrono::microseconds(1750);
    const uint64_t character = (11'000'000'000ULL + baud - 1) / baud;
    if (baud > 19200) return std::chrono::nanoseconds(1'750'000 + character);
    return std::chrono::nanoseconds((49'500'000'000ULL + baud - 1) / baud); // 3.5 and 1 characters of 11 bits
}

} // namespace

ModbusRtuClient::ModbusRtuClient(std::unique_ptr<RtuLine> line, uint8_t slave)
    : line_(std::move(line)), slave_(slave) {
    if (line_) quiet_time_ = quiet_time(line_->baud_rate());
}

std::chrono::microseconds rtu_frame_silence(uint32_t baud) {
    // 3.5 characters of 11 bits: 38.5 bit times, rounded up.
    if (baud == 0 || baud > 19200) return std::chrono::microseconds(1750);
    return std::chrono::microseconds((38'500'000 + baud - 1) / baud);
}

Clock::time_point ModbusRtuClient::frame_end(Clock::time_point until, bool open) const {
    if (!open) return until;
    // A frame is no longer than kLongestRtuFrame bytes, a tenth of its time
    // more on a line a little slower than its rate: bytes that keep coming
    // past that are noise, and do not hold a wait any longer.
    const uint32_t baud = line_->baud_rate();
    const auto longest = line_time_up(kLongestRtuFrame, baud);
    const Clock::time_point quiet_at =
        last_bytes_at_ == Clock::time_point::min() ? until : last_bytes_at_ + quiet_time_;
    return std::clamp(quiet_at, until, until + longest + longest / 10 + quiet_time_);
}

ReplyShape ModbusRtuClient::shape_of(const ReplyPattern &p) const {
    const uint64_t group = uint64_t{p.slave} << 8 | p.function;
    const uint64_t detail = p.is_read() ? p.data_bytes
                                        : uint64_t{p.echo[0]} << 24 | uint64_t{p.echo[1]} << 16 |
                                              uint64_t{p.echo[2]} << 8 | p.echo[3];
    return {group, group << 33 | detail};
}

ReplyForm ModbusRtuClient::form_of(const Found &f) const {
    const uint8_t *b = in_.data() + f.at.offset;
    const uint8_t function = b[1] & 0x7F;
    const uint64_t group = uint64_t{b[0]} << 8 | function;
    const auto bytes = static_cast<uint32_t>(f.at.length);
    if (f.at.exception) return {b[0], group, 0, true, false, false, bytes};
    const bool echo = function == 6 || function == 16;
    return {b[0], group, group << 33 | reply_detail(function, std::span(b, f.at.length)), false, false, echo, bytes};
}

void ModbusRtuClient::expect_stray_input(Clock::time_point now) {
    if (drop_input_until_ == kDropOnce || drop_input_until_ < now + kStaleInputHorizon)
        drop_input_until_ = now + kStaleInputHorizon;
}

void ModbusRtuClient::line_quiet(Clock::time_point t) { quiet_ = std::max(quiet_, t); }

Result<size_t> ModbusRtuClient::read_chunk(Clock::time_point until) {
    uint8_t chunk[kReadChunk];
    const Clock::time_point before_read = line_->now();
    auto got = line_->read_some(chunk, until);
    if (!got) return got;
    if (*got > 0) {
        // Bytes read the line's quiet time or more after the last ones came
        // after a silence: they begin a frame. (Where this thread ran late,
        // that may be wrong either way; the frame then looks open, and the
        // next silence puts it right.) What came before it no longer
        // matters to the framer.
        const Clock::time_point now = line_->now();
        if (last_bytes_at_ == Clock::time_point::min() || now - last_bytes_at_ >= quiet_time_) {
            framer_.silence();
            unframed_ = 0;
        }
        unframed_ += *got;
        last_bytes_at_ = now;
    }
    in_.insert(in_.end(), chunk, chunk + *got);
    last_read_since_ = quiet_;
    if (*got < sizeof chunk) line_quiet(before_read); // the read took all there was
    return got;
}

ReplySearch ModbusRtuClient::search(const Request &r) {
    // Besides the reply to `r`: the replies that may still come to other
    // requests, and damaged frames from the slaves they went to.
    others_.clear();
    slaves_.assign(1, r.pattern.slave);
    readings_.for_each_live([&](const AskedRequest &o) {
        if (o.bytes.size() < 6) return;
        const ReplyPattern q = ReplyPattern::of_request(o.bytes);
        if (!(q == r.pattern) && std::ranges::find(others_, q) == others_.end()) others_.push_back(q);
        if (std::ranges::find(slaves_, q.slave) == slaves_.end()) slaves_.push_back(q.slave);
    });
    return find_reply(in_, r.pattern, others_, slaves_, taken_);
}

std::optional<ModbusRtuClient::Found> ModbusRtuClient::next_reply(const Request &r, Clock::time_point until,
                                                                  std::string *damaged,
                                                                  std::optional<std::string> &error) {
    bool looked_past_deadline = false;
    for (;;) {
        auto found = search(r);
        if (damaged != nullptr && found.crc_failed && damaged->empty())
            *damaged = hex_byte_list(std::span(in_.data() + found.damaged_offset, found.damaged_length));
        // The reply was found once its last bytes came, in the last read.
        if (found.kind == ReplySearch::Kind::Found) {
            // A whole reply, all the framer has still to read and beginning
            // where the last frame ended, leaves it between frames.
            if (!framer_.open() && unframed_ == in_.size() - found.offset && found.length == unframed_)
                unframed_ = 0;
            return Found{found, last_read_since_};
        }
        drop_front(found.offset);
        // No whole reply is left unread: whatever arrived before the input
        // was last read through is counted.
        readings_.quiet_all(quiet_);
        // A frame begun by `until` is read to its end: the wait goes on
        // while it may still be on the line.
        const Clock::time_point end = frame_end(until, frame_open());
        // Checked before every read, so a line that never runs dry cannot
        // hold a wait past its end; a thread that runs late still takes one
        // look at what arrived by then.
        if (line_->now() >= end) {
            if (looked_past_deadline) return std::nullopt;
            looked_past_deadline = true;
        }
        // The rest of the reply is rarely there yet: wait for it, then read.
        auto readable = line_->wait_readable(end);
        if (readable && !*readable) {
            // Nothing came until then: nothing unread arrived before it
            // (but for bytes of a reply still arriving, kept in `in_`), and
            // a frame begun has ended.
            line_quiet(std::min(line_->now(), end));
            readings_.quiet_all(quiet_);
            return std::nullopt;
        }
        auto got = readable ? read_chunk(end) : Result<size_t>(std::unexpected(readable.error()));
        if (!got) {
            error = got.error().message;
            return std::nullopt;
        }
    }
}

ReplyReadings::Judged ModbusRtuClient::account(const Found &f, const Asker &asker, uint64_t reply) {
    if (f.at.offset > taken_ || f.at.offset + f.at.length < in_.size())
        expect_stray_input(line_->now()); // bytes besides the reply (and the frame taken): more may follow
    const ReplyForm form = form_of(f);
    const auto judged = readings_.account(form, f.since, line_->now(), asker, reply);
    if (judged == ReplyReadings::Judged::Unexplained) expect_stray_input(line_->now());
    drop_through(f);
    return judged;
}

void ModbusRtuClient::drop_through(const Found &f) {
    // A frame of another request, or damaged, may have been cut short on
    // the line, its CRC made right by chance by the first bytes of the next
    // frame: the bytes after its first stay, to be read as the start of a
    // reply that runs on past it.
    const size_t keep = f.at.fits == ReplySearch::Fits::Own ? 0 : f.at.length - 1;
    drop_front(f.at.offset + f.at.length - keep);
    taken_ = keep;
}

void ModbusRtuClient::frame_input() {
    if (unframed_ == 0) return;
    framer_.add(std::span(in_).last(unframed_), false);
    unframed_ = 0;
}

void ModbusRtuClient::drop_front(size_t n) {
    if (n > in_.size() - unframed_) frame_input(); // the framer reads them first
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n));
    taken_ = n < taken_ ? taken_ - n : 0;
}

RtuOutcome ModbusRtuClient::outcome_of(const Found &f, const Request &r) const {
    RtuOutcome out;
    const uint8_t *reply = in_.data() + f.at.offset;
    // A reply of another shape (another request's, or damaged) carries none
    // of this request's values: its bytes end where its own length does.
    if (f.at.fits != ReplySearch::Fits::Own) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Protocol(UnexpectedReply {})", hex_byte_list(std::span(reply, f.at.length)));
        return out;
    }
    if (f.at.exception) {
        out.kind = RtuOutcome::Kind::Exception;
        out.exception = reply[2];
        return out;
    }
    if (r.pattern.is_read()) {
        out.registers.resize(r.pattern.data_bytes / 2);
        for (size_t i = 0; i < out.registers.size(); ++i)
            out.registers[i] = static_cast<uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
    }
    return out;
}

void ModbusRtuClient::read_out(const Request &r) {
    // While a reply may still come, or stray bytes (and, once after the
    // horizon, where the input was not read through since a reply could
    // still come): what the input holds now, and what an earlier exchange
    // left read but unused. A line that never runs dry is flushed for the
    // rest after a few reads. Replies in it answer earlier requests.
    const Clock::time_point now = line_->now();
    if (!(now < drop_input_until_ || quiet_ < drop_input_until_ || readings_.anything_may_come())) {
        drop_front(in_.size()); // a quiet line: nothing was left over, and no reply can be owed
        return;
    }
    if (drop_input_until_ == kDropOnce) drop_input_until_ = {};
    auto count_replies = [&] {
        for (;;) {
            auto found = search(r);
            if (found.kind != ReplySearch::Kind::Found) break;
            account(Found{found, last_read_since_}, Asker{}, 0);
        }
        readings_.quiet_all(quiet_);
    };
    count_replies();
    for (int i = 0; i < 8; ++i) {
        auto got = read_chunk(line_->now());
        count_replies();
        if (!got) { // an error the try's own reads report
            drop_front(in_.size());
            return;
        }
        if (*got < kReadChunk) { // all there was
            // A frame still arriving is read to its end (counted where it
            // is a reply): no request goes out over it.
            const Clock::time_point from = line_->now();
            for (;;) {
                const Clock::time_point end = frame_end(from, frame_open());
                if (line_->now() >= end) break;
                auto readable = line_->wait_readable(end);
                if (readable && !*readable) line_quiet(std::min(line_->now(), end));
                if (!readable || !*readable || !read_chunk(end)) break;
                count_replies();
            }
            readings_.quiet_all(quiet_);
            drop_front(in_.size());
            return;
        }
    }
    line_->discard_input();
    drop_front(in_.size());
    framer_.lost_place();
    line_quiet(line_->now());
    readings_.quiet_all(quiet_);
}

RtuOutcome ModbusRtuClient::exchange(std::span<const uint8_t> frame, RtuTry t) {
    if (!line_) {
        RtuOutcome out;
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = "Transport(NotConnected)";
        return out;
    }
    Request r{frame, ReplyPattern::of_request(frame), call_, {}};
    r.pattern = ReplyPattern::of_request(frame);
    if (!t.retry) {
        // The call before took a reply that only its own tries could be,
        // with the slave in step: it settled them, and their late windows
        // end.
        if (took_ && took_cleanly_) readings_.end_call(call_);
        ++call_;
        took_ = false;
        took_cleanly_ = false;
        replies_seen_.clear();
        beyond_ = 0;
        readings_.begin_call(line_->now(), call_);
        // A watch the readings keep only for a reply past its bound checks
        // only where the call may pay.
        const uint64_t group = shape_of(r.pattern).group;
        watched_ = readings_.watched(r.pattern.slave, group) ||
                   (readings_.watched_late(r.pattern.slave, group) && readings_.may_pay(r.pattern.slave, group));
    }
    r.call = call_;
    r.shape = shape_of(r.pattern);
    retry_ = t.retry;
    // A reply that may be another request's: the try read on until this
    // call's own reply could no longer come in time; ask again, once, in a
    // try of its own.
    TryResult res = attempt(r, t.timeout, false);
    if (res.doubtful) res = attempt(r, t.timeout, true);
    if (res.doubtful) res.outcome.kind = RtuOutcome::Kind::Timeout;
    return std::move(res.outcome);
}

ModbusRtuClient::TryResult ModbusRtuClient::attempt(const Request &r, std::chrono::milliseconds timeout,
                                                    bool again) {
    TryResult res;
    RtuOutcome &out = res.outcome;
    read_out(r);
    // The try starts here, once the line is free: its time-out, the wait
    // for a reply to begin, belongs to it alone.
    const Clock::time_point written = line_->now();
    const Deadline deadline = written + timeout;
    if (auto w = line_->write_all(r.frame, deadline); !w) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", w.error().message);
        return res;
    }
    // Measured from the write: its reply in time is whole within the try,
    // the late window and the overdue window after it, besides the time the
    // request and the reply take on the line; past that, within the late
    // horizon. On a UART a reply is whole no sooner than the request and
    // the shortest reply take on the line, less a margin for a line a
    // little faster than the rate given (a tenth of it and two characters).
    const Clock::time_point sent = line_->now();
    const uint32_t baud = line_->baud_rate();
    const auto on_line = line_time_up(r.frame.size() + r.pattern.reply_length(), baud);
    Clock::time_point earliest = written;
    Clock::duration earliest_per_byte{};
    if (line_->paced()) {
        const auto shortest = line_time(r.frame.size() + kShortestReply, baud);
        earliest += shortest - line_margin(shortest, baud);
        earliest_per_byte = line_time(1, baud) - line_time(1, baud) / 10;
    }
    const bool write = !r.pattern.is_read();
    const Clock::time_point bound = sent + timeout + kLateReplyWindow + kOverdueWindow + on_line;
    const Clock::time_point late_horizon = sent + kRtuLateHorizon + on_line;
    last_seq_ = readings_.note({r.pattern.slave, r.shape, r.call, std::vector<uint8_t>(r.frame.begin(), r.frame.end()),
                    write ? WrittenRegisters{r.pattern.slave, uint32_t(r.frame[2] << 8 | r.frame[3]),
                                             r.pattern.function == 6 ? 1u : uint32_t(r.frame[4] << 8 | r.frame[5])}
                          : WrittenRegisters{},
                    earliest, bound, late_horizon, line_time(1, baud),
                    static_cast<uint32_t>(r.pattern.reply_length()), kLongestRtuFrame,
                    static_cast<uint32_t>(kShortestReply), earliest_per_byte});
    const Asker asker{r.call, r.frame, write};
    const uint64_t slave = r.pattern.slave;
    const uint64_t group = r.shape.group;
    auto own = [&](const AskedRequest &o) { return o.call == r.call; };
    std::string damaged; // the first candidate that failed its CRC
    std::optional<std::string> error;
    bool mine_seen = false;   // this try saw a reply that some reading makes the call's own
    bool quiet_after = false; // the line was read through quiet after the replies
    bool paying = again;      // the call held or checked beyond its own reply, or asks again
    for (;;) {
        // Until the try's deadline. Once a reply came that some reading
        // makes this call's own: on while its own reply may still come in
        // time (the try that asks again: until its deadline). While the
        // slave is out of step with the hand (more replies came than the
        // readings allow; or, where the call may pay, a reading took a
        // reply past its bound), the call holds: on until its own reply can
        // no longer come in time (the hand answers in order: the last reply
        // of its group is its own). A call that asked again, whose slave is
        // watched, or (where it may pay) whose readings left out a late
        // reply they do not keep, checks: it reads on until the end of its
        // try, for what may come with its own.
        Clock::time_point until = deadline;
        if (mine_seen) {
            const bool may_pay = readings_.may_pay(slave, group);
            const bool hold = beyond_ != 0 || (readings_.late_taken(slave, group) && may_pay && !again);
            // Once its own reply can no longer come in time, the try that
            // asked again checks only where it may pay: what may still come
            // then is a reply past its bound.
            const bool check = hold || (again && may_pay) || watched_ ||
                               ((readings_.excluded(slave, group) || readings_.watched_late(slave, group)) && may_pay);
            const auto own_until = readings_.may_come_until(slave, own, may_pay);
            const Clock::time_point now = line_->now();
            if (own_until && !(again && now >= deadline)) {
                until = again ? std::min(*own_until, deadline) : *own_until;
            } else if (hold && now < bound) {
                until = bound;
                paying = true;
            } else if (check && !quiet_after && now < deadline) {
                until = deadline;
                paying = true;
            } else {
                break;
            }
        }
        auto found = next_reply(r, until, &damaged, error);
        if (!found) {
            if (error || !mine_seen) break;
            quiet_after = true;
            continue;
        }
        quiet_after = false;
        const uint64_t id = ++replies_;
        RtuOutcome reply = outcome_of(*found, r);
        const bool own_group = (in_[found->at.offset] == slave) &&
                               ((in_[found->at.offset + 1] & 0x7F) == r.pattern.function);
        const auto judged = account(*found, asker, id);
        if (judged == ReplyReadings::Judged::Own || judged == ReplyReadings::Judged::Doubtful) mine_seen = true;
        if (judged != ReplyReadings::Judged::Other) replies_seen_.emplace_back(id, std::move(reply));
        // More replies than the readings allow: the hand answers in order,
        // so the last reply of this call's group may be its own.
        if (judged == ReplyReadings::Judged::Unexplained && own_group && readings_.any_mine(slave)) beyond_ = id;
    }
    if (error) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", *error);
        return res;
    }
    const bool held = beyond_ != 0 || (readings_.late_taken(slave, group) && readings_.may_pay(slave, group));
    if (paying || held) readings_.paid(slave, group);
    if (auto chosen = choose(slave)) {
        // Its check found nothing more.
        if (watched_ && beyond_ == 0) readings_.unwatch(slave, group);
        // It held until its own reply could no longer come: what may still
        // come is a reply past its bound, which the readings keep (one at a
        // time).
        if (held) readings_.held(slave, group);
        // Where no request of the call may still be answered in time, what
        // may still come of it is a reply past its bound: the next call
        // checks for it only where it may pay.
        if (again || retry_) {
            if (readings_.may_come_until(slave, own))
                readings_.asked_again(slave, group);
            else
                readings_.asked_again_late(slave, group, late_horizon);
        }
        took_ = true;
        took_cleanly_ = !held && !readings_.via_other(slave, *chosen);
        // Every reading makes the reply of the call's one request its own:
        // the hand answers in order, so every earlier request of the slave
        // is settled (answered or lost), whatever reply each reading took
        // past its bound, and whatever function a mark left by one was of.
        // The slave is in step again for every function.
        if (took_cleanly_ && !again && !retry_ && beyond_ == 0 && readings_.out_of_step(slave) &&
            readings_.agreed(slave) == chosen)
            readings_.resync(slave);
        if (readings_.agreed_in_time(slave) == chosen) readings_.settle_in_time(slave);
        for (auto &[id, o] : replies_seen_)
            if (id == *chosen) out = std::move(o);
        return res;
    }
    expect_stray_input(line_->now());
    if (mine_seen && readings_.any_mine(slave)) {
        // It asks again: it pays.
        readings_.paid(slave, group);
        res.doubtful = true;
        return res;
    }
    if (!damaged.empty()) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Protocol(InvalidCrc {})", damaged);
        return res;
    }
    out.kind = RtuOutcome::Kind::Timeout;
    return res;
}

std::optional<uint64_t> ModbusRtuClient::choose(uint64_t slave) {
    // Every reading makes it this call's own.
    std::optional<uint64_t> chosen = readings_.agreed(slave);
    // Every reading that took no reply past its bound makes it this call's
    // own: where it is not, a reply came past its bound.
    if (!chosen && readings_.took_late(slave)) chosen = readings_.agreed_in_time(slave);
    // More replies came than the readings allow: the last one of this
    // call's group is its own (or its own is still to come, late).
    if (beyond_ != 0 && (!chosen || beyond_ > *chosen)) {
        chosen = beyond_;
        readings_.resync(slave, last_seq_);
    }
    return chosen;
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
