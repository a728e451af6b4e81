/*
 * Moves a firmware update forward one reply at a time: dfu_reply_action maps a decoded reply to
 * the next command, state and progress without touching the session, and DfuReplySink applies the
 * result to a serial port. Received bytes collect in the sink's buffer; complete frames are taken
 * from it in order and handled under the session lock, where the next command is also written. A
 * thread in wait_device_info is woken once a device info reply has been acted on. Locks nest in
 * the order buffer_mutex_, session lock, info_mutex_, and new code must keep to it.
 */
#include "dfu/dfu_replies.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "dfu/firmware_file.h"

namespace torva {
namespace {

constexpr auto T = kDfuTarget;

// Joins the lambdas below into one visitor. A reply type added to DfuResponse without a lambda of
// its own fails to compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };

} // namespace

// The device steers the transfer. For a 100-byte image on a serial line, a successful start reply
// sends bytes 0 to 59, next_offset 60 sends the last 40, and next_offset 100 sends TransferDone.
Result<DfuReplyAction> dfu_reply_action(const DfuTransfer &t, const DfuResponse &reply) {
    const bool serial = t.link == DfuLink::Serial;
    const size_t size = t.image.size();
    DfuReplyAction action;
    // Starts as an empty success, so a reply that ends the update returns an action with no
    // command.
    Result<std::vector<uint8_t>> command = std::vector<uint8_t>{};
    std::visit(Overloaded{
                   [&](const DfuDeviceInfo &r) {
                       TLOG_INFO(T, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", r.device_id,
                                 r.firmware_version, r.hardware_version);
                       action.state = DfuState::Starting;
                       command = build_start_upgrade_cmd(t.slave, static_cast<uint32_t>(size), t.protocol);
                   },
                   [&](const DfuStartUpgradeReply &r) {
                       TLOG_INFO(T, "Device ID: {:#04x}, Start Upgrade: {}", r.device_id, r.status);
                       if (r.status == 0) {
                           TLOG_INFO(T, "Start Upgrade: success");
                           action.state = DfuState::Started;
                           const size_t n = std::min(dfu_chunk_size(t.protocol), size);
                           command = build_transfer_data_cmd(t.slave, 0, t.image.first(n), t.protocol);
                           return;
                       }
                       if (serial && r.status == 1)
                           TLOG_INFO(T, "Start Upgrade: pwd error");
                       else if (serial)
                           TLOG_INFO(T, "Start Upgrade: failed, status: {}", r.status);
                       // Sets no end state: the update is ended by the device's ExitUpgrade reply
                       // to this command.
                       command = build_exit_upgrade_cmd(t.slave, kDfuExitReasonSent, t.protocol);
                   },
                   [&](const DfuTransferDataReply &r) {
                       if (!serial)
                           TLOG_TRACE(T, "Device ID: {:#04x}, Transfer Data: {}/{}", r.device_id, r.next_offset, size);
                       // Also keeps the subtraction below from wrapping. An offset that repeats or
                       // goes back is simply sent again from there.
                       if (r.next_offset < size) {
                           const size_t n = std::min(dfu_chunk_size(t.protocol), size - r.next_offset);
                           command = build_transfer_data_cmd(t.slave, r.next_offset, t.image.subspan(r.next_offset, n),
                                                             t.protocol);
                           action.progress = dfu_progress(r.next_offset, n, size);
                           return;
                       }
                       TLOG_INFO(T, "Send Transfer Done");
                       // On a serial line the last chunk's replier gets the TransferDone.
                       command = build_transfer_done_cmd(serial ? r.device_id : t.slave, t.image_crc, t.protocol);
                   },
                   [&](const DfuTransferDoneReply &r) {
                       TLOG_INFO(T, "Device ID: {:#04x}, Transfer Done, status: {}", r.device_id, r.status);
                       if (r.status == 0) {
                           action.end = DfuState::Completed;
                           return;
                       }
                       TLOG_ERROR(T, "Device ID: {:#04x}, Transfer Done failed, status: {}", r.device_id, r.status);
                       action.end = DfuState::Aborted;
                       action.failure = Error(fmt::format("Transfer done failed, status: {}", r.status));
                   },
                   [&](const DfuExitUpgradeReply &r) {
                       if (serial)
                           TLOG_ERROR(T, "Device ID: {:#04x}, Exit Upgrade with reason: {} ({:?})", r.device_id,
                                      r.reason, exit_upgrade_reason_name(r.reason));
                       else
                           TLOG_INFO(T, "Device ID: {:#04x}, Exit Upgrade: {}", r.device_id, r.reason);
                       action.end = DfuState::Aborted;
                   },
               },
               reply);
    if (!command) return std::unexpected(command.error());
    action.command = std::move(*command);
    return action;
}

// image_crc_ is computed from image_, not from the parameter, which has been moved from by then.
// image_ must therefore stay declared before image_crc_ in the class.
DfuReplySink::DfuReplySink(std::shared_ptr<const std::vector<uint8_t>> image, std::shared_ptr<TransferPort> port,
                           std::shared_ptr<DfuSession> session, uint8_t slave, std::stop_token token)
    : image_(std::move(image)), image_crc_(dfu_image_crc32(*image_)), port_(std::move(port)),
      session_(std::move(session)), slave_(slave), token_(std::move(token)) {
    buffer_.reserve(8192);
}

// Chunks may split or join frames at any point. From 00 A5 01 02 F1 00 99 the loop skips the first
// byte, takes a 6-byte frame and erases all 7. buffer_mutex_ stays held while replies are handled,
// so they are acted on in stream order.
void DfuReplySink::operator()(std::vector<uint8_t> bytes) {
    TLOG_DEBUG(T, "[{}] Received {} bytes from device: {}", slave_, bytes.size(), hex_byte_list(bytes));
    std::lock_guard lock(buffer_mutex_);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    size_t at = 0; // bytes taken from the front, removed once at the end
    // Fewer than 4 bytes cannot be a frame; they stay in the buffer for the next call.
    while (buffer_.size() - at >= 4) {
        if (buffer_[at] != kDfuFrameHeader) {
            ++at;
            continue;
        }
        auto frame = parse_dfu_response_frame(std::span(buffer_).subspan(at));
        if (frame) {
            TLOG_DEBUG(T, "[{}] Successfully parsed DFU response, consumed {} bytes", slave_, frame->second);
            at += frame->second;
            handle(frame->first);
        } else if (frame.error().kind == DfuFrameError::Kind::NotEnoughData) {
            // The head may be a stray 0xA5 whose length byte claims more than
            // will ever come: a complete reply behind it shows that it is.
            auto behind = complete_reply_after(at);
            if (!behind) {
                TLOG_DEBUG(T, "[{}] Not enough data to parse, waiting for more...", slave_);
                break;
            }
            TLOG_WARN(T, "[{}] Incomplete frame head before a complete reply, discarding {} bytes", slave_,
                      *behind - at);
            at = *behind;
        } else {
            TLOG_WARN(T, "[{}] Parse error: {}, discarding first byte", slave_, frame.error().message);
            // Drops only the header byte, because a real frame may begin inside the bytes that
            // failed.
            ++at;
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Needs at least one byte after `from`, or the unsigned subtraction would wrap; the loop in
// operator() guarantees 4. A candidate counts only if it passes the checksum and decodes, so a
// lone 0xA5 in the data is not enough.
std::optional<size_t> DfuReplySink::complete_reply_after(size_t from) const {
    for (size_t k = from + 1; buffer_.size() - k >= 4; ++k)
        if (buffer_[k] == kDfuFrameHeader && parse_dfu_response_frame(std::span(buffer_).subspan(k))) return k;
    return std::nullopt;
}

void DfuReplySink::stream_ended() {
    session_->locked([&] {
        // The stream also ends after a stop or a finished update, and neither may be turned into
        // Aborted here.
        if (token_.stop_requested() || !dfu_running(session_->state)) return;
        TLOG_ERROR(T, "[{}] DFU reply stream ended before the update finished", slave_);
        session_->set_state(DfuState::Aborted);
    });
}

bool DfuReplySink::wait_device_info(std::chrono::milliseconds wait, std::stop_token stop) {
    std::unique_lock lock(info_mutex_);
    // True at once if the info has already come; false when the time runs out or `stop` is
    // requested first.
    return info_seen_.wait_for(lock, stop, wait, [&] { return device_info_; });
}

// Call it before GetInfo is sent again, or the second answer could be handled as a new one.
void DfuReplySink::repeating_get_info() {
    std::lock_guard lock(info_mutex_);
    repeated_get_info_ = true;
}

void listen_dfu_replies(const std::shared_ptr<TransferPort> &port, std::stop_token token,
                        const std::shared_ptr<DfuReplySink> &sink) {
    listen_transfer_port(port, token, [&sink](std::vector<uint8_t> bytes) { (*sink)(std::move(bytes)); });
    sink->stream_ended();
}

void DfuReplySink::handle(const DfuResponse &reply) {
    session_->locked([&] { handle_locked(reply); });
}

void DfuReplySink::handle_locked(const DfuResponse &reply) {
    // Checked under the session lock, so a reply that was waiting for the lock while the update
    // was stopped writes nothing.
    if (token_.stop_requested()) {
        TLOG_DEBUG(T, "[{}] DFU reply ignored: the update has ended", slave_);
        return;
    }
    const bool device_info = std::holds_alternative<DfuDeviceInfo>(reply);
    if (device_info) {
        std::lock_guard seen(info_mutex_);
        // Acting on a second DeviceInfo would set Starting again and send another StartUpgrade
        // into an upgrade already under way.
        if (repeated_get_info_ && device_info_) {
            TLOG_DEBUG(T, "[{}] DeviceInfo again, the answer to a repeated GetInfo: ignored", slave_);
            return;
        }
    }
    auto action = dfu_reply_action({*image_, image_crc_, slave_, ProtocolType::Modbus, DfuLink::Serial}, reply);
    if (!action) {
        TLOG_ERROR(T, "[{}] DFU command not built: {}", slave_, action.error().message);
        return;
    }
    // Set before the command is written, so Started comes ahead of the first chunk.
    if (action->state) session_->set_state(*action->state);
    if (action->end) {
        session_->set_state(*action->end);
        return;
    }
    // Written here, under the session lock: the next command goes out before
    // the next reply is read, and never after stop_dfu has returned.
    if (auto w = port_->write(action->command); !w) TLOG_ERROR(T, "serial_write failed: {}", w.error().message);
    if (action->progress) {
        session_->set_state(DfuState::Transfer);
        session_->notify_progress(*action->progress);
    }
    if (device_info) {
        {
            std::lock_guard seen(info_mutex_);
            // Set only after StartUpgrade has been built and handed to the port, so a waiter that
            // sees it knows that step is behind it. If the command could not be built, the waiter
            // is not woken.
            device_info_ = true;
        }
        info_seen_.notify_all();
    }
}

} // namespace torva
