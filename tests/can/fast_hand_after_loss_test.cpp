// A hand that answers within a hundred microseconds, behind the host's CAN
// callbacks, loses one reply. Its replies then always reach the host before
// the library's first receive, as a reply found waiting would: the calls
// after the loss may pay for it, but the doubt ends once a call held and
// found nothing more, and the calls after that cost one round trip again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "can/can_ways.h"
#include "qv_torva_sdk.h"

namespace {

using torva::can_ways::kHand;
using torva::can_ways::Way;
using torva::can_ways::WayRig;
using torva::can_ways::WayRow;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kThumbMaxSpeed = 958;

class FastHandAfterLoss : public ::testing::TestWithParam<Way> {};

TEST_P(FastHandAfterLoss, CallsCostOneRoundTripAgainAfterTheOneThatPaid) {
    // A receive that waits 200 ms: a call that holds costs a receive time or
    // more, one answered at once well under half of it, busy machine or not.
    WayRig rig(WayRow{GetParam(), true, 0, 200ms});
    ASSERT_TRUE(rig.ready());
    rig.model().set(kHand, torva::sim::Bank::Holding, kThumbMaxSpeed, {401});
    auto count = std::make_shared<std::atomic<int>>(0);
    constexpr int kLost = 3; // the fourth request's reply never comes
    rig.model().set_fault_source(kHand, [count](const torva::sim::LoggedRequest &) {
        return torva::sim::Faults{.silent = count->fetch_add(1) == kLost};
    });
    constexpr int kCalls = 16;
    std::vector<Clock::duration> took;
    for (int call = 0; call < kCalls; ++call) {
        const auto from = Clock::now();
        const int32_t speed = torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_THUMB);
        took.push_back(Clock::now() - from);
        if (call != kLost) {
            EXPECT_EQ(speed, 401) << "call " << call;
        }
    }
    // At most five calls pay for the lost reply (the fifth one receive: it
    // checks); the last six are prompt.
    for (int call = kCalls - 6; call < kCalls; ++call)
        EXPECT_LT(took[call], rig.receive_time() / 2)
            << "call " << call << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took[call]).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Hosts, FastHandAfterLoss, ::testing::Values(Way::HostKeeps, Way::HostDrops, Way::HostFailsEmpty),
                         [](const auto &info) {
                             switch (info.param) {
                             case Way::HostKeeps: return "HostKeepsFrames";
                             case Way::HostDrops: return "HostDropsFrames";
                             default: return "HostReceiveFails";
                             }
                         });

} // namespace
