/*
 * Plays the CAN side of a touch hand in memory. The library's send callback reaches transmit,
 * which logs the request and queues any reply under the request's own identifier; the receive
 * callback then takes that reply out of the queue by the same identifier. Tests set the replies
 * beforehand, and one mutex guards the log, the settings and the queue.
 */
#include "sim/touch_hand.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qv_torva_sdk.h"

namespace torva::sim {
namespace {

constexpr uint8_t kParamConfig = 9;
constexpr uint8_t kTouchSensorRead = 13;

// The callbacks find their hand through this pointer; while it is null they return -1.
std::atomic<TouchCanHand *> g_hand{nullptr};

int host_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    TouchCanHand *h = g_hand.load();
    return h ? h->transmit(slave, can_id, {data, len}) : -1;
}

int host_rx(uint8_t, uint32_t expected_id, uint8_t, uint32_t *out_id, uint8_t *buffer, size_t *out_len) {
    TouchCanHand *h = g_hand.load();
    return h ? h->receive(expected_id, out_id, buffer, out_len) : -1;
}

} // namespace

TouchCanHand::TouchCanHand() {
    g_hand.store(this);
    set_can_tx_callback(&host_tx);
    set_can_rx_callback(&host_rx);
}

TouchCanHand::~TouchCanHand() {
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    // The exchange clears the pointer only if it still names this hand. It needs a local copy
    // because a failed exchange overwrites its expected value.
    TouchCanHand *self = this;
    g_hand.compare_exchange_strong(self, nullptr);
}

void TouchCanHand::set_touch_frames(uint8_t channel, uint8_t data_type, std::vector<Frame> frames) {
    std::lock_guard lock(mutex_);
    touch_frames_[{channel, data_type}] = std::move(frames);
}

void TouchCanHand::set_touch_payload(uint8_t channel, uint8_t data_type, std::span<const uint8_t> payload) {
    // Rounds up, with at least one frame: 14 bytes make 3 frames headed 0x31, 0x32 and 0x33, the
    // last with 2 data bytes; an empty payload makes one frame headed 0x11.
    const size_t count = std::max<size_t>(1, (payload.size() + 5) / 6);
    std::vector<Frame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        frames[i].fill(0);
        frames[i][0] = static_cast<uint8_t>(count << 4 | (i + 1));
        frames[i][1] = data_type;
        const size_t at = i * 6, n = std::min<size_t>(6, payload.size() - std::min(at, payload.size()));
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, frames[i].begin() + 2);
    }
    // Takes the lock itself, so this method must not already hold it.
    set_touch_frames(channel, data_type, std::move(frames));
}

void TouchCanHand::silence_request(size_t n) {
    std::lock_guard lock(mutex_);
    silenced_.insert(n);
}

void TouchCanHand::set_frame_type(std::optional<uint8_t> type) {
    std::lock_guard lock(mutex_);
    frame_type_ = type;
}

std::vector<CanRequest> TouchCanHand::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TouchCanHand::wait_for_requests(size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int TouchCanHand::transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Taken before the request is logged, so numbers start at 0; a silenced request is still
    // logged and wakes waiters.
    const size_t number = requests_.size();
    requests_.push_back({Clock::now(), slave, can_id, {data.begin(), data.end()}});
    changed_.notify_all();
    if (silenced_.contains(number)) return 0;
    // The low 7 bits hold command and channel: 0x6A is command 13, channel 2.
    const uint8_t command = can_id >> 3 & 0xF, channel = can_id & 0x7;
    if (command == kParamConfig) {
        bus_.emplace(can_id, std::vector<uint8_t>(data.begin(), data.end()));
    } else if (command == kTouchSensorRead && !data.empty()) {
        auto it = touch_frames_.find({channel, data[0]});
        if (it != touch_frames_.end()) {
            std::vector<uint8_t> joined;
            // Copies each frame, so a type override leaves the stored ones as set.
            for (Frame f : it->second) {
                if (frame_type_) f[1] = *frame_type_;
                joined.insert(joined.end(), f.begin(), f.end());
            }
            bus_.emplace(can_id, std::move(joined));
        }
    }
    return 0;
}

int TouchCanHand::receive(uint32_t expected_id, uint32_t *out_id, uint8_t *buffer, size_t *out_len) {
    std::lock_guard lock(mutex_);
    auto it = bus_.find(expected_id);
    if (it == bus_.end()) {
        *out_id = 0;
        *out_len = 0;
        return 0;
    }
    // Anything past 512 bytes is dropped with the entry.
    const size_t n = std::min<size_t>(it->second.size(), 512);
    std::memcpy(buffer, it->second.data(), n);
    *out_id = it->first;
    *out_len = n;
    bus_.erase(it);
    return 0;
}

} // namespace torva::sim
