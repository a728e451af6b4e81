// A hand on CAN that answers every request late, 1.25 to 1.9 times the way's
// receive time after it (past the receive, which gives up), on every way:
// behind the host's callbacks (a host that keeps what its bus delivered, one
// that drops it before each send, and one whose receive fails when nothing
// came, as the guide's does), the ZQWL adapter and the maker's USB
// adapter, CAN FD and CAN 2.0. A reply names no request (Modbus in CAN FD
// frames), or no more than its identifier and parameter (CAN 2.0), so a late
// reply must never answer the next request of its shape:
// - CAN FD: the six fingers' speed limits read in turn (one reply shape,
//   different registers) each give their own value or fail; a touch switch
//   the hand refuses fails, though the late echo of the switch before it
//   arrives while it waits;
// - CAN 2.0: a parameter read after the value changed never gives the old
//   value; a touch switch the hand never acknowledges fails, though the late
//   acknowledgement of a calibration on its identifier arrives meanwhile.
// The same hand answering in time gives every value, and the refused and
// unacknowledged commands fail there too. A late reply left waiting in an
// adapter (or the host's queue) over a pause, and a late touch data reply of
// another data type (whatever its frames' type byte says), never answer the
// next read either.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can_ways.h"
#include "core/enums.h"
#include "touch/can_touch.h"

namespace late_can {

using namespace torva;
using namespace torva::can_ways;
constexpr uint16_t kMaxSpeedBase = 957; // + finger 1-6
constexpr uint16_t kTouchSwitchBlock = 4000;
constexpr uint8_t kProtectedCurrentThumb = static_cast<uint8_t>(CanParam::ProtectedCurrentThumbBase);
constexpr uint8_t kTouchSwitch = static_cast<uint8_t>(CanParam::TouchSwitch);
constexpr uint8_t kParamConfig = static_cast<uint8_t>(CanCommand::ParamConfig);
constexpr uint8_t kAllFingers = 0x1F;

class LateCanReply : public ::testing::TestWithParam<WayRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    bool in_time() const { return GetParam().late == 0; }

    WayRig rig{GetParam()};
};

using LateCanFdReply = LateCanReply;
using LateCan2Reply = LateCanReply;

TEST_P(LateCanFdReply, GettersOfOneShapeInARowGiveTheirOwnValueOrFail) {
    for (uint16_t f = 1; f <= 6; ++f) rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + f, {uint16_t(100 + f)});
    rig.answer();
    for (uint8_t f = 1; f <= 6; ++f) {
        const uint16_t got = torva_get_finger_max_speed(rig.h(), kHand, f);
        SCOPED_TRACE(testing::Message() << "finger " << int(f) << " gave " << got);
        if (in_time()) {
            EXPECT_EQ(got, 100 + f);
        } else {
            EXPECT_TRUE(got == 0 || got == 100 + f);
        }
    }
}

TEST_P(LateCanFdReply, ARefusedWriteFails) {
    // The switch of the first finger alone is refused (illegal value).
    rig.answer([](const sim::LoggedRequest &r, sim::Faults &f) {
        if (r.function == 16 && r.address == kTouchSwitchBlock && r.values.size() > 1 && r.values[1] == 0)
            f.exception = 3;
    });
    const int32_t all = torva_enable_touch_sensor_with_status(rig.h(), kHand, kAllFingers);
    if (in_time()) {
        EXPECT_EQ(all, 0);
    }
    EXPECT_EQ(torva_enable_touch_sensor_with_status(rig.h(), kHand, 0x01), -1);
}

TEST_P(LateCan2Reply, AReadAfterAChangeNeverGivesTheOldValue) {
    rig.can2().set_param(kHand, kProtectedCurrentThumb, le16(301));
    rig.answer();
    const uint16_t first = torva_get_finger_protected_current(rig.h(), kHand, 1);
    if (in_time()) {
        EXPECT_EQ(first, 301);
    } else {
        EXPECT_TRUE(first == 0 || first == 301) << first;
    }
    rig.can2().set_param(kHand, kProtectedCurrentThumb, le16(401));
    const uint16_t second = torva_get_finger_protected_current(rig.h(), kHand, 1);
    if (in_time()) {
        EXPECT_EQ(second, 401);
    } else {
        EXPECT_TRUE(second == 0 || second == 401) << second;
    }
}

TEST_P(LateCan2Reply, AnUnacknowledgedCommandFails) {
    // The hand acknowledges the calibration, never the switch.
    rig.answer([](const sim::LoggedRequest &r, sim::Faults &f) {
        if (r.function == kParamConfig && r.address == kTouchSwitch) f.silent = true;
    });
    const int32_t calibrated = torva_calibrate_touch_sensor_with_status(rig.h(), kHand, kAllFingers);
    if (in_time()) {
        EXPECT_EQ(calibrated, 0);
    }
    EXPECT_EQ(torva_enable_touch_sensor_with_status(rig.h(), kHand, kAllFingers), -1);
}

