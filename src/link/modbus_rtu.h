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
// Modbus RTU replies carry no request id, so a reply that comes after its
// try was abandoned could pass for the reply of a later request it would
// match (same slave, function code and byte count or echo). A new read whose
// request it could match therefore first waits, before its try starts, until
// that late reply has been seen and dropped or can no longer come: its values
// are stale. A write waits for nothing: a late echo is the very bytes the
// write expects and carries nothing to read. Only a late exception reply
// could answer for another write (same address and count, other values): an
// exception that may be one is dropped, the late replies are let pass, and
// the write is made again. A retry within one call may take the late reply of
// its own earlier try: it answers the same question. A request the late reply
// cannot match waits for nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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
    // that try answers this one too, so nothing is waited for.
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
    // A try whose reply did not come: its late reply may still arrive until
    // `until`. `request` is that try's request frame, or empty when replies
    // to several different requests of the pattern may still arrive.
    struct Abandoned {
        ReplyPattern pattern;
        Clock::time_point until;
        std::vector<uint8_t> request;
    };

    RtuOutcome request(ModbusRequest::Kind kind, uint16_t address, uint16_t count, std::span<const uint16_t> values,
                       RtuTry t);
    RtuOutcome exchange(std::span<const uint8_t> frame, RtuTry t);
    // One try: writes `frame` and reads its reply until `timeout` has passed
    // since the try's start. An exception reply that arrives before
    // `doubtful_until` is not taken: `doubtful` is set and the try ends.
    RtuOutcome attempt(std::span<const uint8_t> frame, const ReplyPattern &pattern, std::chrono::milliseconds timeout,
                       Clock::time_point doubtful_until, bool &doubtful);
    void await_late_reply(const ReplyPattern &next);
    // For the write `frame` with pattern `p`: whether a late reply of that
    // pattern may still come, and until when an exception reply could be the
    // late answer to another request (the past when none could).
    struct LateWrite {
        bool pending = false;
        Clock::time_point doubtful_until{};
    };
    LateWrite late_write_replies(const ReplyPattern &p, std::span<const uint8_t> frame) const;
    // Drops every byte that arrives until `until`.
    void drop_input_until(Clock::time_point until);
    // The reply to `frame` (pattern `p`), whose try ended or would have ended
    // at `try_end`, may come late.
    void abandon(const ReplyPattern &p, std::span<const uint8_t> frame, Clock::time_point try_end);
    void expect_stray_input(Clock::time_point now);

    std::shared_ptr<SerialPort> port_;
    uint8_t slave_;
    std::vector<Abandoned> abandoned_;
    // Until then, pending input is dropped before a request. At first: once,
    // for input that was pending when the port was opened.
    Clock::time_point drop_input_until_ = kDropOnce;
    static constexpr Clock::time_point kDropOnce = Clock::time_point::max();
    std::vector<uint8_t> in_; // received bytes of the exchange under way
};

} // namespace torva
