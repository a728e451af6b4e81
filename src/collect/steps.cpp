#include "collect/steps.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "motion/motor_status.h"
#include "touch/array_pressure.h"
#include "touch/capacitive.h"
#include "touch/force3d.h"
#include "touch/pressure.h"

namespace torva::collect {
namespace {

std::unexpected<Error> stopped() { return fail(std::string(kCollectorStopped)); }

// Releases the device lock that a step holds.
class HeldTurn {
  public:
    explicit HeldTurn(DeviceLock &lock) : lock_(lock) {}
    ~HeldTurn() { lock_.release(); }
    HeldTurn(const HeldTurn &) = delete;
    HeldTurn &operator=(const HeldTurn &) = delete;

  private:
    DeviceLock &lock_;
};

// Runs `reads(ctx)` during one hold of the device lock, unless the collector
// is found stopped before the lock is taken, while it waits for it (its turn
// is given up: whoever holds the lock may be the one stopping it and waiting
// for its thread) or once it is held.
template <typename Reads> auto read_under_lock(DataCollector &c, Reads &&reads) {
    using R = std::invoke_result_t<Reads &, DeviceContext &>;
    if (!c.running.load()) return R(stopped());
    DeviceLock &lock = c.device->lock;
    if (!lock.wait_turn_while(lock.take_ticket(), c.running)) return R(stopped());
    HeldTurn held(lock);
    if (!c.running.load()) return R(stopped());
    return reads(c.device->ctx);
}

template <typename T> struct Reading {
    motion::MotorStatus motor;
    Result<T> second;
};

// The frame of the combined steps: the motor read and then `second(ctx,
// mark)` (mark: the end of the motor read; it fills in its own durations)
// during one hold of the device lock; then the motor record is appended,
// and `append` gets the second reading when it succeeded. A collector
// stopped during the reads still appends what they read.
template <typename Second, typename Append>
Result<StepTimes> combined_step(DataCollector &c, StepTimes &times, Second &&second, Append &&append) {
    using R = std::invoke_result_t<Second &, DeviceContext &, Clock::time_point>;
    using T = typename R::value_type;
    CollectorTiming &clock = c.timing();
    const Clock::time_point start = clock.now();
    auto reading = read_under_lock(c, [&](DeviceContext &ctx) -> Result<Reading<T>> {
        auto motor = motion::get_motor_status(ctx, c.config.slave_id);
        if (!motor) return std::unexpected(motor.error());
        const Clock::time_point mark = clock.now();
        times.motor = mark - start;
        return Reading<T>{std::move(*motor), second(ctx, mark)};
    });
    if (!reading) return std::unexpected(reading.error());
    append_one(*c.buffers.motor, std::move(reading->motor), c.max_motor_records);
    if (!reading->second) return std::unexpected(reading->second.error());
    append(std::move(*reading->second));
    return times;
}

// A second read that stores its duration in `slot`.
template <typename Read> auto timed(DataCollector &c, Clock::duration &slot, Read read) {
    return [&c, &slot, read](DeviceContext &ctx, Clock::time_point mark) {
        auto r = read(ctx, c.config.slave_id);
        slot = c.timing().now() - mark;
        return r;
    };
}

template <typename T, size_t N> std::array<T, N> first_n(const std::vector<T> &values) {
    std::array<T, N> out;
    std::copy_n(values.begin(), N, out.begin());
    return out;
}

void append_summary(DataCollector &c, const PressureSummary &values) {
    if (!c.buffers.summary) return;
    if (values.size() < kPressureParts) {
        TLOG_WARN(kCollectorTarget, "Modulus Summary data length incorrect: {}, expected 6", values.size());
        return;
    }
    append_each(*c.buffers.summary, first_n<uint16_t, kPressureParts>(values), c.max_touch_records);
}

void append_detailed(DataCollector &c, const PressureDetail &values) {
    if (!c.buffers.detailed) return;
    auto items = detailed_items(values);
    if (!items) {
        TLOG_WARN(kCollectorTarget, "Modulus Detailed data length incorrect: {}, expected 91", values.size());
        return;
    }
    append_each(*c.buffers.detailed, std::move(*items), c.max_touch_records);
}

} // namespace

Result<StepTimes> collect_motor_once(DataCollector &c) {
    CollectorTiming &clock = c.timing();
    const Clock::time_point start = clock.now();
    auto status =
        read_under_lock(c, [&](DeviceContext &ctx) { return motion::get_motor_status(ctx, c.config.slave_id); });
    if (!status) return std::unexpected(status.error());
    if (!c.running.load()) return stopped(); // stopped during the read: the record is dropped
    append_one(*c.buffers.motor, std::move(*status), c.max_motor_records);
    return StepTimes{.motor = clock.now() - start};
}

Result<StepTimes> collect_motor_and_touch_once(DataCollector &c) {
    StepTimes times;
    return combined_step(c, times, timed(c, times.touch, &get_touch_sensor_status),
                         [&](const std::vector<TouchFingerItem> &items) {
                             if (items.size() != kTouchFingers) {
                                 TLOG_WARN(kCollectorTarget, "Touch data length incorrect: {}", items.size());
                                 return;
                             }
                             append_each(*c.buffers.touch, first_n<TouchFingerItem, kTouchFingers>(items),
                                         c.max_touch_records);
                         });
}

Result<StepTimes> collect_pressure_summary_once(DataCollector &c) {
    StepTimes times;
    return combined_step(c, times, timed(c, times.touch, &get_modulus_touch_summary),
                         [&](const PressureSummary &values) { append_summary(c, values); });
}

Result<StepTimes> collect_pressure_detailed_once(DataCollector &c) {
    StepTimes times;
    return combined_step(c, times, timed(c, times.touch, &get_modulus_touch_data),
                         [&](const PressureDetail &values) { append_detailed(c, values); });
}

Result<StepTimes> collect_motor_summary_and_detailed_once(DataCollector &c) {
    using Both = std::pair<PressureSummary, PressureDetail>;
    StepTimes times;
    auto both = [&](DeviceContext &ctx, Clock::time_point mark) -> Result<Both> {
        auto summary = timed(c, times.touch, &get_modulus_touch_summary)(ctx, mark);
        const Clock::time_point after_summary = c.timing().now();
        // The detailed read goes out even when the summary read failed.
        auto detailed = timed(c, times.detailed, &get_modulus_touch_data)(ctx, after_summary);
        if (!summary) return std::unexpected(summary.error());
        if (!detailed) return std::unexpected(detailed.error());
        return Both{std::move(*summary), std::move(*detailed)};
    };
    return combined_step(c, times, both, [&](const Both &values) {
        append_summary(c, values.first);
        append_detailed(c, values.second);
    });
}

Result<StepTimes> collect_motor_and_vendor_touch_once(DataCollector &c) {
    StepTimes times;
    switch (c.buffers.kind) {
    case BuffersKind::Force3d:
        return combined_step(c, times, timed(c, times.touch, &get_force3d_summary), [&](Force3dSummary &&s) {
            append_one(*c.buffers.force3d, std::move(s), c.max_touch_records);
        });
    case BuffersKind::ArrayPressure:
        return combined_step(c, times, timed(c, times.touch, &get_array_pressure_status),
                             [&](ArrayPressureStatus &&s) {
                                 append_one(*c.buffers.array, std::move(s), c.max_touch_records);
                             });
    default: return fail("Collector has no vendor touch buffer");
    }
}

} // namespace torva::collect
