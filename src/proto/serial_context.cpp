#include "proto/serial_context.h"

#include <mutex>

#include "core/pause.h"
#include "proto/schema.h"

namespace torva::proto {

namespace {

// SerialPort::read_some's error when the line hangs up.

// How long a frame may take to leave: the port's own buffer takes it at once
// unless the line is stuck.
constexpr std::chrono::seconds kWriteTimeout{2};

Deadline deadline_after(std::chrono::milliseconds timeout) {
    auto now = Clock::now();
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return Deadline::max();
    return now + timeout;
}

} // namespace

ProtobufContext::ProtobufContext(std::shared_ptr<SerialPort> port, std::string port_name)
    : port_(std::move(port)), port_name_(std::move(port_name)) {
    route_protobuf_logging();
}

Result<void> ProtobufContext::write_frame(std::span<const uint8_t> frame) {
    return port_->write_all(frame, deadline_after(kWriteTimeout));
}

Result<void> ProtobufContext::send(std::span<const uint8_t> frame) {
    std::lock_guard lock(port_->exchange_mutex());
    return write_frame(frame);
}

Result<std::vector<uint8_t>> ProtobufContext::request(std::span<const uint8_t> frame, std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
    {
        std::lock_guard lock(port_->exchange_mutex());
        // A late reply to an earlier request must not answer this one.
        port_->discard_input();
        if (auto ok = write_frame(frame); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (!pause_unless_stopped(kReplyPause, stop)) return fail("Request cancelled");

    std::lock_guard lock(port_->exchange_mutex());
    const Deadline deadline = deadline_after(timeout);
    std::vector<uint8_t> buffer(kReplyBufferSize);
    size_t filled = 0;
    Result<UnpackedFrame> unpacked = fail("deadline has elapsed");
    // A reply may arrive in pieces: read until it is whole or time is up.
    while (filled < buffer.size()) {
        auto n = port_->read_some(std::span(buffer).subspan(filled), deadline, stop);
        if (!n && is_end_of_stream(n.error())) {
            // The line hung up: judge what came before, if anything did.
            if (filled == 0) return fail("No response received");
            break;
        }
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) {
            if (stop.stop_requested()) return fail("Request cancelled");
            break;
        }
        filled += *n;
        unpacked = unpack_protobuf_frame(std::span(buffer).first(filled));
        if (unpacked) return std::move(unpacked->payload);
    }
    return std::unexpected(std::move(unpacked.error()));
}

} // namespace torva::proto
