// Our Modbus RTU client on a serial port.
//
// A try writes the request and waits up to its time-out, measured from the
// write, for a reply to begin: as Modbus masters do, a frame begun on the
// line by then is read to its end (its last byte, or where its bytes make no
// whole frame, the inter-frame silence t3.5 after them) before the try ends,
// judges it or asks again. Before it, pending input is read out while a
// reply may still be on its way (a request whose reply may still come, bytes
// nobody asked for, the port's opening), and a frame still arriving is read
// to its end the same way: the line is half-duplex (RS-485), so no request
// is written over a frame on it.
// A reply is a whole frame with a right CRC from a slave a request went to;
// every other byte is skipped one at a time, damaged candidates included,
// and the search goes on until the deadline, however many bytes keep
// arriving.
//
// Modbus RTU replies carry no request id. The client keeps the readings of
// what came that are still possible (core/reply_readings.h): the hand
// answers each slave's requests in the order it took them, a reply in time
// is whole within kLateReplyBound after its request (and no sooner than the
// request and the reply take on the line), a damaged one keeps its function
// or carries one nobody asked. A reply is taken only when every reading
// left makes it the answer to one of this call's tries (a write also to an
// earlier write of the very same values, unless other values were written
// to those registers since); one that may be another request's is let
// pass, the client reads on until this call's own reply can no longer come
// in time, and then asks again in a try of its own. A reply past its bound
// (up to kRtuLateHorizon after its request) is one the readings keep too,
// one at a time: after a request left unanswered, the next reply of its
// slave and function that could be its late one is doubtful as well.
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
#include "core/reply_readings.h"
#include "core/result.h"
#include "serial/serial_port.h"

namespace torva {

// Time-out of one Modbus RTU try: how long it waits for a reply to begin.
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
// How late after its request a reply past the bound may still come and be
// kept among the readings (besides its own time on the line).
inline constexpr auto kRtuLateHorizon = std::chrono::seconds(1);

// The inter-frame silence of Modbus RTU (t3.5) at `baud`: 3.5 characters of
// 11 bits, as the Modbus specification counts a character (on this 8N1 line
// a tenth more than 3.5 bytes take), and 1.75 ms above 19200 bit/s. Bytes
// followed by that much silence end a frame.
std::chrono::microseconds rtu_frame_silence(uint32_t baud);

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
// bytes are kept. The first `taken` bytes are the rest of a frame already
// taken from the input: there only a reply to `p` or `others` is read, one
// that starts among them and runs on past them (the frame before was cut
// short, and the first bytes of this one made its CRC come out right).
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

// Frames on a line as a Modbus receiver delimits them: bytes that come after
// a silence begin a frame, and a frame ends at the length its function gives
// (an exception 5 bytes, a read 5 and its byte count, a write 8) where its CRC
// is right; the next byte begins the next frame. Bytes that make no such frame
// (noise, a damaged or cut frame) leave the line open until the next silence.
class RtuFramer {
  public:
    // Bytes read off the line; `after_silence`: the line was quiet for the
    // inter-frame silence before them.
    void add(std::span<const uint8_t> bytes, bool after_silence);
    // Whether the bytes so far end within a frame (one still arriving, or
    // bytes that make none).
    bool open() const { return noise_ || !frame_.empty(); }
    // Bytes of unknown place were dropped: open until the next silence.
    void lost_place() {
        frame_.clear();
        noise_ = true;
    }
    // The line was quiet for the inter-frame silence: the next byte begins
    // a frame.
    void silence() {
        frame_.clear();
        noise_ = false;
    }

