// Which collection step an iteration of the loop runs: decided from the
// collector's touch sensor kind, its buffers, the live rates and the count of
// iterations before this one.
#pragma once

#include <cstdint>

#include "collect/collector.h"

namespace torva::collect {

enum class Step : uint8_t { Nothing, Motor, Touch, Summary, Detailed, SummaryAndDetailed, Vendor };

// Fixed when a run starts. Hybrid mode: a pressure collector whose detailed
// rate is non-zero and not above its motor rate; it reads the detailed values
// every `detailed_every` iterations and the summary at the touch rate.
struct LoopPlan {
    bool hybrid = false;
    uint32_t detailed_every = 0;
};

LoopPlan plan_loop(const DataCollectorConfig &config);

// Every how many iterations the touch reading is due for live rates m and t:
// m / t, 1 when m is 0, and 0 (never) when t is 0 or above a non-zero m.
uint32_t touch_divisor(uint32_t motor_rate, uint32_t touch_rate);

// The step of the iteration that finds `loop_count` earlier iterations.
Step choose_step(const DataCollectorConfig &config, const CollectorBuffers &buffers, const LoopPlan &plan,
                 uint32_t motor_rate, uint32_t touch_rate, uint64_t loop_count);

} // namespace torva::collect
