// Record buffers: where a data collector leaves the samples it reads and
// where the host picks them up.
//
// A buffer's state is one lock over its queues (one queue, or one per finger
// or pressure part), shared by the host's handle and every collector that
// fills it; it lives until the last share goes. Collectors append at the back
// under the lock, keeping each queue at their own limit by dropping the
// oldest record; the host's pops move the oldest records out under the lock
// and convert them into its arrays after releasing it, so the host's copying
// never delays a collector. A pop takes only as many records as the host has
// room for; the rest stay, oldest first, for the next pop.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "collect/ring_queue.h"
#include "motion/motor_status.h"
#include "qv_torva_sdk.h"
#include "touch/array_pressure.h"
#include "touch/capacitive.h"
#include "touch/force3d.h"

namespace torva::collect {

inline constexpr size_t kTouchFingers = 5;  // thumb, index, middle, ring, pinky
inline constexpr size_t kPressureParts = 6; // the five fingers, then the palm

template <typename T, size_t N> struct BufferState {
    // Reserves room for `room` records in every queue; throws std::bad_alloc
    // (or std::bad_array_new_length) when that room cannot be had.
    explicit BufferState(size_t room) {
        for (auto &q : queues) q.reserve(room);
    }
    std::mutex mutex;
    std::array<RingQueue<T>, N> queues;
};

using MotorState = BufferState<motion::MotorStatus, 1>;
using TouchState = BufferState<TouchFingerItem, kTouchFingers>;
using SummaryState = BufferState<uint16_t, kPressureParts>;
using DetailedState = BufferState<PressureDetailedItem, kPressureParts>;
using ArrayPressureState = BufferState<ArrayPressureStatus, 1>;
using Force3dState = BufferState<Force3dSummary, 1>;

// ---- appends (collectors) ---------------------------------------------------

// Appends `record` at the back of `q`, first dropping the oldest record when
// the queue holds `limit` or more. The caller holds the buffer's lock.
template <typename T> void bounded_push(RingQueue<T> &q, T record, size_t limit) {
    if (q.size() >= limit && !q.empty()) q.pop_front();
    q.push_back(std::move(record));
}

template <typename T> void append_one(BufferState<T, 1> &b, T record, size_t limit) {
    std::lock_guard l(b.mutex);
    bounded_push(b.queues[0], std::move(record), limit);
}

// Record i to queue i, in index order, under one hold of the lock: a host
// never sees part of one reading.
template <typename T, size_t N> void append_each(BufferState<T, N> &b, std::array<T, N> records, size_t limit) {
    std::lock_guard l(b.mutex);
    for (size_t i = 0; i < N; ++i) bounded_push(b.queues[i], std::move(records[i]), limit);
}

// The six items of a detailed pressure reading of exactly 91 values: the five
// fingers (9 values each), then the palm (46 values); nullopt for any other
// number of values.
std::optional<std::array<PressureDetailedItem, kPressureParts>> detailed_items(std::span<const uint16_t> values);

// ---- conversions into the host's records --------------------------------------

// The six values of each field (those a protobuf hand did not send are 0).
CMotorStatusData motor_status_to_c(const motion::MotorStatus &status);

// ---- pops (the host) ------------------------------------------------------------

// Moves at most max[i] of the oldest records out of queue i, for every i,
// under one hold of the lock. Throws std::bad_alloc before removing anything.
template <typename T, size_t N>
std::array<std::vector<T>, N> take_oldest(BufferState<T, N> &b, const std::array<size_t, N> &max) {
    std::array<std::vector<T>, N> out;
    std::lock_guard l(b.mutex);
    std::array<size_t, N> n{};
    for (size_t i = 0; i < N; ++i) {
        n[i] = std::min(max[i], b.queues[i].size());
        out[i].reserve(n[i]);
    }
    for (size_t i = 0; i < N; ++i) {
        for (size_t k = 0; k < n[i]; ++k) {
            out[i].push_back(std::move(b.queues[i].front()));
            b.queues[i].pop_front();
        }
    }
    return out;
}

// Pops at most `max` records of queue `queue` into `out`, converted, oldest
// first; returns how many were written.
template <typename T, size_t N, typename C, typename Convert>
size_t pop_queue(BufferState<T, N> &b, size_t queue, C *out, size_t max, Convert convert) {
    std::array<size_t, N> limits{};
    limits[queue] = max;
    auto taken = take_oldest(b, limits);
    std::transform(taken[queue].begin(), taken[queue].end(), out, convert);
    return taken[queue].size();
}

// Pops every queue i that has a destination (maxs[i] not 0 and outs[i] not
// NULL; outs[i] is not read when maxs[i] is 0) into outs[i], and stores the
// number written, 0 included, in counts[i]. Queues without a destination are
// left as they are.
template <typename T, size_t N, typename C, typename Convert>
void pop_queues(BufferState<T, N> &b, C *const *outs, const size_t *maxs, size_t *counts, Convert convert) {
    std::array<size_t, N> limits{};
    std::array<C *, N> dest{};
    for (size_t i = 0; i < N; ++i) {
        limits[i] = maxs[i];
        if (limits[i] != 0) dest[i] = outs[i];
        if (dest[i] == nullptr) limits[i] = 0;
    }
    auto taken = take_oldest(b, limits);
    for (size_t i = 0; i < N; ++i) {
        if (dest[i] != nullptr) std::transform(taken[i].begin(), taken[i].end(), dest[i], convert);
        counts[i] = taken[i].size();
    }
}

// Record counts of every queue, read under one hold of the lock.
template <typename T, size_t N> std::array<size_t, N> lengths(BufferState<T, N> &b) {
    std::array<size_t, N> out{};
    std::lock_guard l(b.mutex);
    for (size_t i = 0; i < N; ++i) out[i] = b.queues[i].size();
    return out;
}

template <typename T, size_t N> void clear(BufferState<T, N> &b) {
    std::lock_guard l(b.mutex);
    for (auto &q : b.queues) q.clear();
}

// What a buffer handle points to: its share of the state, and the room asked
// for at creation (kept, not used as a limit).
template <typename State> struct BufferHandle {
    std::shared_ptr<State> state;
    size_t max = 0;
};

} // namespace torva::collect

// The C handle types (opaque to the host).
struct MotorBuffer : torva::collect::BufferHandle<torva::collect::MotorState> {};
struct TouchBuffer : torva::collect::BufferHandle<torva::collect::TouchState> {};
struct PressureSummaryBuffer : torva::collect::BufferHandle<torva::collect::SummaryState> {};
struct PressureDetailedBuffer : torva::collect::BufferHandle<torva::collect::DetailedState> {};
struct ArrayPressureTouchBuffer : torva::collect::BufferHandle<torva::collect::ArrayPressureState> {};
