// The serial port a firmware update opens for the hand's bootloader.
//
// A serial update takes the handler's port over: it closes the handler's
// connection, opens the port again here (at the bootloader's rate) and owns
// it until release(). Its reader task, the commands it writes and the start
// flow all go through this one object. release() ends every use and closes
// the port, its exclusive lock included, before it returns: the update
// releases its port before it reports Completed or Aborted, so a host that
// reopens the port when told the update ended always can.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "link/serial_link.h"
#include "serial/serial_port.h"

namespace torva {

class TransferPort {
  public:
    // Opens `name` at `baud` bit/s for low latency; logs "Connected to port: {}".
    static Result<std::shared_ptr<TransferPort>> open(std::string_view name, uint32_t baud);

    TransferPort(const TransferPort &) = delete;
    TransferPort &operator=(const TransferPort &) = delete;
    ~TransferPort();

    const std::string &name() const { return name_; }

    // One read as SerialPort::read_some: 0 at the deadline or on `stop`.
    // Once released it fails, and a read under way ends at once.
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline, std::stop_token stop);
    // Writes every byte; whole writes never interleave. Fails once released.
    Result<void> write(std::span<const uint8_t> bytes);
    // write, then a 50 ms pause after a success.
    Result<void> write_and_pause(std::span<const uint8_t> bytes);

    // Ends every use and closes the port. Waits for a write under way (a
    // read under way ends at once); must not be called from inside a read or
    // a write. Later calls do nothing.
    void release();

  private:
    explicit TransferPort(std::shared_ptr<SerialPort> port);
    // The port for one read or write, counted until done() (null once released).
    std::shared_ptr<SerialPort> use();
    void done(std::shared_ptr<SerialPort> &port);

    const std::string name_;
    std::mutex write_mutex_; // whole writes one at a time
    std::mutex mutex_;       // guards the fields below
    std::condition_variable idle_;
    std::shared_ptr<SerialPort> port_; // the only owner: released, the port closes
    int in_use_ = 0;
    std::stop_source closing_; // wakes a read under way when released
};

// The reader task of a transfer: hands each chunk read to `sink` until `stop`
// is requested, the port is released, or the line ends or fails.
void listen_transfer_port(const std::shared_ptr<TransferPort> &port, std::stop_token stop,
                          const SerialDataSink &sink);

} // namespace torva
