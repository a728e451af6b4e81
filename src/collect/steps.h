// The collection steps: one sampling action of a running collector each.
//
// A step takes the device lock (unless the collector was stopped; a step
// stopped while it waits for the lock gives its turn up), makes its reads
// during that one hold, releases it, and only then appends to the
// buffers, one buffer lock at a time, motor buffer first: the device lock and
// a buffer lock are never held together, so the host's buffer calls never
// wait for the device. Each queue keeps the collector's limit by dropping its
// oldest record.
#pragma once

#include <chrono>

#include "collect/collector.h"
#include "core/result.h"

namespace torva::collect {

// Durations of a successful step: the motor read, then the touch (or
// summary) read, then the detailed read of the hybrid step.
struct StepTimes {
    Clock::duration motor{};
    Clock::duration touch{};
    Clock::duration detailed{};
};

// Motor status only. Fails with "Collector stopped" when the collector is
// found stopped before the read, or after it (the record is then dropped).
Result<StepTimes> collect_motor_once(DataCollector &c);
// Motor status, then the capacitive status of the five fingers.
Result<StepTimes> collect_motor_and_touch_once(DataCollector &c);
// Motor status, then the six pressure summary values.
Result<StepTimes> collect_pressure_summary_once(DataCollector &c);
// Motor status, then the 91 detailed pressure values.
Result<StepTimes> collect_pressure_detailed_once(DataCollector &c);
// Motor status, the summary and the detailed values (hybrid collectors).
Result<StepTimes> collect_motor_summary_and_detailed_once(DataCollector &c);
// Motor status, then the three-axis force summary or the array-pressure
// status, by the collector's kind of buffers.
Result<StepTimes> collect_motor_and_vendor_touch_once(DataCollector &c);

} // namespace torva::collect
