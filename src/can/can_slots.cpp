#include "can/can_slots.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "can/host_can_callbacks.h"

namespace torva {
namespace {

struct Slots {
    std::shared_mutex send_mutex;
    CanSendFn send;
    std::shared_mutex receive_mutex;
    CanReceiveFn receive;
    CanDiscardFn discard;
    std::shared_ptr<std::mutex> exchange_lock;
};

Slots &slots() {
    static Slots *s = new Slots; // process-wide, never destroyed
    return *s;
}

constexpr size_t kMaxFrameBytes = 64;

} // namespace

Result<void> can_send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    auto bytes = data.empty() ? std::vector<uint8_t>{0} : std::vector<uint8_t>(data.begin(), data.end());
    TLOG_DEBUG(kCanSlotTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave, can_id,
               hex_byte_list(bytes));
    {
        auto &s = slots();
        std::shared_lock lock(s.send_mutex);
        if (s.send) return s.send(slave, can_id, std::move(bytes));
    }
    return invoke_can_tx_callback(slave, can_id, bytes);
}

Result<CanFrame> can_receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames) {
    Result<CanFrame> frame = [&]() -> Result<CanFrame> {
        {
            auto &s = slots();
            std::shared_lock lock(s.receive_mutex);
            if (s.receive) return s.receive(slave, expected_id, expected_frames);
        }
        auto host = invoke_can_rx_callback(slave, expected_id, expected_frames);
        if (!host) return std::unexpected(host.error());
        return CanFrame{host->can_id, std::move(host->data)};
    }();
    if (frame && expected_frames == 1 && frame->data.size() > kMaxFrameBytes)
        return failf("CAN receive returned {} bytes for one frame, more than {}", frame->data.size(), kMaxFrameBytes);
    return frame;
}

void can_discard_pending(uint32_t can_id) {
    auto &s = slots();
    std::shared_lock lock(s.receive_mutex);
    if (s.discard) s.discard(can_id);
}

void set_can_send_backend(CanSendFn send) {
    auto &s = slots();
    std::unique_lock lock(s.send_mutex);
    s.send = std::move(send);
}

void set_can_receive_backend(CanReceiveFn receive, CanDiscardFn discard, std::shared_ptr<std::mutex> exchange_lock) {
    auto &s = slots();
    std::unique_lock lock(s.receive_mutex);
    s.receive = std::move(receive);
    s.discard = std::move(discard);
    s.exchange_lock = std::move(exchange_lock);
}

CanExchangeLock::CanExchangeLock() {
    {
        auto &s = slots();
        std::shared_lock lock(s.receive_mutex);
        mutex_ = s.exchange_lock;
    }
    // Waited for without the slot's lock, so a backend can be replaced meanwhile.
    if (mutex_) lock_ = std::unique_lock(*mutex_);
}

std::vector<std::string> format_hex_bytes(std::span<const uint8_t> bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(fmt::format("0x{:02x}", b));
    return out;
}

} // namespace torva
