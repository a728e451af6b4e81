// Serial ports on Linux: our own small layer over termios2.
//
// Ports are opened non-blocking, exclusively (flock), in raw 8N1 mode with no
// flow control, at any rate (BOTHER). Reads wait with poll() and a deadline
// and return as soon as bytes arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "serial/port_claims.h"

namespace torva {

using Clock = std::chrono::steady_clock;

// The error text of a read on a line that hung up.
inline constexpr std::string_view kEndOfStream = "end of stream";
inline bool is_end_of_stream(const Error &e) { return e.message == kEndOfStream; }
using Deadline = Clock::time_point;

class SerialPort {
  public:
    // Opens `name` at `baud` bit/s for low latency (the library's one way of
    // opening a serial link). A port held elsewhere fails with a text that
    // contains "busy"; rate 0 is refused (it would hang up the line).
    static Result<std::shared_ptr<SerialPort>> open_low_latency(std::string_view name, uint32_t baud);
    // open_low_latency for a handler or a firmware update: the port counts as
    // owned by this process (port_claims.h) until it is closed.
    static Result<std::shared_ptr<SerialPort>> open_owned(std::string_view name, uint32_t baud);
    // open_low_latency for a scan's probe: a port this process owns is
    // refused as busy, like one that another program holds.
    static Result<std::shared_ptr<SerialPort>> open_unless_owned(std::string_view name, uint32_t baud);
    // Takes over `fd`, already open and set up, as a port named `name` (a
    // stand-in for a serial line, e.g. in tests). The port closes it.
    static Result<std::shared_ptr<SerialPort>> adopt(int fd, std::string name, uint32_t baud);

    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;
    ~SerialPort();

    // Writes every byte (partial writes repeated). Fails when the port stops
    // accepting bytes before `deadline`.
    Result<void> write_all(std::span<const uint8_t> data, Deadline deadline);

    // Waits until some bytes are there or the deadline passes; returns the
    // count read (0 = deadline passed with nothing). Bytes already there are
    // returned even after the deadline: callers check their deadline between
    // reads. End of stream and read errors are errors. A stop request ends
    // the wait like a deadline.
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline, std::stop_token stop = {});

    // Waits until bytes are there (or the line hung up, which the next read
    // reports) or the deadline passes, without reading; false at the
    // deadline. Cheaper than read_some when bytes are not expected yet.
    Result<bool> wait_readable(Deadline deadline);

    // Whether the line has hung up (the device behind it went away), without
    // waiting. A read that gives up at once reports nothing of a hang-up.
    bool hung_up() const;

    // Drops the input received so far. It never chases bytes that keep
    // arriving: a line that never runs dry cannot hold it.
    void discard_input();
    // Asks the driver to drop its pending input and output (tcflush both ways).
    Result<void> discard_input_and_output();

    const std::string &name() const { return name_; }
    uint32_t baud_rate() const { return baud_; }
    int fd() const { return fd_; }

    // Serialises whole exchanges on this port between its users.
    std::mutex &exchange_mutex() { return exchange_mutex_; }

  private:
    SerialPort(std::string name, uint32_t baud, int fd);
    PortClaim claim_; // first: let go of only after the port has closed
    std::string name_;
    uint32_t baud_;
    int fd_;
    int wake_fd_; // eventfd: wakes a read blocked in poll() on a stop request
    std::mutex exchange_mutex_;
};


} // namespace torva
