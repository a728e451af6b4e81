// A serial port split into a reader half and a writer half, each behind its
// own lock, for the flows that stream bytes both ways at once (firmware
// update): whole writes never interleave, and one reader task runs per port.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "core/result.h"
#include "serial/serial_port.h"

namespace torva {

struct SerialHalf {
    std::shared_ptr<SerialPort> port;
    std::mutex lock;
};
using SerialReader = std::shared_ptr<SerialHalf>;
using SerialWriter = std::shared_ptr<SerialHalf>;
using SerialDataSink = std::function<void(std::vector<uint8_t>)>;

// Opens the port for low latency and splits it; logs "Connected to port: {}".
// The port counts as owned by this process (scans skip it) until both
// halves are released.
Result<std::pair<SerialReader, SerialWriter>> open_serial_port(std::string_view name, uint32_t baud);

// Writes every byte under the writer lock. A port that accepts nothing for
// kSerialWriteStall is a failure rather than a hang.
Result<void> serial_write(const SerialWriter &writer, std::span<const uint8_t> bytes);
// serial_write, then a 50 ms pause after a success.
Result<void> serial_write_and_pause(const SerialWriter &writer, std::span<const uint8_t> bytes);
// Starts the write as a task of its own; failures reach only the log.
void serial_write_spawn(const SerialWriter &writer, std::span<const uint8_t> bytes);

// Hands every chunk read (at most 4096 bytes) to `sink` until `stop` is
// requested, the stream ends or a read fails. Holds the reader lock throughout.
void listen_serial_stream(const SerialReader &reader, std::stop_token stop, const SerialDataSink &sink);

// The loop of listen_serial_stream over any reader: `read` fills the buffer
// as SerialPort::read_some does (0 at the deadline or on `stop`). A read that
// fails once `stop` is requested ends the loop without an error line.
using SerialReadFn = std::function<Result<size_t>(std::span<uint8_t>, Deadline, std::stop_token)>;
void listen_serial_reads(const SerialReadFn &read, std::stop_token stop, const SerialDataSink &sink);

inline constexpr auto kSerialWriteStall = std::chrono::seconds(10);

} // namespace torva
