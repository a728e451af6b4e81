// A basic data collector at 200 Hz on a Modbus RTU hand that stops
// answering for a while and then answers again: once the hand is back, the
// requests its silence left unanswered cost the collector at most one wait
// for a late reply, so within half a second it reads at (nearly) its rate
// again, counted at the hand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collect_fixture.h"

using namespace collect_test;

namespace {

class SilentHandCollect : public RtuCollect, public ::testing::WithParamInterface<std::chrono::milliseconds> {
  protected:
    SilentHandCollect() : RtuCollect(HARDWARE_TYPE_VORN2_BASIC) {}
};

TEST_P(SilentHandCollect, ReadsAtItsRateHalfASecondAfterTheHandIsBack) {
    c = data_collector_new_basic(h, motor, kSlave, 200, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(model.log().wait_for([](const auto &e) { return e.size() >= 20; }, kWait)) << "the collector reads";
    model.set_faults(kSlave, torva::sim::Faults{.silent = true});
    std::this_thread::sleep_for(GetParam()); // the silence under test
    model.clear_faults(kSlave);
    const auto back = std::chrono::steady_clock::now();
    const auto from = back + 500ms, to = back + 1500ms;
    std::this_thread::sleep_until(to); // the second measured
    ASSERT_EQ(data_collector_stop(c), 0);
    ASSERT_EQ(data_collector_wait(c), 0);
    size_t reads = 0;
    for (const auto &e : model.log().entries())
        reads += (e.function == 3 || e.function == 4) && e.time >= from && e.time < to;
    EXPECT_GE(reads, 150u) << "reads the hand got in the second from 0.5 s after it was back";
}

INSTANTIATE_TEST_SUITE_P(Silences, SilentHandCollect, ::testing::Values(1200ms, 3000ms),
                         [](const auto &info) { return std::to_string(info.param.count()) + "ms"; });

} // namespace
