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
// without it is still owed: it may come up to kLateReplyWindow after the try
// and pass for the reply of a later request of the same shape (same slave,
// function code and byte count or echo; an exception reply has the shape of
// any request of its function). The client keeps one record per reply still
// owed. While one owed to another request may come, a reply that could be it
// is doubtful, whatever it holds (data, echo or exception): it is not taken,
// the owed replies are let pass and the request is made again in a try of its
// own. A reply owed to the very same request is taken (a retry within one call
// asks the same question; a write of the same values is the same write), and
// then this try's own reply is the one still owed. A read is never answered
// by a reply owed to an earlier call, even of the same request: its values
// would be stale. So a new read first waits until the replies owed to earlier
// reads of its shape have come (and are dropped) or can no longer come; a
// write, and a read a late reply cannot match, goes out at once.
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
#include "core/result.h"
#include "serial/serial_port.h"

namespace torva {

// Time-out of one Modbus RTU try.
inline constexpr auto kRtuTryTimeout = std::chrono::milliseconds(100);
// How long after an abandoned try its late reply is still expected, besides
// the reply's own time on the line (a reply up to two and a half try
// time-outs after its request).
inline constexpr auto kLateReplyWindow = std::chrono::milliseconds(150);
// How long after an abandoned try (or bytes nobody asked for) pending input
// is dropped before each request: a reply later still than the window above
// must not wait in the input for a request it would match. On a quiet line
// the drop, a system call a request, is left out.
inline constexpr auto kStaleInputHorizon = std::chrono::seconds(5);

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

// Looks for the reply to `p` in `bytes`, skipping every byte that cannot
// start it and every candidate whose CRC fails.
struct ReplySearch {
    enum class Kind { NeedMore, Found };
    Kind kind = Kind::NeedMore;
    size_t offset = 0;        // Found: where the reply starts; NeedMore: bytes before it that can go
    size_t length = 0;        // Found: its length
    bool exception = false;   // Found: an exception reply
    bool crc_failed = false;  // a candidate failed its CRC on the way:
    size_t damaged_offset = 0, damaged_length = 0; // the first such candidate
};
ReplySearch find_reply(std::span<const uint8_t> bytes, const ReplyPattern &p);

class ModbusRtuClient {
  public:
    ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave);

    void set_slave(uint8_t slave) { slave_ = slave; }
    uint8_t slave() const { return slave_; }

    RtuOutcome read_holding_registers(uint16_t address, uint16_t count, RtuTry t = {});
    RtuOutcome read_input_registers(uint16_t address, uint16_t count, RtuTry t = {});
    RtuOutcome write_single_register(uint16_t address, uint16_t value, RtuTry t = {});
    RtuOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values, RtuTry t = {});

    // Releases the port; later requests fail with a client error.
    Result<void> disconnect();
    bool connected() const { return port_ != nullptr; }
    const std::shared_ptr<SerialPort> &port() const { return port_; }

  private:
    // A reply still owed to a try of `request`, the call `call` made: it may
    // arrive until `until`. One record per try whose reply is owed.
    struct Owed {
        ReplyPattern pattern;
        std::vector<uint8_t> request;
        uint64_t call = 0;
        Clock::time_point until;
    };

    RtuOutcome request(ModbusRequest::Kind kind, uint16_t address, uint16_t count, std::span<const uint16_t> values,
                       RtuTry t);
    RtuOutcome exchange(std::span<const uint8_t> frame, RtuTry t);
    // One try: writes `frame` and reads its reply until `timeout` has passed
    // since the try's start. When the reply it finds is doubtful, the try
    // ends without it and `doubtful_until` says when no reply owed to
    // another request can come any more.
    RtuOutcome attempt(std::span<const uint8_t> frame, const ReplyPattern &pattern, std::chrono::milliseconds timeout,
                       std::optional<Clock::time_point> &doubtful_until);
    // Whether a reply owed for `o` answers `frame` of the call under way.
    bool same_request(const Owed &o, std::span<const uint8_t> frame) const;
    // For a reply to `frame` (an exception or not) whose last bytes arrived
    // after `since`: when it could be owed to another request, the time by
    // which every reply owed to another request of its function has come.
    std::optional<Clock::time_point> doubtful(std::span<const uint8_t> frame, const ReplyPattern &p, bool exception,
                                              Clock::time_point since) const;
    // A new read: waits until every reply owed to earlier reads of its
    // pattern has come (and is dropped) or can no longer come.
    void await_owed_reads(const ReplyPattern &p);
    // Drops every byte that arrives until `until`.
    void drop_input_until(Clock::time_point until);
    // The reply to this try of `frame` (pattern `p`), whose try ended or
    // would have ended at `try_end`, is owed.
    void owe(const ReplyPattern &p, std::span<const uint8_t> frame, Clock::time_point try_end);
    // This try of `frame` took a reply whose last bytes arrived after
    // `since`: when one owed to an earlier try of the same request could be
    // it, that one counts as come and this try's own reply is owed.
    void took_reply(const ReplyPattern &p, std::span<const uint8_t> frame, Clock::time_point since,
                    Clock::time_point try_end);
    void forget_past_owed(Clock::time_point now);
    void expect_stray_input(Clock::time_point now);

    std::shared_ptr<SerialPort> port_;
    uint8_t slave_;
    std::vector<Owed> owed_;
    uint64_t call_ = 0; // counts calls; a retry continues the call before it
    // Until then, pending input is dropped before a request. At first: once,
    // for input that was pending when the port was opened.
    Clock::time_point drop_input_until_ = kDropOnce;
    static constexpr Clock::time_point kDropOnce = Clock::time_point::max();
    std::vector<uint8_t> in_; // received bytes of the exchange under way
};

} // namespace torva
