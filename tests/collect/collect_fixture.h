// Shared set-up of the collector tests: a simulated hand on a Modbus RTU
// line, buffers of every kind, and a timing that drives a collector's
// schedule without waiting and stops it after a chosen number of iterations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collect/collector.h"
#include "collect/collector_thread.h"
#include "link/device_handler.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"

namespace collect_test {

using namespace std::chrono_literals;
using torva::collect::Clock;
using torva::log::Level;
using torva::sim::Bank;
using torva::testing_support::LogCapture;

inline constexpr uint8_t kSlave = 1;
inline constexpr auto kWait = 5s;

// A virtual clock that only the loop's sleeps advance: every requested sleep
// is recorded instead of slept. The collector is stopped during the first
// sleep of iteration `iterations` (1-based), so exactly that many iterations
// run; a collector whose period is zero never sleeps and is stopped at the
// start of the iteration after them instead (whose step then finds it
// stopped).
class FakeTiming : public torva::collect::CollectorTiming {
  public:
    explicit FakeTiming(uint64_t iterations) : iterations_(iterations) {}

    Clock::time_point now() override { return now_; }
    void sleep_for(Clock::duration d) override {
        now_ += d;
        sleeps.push_back(d);
        if (started >= iterations_) running->store(false);
    }
    void iteration_started(uint64_t loop_count, Clock::time_point) override {
        started = loop_count + 1;
        if (stop_without_sleep && started > iterations_) running->store(false);
    }

    std::atomic<bool> *running = nullptr;
    bool stop_without_sleep = false;
    uint64_t started = 0; // iterations begun
    std::vector<Clock::duration> sleeps;

  private:
    const uint64_t iterations_;
    Clock::time_point now_{};
};

inline std::shared_ptr<FakeTiming> drive(DataCollectorHandle *c, uint64_t iterations) {
    auto t = std::make_shared<FakeTiming>(iterations);
    t->running = &c->collector->running;
    c->collector->set_timing(t);
    return t;
}

// Starts the collector and waits until its thread has ended (the timing stops it).
inline void run_to_end(DataCollectorHandle *c) {
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_EQ(data_collector_wait(c), 0);
    ASSERT_EQ(data_collector_is_running(c), 0);
}

struct Read {
    uint16_t address = 0;
    uint16_t count = 0;
    bool operator==(const Read &) const = default;
};
inline void PrintTo(const Read &r, std::ostream *os) { *os << r.address << "x" << r.count; }

// The register reads the hand received, in order.
inline std::vector<Read> reads(const torva::sim::HandModel &model) {
    std::vector<Read> out;
    for (const auto &e : model.log().entries())
        if (e.function == 3 || e.function == 4) out.push_back({e.address, e.count});
    return out;
}

inline const Read kStatusRead{2000, 24};

// Every motor record in the buffer, oldest first.
inline std::vector<CMotorStatusData> pop_motor(MotorBuffer *b) {
    std::vector<CMotorStatusData> out(torva::collect::kMaxRecords);
    size_t n = 0;
    EXPECT_EQ(motor_buffer_pop_all(b, out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
}

// The lines that begin with `prefix`.
inline std::vector<std::string> starting(const std::vector<std::string> &lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

inline size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A hand of the given hardware type on a Modbus RTU line, and one buffer of each kind.
class RtuCollect : public ::testing::Test {
  protected:
    explicit RtuCollect(uint8_t hardware_type = HARDWARE_TYPE_VORN2_TOUCH) : hw_(hardware_type) {}

    void SetUp() override {
        model.add_slave(kSlave, hw_);
        model.set(kSlave, Bank::Input, 2000,
                  {100, 200, 300, 400, 500, 600, 1, 2, 3, 4, 5, 0xFFFF, 7, 8, 9, 10, 11, 12, 0, 1, 2, 3, 4, 0x0105});
        h = modbus_open(line.path().c_str(), 460800);
        ASSERT_NE(h, nullptr);
        torva_set_hardware_type(h, kSlave, hw_);
        log.clear();
    }
    void TearDown() override {
        data_collector_free(c);
        modbus_close(h);
        motor_buffer_free(motor);
        touch_buffer_free(touch);
        pressure_summary_buffer_free(summary);
        pressure_detailed_buffer_free(detailed);
        array_pressure_touch_buffer_free(array);
    }

    LogCapture log;
    const uint8_t hw_;
    torva::sim::HandModel model;
    torva::sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
    DataCollectorHandle *c = nullptr;
    MotorBuffer *motor = motor_buffer_new(64);
    TouchBuffer *touch = touch_buffer_new(64);
    PressureSummaryBuffer *summary = pressure_summary_buffer_new(64);
    PressureDetailedBuffer *detailed = pressure_detailed_buffer_new(64);
    ArrayPressureTouchBuffer *array = array_pressure_touch_buffer_new(64);
};

} // namespace collect_test
