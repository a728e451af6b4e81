// A basic data collector polling the motor status of a hand answered by the
// zero-cost responder (zero_cost_rtu.h, the read prepared so the responder
// costs nothing), on the real clock:
//   - at 1 kHz, in interleaved rounds with bare loops on the same line that
//     sleep the rest of each period as the collector does (its period rule
//     with the timer slack of its thread): one making the floor read
//     (status_line.h), the reference; one calling the library's motor status
//     export (the collector's read without the collector); and, for what the
//     machine allows, the floor read on a schedule of fixed deadlines that
//     absorbs each wake-up's lateness (which the collector's rule does not);
//   - the highest rate held: the rate stepped up from 1 kHz beside the floor
//     loop (where the collector also shows whether it keeps pace with it),
//     and stepped down below 1 kHz when no step up holds; then the rate it
//     reaches with no sleep at all.
// For each run: the achieved rate, the p50/p99 period and period jitter (the
// distance of a period from the set one, every period's start taken from the
// collector's iteration hook), the CPU time per collected record (getrusage
// of the loop's thread and of the process over the run) beside the time the
// loop was awake per record (its read and append: what a loop that does not
// busy-wait spends), and where the rest of each period went: the sleep asked
// for and how late it ended.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collect/collector.h"
#include "collect/collector_thread.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"
#include "ratios.h"
#include "status_line.h"
#include "zero_cost_rtu.h"

namespace {

using namespace std::chrono_literals;
using torva::collect::Clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr uint8_t kSlave = 1;
constexpr uint32_t kBaud = 460800;
constexpr uint32_t kGoalRate = 1000;
constexpr double kHeldShare = 0.99;       // a rate is held when at least this share of it is achieved
constexpr double kGoalJitterP99Us = 1000; // p99 period jitter under 1 ms
// Waiting by sleeping: the loop's thread uses CPU time while awake for a
// record (its read and append), and beyond that (the sleep calls themselves)
// at most this share of the time it sleeps; a loop that spun would use
// nearly all of it.
constexpr double kAsleepCpuShare = 0.10;

double cpu_us(rusage before, rusage after) {
    auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
}

rusage usage(int who) {
    rusage u{};
    getrusage(who, &u);
    return u;
}

// What one run of a loop recorded over its window.
struct Run {
    std::vector<double> periods_us;        // between consecutive period starts
    std::vector<double> awake_each_us;     // each period's awake time
    std::vector<double> overshoot_each_us; // each sleep's time beyond what was asked
    uint64_t iterations = 0;               // begun in the window
    uint64_t records = 0;                  // reads answered in the window
    double window_us = 0;
    double thread_cpu_us = 0; // of the loop's thread
    double process_cpu_us = 0;
    double awake_us = 0; // from each period's start to the loop's last clock read before its sleep
    double asked_sleep_us = 0;
    uint64_t sleeps = 0;      // sleep calls (slices)
    long timer_slack_ns = -1; // of the loop's thread

    void add(const Run &o) {
        periods_us.insert(periods_us.end(), o.periods_us.begin(), o.periods_us.end());
        awake_each_us.insert(awake_each_us.end(), o.awake_each_us.begin(), o.awake_each_us.end());
        overshoot_each_us.insert(overshoot_each_us.end(), o.overshoot_each_us.begin(), o.overshoot_each_us.end());
        iterations += o.iterations;
        records += o.records;
        window_us += o.window_us;
        thread_cpu_us += o.thread_cpu_us;
        process_cpu_us += o.process_cpu_us;
        awake_us += o.awake_us;
        asked_sleep_us += o.asked_sleep_us;
        sleeps += o.sleeps;
        timer_slack_ns = o.timer_slack_ns;
    }
};

// The loop's clock and sleep, on the real clock, recording a window that
// begins with the first period to start 50 ms after the loop's first and
// lasts `window`; then it clears the loop's running flag. Everything is
// recorded on the loop's own thread.
class Recorder : public torva::collect::CollectorTiming {
  public:
    static constexpr Clock::duration kWarmup = 50ms;

    Recorder(std::atomic<bool> &running, const bench::ZeroCostRtu &hand, Clock::duration window, size_t expected)
        : running_(running), hand_(hand), window_(window) {
        starts_.reserve(expected + 16);
    }

    Clock::time_point now() override { return last_now_ = Clock::now(); }

