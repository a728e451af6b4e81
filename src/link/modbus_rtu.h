// Our Modbus RTU client on a serial port.
//
// A try writes the request and reads until the reply arrives or the try's
// time-out passes, measured from the start of that try. Before it, pending
// input is dropped while stray bytes may still be on their way (after an
// abandoned try, bytes nobody asked for, or the port's opening).
// A reply is taken only when its slave id, function code and byte count (or
// write echo) match the request and its CRC is right; every other byte is
// skipped one at a time, damaged candidates included, and the search goes on
// until the deadline, however many bytes keep arriving.
//
// Modbus RTU replies carry no request id, so the reply to a try that ended
// without it is still owed, and may pass for the reply of a later request of
// the same shape (same slave, function code and byte count or echo; an
// exception reply has the shape of any request of its function). The client
// notes every request it sends (core/owed_replies.h) until its reply has
// been seen or can no longer come: until kLateReplyWindow after the try,
// then kOverdueWindow more, during which a reply that could be it is still
// doubtful. A request goes out at once, without waiting for what is owed
// (the hand answers in order: a late reply comes before the new one); a
// reply that could be owed to another request is never taken, whatever it
// holds (data, echo or exception): the client lets every reply of the request's function pass
// that may still come, counting each one it sees, and then asks again in a
// try of its own. A reply that can only be owed to the very same request is
// taken (a retry within one call asks the same question; an echo of the same
// values answers the same write, from any call; an exception only answers
// the call it was owed to), and when an earlier try of that request may
// have been answered instead, the call waits for the one reply still owed
// before it returns, so that no later request pays for it. A read is never
// answered by a reply owed to an earlier call, even of the same request: its
// values would be stale.
//
// The bound: a hand answers its requests in the order it took them; a reply
// that comes up to kLateReplyBound after its request (plus its own time on
// the line) is never taken for another request's. A reply later still is
// dropped with the pending input before each request for kStaleInputHorizon
// after an abandoned try.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/modbus_frame.h"
#include "core/owed_replies.h"
#include "core/result.h"
#include "serial/serial_port.h"

namespace torva {

// Time-out of one Modbus RTU try.
inline constexpr auto kRtuTryTimeout = std::chrono::milliseconds(100);
// How long after an abandoned try its late reply is still expected, besides
// the reply's own time on the line (a reply up to two and a half try
// time-outs after its request).
inline constexpr auto kLateReplyWindow = std::chrono::milliseconds(150);
// How long after that window a reply that could be it is still doubtful
// (nobody waits for it up front: a silent hand pays nothing for it).
inline constexpr auto kOverdueWindow = std::chrono::milliseconds(150);
// How late after its request a reply may come and never be taken for
// another request's (besides its own time on the line).
inline constexpr auto kLateReplyBound = kRtuTryTimeout + kLateReplyWindow + kOverdueWindow;
// How long after an abandoned try (or bytes nobody asked for) pending input
// is dropped before each request: a reply later still than the window above
// must not wait in the input for a request it would match. On a quiet line
// the drop, a system call a request, is left out.
inline constexpr auto kStaleInputHorizon = std::chrono::seconds(5);

// The line a client talks over, with the clock its deadlines are kept on:
// a serial port (SerialRtuLine), or in tests a scripted hand on a clock of
// its own. Calls as SerialPort's of the same names.
class RtuLine {
  public:
    virtual ~RtuLine() = default;
    virtual Clock::time_point now() const = 0;
    virtual Result<void> write_all(std::span<const uint8_t> data, Deadline deadline) = 0;
    virtual Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) = 0;
    virtual Result<bool> wait_readable(Deadline deadline) = 0;
    virtual void discard_input() = 0;
    virtual uint32_t baud_rate() const = 0;
    // Whether bytes take their time on the line at baud_rate() (a UART
    // does; a pseudo-terminal carries them at once).
    virtual bool paced() const { return true; }
};

// A serial port as a client's line, on the steady clock.
class SerialRtuLine final : public RtuLine {
  public:
    explicit SerialRtuLine(std::shared_ptr<SerialPort> port);
    Clock::time_point now() const override { return Clock::now(); }
    Result<void> write_all(std::span<const uint8_t> data, Deadline deadline) override {
        return port_->write_all(data, deadline);
    }
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        return port_->read_some(buffer, deadline);
    }
    Result<bool> wait_readable(Deadline deadline) override { return port_->wait_readable(deadline); }
    void discard_input() override { port_->discard_input(); }
    uint32_t baud_rate() const override { return port_->baud_rate(); }
    bool paced() const override { return paced_; }

  private:
    std::shared_ptr<SerialPort> port_;
    bool paced_ = false;
};

