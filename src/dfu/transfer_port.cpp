/*
 * Lets several threads use one serial port that may be closed while they do. Each read or write
 * borrows the port through use() and gives it back through done(), and in_use_ counts the
 * borrowers. release() wakes a waiting read, waits for the count to reach zero and drops the last
 * reference; from then on use() yields null and calls fail.
 */
#include "dfu/transfer_port.h"

#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace torva {
namespace {

constexpr auto T = log::kSerialTarget;
constexpr std::string_view kReleased = "the firmware update has released the port";

} // namespace

Result<std::shared_ptr<TransferPort>> TransferPort::open(std::string_view name, uint32_t baud) {
    // Owned for as long as the update holds it: scans in this process skip it.
    auto port = SerialPort::open_owned(name, baud);
    if (!port) return std::unexpected(port.error());
    TLOG_INFO(T, "Connected to port: {}", name);
    return std::shared_ptr<TransferPort>(new TransferPort(std::move(*port)));
}

// name_ is declared before port_, so it is copied before the move empties the parameter.
TransferPort::TransferPort(std::shared_ptr<SerialPort> port) : name_(port->name()), port_(std::move(port)) {}

TransferPort::~TransferPort() { release(); }

std::shared_ptr<SerialPort> TransferPort::use() {
    std::lock_guard lock(mutex_);
    // Counted under the same lock that hands out the pointer, so release() cannot miss a borrower.
    if (port_) ++in_use_;
    return port_;
}

void TransferPort::done(std::shared_ptr<SerialPort> &port) {
    port.reset(); // before the count drops: release() then holds the last reference
    {
        std::lock_guard lock(mutex_);
        --in_use_;
    }
    idle_.notify_all();
}

Result<size_t> TransferPort::read_some(std::span<uint8_t> buffer, Deadline deadline, std::stop_token stop) {
    auto port = use();
    if (!port) return fail(std::string(kReleased));
    // Either the caller's stop or the release ends the wait.
    std::stop_source either;
    // Both callbacks refer to `either`, so they are declared after it and destroyed before it. A
    // token already stopped runs its callback at once.
    std::stop_callback on_release(closing_.get_token(), [&] { either.request_stop(); });
    std::stop_callback on_stop(stop, [&] { either.request_stop(); });
    auto n = port->read_some(buffer, deadline, either.get_token());
    done(port);
    // Zero bytes can also mean the deadline or the caller's stop; closing_ tells a release apart.
    // Bytes that did arrive are still returned.
    if (n && *n == 0 && closing_.stop_requested()) return fail(std::string(kReleased));
    return n;
}

Result<void> TransferPort::write(std::span<const uint8_t> bytes) {
    // Taken before use(): a write that queued here while the port was released gets null and
    // fails.
    std::lock_guard whole(write_mutex_);
    auto port = use();
    if (!port) return fail(std::string(kReleased));
    auto written = port->write_all(bytes, Clock::now() + kSerialWriteStall);
    done(port);
    if (written) TLOG_DEBUG(T, "serial_write {} bytes: {}", bytes.size(), hex_byte_list(bytes));
    return written;
}

Result<void> TransferPort::write_and_pause(std::span<const uint8_t> bytes) {
    if (auto r = write(bytes); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {};
}

void TransferPort::release() {
    std::shared_ptr<SerialPort> last;
    {
        std::unique_lock lock(mutex_);
        if (!port_) return;
        closing_.request_stop();
        // Waiting frees mutex_, which done() needs to lower the count.
        idle_.wait(lock, [&] { return in_use_ == 0; });
        last = std::move(port_);
    }
    last.reset(); // closes the port and drops its lock
    TLOG_DEBUG(T, "firmware update released port {}", name_);
}

void listen_transfer_port(const std::shared_ptr<TransferPort> &port, std::stop_token stop,
                          const SerialDataSink &sink) {
    listen_serial_reads([&](std::span<uint8_t> buffer, Deadline deadline,
                            std::stop_token st) { return port->read_some(buffer, deadline, std::move(st)); },
                        std::move(stop), sink);
}

} // namespace torva
