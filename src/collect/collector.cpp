// The collection loop: one iteration per period until the collector is
// stopped. The schedule counts iterations, not time: the touch and detailed
// readings are due every so many iterations, and an iteration that overruns
// its period is followed at once by the next, without catching up.
#include "collect/collector.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collect/loop_plan.h"
#include "collect/steps.h"
#include "core/log.h"

namespace torva::collect {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Counted in loop iterations. At a 1 ms period the periodic statistics line comes every 10 s, or
// later when iterations overrun.
constexpr uint64_t kStatsEvery = 10000;
constexpr uint64_t kMotorFailureLogEvery = 100;
constexpr uint64_t kCombinedFailureLogEvery = 10;

// The total is cut to whole milliseconds before the division, which truncates again: 1500 steps of
// 0.6 ms total 900 ms and average 0. A count of zero yields 0 instead of dividing by it.
uint64_t average_ms(Clock::duration total, uint64_t count) {
    if (count == 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(total).count()) / count;
}

// The first line reports the configured rates, leaving out those that are 0. The second works from
// the live rates, so the two can differ if a live rate was changed before the loop began.
void log_start(const DataCollector &c, const LoopPlan &plan) {
    const DataCollectorConfig &cfg = c.config;
    if (log::enabled(log::Level::Info)) {
        std::vector<std::string> parts{fmt::format("slave_id: {}", cfg.slave_id),
                                       fmt::format("motor_frequency: {}", cfg.motor_frequency)};
        if (cfg.touch_frequency != 0) parts.push_back(fmt::format("touch_frequency: {}", cfg.touch_frequency));
        if (cfg.detailed_frequency != 0) parts.push_back(fmt::format("detailed_frequency: {}", cfg.detailed_frequency));
        if (cfg.touch_sensor_type != TouchSensorType::None)
            parts.push_back(fmt::format("touch_sensor_type: {}", to_text(cfg.touch_sensor_type)));
        TLOG_INFO(kCollectorTarget, "Data collector started: {{ {} }}", fmt::join(parts, ", "));
    }
    const uint32_t m = c.live_motor_frequency.load(), t = c.live_touch_frequency.load();
    // 0 stands for "no touch sensor" and selects the motor-only line below; in hybrid mode the
    // same number is printed as the summary interval.
    const uint32_t touch_every = cfg.touch_sensor_type != TouchSensorType::None ? touch_divisor(m, t) : 0;
    // Truncated for the log only: at 2000 readings per second the period is 500 us and prints as
    // 0ms, while the loop still uses microseconds.
    const auto interval = std::chrono::duration_cast<milliseconds>(collection_period(m, t)).count();
    if (plan.hybrid)
        TLOG_INFO(kCollectorTarget,
                  "Collection intervals: Motor={}ms, Summary every {} motor collections, Detailed every {} motor "
                  "collections (Hybrid mode)",
                  interval, touch_every, plan.detailed_every);
    else if (touch_every != 0)
        TLOG_INFO(kCollectorTarget, "Collection intervals: Motor={}ms, Touch every {} motor collections", interval,
                  touch_every);
    else
        TLOG_INFO(kCollectorTarget, "Collection intervals: Motor={}ms (motor only)", interval);
}

Result<StepTimes> run_step(DataCollector &c, Step step) {
    switch (step) {
    case Step::Motor: return collect_motor_once(c);
    case Step::Touch: return collect_motor_and_touch_once(c);
    case Step::Summary: return collect_pressure_summary_once(c);
    case Step::Detailed: return collect_pressure_detailed_once(c);
    case Step::SummaryAndDetailed: return collect_motor_summary_and_detailed_once(c);
    case Step::Vendor: return collect_motor_and_vendor_touch_once(c);
    case Step::Nothing: break;
    }
    // Reached when nothing is due. The zero times are never added up, since account ignores this
    // step.
    return StepTimes{};
}

void log_combined_failure(Step step, const std::string &text) {
    switch (step) {
    case Step::Touch: TLOG_ERROR(kCollectorTarget, "Combined motor+touch data collection error: {}", text); break;
    case Step::Summary:
        TLOG_ERROR(kCollectorTarget, "Combined motor+pressure summary collection error: {}", text);
        break;
    case Step::Detailed:
        TLOG_ERROR(kCollectorTarget, "Combined motor+pressure detailed collection error: {}", text);
        break;
    case Step::SummaryAndDetailed:
        TLOG_ERROR(kCollectorTarget, "Combined motor+pressure summary+detailed collection error: {}", text);
        break;
    case Step::Vendor: TLOG_ERROR(kCollectorTarget, "Combined motor+vendor touch collection error: {}", text); break;
    // account deals with these two itself and returns before calling this function.
    case Step::Motor:
    case Step::Nothing: break;
    }
}

// Counts one step's outcome and logs its failure, at most one line per 100
// (motor only) or 10 (combined) failures of the shared error counter.
void account(Step step, bool hybrid, const Result<StepTimes> &r, CollectionStats &s) {
    if (step == Step::Nothing) return;
    if (step == Step::Motor) {
        if (r) {
            ++s.motor_success;
            s.motor_time += r->motor;
            return;
        }
        const std::string &text = r.error().message;
        // A motor step that ends because the collector was stopped is no failure of the hand: it
        // goes to the debug log and changes no counter.
        if (text.find(kCollectorStopped) != std::string::npos) {
            TLOG_DEBUG(kCollectorTarget, "Motor collection stopped: {}", text);
            return;
        }
        // Tested before the increment, so the very first failure is logged; with motor-only
        // failures the next lines come at the 101st and the 201st.
        if (s.motor_errors % kMotorFailureLogEvery == 0)
            TLOG_WARN(kCollectorTarget, "Motor data collection error: {}", text);
        ++s.motor_errors;
        return;
    }
    // A detailed-only step counts as detailed in hybrid mode, else as touch.
    const bool touch = step != Step::Detailed || !hybrid;
    // Only a combined summary and detailed step sets both flags; its summary part is counted under
    // the touch counters.
    const bool detailed = step == Step::SummaryAndDetailed || (step == Step::Detailed && hybrid);
    if (r) {
        ++s.motor_success;
        s.motor_time += r->motor;
        if (touch) {
            ++s.touch_success;
            s.touch_time += r->touch;
        }
        if (detailed) {
            ++s.detailed_success;
            // A detailed-only step reports its pressure time in the touch field; the detailed
            // field is used only when both kinds were read in one step.
            s.detailed_time += step == Step::SummaryAndDetailed ? r->detailed : r->touch;
        }
        return;
    }
    // A combined step returns a single error for all its readings, so one failure raises the motor
    // count and that of each kind the step was to read.
    if (s.motor_errors % kCombinedFailureLogEvery == 0) log_combined_failure(step, r.error().message);
    ++s.motor_errors;
    if (touch) ++s.touch_errors;
    if (detailed) ++s.detailed_errors;
}

// Sleeps the rest of the period in slices of 1 to 5 ms, ending early once
// the collector is stopped.
void sleep_rest(DataCollector &c, Clock::time_point start) {
    // Computed anew in each iteration, so a changed live rate already applies to the current
    // sleep.
    const Clock::duration period = collection_period(c.live_motor_frequency.load(), c.live_touch_frequency.load());
    const Clock::duration elapsed = c.timing().now() - start;
    if (elapsed >= period) return;
    const Clock::duration rest = period - elapsed;
    // The slice bounds how long a stop goes unnoticed: a 10 ms period sleeps in 5 ms slices, a 2
    // ms period in 2 ms ones.
    const Clock::duration slice = std::clamp<Clock::duration>(period, milliseconds(1), milliseconds(5));
    Clock::duration slept{0};
    while (slept < rest && c.running.load()) {
        // The last slice is cut to what remains: a rest of 7 ms is slept as 5 ms and then 2 ms.
        const Clock::duration d = std::min(rest - slept, slice);
        c.timing().sleep_for(d);
        // Adds the time asked for, not the time measured, so the loop also ends with a replaced
        // timing whose sleep returns at once.
        slept += d;
    }
}

} // namespace