// What one try on the client gave.
struct RtuOutcome {
    enum class Kind { Ok, Exception, Timeout, ClientError };
    Kind kind = Kind::Ok;
    std::vector<uint16_t> registers; // Ok, reads
    uint8_t exception = 0;           // Exception
    std::string error;               // ClientError
};

// How a try is made.
struct RtuTry {
    // The try repeats the previous try of the same call: a late reply to
    // that try answers this one too.
    bool retry = false;
    std::chrono::milliseconds timeout = kRtuTryTimeout;
};

// "IllegalDataAddress" etc.; "Custom(n)" for other codes.
std::string modbus_exception_name(uint8_t code);
// "Illegal data address" etc.; "Custom" for other codes.
std::string modbus_exception_description(uint8_t code);

// What identifies the reply to one request on the line.
struct ReplyPattern {
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t data_bytes = 0;    // reads: the byte count the reply carries
    std::array<uint8_t, 4> echo{}; // writes: request bytes 2-5, echoed by the reply

    // From an encoded request frame (at least 6 bytes).
    static ReplyPattern of_request(std::span<const uint8_t> frame);
    bool is_read() const { return function == 3 || function == 4; }
    // Length of the (non-exception) reply.
    size_t reply_length() const { return is_read() ? 5u + data_bytes : 8u; }
    bool operator==(const ReplyPattern &) const = default;
};

// Looks for the reply to `p` in `bytes`, and for the whole replies the input
// may hold besides it: to one of the requests `others` (an owed reply of
// another shape), or, damaged, any whole frame with a right CRC from one of
// the slaves `slaves` (another function, a byte count that fits nothing, no
// values). Every byte that can start none of them is skipped, and every
// candidate whose CRC fails. A candidate for `p` or `others` still arriving
// is waited for; a damaged one is not (the rest may never come), though its
// bytes are kept.
struct ReplySearch {
    enum class Kind { NeedMore, Found };
    enum class Fits { Own, Other, Damaged };
    Kind kind = Kind::NeedMore;
    size_t offset = 0;        // Found: where the reply starts; NeedMore: bytes before it that can go
    size_t length = 0;        // Found: its length
    bool exception = false;   // Found: an exception reply
    Fits fits = Fits::Own;    // Found: what it answers
    ReplyPattern pattern;     // Found: the pattern it fits (Own, Other); Damaged: its slave and function
    bool crc_failed = false;  // a candidate for `p` failed its CRC on the way:
    size_t damaged_offset = 0, damaged_length = 0; // the first such candidate
};
ReplySearch find_reply(std::span<const uint8_t> bytes, const ReplyPattern &p, std::span<const ReplyPattern> others = {},
                       std::span<const uint8_t> slaves = {});

