/*
 * Two process-wide atomic pointers, swapped by the setters and loaded afresh on each call,
 * redirect driver time and report dropped frames.
 */
#include "can/adapter_clock.h"

#include <atomic>
#include <thread>

namespace torva {
namespace {

std::atomic<const AdapterClock *> g_clock{nullptr};
std::atomic<AdapterDropWatch> g_drop_watch{nullptr};

} // namespace

// Release pairs with the readers' acquire: whoever sees the pointer also sees the clock's fields
// filled in beforehand.
void set_adapter_clock(const AdapterClock *clock) { g_clock.store(clock, std::memory_order_release); }

AdapterClockTime adapter_now() {
    // Loaded once, so a concurrent reset to nullptr cannot fall between test and call.
    const AdapterClock *clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock->now() : std::chrono::steady_clock::now();
}

void adapter_sleep_for(std::chrono::steady_clock::duration d) {
    const AdapterClock *clock = g_clock.load(std::memory_order_acquire);
    if (clock != nullptr)
        clock->sleep_for(d);
    else
        std::this_thread::sleep_for(d);
}

void set_adapter_drop_watch(AdapterDropWatch watch) { g_drop_watch.store(watch, std::memory_order_release); }

void adapter_dropped_frame(uint32_t can_id, std::span<const uint8_t> data) {
    // The watcher runs on the dropping thread, which waits for it.
    if (AdapterDropWatch watch = g_drop_watch.load(std::memory_order_acquire)) watch(can_id, data);
}

} // namespace torva
