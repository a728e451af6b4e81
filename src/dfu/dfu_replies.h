// What the Vorn2 update does with each bootloader reply, on a serial line and
// over CAN: one table of actions, two ways of carrying them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_session.h"
#include "dfu/transfer_port.h"

namespace torva {

enum class DfuLink : uint8_t { Serial, Can };

// The image being sent and how commands are built for the link.
struct DfuTransfer {
    std::span<const uint8_t> image;
    uint32_t image_crc = 0; // dfu_image_crc32(image), sent with TransferDone
    uint8_t slave = 0;
    // Serial: Modbus (serial frames addressed to the slave); Can or CanFd: CAN payloads.
    ProtocolType protocol = ProtocolType::Modbus;
    DfuLink link = DfuLink::Serial;
};

// What one reply asks for, in this order: a state to set, the next command,
// then (for a firmware chunk) Transfer and a progress value. An `end` state
// (Completed, Aborted) finishes the update; `failure` says it failed
// (TransferDone with an error status).
struct DfuReplyAction {
    std::optional<DfuState> state;
    std::optional<DfuState> end;
    std::vector<uint8_t> command;
    std::optional<float> progress;
    std::optional<Error> failure;
};

// Logs the reply as the link's log lines say and decides what follows.
// Fails only when a command cannot be built.
Result<DfuReplyAction> dfu_reply_action(const DfuTransfer &transfer, const DfuResponse &reply);

// The serial reader's sink: gathers reply frames from the bytes read, in
// order, and answers each one. Commands are written on the reader's thread,
// one at a time, in the order of the replies that asked for them, and only
// while the update runs: once this transfer's token is stopped (Completed,
// Aborted, stop_dfu) a reply changes nothing and sends nothing.
//
// Bytes that are no reply cost one byte each. A frame head that is still
// incomplete gives way to a complete reply behind it that passes its checks,
// so a stray 0xA5 with a length byte cannot hold the replies up.
class DfuReplySink {
  public:
    DfuReplySink(std::shared_ptr<const std::vector<uint8_t>> image, std::shared_ptr<TransferPort> port,
                 std::shared_ptr<DfuSession> session, uint8_t slave, std::stop_token token);

    // reassemble_dfu_replies: one chunk as read from the port.
    void operator()(std::vector<uint8_t> bytes);
    // The port gave no more bytes (it failed or hung up): an update still
    // running can never finish, so it ends in Aborted with an Error line.
    // Changes nothing once this transfer's token is stopped.
    void stream_ended();
    // Waits at most `wait` for the bootloader's answer to GetInfo (a
    // DeviceInfo reply handled); false at the end of the wait or on `stop`.
    bool wait_device_info(std::chrono::milliseconds wait, std::stop_token stop);
    // GetInfo goes out again: only the first DeviceInfo reply starts the
    // upgrade, a later one answers a repeat and is dropped (it would start
    // the upgrade over).
    void repeating_get_info();

  private:
    // Handles one reply under the session lock, then reports what it changed.
    void handle(const DfuResponse &reply);
    void handle_locked(const DfuResponse &reply);
    // Where a complete reply that passes its checks begins after `from`, if any.
    std::optional<size_t> complete_reply_after(size_t from) const;

    const std::shared_ptr<const std::vector<uint8_t>> image_;
    const uint32_t image_crc_;
    const std::shared_ptr<TransferPort> port_;
    const std::shared_ptr<DfuSession> session_;
    const uint8_t slave_;
    const std::stop_token token_;
    std::mutex buffer_mutex_;
    std::vector<uint8_t> buffer_;
    std::mutex info_mutex_;
    std::condition_variable_any info_seen_;
    bool device_info_ = false;
    bool repeated_get_info_ = false;
};

// The reader task of a serial Vorn2 update: hands what the port gives to the
// sink until the update ends, then tells the sink when the port ended first.
void listen_dfu_replies(const std::shared_ptr<TransferPort> &port, std::stop_token token,
                        const std::shared_ptr<DfuReplySink> &sink);

} // namespace torva