class ModbusRtuClient {
  public:
    ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave);
    ModbusRtuClient(std::unique_ptr<RtuLine> line, uint8_t slave);

    void set_slave(uint8_t slave) { slave_ = slave; }
    uint8_t slave() const { return slave_; }

    RtuOutcome read_holding_registers(uint16_t address, uint16_t count, RtuTry t = {});
    RtuOutcome read_input_registers(uint16_t address, uint16_t count, RtuTry t = {});
    RtuOutcome write_single_register(uint16_t address, uint16_t value, RtuTry t = {});
    RtuOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values, RtuTry t = {});

    // Releases the port; later requests fail with a client error.
    Result<void> disconnect();
    bool connected() const { return line_ != nullptr; }

  private:
    // The request of the exchange under way.
    struct Request {
        std::span<const uint8_t> frame;
        ReplyPattern pattern;
        uint64_t call = 0;
        ReplyShape shape;
    };
    // A reply found in the input: where it lies in `in_`, and the earliest
    // moment its last bytes can have arrived.
    struct Found {
        ReplySearch at;
        Clock::time_point since;
    };
    // What one try gave: its outcome, or that the reply it found may be
    // owed to another request.
    struct TryResult {
        RtuOutcome outcome;
        bool doubtful = false;
    };

    RtuOutcome request(ModbusRequest::Kind kind, uint16_t address, uint16_t count, std::span<const uint16_t> values,
                       RtuTry t);
    RtuOutcome exchange(std::span<const uint8_t> frame, RtuTry t);
    // One try: writes the request and reads its reply until `timeout` has
    // passed since the try's start.
    TryResult attempt(const Request &r, std::chrono::milliseconds timeout);
    // Reads what is there (waiting until `until` at most) onto `in_`.
    Result<size_t> read_chunk(Clock::time_point until);
    static constexpr size_t kReadChunk = 512;
    // Looks for a whole reply in the input (see find_reply): to `r`, to
    // another owed request, or a damaged one from their slaves.
    ReplySearch search(const Request &r);
    // Reads until a reply is whole in the input (see search), or `until`
    // passes. A read error ends it with `error`.
    std::optional<Found> next_reply(const Request &r, Clock::time_point until, std::string *damaged,
                                    std::optional<std::string> &error);
    // Counts a reply found in the input as come and drops its bytes: whether
    // it can only be `r`'s own (Own), could be another request's (Doubtful)
    // or nobody's (Stray). One of another shape is counted for the requests
    // it could answer; a damaged one answers the oldest request its slave
    // owes. Unless `asking`, it answers nobody (the input is only being read
    // out).
    OwedReplies::Counted account(const Found &f, const Request &r, bool asking);
    // Whether `f`, damaged to `r`, is a late reply answering nobody: a whole
    // write echo (of a write answered already), a whole read reply to a
    // write, or a whole reply of the function of another request of its
    // slave forgotten unseen.
    bool forgotten_reply(const Found &f, const Request &r) const;
    // Drops the input up to the end of the reply `f`.
    void drop_through(const Found &f);
    // Forgets the owed replies of `r`'s slave over by `over_by` that were
    // sent before `r`'s latest try or by `r`'s own call: a call that took
    // its reply and then waited until none of its own can still come
    // settles them (the hand answers in order).
    void settle_through_own(const Request &r, Clock::time_point over_by);
    // Reads and counts the replies of `r`'s function until none that another
    // request could take for its own can still come; the first that can
    // only be `r`'s answers it.
    std::optional<RtuOutcome> settle(const Request &r);
    // After `r` took a reply (`taken`), reads and counts until no reply owed
    // to `r` (its own, an earlier try's) can still come: a refusal of the
    // call's own request among them, if any. A read takes the last of its
    // values among them.
    struct Refusal {
        uint8_t code = 0;
        bool sure = false; // it can only be this call's
    };
    std::optional<Refusal> settle_own(const Request &r, RtuOutcome &taken);
    // While a request of `r`'s slave and function forgotten unseen may still
    // be answered: when this call's own reply can no longer come (taken
    // before the reply found is counted). None otherwise.
    std::optional<Clock::time_point> hold_until(const Request &r) const;
    // Unless `until` is none, reads on until then, and `held` (whose last
    // bytes came at `since` at the earliest) becomes the last reply of the
    // slave that may be this call's. False when one of them may be owed to
    // another request.
    bool hold(const Request &r, RtuOutcome &held, Clock::time_point &since, std::optional<Clock::time_point> until);
    // `r` takes the reply `counted`, whose outcome is `out` and whose last
    // bytes came at `since` at the earliest, and settles.
    void take(const Request &r, const OwedReplies::Counted &counted, RtuOutcome &out, Clock::time_point since);
    // Before a try: reads out what the input holds while a reply may wait
    // there (drain_input), then forgets what can no longer come in time.
    void read_out(const Request &r);
    // Reads what the input holds now, counting the replies of `r`'s pattern
    // in it; from then on the input is known to have held nothing else.
    void drain_input(const Request &r);
    WrittenRegisters written_registers(const Request &r) const;
    RtuOutcome outcome_of(const Found &f, const Request &r) const;
    // The earliest moment a reply of `reply_length` bytes to the latest try
    // of `r` can be whole: its request and the reply take their time on the
    // line.
    Clock::time_point earliest_answer(const Request &r, size_t reply_length) const;
    ReplyShape shape_of(const ReplyPattern &p) const;
    // Forgets the owed replies over before the input was last read through;
    // another call than `call` (the one under way) whose reply went unseen
    // leaves a stray to hold for.
    void forget_read_owed(uint64_t call);
    void expect_stray_input(Clock::time_point now);

    std::unique_ptr<RtuLine> line_;
    uint8_t slave_;
    OwedReplies owed_;
    uint64_t call_ = 0; // counts calls; a retry continues the call before it
    // Until then, pending input is dropped before a request. At first: once,
    // for input that was pending when the port was opened.
    Clock::time_point drop_input_until_ = kDropOnce;
    static constexpr Clock::time_point kDropOnce = Clock::time_point::max();
    std::vector<uint8_t> in_; // received bytes of the exchange under way
    // The shapes' groups (slave and function) of other calls' requests
    // forgotten unseen: their replies may still come, later than the bound
    // (see hold()). A group is let go once a call held for it and took its
    // own reply, which came in its try.
    std::vector<uint64_t> stray_groups_;
    // The latest try: when it went out, and the end of its own time-out;
    // when its writing began.
    Clock::time_point own_sent_, own_due_, own_written_;
    // The exchange under way waited through a doubt (see settle()).
    bool settled_ = false;
    // What search() looks for besides the reply asked for (kept for reuse).
    std::vector<ReplyPattern> others_;
    std::vector<uint8_t> slaves_;
    // Since when the input is known to have held nothing but `in_`, and the
    // earliest moment the bytes of the last read can have arrived.
    Clock::time_point quiet_ = Clock::time_point::min();
    Clock::time_point last_read_since_ = Clock::time_point::min();
};

} // namespace torva
