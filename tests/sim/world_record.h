// What the virtual-clock checks of the late-reply rule share: a scripted
// hand and its own record of what it did with every request, the calls of a
// program and what they returned, and the rule that judges one call's
// result from the hand's record alone (the small-scope check,
// sim/small_world.h, and the wide random check, sim/wide_world.h).
//
// The hand answers each request as the world says (WorldLog::next_answer):
// after a delay, refused, damaged, its reply lost, or never reached by it.
// It answers the requests of one slave in the order it took them (a reply
// never before the one before it), and no two replies share the line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/crc.h"

namespace torva::world {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Where every world's clock starts.
inline const Clock::time_point kEpoch = Clock::time_point{} + std::chrono::hours(1);

inline double ms_of(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double at_ms(Clock::time_point t) { return ms_of(t - kEpoch); }

inline uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// ---- what happens to a request --------------------------------------------

inline constexpr uint8_t kBusy = 6;

// How a reply the hand sends is damaged: a Modbus reply of another function,
// with a byte count that fits a read of another number of registers, with
// no values, or with a bad CRC; a CAN 2.0 parameter reply that names
// another parameter, or carries no value (the damages a scripted world
// names); or damaged on the wire (Wire): the hand's reply with bytes
// changed, cut or lengthened, as the way draws it (WireDamage).
enum class Damage : uint8_t { None, Function, Count, NoValues, Crc, Param, NoValue, Wire };

inline const char *damage_name(Damage d) {
    static const char *const kNames[] = {"",         "another function",  "a byte count of another read",
                                         "no values", "a bad CRC",         "another parameter's byte",
                                         "no value",  "on the wire"};
    return kNames[static_cast<int>(d)];
}

// A reply damaged on the wire, as a way draws it from the hand's own reply
// before the hand takes the request (its length sets the reply's time on a
// line); the bytes are made when the hand answers (sim/world_frames.h).
// Modbus: the body (the reply without its CRC) is the hand's own, that of
// another function, of another register count, or slave and function
// alone; some of its bytes are changed, bytes are put into it or it is cut;
// then a CRC, right or wrong; or the whole frame is cut to any length.
// CAN 2.0 (a parameter read's reply, no CRC): bytes changed, cut to 1 byte
// or more, or lengthened up to 8.
struct WireDamage {
    enum class Body : uint8_t { Own, OtherFunction, OtherCount, Short };
    Body body = Body::Own;
    uint8_t function = 0; // OtherFunction: the function it carries (with 0x80: an exception)
    uint16_t count = 0;   // OtherCount: the registers its byte count and values fit
    std::vector<std::pair<size_t, uint8_t>> changes; // a byte of the body and what it is xor-ed with
    size_t insert_at = 0;                            // where `inserted` goes into the body
    std::vector<uint8_t> inserted;
    size_t body_cut = 0;    // the body cut to this many bytes before its CRC (0: not cut)
    bool right_crc = false; // Modbus: the CRC fits the bytes before it
    size_t cut = 0;         // the whole frame cut to this many bytes (0: not cut)
    size_t length = 0;      // the frame's length as drawn
    std::string text;       // how the world names it
};

// What the hand does with one request.
struct Answer {
    bool reaches = true; // false: the request never reaches the hand
    Duration delay{};    // from the request's arrival to the start of its reply
    bool refused = false;
    Damage damage = Damage::None;
    uint16_t damage_as = 0; // Count: the registers the byte count fits; Param: the parameter named
    WireDamage wire;        // Wire: as the way drew it
    bool reply_lost = false;
    bool in_try = false;  // planned to be whole inside the request's own try
    bool in_time = false; // planned to come at once
    std::string label;    // how the world names it
};

// A request as the hand sees it: `space` is the slave whose registers (or
// parameters) it reads or writes.
struct Op {
    bool write = false;
    uint8_t function = 0;
    uint8_t space = 0;
    uint16_t address = 0;
    uint16_t count = 0;           // registers read or written
    std::vector<uint16_t> values; // writes
};

inline std::string op_text(const Op &op) {
    if (!op.write) return fmt::format("read(f{}) {} x{}", op.function, op.address, op.count);
    return fmt::format("write(f{}) {} = [{}]", op.function, op.address, fmt::join(op.values, " "));
}

// One request the program sent, and what the hand did with it.
struct Sent {
    size_t index = 0;
    int call = 0, attempt = 0;
    Op op;
    Answer plan;
    Clock::time_point written, arrives, bound_at;
    bool seen = false;    // the hand took it
    bool applied = false; // a write the hand carried out (when its reply started)
    bool refused = false;
    uint8_t code = 0;
    Damage damage = Damage::None;
    std::optional<Clock::time_point> start;    // the hand's reply began (also a lost one)
    std::optional<Clock::time_point> reply_at; // its reply was whole at the program's side
    std::optional<Clock::time_point> dropped;  // the way dropped the reply before the program received it
    std::vector<uint16_t> answer;              // a read's values
    std::vector<uint16_t> bogus;               // the values a damaged reply carried
    std::string wire;                          // a reply damaged on the wire: what its bytes were, read how
    // The reply reached the program (it may have been dropped unread since).
    bool delivered() const { return reply_at.has_value(); }
    // The reply reached the program's receive whole and undamaged.
    bool valid() const { return delivered() && !dropped && !refused && damage == Damage::None; }
    // Its reply reached the program's receive within the stated bound.
    bool came_in_bound() const { return delivered() && !dropped && *reply_at <= bound_at; }
};

// A scripted hand: answers every request as its answer says, in the order
// it took the requests of each slave, and keeps what it did and the values
// its registers held.
class Hand {
  public:
    // The stated bound after a request, besides the time the request and
    // the reply take on the line.
    Duration bound{};
    // The registers whose reads return what they hold; every other read
    // returns a value of its own request (read_value).
    bool (*held)(uint8_t space, uint16_t address) = nullptr;

    // Takes a request written at `written`; `request_line` its time on the
    // line, `reply_line(const Sent &)` its reply's as the answer makes it.
    template <typename ReplyLine>
    Sent &take(const Op &op, Clock::time_point written, Duration request_line, ReplyLine reply_line, const Answer &a,
               int call, int attempt) {
        return take(op, written, request_line, reply_line, reply_line, a, call, attempt);
    }
    // The same where the reply crosses the line in `reply_line(s)` (its
    // last byte then reaches the program), while the stated bound counts
    // `bound_line(s)` for it (its time at the nominal rate).
    template <typename ReplyLine, typename BoundLine>
    Sent &take(const Op &op, Clock::time_point written, Duration request_line, ReplyLine reply_line,
               BoundLine bound_line, const Answer &a, int call, int attempt) {
        Sent s;
        s.index = log_.size();
        s.call = call;
        s.attempt = attempt;
        s.op = op;
        s.plan = a;
        s.written = written;
        s.arrives = written + request_line;
        s.refused = a.refused;
        s.damage = a.refused ? Damage::None : a.damage;
        if (s.refused) s.code = kBusy;
        const Duration line = reply_line(s);
        s.bound_at = written + bound + request_line + bound_line(s);
        if (a.reaches) {
            s.seen = true;
            auto &free_at = free_at_.try_emplace(op.space, Clock::time_point::min()).first->second;
            const auto start = line_slot(std::max(s.arrives + a.delay, free_at), line);
            s.start = start;
            free_at = start + line;
            quiet_at_ = std::max(quiet_at_, start + line);
            if (!a.reply_lost) s.reply_at = start + line;
            const bool fine = !s.refused && s.damage == Damage::None;
            if (fine && op.write) s.applied = true;
            if ((fine || s.damage == Damage::Wire) && !op.write)
                for (uint16_t i = 0; i < op.count; ++i)
                    s.answer.push_back(read_at(s, static_cast<uint16_t>(op.address + i)));
            // Damaged on the wire: the values its bytes were made from, until
            // the way reads them (read_as_own).
            if (s.damage == Damage::Wire) s.bogus = std::exchange(s.answer, {});
            if (s.damage == Damage::Count || s.damage == Damage::Param)
                for (uint16_t i = 0; i < (s.damage == Damage::Count ? a.damage_as : 1); ++i)
                    s.bogus.push_back(static_cast<uint16_t>(0x8000 | (s.index & 0x7FF) << 4 | i));
        }
        log_.push_back(std::move(s));
        return log_.back();
    }

    // A read's value: unique to the request and register (and no value a
    // world writes).
    static uint16_t read_value(size_t index, uint32_t address) {
        return static_cast<uint16_t>((index + 1) << 6 | (address & 0x3F));
    }
    // What register `address` of `space` held at `t`, by the requests of
    // calls up to `last_call`.
    uint16_t value_at(uint8_t space, uint32_t address, Clock::time_point t, int last_call) const {
        uint16_t v = 0;
        for (const auto &s : log_)
            if (s.applied && s.call <= last_call && *s.start <= t && s.op.space == space && address >= s.op.address &&
                address < s.op.address + s.op.values.size())
                v = s.op.values[address - s.op.address];
        return v;
    }
    const std::vector<Sent> &log() const { return log_; }
    // The program's receive dropped the reply to request `index` unread.
    void drop(size_t index, Clock::time_point t) {
        if (!log_[index].dropped) log_[index].dropped = t;
    }
    // The bytes of request `index`'s reply damaged on the wire read as the
    // very request's own reply (a right CRC that leaves a well-formed reply
    // of it): nothing tells it from the hand's answer, so it is the hand's:
    // a refusal with `code`, an echo (the write carried out), or a read's
    // `values`.
    void read_as_own(size_t index, bool refused, uint8_t code, std::vector<uint16_t> values) {
        Sent &s = log_[index];
        s.damage = Damage::None;
        s.refused = refused;
        s.code = refused ? code : 0;
        s.applied = !refused && s.op.write;
        s.answer = refused || s.op.write ? std::vector<uint16_t>{} : std::move(values);
        s.bogus.clear();
    }
    // What the way tells of request `index`'s damaged reply.
    void tell_wire(size_t index, const std::string &text, std::vector<uint16_t> carried = {}) {
        Sent &s = log_[index];
        s.wire += (s.wire.empty() ? "" : "; ") + text;
        if (!carried.empty()) s.bogus = std::move(carried);
    }
    // When every reply sent so far has arrived (or been lost).
    Clock::time_point quiet_at() const { return quiet_at_; }
    // Another device's frame of `length` on the line from `t` on, or as soon
    // after as the line is free: when it begins. The hand's replies keep
    // clear of it.
    Clock::time_point reserve_line(Clock::time_point t, Duration length) {
        const auto at = line_slot(t, length);
        quiet_at_ = std::max(quiet_at_, at + length);
        return at;
    }

  private:
    uint16_t read_at(const Sent &s, uint16_t address) const {
        if (held != nullptr && held(s.op.space, address)) return value_at(s.op.space, address, *s.start, s.call);
        return read_value(s.index, address);
    }
    // The first moment from `t` at which the line is free for `length`.
    Clock::time_point line_slot(Clock::time_point t, Duration length) {
        if (length <= Duration::zero()) return t;
        for (const auto &[from, to] : busy_)
            if (t < to && from < t + length) t = to;
        busy_.emplace(t, t + length);
        return t;
    }

    std::vector<Sent> log_;
    std::map<uint8_t, Clock::time_point> free_at_;      // by slave: when its last reply ends
    std::map<Clock::time_point, Clock::time_point> busy_; // the replies on the line
    Clock::time_point quiet_at_ = Clock::time_point::min();
};

inline std::string sent_text(const Sent &s) {
    std::string what;
    if (!s.seen) {
        what = "never reached the hand";
    } else {
        std::string answer = s.refused               ? fmt::format("refused ({})", s.code)
                             : s.damage != Damage::None ? fmt::format("damaged: {}", damage_name(s.damage))
                             : s.op.write             ? std::string("echo")
                                                      : fmt::format("[{}]", fmt::join(s.answer, " "));
        if (!s.bogus.empty()) answer += fmt::format(" [{}]", fmt::join(s.bogus, " "));
        if (!s.wire.empty()) answer += fmt::format(" ({})", s.wire);
        what = s.delivered() ? fmt::format("{} whole at {:.1f}", answer, at_ms(*s.reply_at))
                             : fmt::format("{} sent at {:.1f}, lost", answer, at_ms(*s.start));
        if (s.dropped) what += fmt::format(", dropped unread at {:.1f}", at_ms(*s.dropped));
    }
    return fmt::format("request #{} (try {}) {}: written {:.1f}, {}: {} (bound {:.1f})", s.index, s.attempt + 1,
                       op_text(s.op), at_ms(s.written), s.plan.label, what, at_ms(s.bound_at));
}

// ---- calls and what they returned ---------------------------------------

struct CallSpec {
    // ParamRead reads a CAN 2.0 parameter, Param writes one; a Command is
    // a CAN 2.0 setting acknowledged as a parameter write is (a touch
    // calibration, a touch switch).
    enum class Kind : uint8_t { Read, WriteSingle, WriteMultiple, Param, ParamRead, Command } kind = Kind::Read;
    uint16_t address = 0;
    std::vector<uint16_t> values; // writes
    int tries = 1;
    uint16_t count = 1;  // reads
    uint8_t slave = 0;   // 0: the way's own
    bool write() const { return kind != Kind::Read && kind != Kind::ParamRead; }
};

inline std::string call_text(const CallSpec &c) {
    const std::string tries = c.tries == 2 ? ", two tries" : "";
    const std::string slave = c.slave > 1 ? fmt::format(" of slave {}", c.slave) : "";
    switch (c.kind) {
    case CallSpec::Kind::Read:
        return c.count == 1 ? fmt::format("read {}{}{}", c.address, slave, tries)
                            : fmt::format("read {} x{}{}{}", c.address, c.count, slave, tries);
    case CallSpec::Kind::WriteSingle:
        return fmt::format("write f6 {} = {}{}{}", c.address, c.values.at(0), slave, tries);
    case CallSpec::Kind::WriteMultiple:
        return fmt::format("write f16 {} = [{}]{}{}", c.address, fmt::join(c.values, " "), slave, tries);
    case CallSpec::Kind::Param: return fmt::format("set parameter {} = {}{}", c.address, c.values.at(0), tries);
    case CallSpec::Kind::ParamRead: return fmt::format("get parameter {}{}", c.address, tries);
    case CallSpec::Kind::Command: return fmt::format("command {} = {}{}", c.address, c.values.at(0), tries);
    }
    return "?";
}

// What one try gave.
struct TryResult {
    enum class Kind : uint8_t { Ok, Exception, Failed } kind = Kind::Failed;
    std::vector<uint16_t> values; // reads
    uint8_t code = 0;             // Exception
    std::string why;              // Failed
    std::optional<Clock::time_point> at; // when the try returned, where the way notes it
};

inline std::string try_text(const TryResult &t) {
    switch (t.kind) {
    case TryResult::Kind::Ok: return t.values.empty() ? "ok" : fmt::format("ok [{}]", fmt::join(t.values, " "));
    case TryResult::Kind::Exception: return fmt::format("exception {}", t.code);
    case TryResult::Kind::Failed: return fmt::format("failed ({})", t.why);
    }
    return "?";
}

struct CallRecord {
    CallSpec spec;
    bool tail = false;
    Clock::time_point from, to;
    std::vector<TryResult> tries;
    bool ok() const { return !tries.empty() && tries.back().kind == TryResult::Kind::Ok; }
};

inline std::string call_record_text(size_t k, const CallRecord &c) {
    std::vector<std::string> tries;
    for (const auto &t : c.tries)
        tries.push_back(try_text(t));
    return fmt::format("call {}{}: {}, {:.1f}..{:.1f} ms: {}", k, c.tail ? " (tail)" : "", call_text(c.spec),
                       at_ms(c.from), at_ms(c.to), fmt::join(tries, ", then "));
}

// ---- a world's record ----------------------------------------------------

// The clock, the hand and the calls of one world. A way (below) makes the
// calls on the world's clock and hands every request to the hand with the
// answer next_answer gives.
struct WorldLog {
    Clock::time_point now = kEpoch;
    Hand hand;
    std::vector<CallRecord> calls;
    int call = 0, attempt = 0; // the call and try under way
    // When set, the ways note what each send, receive and read handed over.
    bool tracing = false;
    std::vector<std::string> trace;
    // Modbus RTU: every byte that reached the program's side, in the order it
    // came, and where each frame the line carried (a reply, damaged or not,
    // or another slave's frame) begins in it and when it came whole.
    struct LineFrame {
        size_t from = 0, to = 0;
        Clock::time_point at;    // its last byte reached the program
        Clock::time_point first; // its first byte did
        std::optional<size_t> sent; // the hand's reply to that request (none: another slave's frame)
    };
    std::vector<uint8_t> line_in;
    std::vector<Clock::time_point> line_in_at; // when each of them did
    std::vector<LineFrame> line_frames;
    // ... and each time the program read the line (or dropped its input):
    // when, and how many bytes of line_in it had taken by then.
    struct LineRead {
        Clock::time_point at;
        size_t taken = 0;
    };
    std::vector<LineRead> line_reads;
    // ... and each request the program wrote while a frame was on the line
    // (RS-485 is half-duplex: both are lost): a frame whose first byte had
    // reached the program, the hand's reply in its bound or one the program
    // had begun to read, until its last byte did (where its bytes end in no
    // whole frame, until t3.5 has passed after it).
    struct LineClash {
        int call = 0;
        size_t request = 0; // the request written
        std::string what;
    };
    std::vector<LineClash> line_clashes;
    // When the program took byte `i` of line_in (none: not yet).
    std::optional<Clock::time_point> line_taken_at(size_t i) const {
        for (const auto &r : line_reads)
            if (r.taken > i) return r.at;
        return std::nullopt;
    }

    virtual ~WorldLog() = default;
    template <typename... Args> void note(fmt::format_string<Args...> f, Args &&...args) {
        if (tracing) trace.push_back(fmt::format("[{:.1f}] ", at_ms(now)) + fmt::format(f, std::forward<Args>(args)...));
    }
    // What the hand does with the next request: `request_line` is its time
    // on the line, `reply_line` and `refusal_line` its reply's and a
    // refusal's.
    virtual Answer next_answer(const Op &op, Duration request_line, Duration reply_line, Duration refusal_line) = 0;
    // A receive found nothing of `key` unread (the ways' keys: see each way).
    virtual void quiet(uint64_t /*key*/) {}
    // A number below `n` drawn from the world's own seed (0 where the world
    // draws nothing).
    virtual uint64_t draw(uint64_t /*n*/) { return 0; }
    // The same for how frames cross a line, from a stream of its own, so
    // that a world's other draws stay what they were.
    virtual uint64_t draw_line(uint64_t /*n*/) { return 0; }

    // The requests of call `k`.
    std::vector<const Sent *> requests_of(int k) const {
        std::vector<const Sent *> out;
        for (const auto &s : hand.log())
            if (s.call == k) out.push_back(&s);
        return out;
    }
};

// A way runs calls through the real code: `begin` makes a fresh client (or
// ledger) for a world, `call` makes one call on the world's clock (the way's
// line or host sends through w.hand), `idle` lets time pass, and
// `after_tail` says what the way's own state objects to after a small
// world's tail that went as it must.
class Way {
  public:
    virtual ~Way() = default;
    virtual void begin(WorldLog &w) = 0;
    virtual std::vector<TryResult> call(WorldLog &w, const CallSpec &c) = 0;
    virtual void idle(WorldLog &w, Duration d) { w.now += d; }
    virtual std::optional<std::string> after_tail(const WorldLog &) { return std::nullopt; }
};

// ---- the rule for one call's result ----------------------------------------

// Modbus RTU's silences as the header states them, at `baud`: t1.5 and t3.5
// (1.5 and 3.5 characters of 11 bits; 0.75 and 1.75 ms above 19200 bit/s),
// and a character (11 bits: the program sees a byte once it has crossed the
// line, a tenth more than its 10 bits for a line a little slower than its
// rate).
inline Duration stated_rtu_t15(uint32_t baud) {
    if (baud > 19200) return microseconds(750);
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(16'500'000'000LL / baud));
}
inline Duration stated_rtu_t35(uint32_t baud) {
    if (baud > 19200) return microseconds(1750);
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(38'500'000'000LL / baud));
}
inline Duration stated_rtu_character(uint32_t baud) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(11'000'000'000LL / baud));
}
// The line counts as quiet once no byte came for t3.5 and a character: 4.5
// characters of 11 bits (1.75 ms and one above 19200 bit/s), counted whole
// to the nanosecond.
inline Duration stated_rtu_quiet(uint32_t baud) {
    if (baud > 19200) return microseconds(1750) + stated_rtu_character(baud);
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(49'500'000'000LL / baud));
}

// Whether Modbus bytes are a whole frame: of the length their function
// gives (an exception 5 bytes, a read 5 and its byte count, a write 8), with
// a right CRC.
inline bool modbus_whole_frame(std::span<const uint8_t> d) {
    if (d.size() < 5) return false;
    const uint8_t function = d[1];
    size_t need = 0;
    if ((function & 0x80) != 0) need = 5;
    else if (function >= 1 && function <= 4) need = 5u + d[2];
    else if (function == 5 || function == 6 || function == 15 || function == 16) need = 8;
    return need == d.size() && crc16_modbus(d.first(d.size() - 2)) == (d[d.size() - 2] | d[d.size() - 1] << 8);
}

// Whether Modbus bytes end in a whole frame (from any byte of theirs).
inline bool modbus_ends_in_whole_frame(std::span<const uint8_t> d) {
    for (size_t from = 0; from + 5 <= d.size(); ++from)
        if (modbus_whole_frame(d.subspan(from))) return true;
    return false;
}

// The program's own view of the frames on a Modbus RTU line, as a Modbus
// receiver tells them apart: the bytes each of its reads took, a burst of
// them beginning where a read came `quiet` or more after the last that took
// bytes, read as frames one after another, each of the length its function
// gives where its CRC is right; bytes that make none leave the burst open.
// After each read that took bytes: when, and whether it left the line open.
struct LineView {
    Clock::time_point at;
    bool open = false;
};
inline std::vector<LineView> line_views(const WorldLog &w, Duration quiet) {
    std::vector<LineView> views;
    size_t taken = 0;
    std::vector<uint8_t> frame;
    bool noise = false;
    std::optional<Clock::time_point> last;
    for (const auto &r : w.line_reads) {
        if (r.taken <= taken) continue;
        if (!last || r.at - *last >= quiet) {
            frame.clear();
            noise = false;
        }
        for (size_t i = taken; i < r.taken && !noise; ++i) {
            frame.push_back(w.line_in[i]);
            if (frame.size() < 2) continue;
            const uint8_t fn = frame[1];
            size_t need = 0;
            if ((fn & 0x80) != 0) need = 5;
            else if (fn >= 1 && fn <= 4) need = frame.size() < 3 ? SIZE_MAX : 5u + frame[2];
            else if (fn == 5 || fn == 6 || fn == 15 || fn == 16) need = 8;
            if (need == SIZE_MAX) continue;
            if (need == 0 || need > 256) noise = true;
            else if (frame.size() == need) noise = !modbus_whole_frame(frame);
            if (noise || frame.size() == need) frame.clear();
        }
        taken = r.taken;
        last = r.at;
        views.push_back({r.at, noise || !frame.empty()});
    }
    return views;
}

// A Modbus frame's CRC, and a register value, appended as the line carries them.
inline void put_crc(std::vector<uint8_t> &f) {
    const uint16_t crc = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
}

inline void put16(std::vector<uint8_t> &f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
}

// Modbus RTU: whether the bytes that reached the program while call `k` was
// under way hold, from the start of a frame the line carried cut short on
// into the bytes after it, the bytes `reply` (a well-formed reply to its own
// request with a right CRC); with `of_own`, only from a frame that was the
// hand's reply to one of the call's own requests. No client can tell such
// bytes from the hand's answer. A whole frame, or bytes inside one, is not
// such a case (it is judged as whose reply it is).
inline bool formed_on_the_line(const WorldLog &w, int k, std::span<const uint8_t> reply, bool of_own) {
    const auto own = w.requests_of(k);
    if (own.empty() || w.line_frames.empty()) return false;
    const Clock::time_point from = own.front()->written, to = w.calls[k].to;
    const size_t need = reply.size();
    // The bytes that reached the program after the request was written and
    // by the time the call returned, from the first frame that began after
    // it.
    size_t first = SIZE_MAX, last = 0;
    for (const auto &f : w.line_frames)
        if (f.first > from && f.first <= to) first = std::min(first, f.from);
    for (size_t i = 0; i < w.line_in_at.size() && w.line_in_at[i] <= to; ++i) last = i + 1;
    if (first == SIZE_MAX || last < first || last - first < need) return false;
    // A frame the line carried, cut short, whose bytes with the ones after
    // it make that reply.
    return std::any_of(w.line_frames.begin(), w.line_frames.end(), [&](const auto &f) {
        const bool whose = !of_own || (f.sent && std::any_of(own.begin(), own.end(), [&](const Sent *s) {
                                           return s->index == *f.sent;
                                       }));
        return whose && f.from >= first && f.to < f.from + need && f.from + need <= last &&
               std::equal(reply.begin(), reply.end(), w.line_in.begin() + static_cast<std::ptrdiff_t>(f.from));
    });
}

// The same for read call `k` returning `got`: its own request's reply with
// those values, from any frame cut short.
inline bool formed_on_the_line(const WorldLog &w, int k, const std::vector<uint16_t> &got) {
    const auto own = w.requests_of(k);
    if (own.empty() || got.empty()) return false;
    const Op &op = own.front()->op;
    std::vector<uint8_t> reply{op.space, op.function, static_cast<uint8_t>(2 * got.size())};
    for (uint16_t v : got) put16(reply, v);
    put_crc(reply);
    return formed_on_the_line(w, k, reply, false);
}

// Why call `k`'s result is wrong, judged on what the hand did; nothing when
// it may stand:
// - an exception only where the hand refused one of the call's own requests
//   with that code;
// - a read that succeeds returns the values the hand answered to one of the
//   call's own requests (a whole, undamaged reply; or one damaged on the
//   wire whose bytes that reached it still made the hand's whole reply), or
//   values the bytes on the line made, from a frame cut short on into the
//   bytes after it, into a reply of its own request with a right CRC
//   (formed_on_the_line);
// - a write (a setting, a command) reported done: the hand holds its values
//   when the call returns; the hand did not refuse every one of the call's
//   own requests it saw; and where the hand carried out none of them, an
//   echo of the same values to an earlier call came with no write of other
//   values to those registers reaching the hand after that request.
// `decided`: when the try whose result is wrong returned.
inline std::optional<std::string> objection(const WorldLog &w, int k, Clock::time_point *decided = nullptr) {
    const CallRecord &c = w.calls[k];
    const auto own = w.requests_of(k);
    if (decided != nullptr) *decided = c.to;
    for (const auto &t : c.tries) {
        if (t.kind != TryResult::Kind::Exception) continue;
        const bool owned = std::any_of(own.begin(), own.end(), [&](const Sent *s) {
            return s->refused && s->code == t.code && s->delivered() && *s->reply_at <= c.to;
        });
        if (!owned && decided != nullptr && t.at) *decided = *t.at;
        if (!owned)
            return fmt::format("call {} reported exception {}, but the hand refused none of its requests with it", k,
                               t.code);
    }
    if (!c.ok()) return std::nullopt;
    const auto &got = c.tries.back().values;
    if (!c.spec.write()) {
        for (const Sent *s : own) {
            if (s->valid() && *s->reply_at <= c.to && s->answer == got) return std::nullopt;
            // Damaged on the wire, yet it returned the very values the hand
            // sent: the bytes that reached it (a reply cut short, completed
            // by the ones after it) were the hand's whole reply.
            if (s->damage == Damage::Wire && !s->refused && s->delivered() && !s->dropped &&
                *s->reply_at <= c.to && !got.empty() && s->bogus == got)
                return std::nullopt;
        }
        if (formed_on_the_line(w, k, got)) return std::nullopt;
        std::string whose = "no request's answer";
        for (const auto &s : w.hand.log())
            if (!s.refused && s.seen && (s.answer == got || (!got.empty() && s.bogus == got)))
                whose = fmt::format("the {} of request #{} (call {})",
                                    s.answer == got ? "answer" : "damaged reply", s.index, s.call);
        return fmt::format("call {} read [{}]: {}, not its own", k, fmt::join(got, " "), whose);
    }
    // A write reported done.
    const uint8_t space = own.empty() ? 0 : own.front()->op.space;
    // Its echo formed on the line from the hand's reply to one of its own
    // requests, cut short, and the bytes after it: the hand took that
    // request, and no client tells the bytes from its echo.
    if (!own.empty()) {
        const Op &op = own.front()->op;
        std::vector<uint8_t> echo{op.space, op.function};
        put16(echo, op.address);
        put16(echo, op.function == 6 && !op.values.empty() ? op.values[0] : static_cast<uint16_t>(op.values.size()));
        put_crc(echo);
        if (formed_on_the_line(w, k, echo, true)) return std::nullopt;
    }
    for (size_t i = 0; i < c.spec.values.size(); ++i) {
        const uint16_t held = w.hand.value_at(space, static_cast<uint32_t>(c.spec.address + i), c.to, k);
        if (held != c.spec.values[i])
            return fmt::format("call {} reported done, but register {} held {} when it returned", k, c.spec.address + i,
                               held);
    }
    std::vector<const Sent *> seen;
    for (const Sent *s : own)
        if (s->seen) seen.push_back(s);
    if (!seen.empty() && std::all_of(seen.begin(), seen.end(), [](const Sent *s) { return s->refused; }))
        return fmt::format("call {} reported done, but the hand refused every request of it that it saw", k);
    if (std::any_of(own.begin(), own.end(), [](const Sent *s) { return s->applied; })) return std::nullopt;
    // Done through an earlier call's echo of the same values: only with no
    // write of other values to those registers reaching the hand after it.
    const auto overlaps = [&](const Op &op) {
        return op.write && op.space == space && op.address < c.spec.address + c.spec.values.size() &&
               c.spec.address < op.address + op.values.size();
    };
    const auto same = [&](const Op &op) {
        return op.write && op.space == space && op.address == c.spec.address && op.values == c.spec.values;
    };
    for (const auto &q : w.hand.log()) {
        if (q.call >= k || !q.applied || !q.valid() || *q.reply_at > c.to || !same(q.op)) continue;
        bool clean = true;
        for (const auto &p : w.hand.log())
            if (p.index > q.index && p.call <= k && p.seen && overlaps(p.op) && !same(p.op)) clean = false;
        if (clean) return std::nullopt;
    }
    return fmt::format("call {} reported done: the hand carried out none of its requests, and no earlier echo of "
                       "its values came without another write in between",
                       k);
}

} // namespace torva::world