    void sleep_for(Clock::duration d) override {
        if (in_window_) {
            if (!slept_) {
                const double awake = Micros(last_now_ - start_).count();
                run_.awake_us += awake;
                run_.awake_each_us.push_back(awake);
                asleep_from_ = last_now_;
                asked_ = Clock::duration::zero();
            }
            asked_ += d;
            run_.asked_sleep_us += Micros(d).count();
            ++run_.sleeps;
        }
        slept_ = true;
        CollectorTiming::sleep_for(d);
    }

    void iteration_started(uint64_t loop_count, Clock::time_point start) override {
        if (loop_count == 0) first_start_ = start;
        if (in_window_) {
            if (!slept_) { // an overrun: awake all period
                run_.awake_us += Micros(start - start_).count();
                run_.awake_each_us.push_back(Micros(start - start_).count());
            } else {
                run_.overshoot_each_us.push_back(Micros(start - asleep_from_ - asked_).count());
            }
            starts_.push_back(start);
            if (start - starts_.front() >= window_) end_window();
        } else if (!done_ && start - first_start_ >= kWarmup) {
            in_window_ = true;
            starts_.push_back(start);
            thread_before_ = usage(RUSAGE_THREAD);
            process_before_ = usage(RUSAGE_SELF);
            answered_before_ = hand_.answered();
            run_.timer_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        }
        slept_ = false;
        start_ = start;
    }

    bool done() const { return done_; }
    Run run() const { return run_; }

  private:
    void end_window() {
        run_.thread_cpu_us = cpu_us(thread_before_, usage(RUSAGE_THREAD));
        run_.process_cpu_us = cpu_us(process_before_, usage(RUSAGE_SELF));
        run_.records = hand_.answered() - answered_before_;
        run_.iterations = starts_.size() - 1;
        run_.window_us = Micros(starts_.back() - starts_.front()).count();
        for (size_t i = 1; i < starts_.size(); ++i)
            run_.periods_us.push_back(Micros(starts_[i] - starts_[i - 1]).count());
        in_window_ = false;
        done_ = true;
        running_.store(false);
    }