void CollectorTiming::sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

// The live rates start as copies of the configured ones and may change later, while `config` stays
// constant. `running` starts clear, and run() would leave its loop at once unless it is set first,
// as start_collector does.
DataCollector::DataCollector(DataCollectorConfig cfg, const HandlerBox &handler, CollectorBuffers bufs,
                             size_t max_motor, size_t max_touch)
    : config(cfg), device(handler.shared), can_use(handler.can_use), buffers(std::move(bufs)),
      max_motor_records(max_motor), max_touch_records(max_touch), live_motor_frequency(cfg.motor_frequency),
      live_touch_frequency(cfg.touch_frequency), timing_(std::make_shared<CollectorTiming>()) {}

// The touch rate matters only when the motor rate is 0: rates 300 and 50 give 3333 us, 0 and 50
// give 20 ms. A rate above 1,000,000 divides to 0, and sleep_rest then never sleeps.
std::chrono::microseconds collection_period(uint32_t motor_rate, uint32_t touch_rate) {
    const uint32_t rate = motor_rate != 0 ? motor_rate : touch_rate;
    if (rate == 0) return milliseconds(100);
    return microseconds(1'000'000 / rate);
}

std::string format_collection_stats(const CollectionStats &s, uint64_t loop_count) {
    const uint64_t motor_avg = average_ms(s.motor_time, s.motor_success);
    const uint64_t touch_avg = average_ms(s.touch_time, s.touch_success);
    // The touch counters are printed as "Touch" here, but as "Summary" in the longer line, which
    // is used once a detailed reading has succeeded.
    if (s.detailed_success == 0)
        return fmt::format("Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Touch: "
                           "success={}, errors={}, avg={}ms",
                           loop_count, s.motor_success, s.motor_errors, motor_avg, s.touch_success, s.touch_errors,
                           touch_avg);
    return fmt::format("Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Summary: success={}, "
                       "errors={}, avg={}ms | Detailed: success={}, errors={}, avg={}ms",
                       loop_count, s.motor_success, s.motor_errors, motor_avg, s.touch_success, s.touch_errors,
                       touch_avg, s.detailed_success, s.detailed_errors, average_ms(s.detailed_time, s.detailed_success));
}

