/*
 * Opens a serial port, shares it between a reader half and a writer half, and moves bytes through
 * them. Writes go out under the writer half's lock, either on the caller's thread or in a detached
 * task. Reading is one blocking loop that hands each chunk to a sink and ends on a stop request,
 * the end of the stream or an error.
 */
#include "link/serial_link.h"

#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "core/runtime.h"

namespace torva {
namespace {
constexpr auto T = log::kSerialTarget;
} // namespace

Result<std::pair<SerialReader, SerialWriter>> open_serial_port(std::string_view name, uint32_t baud) {
    auto port = SerialPort::open_owned(name, baud);
    if (!port) return std::unexpected(port.error());
    TLOG_INFO(T, "Connected to port: {}", name);
    auto reader = std::make_shared<SerialHalf>();
    auto writer = std::make_shared<SerialHalf>();
    // Both halves point at the same port but have separate mutexes, so a listener that holds its
    // lock for hours does not block writers.
    reader->port = *port;
    writer->port = std::move(*port);
    return std::pair{std::move(reader), std::move(writer)};
}

Result<void> serial_write(const SerialWriter &writer, std::span<const uint8_t> bytes) {
    std::lock_guard lock(writer->lock);
    // The deadline is computed once the lock is held, so time spent waiting for another writer
    // does not count against this write.
    if (auto r = writer->port->write_all(bytes, Clock::now() + kSerialWriteStall); !r) return r;
    TLOG_DEBUG(T, "serial_write {} bytes: {}", bytes.size(), hex_byte_list(bytes));
    return {};
}

Result<void> serial_write_and_pause(const SerialWriter &writer, std::span<const uint8_t> bytes) {
    if (auto r = serial_write(writer, bytes); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {};
}

void serial_write_spawn(const SerialWriter &writer, std::span<const uint8_t> bytes) {
    // The caller's span may be gone before the task runs, so the task owns a copy of the bytes and
    // a share of the writer.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    TLOG_DEBUG(T, "serial_write_spawn called with {} bytes: {}", copy.size(), hex_byte_list(copy));
    spawn_detached([writer, copy = std::move(copy)] {
        if (auto r = serial_write(writer, copy); !r) TLOG_ERROR(T, "serial_write failed: {}", r.error().message);
    });
}

void listen_serial_stream(const SerialReader &reader, std::stop_token stop, const SerialDataSink &sink) {
    std::lock_guard lock(reader->lock);
    listen_serial_reads([&](std::span<uint8_t> buffer, Deadline deadline,
                            std::stop_token st) { return reader->port->read_some(buffer, deadline, std::move(st)); },
                        std::move(stop), sink);
}

void listen_serial_reads(const SerialReadFn &read, std::stop_token stop, const SerialDataSink &sink) {
    TLOG_DEBUG(T, "listen_serial_stream started");
    for (;;) {
        if (stop.stop_requested()) {
            TLOG_DEBUG(T, "收到 cancel 信号，listen_serial_stream 退出...");
            break;
        }
        // Each pass needs a fresh buffer, because the sink takes the last one away by move.
        std::vector<uint8_t> buffer(4096, 0);
        // Wake at least once a second so a missed stop cannot keep the task forever.
        auto n = read(buffer, Clock::now() + std::chrono::seconds(1), stop);
        if (!n) {
            if (stop.stop_requested())
                TLOG_DEBUG(T, "收到 cancel 信号，listen_serial_stream 退出...");
            else if (is_end_of_stream(n.error()))
                TLOG_WARN(T, "serial_read EOF，end of stream");
            else
                TLOG_ERROR(T, "failed to read from serial: {}", n.error().message);
            break;
        }
        if (*n == 0) continue; // deadline or stop: checked at the top
        TLOG_DEBUG(T, "serial_read {} bytes", *n);
        buffer.resize(*n);
        sink(std::move(buffer));
    }
    TLOG_DEBUG(T, "listen_serial_stream exited");
}

} // namespace torva
