// The process-wide CAN send and receive slots.
//
// Every CAN 2.0 and CAN FD frame passes through can_send and can_receive. An
// adapter driver installs its own send and receive functions when it opens;
// until one has, the slots hand the frames to the host's CAN callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text.h" // the byte-list forms of the log lines

namespace torva {

inline constexpr std::string_view kCanSlotTarget = "qv_torva_sdk::callback::can";

// One received CAN or CAN FD message. Empty data means nothing arrived.
struct CanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};

using CanSendFn = std::function<Result<void>(uint8_t slave, uint32_t can_id, std::vector<uint8_t> data)>;
// expected_id 0 accepts any identifier; expected_frames is 1 for one frame and
// 0 for a multi-frame reply that the backend recognises by the identifier.
using CanReceiveFn = std::function<Result<CanFrame>(uint8_t slave, uint32_t expected_id, uint8_t expected_frames)>;
// Drops the frames the backend holds for `can_id` (received but not yet asked for).
using CanDiscardFn = std::function<void(uint32_t can_id)>;

// Sends one frame; empty data goes out as one zero byte.
Result<void> can_send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);

// Waits for a reply as the installed backend or the host's callback decides.
// A single frame (expected_frames 1) longer than 64 bytes is refused.
Result<CanFrame> can_receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames);

// Forgets frames already buffered for `can_id`, so that a late reply to an
// earlier request cannot answer the next one. Buffers live in the adapter
// backends; with the host's callbacks the host keeps its own and nothing is
// done here.
void can_discard_pending(uint32_t can_id);

// Install or replace a backend; waits for calls running through the old one.
// A receive backend that drops the frames it was not waiting for (so that a
// concurrent request's reply could be lost) comes with an exchange lock.
void set_can_send_backend(CanSendFn send);
void set_can_receive_backend(CanReceiveFn receive, CanDiscardFn discard = {},
                             std::shared_ptr<std::mutex> exchange_lock = {});

// Held by one request-reply exchange from before its send to the end of its
// receive. While the installed receive backend has an exchange lock, the
// exchanges through it take turns, so no exchange can take and drop the reply
// of another. Locks nothing for a backend without one (the host's callbacks).
class CanExchangeLock {
  public:
    CanExchangeLock();
    CanExchangeLock(const CanExchangeLock &) = delete;
    CanExchangeLock &operator=(const CanExchangeLock &) = delete;

  private:
    std::shared_ptr<std::mutex> mutex_; // outlives lock_
    std::unique_lock<std::mutex> lock_;
};

// "0x0a"-style texts, one per byte; callers join them with ", ".
std::vector<std::string> format_hex_bytes(std::span<const uint8_t> bytes);

} // namespace torva