  private:
    std::vector<uint8_t> frame_; // the frame arriving
    bool noise_ = false;         // bytes since the last silence make no frame
};
ReplySearch find_reply(std::span<const uint8_t> bytes, const ReplyPattern &p, std::span<const ReplyPattern> others = {},
                       std::span<const uint8_t> slaves = {}, size_t taken = 0);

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
    // passed since the try's start (and, once a reply that may be its own
    // came, until its own reply can no longer come in time).
    // `again`: the call sent its request before (after a reply that may
    // have been another's).
    TryResult attempt(const Request &r, std::chrono::milliseconds timeout, bool again);
    // Reads what is there (waiting until `until` at most) onto `in_`.
    Result<size_t> read_chunk(Clock::time_point until);
    // How long a wait that would end at `until` goes on while a frame is on
    // the line: while the input ends in bytes of no whole frame (`open`),
    // until the frame is whole or the line has been quiet for t3.5 after its
    // last byte, and at most the longest frame's time on the line past
    // `until`.
    Clock::time_point frame_end(Clock::time_point until, bool open) const;
    static constexpr size_t kReadChunk = 512;
    // Looks for a whole reply in the input (see find_reply): to `r`, to
    // another request a reply may still come to, or a damaged one from their
    // slaves.
    ReplySearch search(const Request &r);
    // Reads until a reply is whole in the input (see search), or `until`
    // passes. A read error ends it with `error`.
    std::optional<Found> next_reply(const Request &r, Clock::time_point until, std::string *damaged,
                                    std::optional<std::string> &error);
    // Counts a reply found in the input among the readings and drops its
    // bytes: how it stands for `asker` (none: the input is only being read
    // out).
    ReplyReadings::Judged account(const Found &f, const Asker &asker, uint64_t reply);
    // The reply of this call's (among replies_seen_) it takes, if any: the
    // one every reading makes its own; where a reading took a reply past its
    // bound, the one every other reading does; where more replies came than
    // the readings allow, the last of its group.
    std::optional<uint64_t> choose(uint64_t slave);
    // Drops the input up to the end of the reply `f`.
    void drop_through(const Found &f);

    // Before a try: reads out what the input holds while a reply may wait
    // there, counting the replies in it; a frame still arriving is read to
    // its end first.
    void read_out(const Request &r);
    RtuOutcome outcome_of(const Found &f, const Request &r) const;
    ReplyShape shape_of(const ReplyPattern &p) const;
    // The readings' form of a reply found in the input.
    ReplyForm form_of(const Found &f) const;
    // The line was read through at `t`: nothing that arrived before is unread.
    void line_quiet(Clock::time_point t);
    void expect_stray_input(Clock::time_point now);

    std::unique_ptr<RtuLine> line_;
    uint8_t slave_;
    ReplyReadings readings_{true}; // a slave's doubts are kept for each of its functions
    uint64_t call_ = 0; // counts calls; a retry continues the call before it
    bool took_ = false; // the call under way took a reply
    bool took_cleanly_ = false; // ... that only its own tries could be, with the slave in step
    bool watched_ = false;      // the call under way checks (see attempt())
    uint64_t last_seq_ = 0;     // the call's latest request among the readings
    // The replies the call under way saw that may be its own, by number.
    std::vector<std::pair<uint64_t, RtuOutcome>> replies_seen_;
    uint64_t replies_ = 0; // numbers the replies seen
    uint64_t beyond_ = 0;  // the last reply of the call's group that no reading explains

    // Until then, pending input is dropped before a request. At first: once,
    // for input that was pending when the port was opened.
    Clock::time_point drop_input_until_ = kDropOnce;
    static constexpr Clock::time_point kDropOnce = Clock::time_point::max();
    std::vector<uint8_t> in_; // received bytes of the exchange under way
    // How many bytes at the front of `in_` are the rest of a frame taken that
    // was not the call's own (see find_reply).
    size_t taken_ = 0;
    // Where the bytes read stand among the frames on the line: whether a
    // frame may still be arriving. The last `unframed_` bytes of `in_` are
    // still to go through the framer: a reply taken the moment it is whole
    // seldom needs them to (see frame_open() and drop_front()).
    RtuFramer framer_;
    size_t unframed_ = 0;
    void frame_input();
    bool frame_open() {
        frame_input();
        return framer_.open();
    }
    // Drops the first `n` bytes of the input.
    void drop_front(size_t n);
    // What search() looks for besides the reply asked for (kept for reuse).
    std::vector<ReplyPattern> others_;
    std::vector<uint8_t> slaves_;
    // Since when the input is known to have held nothing but `in_`, and the
    // earliest moment the bytes of the last read can have arrived.
    Clock::time_point quiet_ = Clock::time_point::min();
    bool retry_ = false; // the try under way continues a call that sent its request before
    Clock::time_point last_read_since_ = Clock::time_point::min();
    // When a read last got bytes: the latest their last byte can have come.
    Clock::time_point last_bytes_at_ = Clock::time_point::min();
    // How long the program must see no byte to know the line was quiet for
    // t3.5 (worked out once, from the line's rate, which a line keeps).
    Clock::duration quiet_time_{};
};

} // namespace torva