void log_collection_stats(const CollectionStats &stats, uint64_t loop_count) {
    // Checked first so that the text is not built when it would not be logged.
    if (!log::enabled(log::Level::Info)) return;
    TLOG_INFO(kCollectorTarget, "{}", format_collection_stats(stats, loop_count));
}

void DataCollector::run() {
    // Made once from the constant configuration; later rate changes reach choose_step through the
    // live rates passed on every turn.
    const LoopPlan plan = plan_loop(config);
    log_start(*this, plan);
    CollectionStats stats;
    uint64_t loop_count = 0;
    while (running.load()) {
        // Taken before the step, so the step's own duration counts towards the period and
        // sleep_rest waits only for the remainder.
        const Clock::time_point start = timing_->now();
        timing_->iteration_started(loop_count, start);
        const Step step = choose_step(config, buffers, plan, live_motor_frequency.load(), live_touch_frequency.load(),
                                      loop_count);
        account(step, plan.hybrid, run_step(*this, step), stats);
        ++loop_count;
        // The count is already raised here, so the first line follows 10000 completed iterations
        // rather than appearing at the start.
        if (config.enable_stats && loop_count % kStatsEvery == 0) log_collection_stats(stats, loop_count);
        sleep_rest(*this, start);
    }
    TLOG_INFO(kCollectorTarget, "Data collector stopped");
    // Logged whatever `enable_stats` says, with totals for the whole run. An exception that
    // escapes the loop skips these closing lines.
    log_collection_stats(stats, loop_count);
    TLOG_INFO(kCollectorTarget, "Data collector thread exiting");
}

} // namespace torva::collect
