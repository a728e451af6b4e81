/*
 * Schedules by counting iterations instead of reading a clock. plan_loop settles the hybrid ratio
 * once; choose_step then turns the live rates into a divisor and tests the iteration count against
 * it. An iteration with no touch or detailed reading due runs the motor step, or nothing when the
 * motor rate is 0.
 */
#include "collect/loop_plan.h"

#include <algorithm>

namespace torva::collect {

LoopPlan plan_loop(const DataCollectorConfig &c) {
    LoopPlan plan;
    plan.hybrid = c.touch_sensor_type == TouchSensorType::Pressure && c.detailed_frequency != 0 &&
                  c.detailed_frequency <= c.motor_frequency;
    // The hybrid test has ruled out a zero divisor. The ratio truncates: rates 100 and 30 give 3.
    if (plan.hybrid) plan.detailed_every = std::max<uint32_t>(1, c.motor_frequency / c.detailed_frequency);
    return plan;
}

uint32_t touch_divisor(uint32_t m, uint32_t t) {
    if (t == 0) return 0;
    if (m == 0) return 1;
    // A touch rate above m truncates to 0, so callers must test for it before taking a modulus.
    return m / t;
}

Step choose_step(const DataCollectorConfig &c, const CollectorBuffers &b, const LoopPlan &plan, uint32_t m,
                 uint32_t t, uint64_t n) {
    const uint32_t every = touch_divisor(m, t);
    const bool touch_due = every != 0 && n % every == 0;
    const bool detailed_due = plan.hybrid && n % plan.detailed_every == 0;
    switch (c.touch_sensor_type) {
    case TouchSensorType::None: break;
    case TouchSensorType::Capacitive:
        if (touch_due) return Step::Touch;
        break;
    case TouchSensorType::Pressure:
        if (!plan.hybrid) {
            if (!touch_due) break;
            if (b.kind == BuffersKind::Pressure && b.summary) return Step::Summary;
            if (b.kind == BuffersKind::Pressure && b.detailed) return Step::Detailed;
            return Step::Nothing; // no pressure buffer: not even the motor read
        }
        if (touch_due && detailed_due) return Step::SummaryAndDetailed;
        if (touch_due) return Step::Summary;
        if (detailed_due) return Step::Detailed;
        break;
    case TouchSensorType::Force3D:
    case TouchSensorType::ArrayPressure:
        if (touch_due) return Step::Vendor;
        break;
    }
    return m != 0 ? Step::Motor : Step::Nothing;
}

} // namespace torva::collect
