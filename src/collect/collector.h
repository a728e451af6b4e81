// A data collector: samples one hand (a slave id on one device handler) on a
// thread of its own, reading the motor status every period and, every so
// many periods, one kind of touch or pressure data, into record buffers.
//
// The collector holds a share of the handler's locked context (and of its
// count among the open CAN handlers) and of every buffer it fills, so the
// host may release those in any order. `run` is the collection loop; the
// thread that runs it is managed by collector_thread.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "collect/buffers.h"
#include "core/enums.h"
#include "link/device_handler.h"

namespace torva::collect {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxRecords = 1000; // per queue, for every collector
inline constexpr std::string_view kCollectorTarget = "qv_torva_sdk::torva::data_collector";
inline constexpr std::string_view kBufferTarget = "qv_torva_sdk::modbus::buffer_c";
inline constexpr std::string_view kCollectorStopped = "Collector stopped";

struct DataCollectorConfig {
    uint8_t slave_id = 0;
    uint32_t motor_frequency = 0; // readings per second
    // Touch readings per second: capacitive or array pressure; for pressure
    // collectors the summary rate, or the detailed rate of a collector with
    // only a detailed buffer.
    uint32_t touch_frequency = 0;
    uint32_t detailed_frequency = 0; // detailed rate of a hybrid pressure collector, else 0
    TouchSensorType touch_sensor_type = TouchSensorType::None;
    bool enable_stats = false;
};

enum class BuffersKind : uint8_t { Basic = 0, Capacitive = 1, Pressure = 2, Force3d = 3, ArrayPressure = 4 };

// The buffers one collector fills: the motor buffer always, and those of its
// kind (a pressure collector has a summary buffer, a detailed one or both).
struct CollectorBuffers {
    BuffersKind kind = BuffersKind::Basic;
    std::shared_ptr<MotorState> motor{};
    std::shared_ptr<TouchState> touch{};
    std::shared_ptr<SummaryState> summary{};
    std::shared_ptr<DetailedState> detailed{};
    std::shared_ptr<Force3dState> force3d{}; // the collector's own queue; no C function makes this kind
    std::shared_ptr<ArrayPressureState> array{};
};

// The loop's clock and sleep. The default uses the steady clock and plain
// thread sleeps; tests and benchmarks replace it to drive the schedule
// without waiting, or to watch the start time of every iteration.
class CollectorTiming {
  public:
    virtual ~CollectorTiming() = default;
    virtual Clock::time_point now() { return Clock::now(); }
    virtual void sleep_for(Clock::duration d);
    // Called with the start time of every iteration, before its step runs.
    virtual void iteration_started(uint64_t /*loop_count*/, Clock::time_point /*start*/) {}
};

// Outcome counters of one run. Only the loop writes them.
struct CollectionStats {
    uint64_t motor_success = 0;
    uint64_t motor_errors = 0;
    uint64_t touch_success = 0;
    uint64_t touch_errors = 0;
    uint64_t detailed_success = 0;
    uint64_t detailed_errors = 0;
    Clock::duration motor_time{};
    Clock::duration touch_time{};
    Clock::duration detailed_time{};
};

class DataCollector {
  public:
    // Takes a share of the handler's context and of its count among the
    // open CAN handlers.
    DataCollector(DataCollectorConfig config, const HandlerBox &handler, CollectorBuffers buffers,
                  size_t max_motor_records = kMaxRecords, size_t max_touch_records = kMaxRecords);
    DataCollector(const DataCollector &) = delete;
    DataCollector &operator=(const DataCollector &) = delete;

    // The collection loop: runs until `running` is found clear. Step failures
    // are counted and logged, never thrown; only an unexpected failure (e.g.
    // out of memory) escapes.
    void run();

    // Replaces the clock and sleep; only while no thread runs the collector.
    void set_timing(std::shared_ptr<CollectorTiming> timing) { timing_ = std::move(timing); }
    CollectorTiming &timing() { return *timing_; }

    const DataCollectorConfig config;
    const std::shared_ptr<LockedContext> device;
    // A collector on a CAN handler uses its adapter: it keeps the handler
    // counted until the collector is gone (and the last of them closes the
    // ZQWL adapter that the handler's close left to it).
    const std::shared_ptr<CanHandlerUse> can_use;
    const CollectorBuffers buffers;
    const size_t max_motor_records;
    const size_t max_touch_records;

    std::atomic<bool> running{false};
    // Seeded from the configuration; the loop reads them on every turn.
    std::atomic<uint32_t> live_motor_frequency;
    std::atomic<uint32_t> live_touch_frequency;

  private:
    std::shared_ptr<CollectorTiming> timing_;
};

// The period of the loop for live rates m and t: one second divided by the
// motor rate, or by the touch rate when the motor rate is 0, else 100 ms.
std::chrono::microseconds collection_period(uint32_t motor_rate, uint32_t touch_rate);

// The statistics line: counts and average durations in whole milliseconds.
std::string format_collection_stats(const CollectionStats &stats, uint64_t loop_count);
void log_collection_stats(const CollectionStats &stats, uint64_t loop_count);

} // namespace torva::collect