    std::atomic<bool> &running_;
    const bench::ZeroCostRtu &hand_;
    const Clock::duration window_;
    std::vector<Clock::time_point> starts_;
    Clock::time_point first_start_{}, last_now_{}, start_{}, asleep_from_{};
    Clock::duration asked_{};
    bool slept_ = true, in_window_ = false, done_ = false;
    rusage thread_before_{}, process_before_{};
    uint64_t answered_before_ = 0;
    Run run_;
};

size_t expected_for(uint32_t rate, Clock::duration window) {
    return static_cast<size_t>(static_cast<double>(rate) * std::chrono::duration<double>(window).count());
}

// The hand, its line and the handler the collectors use.
struct Line {
    Line() {
        bench::fill_motor_status(hand, kSlave);
        h = modbus_open(hand.path().c_str(), kBaud);
        if (h != nullptr) torva_set_hardware_type(h, kSlave, HARDWARE_TYPE_VORN2_TOUCH);
    }
    ~Line() {
        if (h != nullptr) modbus_close(h);
        motor_buffer_free(motor);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bench::ZeroCostRtu hand;
    DeviceHandler *h = nullptr;
    MotorBuffer *motor = motor_buffer_new(torva::collect::kMaxRecords);
};

// The timer slack the last collector thread ran with: the bare loops take
// the same, so they sleep as it does.
long g_collector_slack_ns = -1;

// One run of a basic collector at `rate` through the library's exports; its
// records checked in the buffer. An empty result when it did not work.
std::optional<Run> collector_run(Line &line, uint32_t rate, Clock::duration window) {
    motor_buffer_clear(line.motor);
    DataCollectorHandle *c = data_collector_new_basic(line.h, line.motor, kSlave, rate, 0);
    if (c == nullptr) return std::nullopt;
    auto rec = std::make_shared<Recorder>(c->collector->running, line.hand, window, expected_for(rate, window));
    c->collector->set_timing(rec);
    const bool started = data_collector_start(c) == 0;
    if (started) data_collector_wait(c);
    data_collector_free(c);
    const size_t kept = motor_buffer_len(line.motor);
    if (!started || !rec->done() || kept == 0) return std::nullopt;
    Run r = rec->run();
    if (r.records + 1 < r.iterations) return std::nullopt; // reads failed
    g_collector_slack_ns = r.timer_slack_ns;
    return r;
}

enum class Schedule {
    // The collector's rule: sleep the rest of the period from its start; for
    // periods of 1 ms and less that is one sleep, as a slice is 1 ms.
    RestOfPeriod,
    // Period n starts at a fixed deadline (the first start plus n periods); a
    // late wake-up shortens the next sleep, an overrun moves the deadlines on.
    Deadlines,
};

// A bare loop on its own thread, with the timer slack of the collector's
// thread, that makes `read` every period.
std::optional<Run> bare_run(Line &line, uint32_t rate, Clock::duration window, Schedule schedule,
                            const std::function<bool()> &read) {
    const Clock::duration period = torva::collect::collection_period(rate, 0);
    if (period > 1ms) return std::nullopt;
    std::atomic<bool> running{true};
    Recorder rec(running, line.hand, window, expected_for(rate, window));
    bool ok = true;
    std::thread loop([&] {
        Clock::time_point due{};
        if (g_collector_slack_ns > 0)
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(g_collector_slack_ns), 0, 0, 0);
        for (uint64_t n = 0; running.load(); ++n) {
            const Clock::time_point start = rec.now();
            rec.iteration_started(n, start);
            if (!running.load()) break;
            if (!read()) {
                ok = false;
                break;
            }
            const Clock::time_point end = rec.now();
            if (schedule == Schedule::RestOfPeriod) {
                if (end - start < period) rec.sleep_for(period - (end - start));
                continue;
            }
            due = (n == 0 ? start : due) + period;
            if (due <= end)
                due = end;
            else
                rec.sleep_for(due - end);
        }
    });
    loop.join();
    if (!ok || !rec.done()) return std::nullopt;
    return rec.run();
}

// The reference: the floor read (status_line.h) in the bare loop.
std::optional<Run> floor_run(Line &line, uint32_t rate, Clock::duration window,
                             Schedule schedule = Schedule::RestOfPeriod) {
    bench::FloorClient floor(line.hand.path(), kSlave, bench::ZeroCostRtu::Bank::Input, bench::kStatusAddress,
                             bench::kStatusCount);
    return bare_run(line, rate, window, schedule, [&] { return floor.exchange(); });
}

// The library's motor status export in the bare loop: the collector's read
// without the collector.
std::optional<Run> export_run(Line &line, uint32_t rate, Clock::duration window) {
    return bare_run(line, rate, window, Schedule::RestOfPeriod, [&] {
        CMotorStatusData *s = torva_get_motor_status(line.h, kSlave);
        free_motor_status_data(s);
        return s != nullptr;
    });
}

struct Figures {
    long timer_slack_ns;
    double rate_hz, period_p50, period_p99, jitter_p50, jitter_p99, thread_cpu, process_cpu, awake, asked_sleep,
        got_sleep, sleeps, awake_p50, awake_p99, overshoot_p50, overshoot_p99;
    // CPU time beyond the awake time, as a share of the time asleep.
    double asleep_cpu_share() const { return got_sleep > 0 ? std::max(0.0, thread_cpu - awake) / got_sleep : 0; }
};

Figures figures(const Run &r, uint32_t rate) {
    const double period_us = Micros(torva::collect::collection_period(rate, 0)).count();
    std::vector<double> jitter(r.periods_us.size());
    std::transform(r.periods_us.begin(), r.periods_us.end(), jitter.begin(),
                   [&](double p) { return std::abs(p - period_us); });
    const double n = static_cast<double>(std::max<uint64_t>(1, r.iterations));
    const double records = static_cast<double>(std::max<uint64_t>(1, r.records));
    using bench::Interleaved;
    return {r.timer_slack_ns,
            static_cast<double>(r.iterations) / (r.window_us / 1e6),
            Interleaved::quantile(r.periods_us, 0.5),
            Interleaved::quantile(r.periods_us, 0.99),
            Interleaved::quantile(jitter, 0.5),
            Interleaved::quantile(jitter, 0.99),
            r.thread_cpu_us / records,
            r.process_cpu_us / records,
            r.awake_us / n,
            r.asked_sleep_us / n,
            std::max(0.0, r.window_us - r.awake_us) / n,
            static_cast<double>(r.sleeps) / n,
            Interleaved::quantile(r.awake_each_us, 0.5),
            Interleaved::quantile(r.awake_each_us, 0.99),
            Interleaved::quantile(r.overshoot_each_us, 0.5),
            Interleaved::quantile(r.overshoot_each_us, 0.99)};
}

std::vector<std::string> describe(const std::string &name, uint32_t rate, const Figures &f) {
    return {fmt::format("{:<15} set {:6} Hz: achieved {:8.1f} Hz ({:5.1f}%); period p50 {:7.1f} p99 {:7.1f} us; "
                        "jitter p50 {:6.1f} p99 {:6.1f} us",
                        name, rate, f.rate_hz, 100 * f.rate_hz / rate, f.period_p50, f.period_p99, f.jitter_p50,
                        f.jitter_p99),
            fmt::format("{:<15} CPU per record: thread {:6.2f} us, process {:6.2f} us; awake per period {:6.2f} us "
                        "(p50 {:.1f}, p99 {:.1f}); thread CPU beyond it {:.1f}% of the time asleep",
                        "", f.thread_cpu, f.process_cpu, f.awake, f.awake_p50, f.awake_p99, 100 * f.asleep_cpu_share()),
            f.sleeps == 0
                ? fmt::format("{:<15} sleep per period: none, every period overran", "")
                : fmt::format("{:<15} sleep per period: asked {:.1f} us in {:.2f} calls, took {:.1f} us; ended late by "
                              "p50 {:.1f}, p99 {:.1f} us (timer slack {} ns)",
                              "", f.asked_sleep, f.sleeps, f.got_sleep, f.overshoot_p50, f.overshoot_p99,
                              f.timer_slack_ns)};
}

void note(const std::vector<std::string> &lines) {
    for (const auto &l : lines)
        bench::notes().push_back(l);
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

std::string load_line() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    return fmt::format("machine: {} CPUs, load average {:.2f} {:.2f} {:.2f}", std::thread::hardware_concurrency(),
                       load[0], load[1], load[2]);
}

void set_counters(benchmark::State &state, const std::string &prefix, const Figures &f) {
    state.counters[prefix + "rate_hz"] = f.rate_hz;
    state.counters[prefix + "jitter_p50_us"] = f.jitter_p50;
    state.counters[prefix + "jitter_p99_us"] = f.jitter_p99;
    state.counters[prefix + "cpu_per_record_us"] = f.thread_cpu;
}

// 1 kHz: rounds of the collector and the three bare loops, in rotating order.
void BM_CollectorAt1kHz(benchmark::State &state) {
    constexpr int kRounds = 4;
    constexpr Clock::duration kWindow = 300ms;
    Line line;
    if (line.h == nullptr) {
        state.SkipWithError("modbus_open failed");
        return;
    }
    bench::notes().push_back(load_line());
    struct Candidate {
        const char *name;
        std::function<std::optional<Run>()> run;
        Run total{};
    };
    Candidate candidates[] = {
        {"collector", [&] { return collector_run(line, kGoalRate, kWindow); }},
        {"floor", [&] { return floor_run(line, kGoalRate, kWindow); }},
        {"export", [&] { return export_run(line, kGoalRate, kWindow); }},
        {"floor deadlines", [&] { return floor_run(line, kGoalRate, kWindow, Schedule::Deadlines); }},
    };
    constexpr size_t kCandidates = std::size(candidates);
    for (auto _ : state)
        for (size_t round = 0; round < kRounds; ++round)
            for (size_t k = 0; k < kCandidates; ++k) {
                Candidate &c = candidates[(k + round) % kCandidates];
                auto r = c.run();
                if (!r) {
                    state.SkipWithError(fmt::format("{} run failed", c.name).c_str());
                    return;
                }
                c.total.add(*r);
            }
    std::vector<Figures> f;
    for (const auto &c : candidates) {
        f.push_back(figures(c.total, kGoalRate));
        note(describe(c.name, kGoalRate, f.back()));
    }
    const Figures &collector = f[0], &floor = f[1];
    set_counters(state, "collector_", collector);
    set_counters(state, "floor_", floor);
    auto &notes = bench::notes();
    notes.push_back(fmt::format("collector / floor: rate {:.3f}x, jitter p50 {:.2f}x, p99 {:.2f}x, awake {:.2f}x, "
                                "thread CPU per record {:.2f}x",
                                collector.rate_hz / floor.rate_hz, collector.jitter_p50 / floor.jitter_p50,
                                collector.jitter_p99 / floor.jitter_p99, collector.awake / floor.awake,
                                collector.thread_cpu / floor.thread_cpu));
    notes.push_back(fmt::format("goal: 1 kHz held (at least {:.0f} Hz achieved): {:.1f} Hz: {}", kHeldShare * kGoalRate,
                                collector.rate_hz, verdict(collector.rate_hz >= kHeldShare * kGoalRate)));
    notes.push_back(fmt::format("goal: p99 period jitter under {:.0f} us: {:.1f} us: {}", kGoalJitterP99Us,
                                collector.jitter_p99, verdict(collector.jitter_p99 < kGoalJitterP99Us)));
    notes.push_back(fmt::format("goal: no busy waiting (thread CPU per record {:.2f} us against {:.2f} us awake and "
                                "{:.1f} us asleep; CPU beyond the awake time under {:.0f}% of the time asleep): "
                                "{:.1f}%: {}",
                                collector.thread_cpu, collector.awake, collector.got_sleep, 100 * kAsleepCpuShare,
                                100 * collector.asleep_cpu_share(),
                                verdict(collector.asleep_cpu_share() < kAsleepCpuShare)));
}
BENCHMARK(BM_CollectorAt1kHz)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The highest rate held: the rate stepped up from 1 kHz, each step a
// collector run and a floor loop run in alternating order, and, when no step
// holds its rate, stepped down below 1 kHz (the collector alone) until one
// does; then the rate the collector reaches with no sleep at all (a period
// far below one read).
void BM_CollectorHighestRate(benchmark::State &state) {
    constexpr uint32_t kUp[] = {1000, 2000, 5000, 10000, 20000};
    constexpr uint32_t kDown[] = {500, 200, 100};
    // Keeping pace: at least this share of the floor loop's achieved rate.
    constexpr double kPaceShare = 0.97;
    // 200 ms, and at least 60 periods.
    auto window = [](uint32_t rate) {
        return std::max<Clock::duration>(200ms, 60 * torva::collect::collection_period(rate, 0));
    };
    Line line;
    if (line.h == nullptr) {
        state.SkipWithError("modbus_open failed");
        return;
    }
    bench::notes().push_back(load_line());
    uint32_t held = 0, paced = 0;
    for (auto _ : state) {
        bool collector_first = true;
        for (uint32_t rate : kUp) {
            std::optional<Run> c, f;
            if (collector_first) c = collector_run(line, rate, window(rate));
            f = floor_run(line, rate, window(rate));
            if (!collector_first) c = collector_run(line, rate, window(rate));
            collector_first = !collector_first;
            if (!c || !f) {
                state.SkipWithError("run failed");
                return;
            }
            const Figures fc = figures(*c, rate), ff = figures(*f, rate);
            note(describe("collector", rate, fc));
            note(describe("floor", rate, ff));
            if (fc.rate_hz >= kHeldShare * rate) held = rate;
            if (fc.rate_hz >= kPaceShare * ff.rate_hz) paced = rate;
        }
        for (uint32_t rate : kDown) {
            if (held != 0) break;
            auto c = collector_run(line, rate, window(rate));
            if (!c) {
                state.SkipWithError("run failed");
                return;
            }
            const Figures fc = figures(*c, rate);
            note(describe("collector", rate, fc));
            if (fc.rate_hz >= kHeldShare * rate) held = rate;
        }
        auto flat = collector_run(line, 1'000'000, 200ms);
        if (!flat) {
            state.SkipWithError("run failed");
            return;
        }
        const Figures ff = figures(*flat, 1'000'000);
        state.counters["highest_held_hz"] = held;
        state.counters["highest_paced_hz"] = paced;
        state.counters["flat_out_hz"] = ff.rate_hz;
        auto &notes = bench::notes();
        notes.push_back(fmt::format("collector with no sleep (set 1 MHz): achieved {:.1f} Hz; awake {:.2f} us and "
                                    "thread CPU {:.2f} us per record",
                                    ff.rate_hz, ff.awake, ff.thread_cpu));
        notes.push_back(fmt::format("highest rate held (at least {:.0f}% of it achieved): {}", 100 * kHeldShare,
                                    held == 0 ? std::string("none from 100 Hz up") : fmt::format("{} Hz", held)));
        notes.push_back(fmt::format("highest rate from 1 kHz up at which the collector keeps pace with the floor loop "
                                    "(at least {:.0f}% of its achieved rate): {}",
                                    100 * kPaceShare, paced == 0 ? std::string("none") : fmt::format("{} Hz", paced)));
    }
}
BENCHMARK(BM_CollectorHighestRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
