// The clock of the adapter drivers' read-out, and what tests may put in its
// place.
//
// The ZQWL and the maker's USB adapter drivers time their receives, discards
// and reads with adapter_now() and pause with adapter_sleep_for(). The
// library leaves them on the steady clock; a test may install an
// AdapterClock (a virtual one, on which a scripted hand answers) so that the
// drivers' own read-out runs on that clock. Without one each call costs one
// atomic load beyond the steady clock's.
//
// A test may also watch the frames the drivers drop unread (a frame queue
// or buffer that was full, a receive that drops frames it was not waiting
// for, a buffer emptied at a time-out or a set-up): adapter_dropped_frame()
// reports each to the watcher installed, and does nothing without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace torva {

using AdapterClockTime = std::chrono::steady_clock::time_point;

struct AdapterClock {
    AdapterClockTime (*now)();
    void (*sleep_for)(std::chrono::steady_clock::duration d);
};

// nullptr: the steady clock again. The clock must stay valid while installed.
void set_adapter_clock(const AdapterClock *clock);

AdapterClockTime adapter_now();
void adapter_sleep_for(std::chrono::steady_clock::duration d);

// A frame received from the bus that a driver dropped before anyone read it.
using AdapterDropWatch = void (*)(uint32_t can_id, std::span<const uint8_t> data);
// nullptr: nobody watches.
void set_adapter_drop_watch(AdapterDropWatch watch);
void adapter_dropped_frame(uint32_t can_id, std::span<const uint8_t> data);

} // namespace torva
