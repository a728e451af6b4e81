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

// Every request of a reply's slave and function (an exception's function
// without its flag).
ReplyForm function_form(const ReplyPattern &p) {
    const uint64_t group = uint64_t{p.slave} << 8 | (p.function & 0x7F);
    return {group, true, group};
}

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
                       std::span<const uint8_t> slaves) {
    ReplySearch r;
    std::optional<size_t> keep; // the first damaged candidate still arriving
    size_t at = 0;
    for (; at + 2 <= bytes.size(); ++at) {
        const uint8_t *b = bytes.data() + at;
        const size_t have = bytes.size() - at;
        bool arriving = false;
        // Whether a reply of `q` starts here (filling `r`).
        auto fits = [&](const ReplyPattern &q, ReplySearch::Fits what) {
            const uint8_t exception_fc = static_cast<uint8_t>(q.function | 0x80);
            if (b[0] != q.slave || (b[1] != q.function && b[1] != exception_fc)) return false;
            const bool exception = b[1] == exception_fc;
            size_t need = 5;
            if (!exception) {
                if (q.is_read()) {
                    if (have < 3) {
                        arriving = true;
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
                arriving = true;
                return false;
            }
            if (!crc_ok(b, need)) {
                if (what == ReplySearch::Fits::Own && !r.crc_failed) {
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
        if (arriving) break; // a candidate still arriving: wait for the rest
        if (std::ranges::find(slaves, b[0]) == slaves.end()) continue;
        const size_t need = frame_length(b, have);
        if (need == 0) continue;
        if (need > have) {
            if (!keep) keep = at;
            continue;
        }
        if (!crc_ok(b, need)) continue;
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
    r.offset = keep ? std::min(*keep, at) : at;
    return r;
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave)
    : ModbusRtuClient(std::make_unique<SerialRtuLine>(std::move(port)), slave) {}

ModbusRtuClient::ModbusRtuClient(std::unique_ptr<RtuLine> line, uint8_t slave)
    : line_(std::move(line)), slave_(slave) {}

Result<void> ModbusRtuClient::disconnect() {
    line_.reset();
    return {};
}

ReplyShape ModbusRtuClient::shape_of(const ReplyPattern &p) const {
    const uint64_t group = uint64_t{p.slave} << 8 | p.function;
    const uint64_t detail = p.is_read() ? p.data_bytes
                                        : uint64_t{p.echo[0]} << 24 | uint64_t{p.echo[1]} << 16 |
                                              uint64_t{p.echo[2]} << 8 | p.echo[3];
    return {group, group << 32 | detail};
}

void ModbusRtuClient::forget_read_owed(uint64_t call) {
    // Over before the input was last read through: had its reply come in
    // time, it was seen. One never seen may still come, later than that; a
    // late reply to an earlier try of the call under way answers that call
    // (the same question), so only another call's is a stray to hold for.
    bool unseen = false;
    owed_.forget_where([&](const OwedReply &o) {
        if (o.end > quiet_) return false;
        unseen = true;
        if (o.call != call && std::ranges::find(stray_groups_, o.shape.group) == stray_groups_.end())
            stray_groups_.push_back(o.shape.group);
        return true;
    });
    if (unseen) expect_stray_input(line_->now());
}

void ModbusRtuClient::expect_stray_input(Clock::time_point now) {
    if (drop_input_until_ == kDropOnce || drop_input_until_ < now + kStaleInputHorizon)
        drop_input_until_ = now + kStaleInputHorizon;
}

Result<size_t> ModbusRtuClient::read_chunk(Clock::time_point until) {
    uint8_t chunk[kReadChunk];
    const Clock::time_point before_read = line_->now();
    auto got = line_->read_some(chunk, until);
    if (!got) return got;
    in_.insert(in_.end(), chunk, chunk + *got);
    last_read_since_ = quiet_;
    if (*got < sizeof chunk) quiet_ = before_read; // the read took all there was
    return got;
}

ReplySearch ModbusRtuClient::search(const Request &r) {
    // Besides the reply to `r`: the replies still owed to other requests,
    // and damaged frames from the slaves they went to.
    others_.clear();
    slaves_.assign(1, r.pattern.slave);
    owed_.for_each([&](const OwedReply &o) {
        if (o.request.size() < 6) return;
        const ReplyPattern q = ReplyPattern::of_request(o.request);
        if (!(q == r.pattern) && std::ranges::find(others_, q) == others_.end()) others_.push_back(q);
        if (std::ranges::find(slaves_, q.slave) == slaves_.end()) slaves_.push_back(q.slave);
    });
    return find_reply(in_, r.pattern, others_, slaves_);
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
        if (found.kind == ReplySearch::Kind::Found) return Found{found, last_read_since_};
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(found.offset));
        // Checked before every read, so a line that never runs dry cannot
        // hold a wait past its deadline; a thread that runs late still takes
        // one look at what arrived by then.
        if (line_->now() >= until) {
            if (looked_past_deadline) return std::nullopt;
            looked_past_deadline = true;
        }
        // The rest of the reply is rarely there yet: wait for it, then read.
        auto readable = line_->wait_readable(until);
        if (readable && !*readable) return std::nullopt;
        auto got = readable ? read_chunk(until) : Result<size_t>(std::unexpected(readable.error()));
        if (!got) {
            error = got.error().message;
            return std::nullopt;
        }
    }
}

bool ModbusRtuClient::forgotten_reply(const Found &f, const Request &r) const {
    if (f.at.fits != ReplySearch::Fits::Damaged) return false;
    // A whole write echo that fits no owed request: a slave echoes the
    // request it answers, so it is the echo of a write answered already.
    if (!f.at.exception && (f.at.pattern.function == 6 || f.at.pattern.function == 16)) return true;
    const ReplyForm function = function_form(f.at.pattern);
    // A whole read reply to a write, with no read of its function owed: a
    // slave answers a write with its echo.
    if (!f.at.exception && f.at.pattern.is_read() && !r.pattern.is_read() && !owed_.earliest_sent(function, f.since))
        return true;
    // A slave does not answer a request with another request's function.
    return (f.at.pattern.function & 0x7F) != r.pattern.function &&
           std::ranges::find(stray_groups_, function.key) != stray_groups_.end();
}

OwedReplies::Counted ModbusRtuClient::account(const Found &f, const Request &r, bool asking) {
    if (f.at.offset > 0 || f.at.offset + f.at.length < in_.size())
        expect_stray_input(line_->now()); // bytes besides the reply: more may follow
    const uint64_t slave = f.at.pattern.slave;
    OwedReplies::Counted counted;
    if (forgotten_reply(f, r)) {
        drop_through(f);
        return counted;
    }
    // A reply whole before the try under way could have been answered (its
    // request and a reply of this length take their time on the line) is
    // none of that try's: it answers the oldest request of its function
    // owed, and where that is another call's, this call goes on waiting;
    // where no older request is owed, it is a late reply of one forgotten,
    // answering nobody.
    const ReplyForm function = function_form(f.at.pattern);
    auto by_this_call = [&](const OwedReply &o) { return asking && o.call == r.call; };
    const bool too_early = asking && line_->paced() && line_->now() < earliest_answer(r, f.at.length);
    const auto early = [&]() -> OwedReplies::Counted {
        const auto oldest = owed_.earliest_sent(function, f.since);
        if (oldest && *oldest < own_sent_) {
            counted = owed_.account(function, f.since, by_this_call);
            if (counted.call != r.call) counted.verdict = OwedReplies::Verdict::Stray;
        }
        drop_through(f);
        return counted;
    };
    if (f.at.fits == ReplySearch::Fits::Damaged) {
        // The slave's answer to the oldest request of its function it owes
        // (a byte count that fits nothing, no values), or, of a function no
        // request owed asked, to the oldest request it owes.
        if (owed_.earliest_sent(function, f.since)) {
            if (too_early) return early();
            counted = owed_.account(function, f.since, by_this_call);
        } else {
            counted = owed_.account_damaged(slave, f.since, by_this_call);
        }
    } else {
        const ReplyShape shape = f.at.fits == ReplySearch::Fits::Own ? r.shape : shape_of(f.at.pattern);
        const ReplyForm form = f.at.exception ? ReplyForm::group_of(shape) : ReplyForm::of(shape);
        // What the asker may take: a retry of its own call; for an echo also
        // a write of the very same values from another call, written since
        // by nobody else (the hand holds them either way). Never another
        // call's read (stale values) or exception.
        const bool echo = f.at.fits == ReplySearch::Fits::Own && !f.at.exception && !r.pattern.is_read();
        auto mine = [&](const OwedReply &o) { return asking && o.answers(r.call, r.frame, echo); };
        if (too_early && f.at.fits == ReplySearch::Fits::Own) return early();
        counted = owed_.account(form, f.since, mine);
        if (counted.verdict == OwedReplies::Verdict::Stray && !f.at.exception && f.at.pattern.is_read()) {
            // A read reply whose byte count fits no owed read: the slave's
            // damaged answer to the oldest read of its function it owes.
            if (too_early) return early();
            counted = owed_.account(function, f.since, by_this_call);
        }
    }
    drop_through(f);
    return counted;
}

void ModbusRtuClient::drop_through(const Found &f) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(f.at.offset + f.at.length));
}

void ModbusRtuClient::settle_through_own(const Request &r, Clock::time_point over_by) {
    owed_.forget_where([&](const OwedReply &o) {
        return o.source == r.pattern.slave && o.end <= over_by && (o.sent < own_sent_ || o.call == r.call);
    });
}

Clock::time_point ModbusRtuClient::earliest_answer(const Request &r, size_t reply_length) const {
    const uint32_t baud = line_->baud_rate();
    if (baud == 0) return own_written_;
    return own_written_ + std::chrono::microseconds((r.frame.size() + reply_length) * 10'000'000 / baud);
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

void ModbusRtuClient::drain_input(const Request &r) {
    // What the input holds now (and what an earlier exchange left read but
    // unused); a line that never runs dry is flushed for the rest after a
    // few reads. Replies in it were owed to earlier requests: each counts as
    // come.
    auto count_replies = [&] {
        for (;;) {
            auto found = search(r);
            if (found.kind != ReplySearch::Kind::Found) return;
            account(Found{found, last_read_since_}, r, false);
        }
    };
    count_replies();
    for (int i = 0; i < 8; ++i) {
        auto got = read_chunk(line_->now());
        count_replies();
        if (!got || *got < kReadChunk) { // all there was, or an error the try's own reads report
            in_.clear();
            return;
        }
    }
    line_->discard_input();
    quiet_ = line_->now();
    in_.clear();
}

void ModbusRtuClient::read_out(const Request &r) {
    // Also after the horizon, once, where the input was not read through
    // since a stray could still come: it may wait there unread.
    if (line_->now() < drop_input_until_ || quiet_ < drop_input_until_ || !owed_.empty()) {
        drain_input(r);
        if (drop_input_until_ == kDropOnce) drop_input_until_ = {};
    } else {
        // A quiet line: nothing was left over, and no reply can be owed.
        in_.clear();
    }
    forget_read_owed(r.call);
}

WrittenRegisters ModbusRtuClient::written_registers(const Request &r) const {
    // Function 6 writes one holding register, 16 a block of them.
    const auto &f = r.frame;
    const uint32_t first = uint32_t(f[2] << 8 | f[3]);
    if (r.pattern.function == 6) return {r.pattern.slave, first, 1};
    if (r.pattern.function == 16) return {r.pattern.slave, first, uint32_t(f[4] << 8 | f[5])};
    return {};
}

std::optional<RtuOutcome> ModbusRtuClient::settle(const Request &r) {
    settled_ = true;
    const ReplyForm function = ReplyForm::group_of(r.shape);
    std::optional<std::string> error;
    for (;;) {
        auto until = owed_.latest_end(function, line_->now());
        if (!until) break;
        auto found = next_reply(r, *until, nullptr, error);
        if (!found) break;
        RtuOutcome out = outcome_of(*found, r);
        const auto held_until = hold_until(r);
        const auto counted = account(*found, r, true);
        if (counted.verdict == OwedReplies::Verdict::Own && found->at.fits != ReplySearch::Fits::Other) {
            Clock::time_point since = found->since;
            if (!hold(r, out, since, held_until)) return std::nullopt;
            take(r, counted, out, since);
            return out;
        }
    }
    forget_read_owed(r.call);
    return std::nullopt;
}

std::optional<Clock::time_point> ModbusRtuClient::hold_until(const Request &r) const {
    // A call that already waited through a doubt (settle) holds no more: it
    // paid once.
    if (settled_) return std::nullopt;
    if (std::ranges::find(stray_groups_, r.shape.group) == stray_groups_.end()) return std::nullopt;
    return owed_.latest_end_where(Clock::time_point::min(), [&](const OwedReply &o) { return o.call == r.call; })
        .value_or(Clock::time_point::min());
}

bool ModbusRtuClient::hold(const Request &r, RtuOutcome &held, Clock::time_point &since,
                           std::optional<Clock::time_point> until) {
    if (!until) return true;
    // A request of another call was forgotten unseen: its reply, later than
    // the bound, may come before this call's own. The hand answers in order,
    // so the last reply of the slave until this call's own can no longer
    // come is this call's (damaged where it fits nothing).
    std::optional<std::string> error;
    for (;;) {
        auto found = next_reply(r, *until, nullptr, error);
        if (!found) break;
        RtuOutcome later = outcome_of(*found, r);
        // Another slave's reply, or a late one of a request forgotten unseen,
        // is none of this call's.
        const bool none_of_ours = found->at.pattern.slave != r.pattern.slave || forgotten_reply(*found, r);
        const auto counted = account(*found, r, true);
        if (found->at.fits == ReplySearch::Fits::Other || none_of_ours) continue; // another request's, now counted
        if (counted.verdict == OwedReplies::Verdict::Doubtful) return false;
        held = std::move(later);
        since = found->since;
    }
    // The hand answers in order: every request of the slave older than this
    // call's was answered before its reply, or never will be; and the reply
    // held is this call's own, whichever record it was counted against.
    settle_through_own(r, Clock::time_point::max());
    return true;
}

void ModbusRtuClient::take(const Request &r, const OwedReplies::Counted &counted, RtuOutcome &out,
                           Clock::time_point since) {
    // Where it came in its try, no stray is held for any more.
    if (out.kind != RtuOutcome::Kind::ClientError && since <= own_due_) std::erase(stray_groups_, r.shape.group);
    const auto refused = settle_own(r, out);
    // An echo of the same values owed to another call answers a write only
    // as long as the hand did not refuse this call's own request; where the
    // refusal may be another request's, the call is not answered for sure.
    if (counted.call != r.call && refused && out.kind == RtuOutcome::Kind::Ok) {
        if (refused->sure) {
            out.kind = RtuOutcome::Kind::Exception;
            out.exception = refused->code;
        } else {
            out.kind = RtuOutcome::Kind::Timeout;
        }
    }
}

std::optional<ModbusRtuClient::Refusal> ModbusRtuClient::settle_own(const Request &r, RtuOutcome &taken) {
    auto own = [&](const OwedReply &o) { return o.answers(r.call, r.frame, !r.pattern.is_read()); };
    std::optional<std::string> error;
    std::optional<Refusal> refused;
    bool waited = false;
    for (;;) {
        auto until = owed_.latest_end_where(line_->now(), own);
        if (!until) break;
        waited = true;
        auto found = next_reply(r, *until, nullptr, error);
        if (!found) break;
        const bool own_shape = found->at.fits == ReplySearch::Fits::Own;
        const RtuOutcome reply = outcome_of(*found, r);
        const auto counted = account(*found, r, true);
        // An exception that may answer this call's own request (it answers
        // only the call it was owed to) may be its refusal.
        if (own_shape && reply.kind == RtuOutcome::Kind::Exception && counted.mine && (!refused || !refused->sure))
            refused = Refusal{reply.exception, counted.verdict == OwedReplies::Verdict::Own};
        // The hand answers in order: a later reply of this read's shape that
        // only this call's tries can be is at least as new as the one taken
        // (which may have been another request's, counted against one of them).
        if (own_shape && r.pattern.is_read() && reply.kind == RtuOutcome::Kind::Ok &&
            taken.kind == RtuOutcome::Kind::Ok && counted.verdict == OwedReplies::Verdict::Own)
            taken = reply;
    }
    // Where the call took a reply and then waited until none of its own can
    // still come, it held as a hold does: the hand answers in order, so the
    // requests of the slave older than its own that are over are settled,
    // and so are its own tries (the reply taken may have been counted against
    // an older request of the same bytes). None of them is a stray for a
    // later call.
    if (waited) settle_through_own(r, line_->now());
    forget_read_owed(r.call);
    return refused;
}

RtuOutcome ModbusRtuClient::exchange(std::span<const uint8_t> frame, RtuTry t) {
    if (!line_) {
        RtuOutcome out;
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = "Transport(NotConnected)";
        return out;
    }
    if (!t.retry) ++call_;
    settled_ = false;
    Request r{frame, ReplyPattern::of_request(frame), call_, {}};
    r.shape = shape_of(r.pattern);
    // A doubtful reply: let pass every reply that another request could
    // take for its own, then ask again in a try of its own. Nothing owed to
    // another request can come after that, so the next try takes what
    // answers it; the bound on rounds is only a guard.
    TryResult res = attempt(r, t.timeout);
    for (int round = 0; res.doubtful && round < 4; ++round) {
        if (auto answer = settle(r)) return std::move(*answer);
        res = attempt(r, t.timeout);
    }
    if (res.doubtful) res.outcome.kind = RtuOutcome::Kind::Timeout;
    return std::move(res.outcome);
}

ModbusRtuClient::TryResult ModbusRtuClient::attempt(const Request &r, std::chrono::milliseconds timeout) {
    TryResult res;
    RtuOutcome &out = res.outcome;
    // The try starts here: its time-out belongs to it alone.
    const Clock::time_point start = line_->now();
    const Deadline deadline = start + timeout;
    read_out(r);
    own_written_ = line_->now();
    if (auto w = line_->write_all(r.frame, deadline); !w) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", w.error().message);
        return res;
    }
    // Measured from the write: its reply is expected until the window after
    // its try, then doubtful for one more, plus the time the request and
    // the reply take on the line (10 bits a byte).
    const Clock::time_point sent = line_->now();
    const uint32_t baud = line_->baud_rate();
    const auto on_line = std::chrono::microseconds(
        baud == 0 ? 0 : (r.frame.size() + r.pattern.reply_length()) * 10'000'000 / baud);
    const Clock::time_point due = sent + timeout + kLateReplyWindow + on_line;
    owed_.note({r.shape, std::vector<uint8_t>(r.frame.begin(), r.frame.end()), r.call, sent, due,
                due + kOverdueWindow, r.pattern.slave, written_registers(r), false});
    own_sent_ = sent;
    own_due_ = deadline;
    std::string damaged; // the first candidate that failed its CRC
    std::optional<std::string> error;
    for (;;) {
        auto found = next_reply(r, deadline, &damaged, error);
        if (!found) break;
        RtuOutcome reply = outcome_of(*found, r);
        const auto until = hold_until(r);
        const auto counted = account(*found, r, true);
        if (found->at.fits == ReplySearch::Fits::Other) continue; // another request's reply, now counted
        switch (counted.verdict) {
        case OwedReplies::Verdict::Stray: continue;
        case OwedReplies::Verdict::Doubtful:
            if (found->at.fits == ReplySearch::Fits::Damaged) continue; // another request's, damaged
            res.doubtful = true;
            return res;
        case OwedReplies::Verdict::Own: {
            Clock::time_point since = found->since;
            if (!hold(r, reply, since, until)) {
                res.doubtful = true;
                return res;
            }
            out = std::move(reply);
            // An earlier try of this request may have been answered instead:
            // the reply still owed comes now, not during a later request.
            take(r, counted, out, since);
            return res;
        }
        }
    }
    if (error) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Transport({})", *error);
        return res;
    }
    expect_stray_input(line_->now());
    if (!damaged.empty()) {
        out.kind = RtuOutcome::Kind::ClientError;
        out.error = fmt::format("Protocol(InvalidCrc {})", damaged);
        return res;
    }
    out.kind = RtuOutcome::Kind::Timeout;
    return res;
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