std::vector<WayRow> rows(bool fd) {
    std::vector<WayRow> out;
    for (Way way : {Way::HostKeeps, Way::HostDrops, Way::Zqwl, Way::Usb, Way::HostFailsEmpty})
        for (double late : {0.0, 1.25, 1.5, 1.9}) out.push_back({way, fd, late});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, LateCanFdReply, ::testing::ValuesIn(rows(true)),
                         [](const auto &info) { return row_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Ways, LateCan2Reply, ::testing::ValuesIn(rows(false)),
                         [](const auto &info) { return row_name(info.param); });

// A reply that came late waits in the adapter (or the host's queue) while
// nobody reads it; after a pause the next read of its parameter still never
// takes it.
class WaitingReply : public LateCanReply {};

TEST_P(WaitingReply, APauseDoesNotLetItAnswerTheNextRead) {
    rig.can2().set_param(kHand, kProtectedCurrentThumb, le16(301));
    rig.answer();
    // Its reply comes late; only a receive held up past that time (a loaded
    // machine) sees it, and then it is this read's own.
    const int32_t first = torva_get_finger_protected_current(rig.h(), kHand, 1);
    if (first != 0) {
        EXPECT_EQ(first, 301);
    }
    rig.can2().set_param(kHand, kProtectedCurrentThumb, le16(401));
    rig.answer([](const sim::LoggedRequest &, sim::Faults &f) { f.delay = 0ms; });
    std::this_thread::sleep_for(500ms); // the pause under test: the late reply arrives meanwhile
    EXPECT_EQ(torva_get_finger_protected_current(rig.h(), kHand, 1), 401);
}

INSTANTIATE_TEST_SUITE_P(Ways, WaitingReply,
                         ::testing::Values(WayRow{Way::HostKeeps, false, 1.5}, WayRow{Way::Zqwl, false, 1.5},
                                           WayRow{Way::Usb, false, 1.5}),
                         [](const auto &info) { return row_name(info.param); });

// Touch data replies are told apart by their identifier alone (a hand fills
// a frame's type byte as it likes): a force reply that comes late never
// passes for the proximity data asked next, whatever type byte it carries.
// It is doubtful: the read takes its own reply after it, or fails.
struct TouchBus {
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> frames; // what the bus delivered, in order
    int sends = 0;
    uint8_t late_type = 1;  // the type byte of the late force reply
    bool own_reply = true;  // the proximity read is answered after it
};
TouchBus g_touch_bus;

std::vector<uint8_t> touch_frame(uint8_t type, uint8_t first) {
    return {0x11, type, first, uint8_t(first + 1), uint8_t(first + 2), uint8_t(first + 3), 0, 0};
}

int touch_tx(uint8_t, uint32_t, const uint8_t *data, size_t) {
    std::lock_guard lock(g_touch_bus.mutex);
    // The first request (force) is answered only after its receive gave up,
    // just before the reply to the second (proximity).
    if (++g_touch_bus.sends == 2) {
        g_touch_bus.frames.push_back(touch_frame(g_touch_bus.late_type, 10));
        if (g_touch_bus.own_reply) g_touch_bus.frames.push_back(touch_frame(data[0], 20));
    }
    return 0;
}

int touch_rx(uint8_t, uint32_t expected_id, uint8_t, uint32_t *out_id, uint8_t *data, size_t *out_len) {
    std::unique_lock lock(g_touch_bus.mutex);
    *out_id = 0;
    *out_len = 0;
    if (g_touch_bus.frames.empty()) {
        lock.unlock();
        std::this_thread::sleep_for(20ms); // the host's receive time-out
        return 0;
    }
    const auto f = g_touch_bus.frames.front();
    g_touch_bus.frames.pop_front();
    std::copy(f.begin(), f.end(), data);
    *out_id = expected_id;
    *out_len = f.size();
    return 0;
}

struct LateTouchCase {
    const char *name;
    TouchChannel channel; // one per case: each identifier keeps its own record of what is owed
    uint8_t late_type;
    bool own_reply;
};

void PrintTo(const LateTouchCase &c, std::ostream *os) { *os << c.name; }

class LateTouchData : public ::testing::TestWithParam<LateTouchCase> {
  protected:
    void SetUp() override {
        std::lock_guard lock(g_touch_bus.mutex);
        g_touch_bus.frames.clear();
        g_touch_bus.sends = 0;
        g_touch_bus.late_type = GetParam().late_type;
        g_touch_bus.own_reply = GetParam().own_reply;
        set_can_tx_callback(&touch_tx);
        set_can_rx_callback(&touch_rx);
    }
    void TearDown() override {
        set_can_tx_callback(nullptr);
        set_can_rx_callback(nullptr);
    }
};

TEST_P(LateTouchData, ALateForceReplyIsNoProximityData) {
    const auto &c = GetParam();
    EXPECT_FALSE(receive_can_touch_data(kHand, c.channel, 1));
    auto proximity = receive_can_touch_data(kHand, c.channel, 2);
    if (c.own_reply) {
        ASSERT_TRUE(proximity) << proximity.error().message;
        EXPECT_EQ(*proximity, (std::vector<uint8_t>{20, 21, 22, 23, 0, 0}));
    } else {
        EXPECT_FALSE(proximity) << "took the late force data: " << ::testing::PrintToString(*proximity);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TypeBytes, LateTouchData,
    ::testing::Values(LateTouchCase{"ItsOwnType", TouchChannel::Thumb, 1, true},
                      LateTouchCase{"TheTypeAskedNext", TouchChannel::Index, 2, true},
                      LateTouchCase{"TypeZero", TouchChannel::Middle, 0, true},
                      LateTouchCase{"ItsOwnTypeAndNoOtherReply", TouchChannel::Ring, 1, false},
                      LateTouchCase{"TheTypeAskedNextAndNoOtherReply", TouchChannel::Pinky, 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace late_can
