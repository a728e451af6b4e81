// Late, lost and damaged CAN replies that a program meets when it pauses or
// when a hand answers past the bound, on the ways each applies to:
// - a reply left unread in the host's queue through a pause of 5 s or more
//   (behind host callbacks that keep what their bus delivered, and one whose
//   receive fails when nothing came) never answers the next call of its
//   key, whose own reply is lost or damaged: a CAN FD getter fails, a CAN 2.0
//   touch switch the hand never acknowledges fails, a CAN 2.0 parameter
//   write whose request was lost is not taken as done;
// - replies past the bound behind the host's callbacks, then a hand in time:
//   each costs at most one wrong value, never a chain;
// - on the adapters, one reply past the bound and then a hand late inside
//   it: at most one wrong value in 24 getters;
// - a damaged reply that came late inside the bound settles no newer
//   request of the shape it seems to have: the call after it gives its own
//   values (CAN FD reads of one and of two registers, CAN 2.0 parameters).
// A wrong value: a call that succeeds with a value that is not the hand's
// answer to its own request (for a write, success where the hand did not
// accept that request).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "can_ways.h"
#include "link/device_handler.h"
#include "link/log_capture.h"

namespace late_reply_faults {

using namespace torva;
using namespace torva::can_ways;
using torva::testing_support::LogCapture;

constexpr uint16_t kMaxSpeedBase = 957; // + finger 1-6
constexpr uint16_t kTurboConfig = 1066; // two registers
constexpr uint8_t kParamConfig = static_cast<uint8_t>(CanCommand::ParamConfig);
constexpr uint8_t kParamRead = static_cast<uint8_t>(CanCommand::ParamRead);
constexpr uint8_t kTouchSwitch = static_cast<uint8_t>(CanParam::TouchSwitch);
constexpr uint8_t kTouchCalibration = static_cast<uint8_t>(CanParam::TouchCalibration);
constexpr uint8_t kProtectedCurrent1 = static_cast<uint8_t>(CanParam::ProtectedCurrentThumbBase); // + finger - 1
constexpr uint8_t kProtectedCurrentIndex = static_cast<uint8_t>(CanParam::ProtectedCurrentIndex);
constexpr uint8_t kProtectedCurrentPinky = static_cast<uint8_t>(CanParam::ProtectedCurrentPinky);
constexpr uint8_t kAllFingers = 0x1F;
constexpr auto kHostReceive = std::chrono::milliseconds(100);

// Blocks until every command queued on `h` before this call has run.
void settle(DeviceHandler *h) {
    with_device(h, 0, [](DeviceContext &) { return 0; });
}

std::chrono::milliseconds times(std::chrono::milliseconds receive, double n) {
    return std::chrono::milliseconds(static_cast<int>(n * static_cast<double>(receive.count())));
}

uint16_t max_speed_value(uint8_t finger) { return static_cast<uint16_t>(100 + finger); }

void put_max_speeds(WayRig &rig) {
    for (uint8_t f = 1; f <= 6; ++f)
        rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + f, max_speed_value(f));
}

// The n-th request (from 0) that `pick` selects gets `fate(n, faults)`.
template <typename Pick, typename Fate> auto per_request(Pick pick, Fate fate) {
    auto seen = std::make_shared<size_t>(0); // the fault source runs under the model's lock
    return [=](const sim::LoggedRequest &r, sim::Faults &f) {
        if (pick(r)) fate((*seen)++, f);
    };
}

std::string way_name(Way way) {
    const std::string row = row_name({way, true, 0});
    return row.substr(0, row.find("Can"));
}

// Getters of the six fingers' speed limits in turn; counts the wrong values.
struct Getters {
    explicit Getters(WayRig &r) : rig(r) {}
    WayRig &rig;
    uint8_t next = 0;
    int wrong = 0, calls = 0;
    std::string wrong_at;
    // One getter; true when it gave a wrong value.
    bool one() {
        const uint8_t f = static_cast<uint8_t>(next % 6 + 1);
        ++next;
        const uint16_t got = torva_get_finger_max_speed(rig.h(), kHand, static_cast<::FingerId>(f));
        ++calls;
        if (got == 0 || got == max_speed_value(f)) return false; // failed, or its own value
        ++wrong;
        wrong_at += " #" + std::to_string(calls) + ": finger " + std::to_string(f) + " gave " + std::to_string(got);
        return true;
    }
};

// ---- a reply left unread through a long pause ------------------------------

enum class AfterPause {
    ReplyLost,          // CAN FD: finger 2's reply never comes
    ReplyOfAnotherFunc, // CAN FD: finger 2's reply comes at once, with another function code
    SwitchUnacked,      // CAN 2.0: a touch switch the hand never acknowledges
    WriteLost,          // CAN 2.0: a parameter write the hand never gets
};

struct PauseRow {
    Way way;
    AfterPause next;
    bool fd() const { return next == AfterPause::ReplyLost || next == AfterPause::ReplyOfAnotherFunc; }
};

std::string pause_row_name(const PauseRow &r) {
    static const char *const kNext[] = {"ReplyLost", "ReplyOfAnotherFunction", "SwitchNeverAcknowledged",
                                        "ParameterWriteLost"};
    const std::string way = row_name({r.way, r.fd(), 0});
    return way.substr(0, way.find('_')) + "_" + kNext[static_cast<int>(r.next)];
}

class UnreadThroughAPause : public ::testing::TestWithParam<PauseRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam().way, GetParam().fd(), 0, kHostReceive}};
};

// The reply to the call before the pause comes inside the bound (2.5 or 2.2
// receive times late), after that call gave up, and waits unread in the
// host's queue through the pause; the next call of its key gets no reply of
// its own (or a damaged one).
TEST_P(UnreadThroughAPause, TheWaitingReplyNeverAnswersTheNextCall) {
    const auto rt = rig.receive_time();
    switch (GetParam().next) {
    case AfterPause::ReplyLost:
    case AfterPause::ReplyOfAnotherFunc: {
        put_max_speeds(rig);
        const bool lost = GetParam().next == AfterPause::ReplyLost;
        rig.answer([rt, lost](const sim::LoggedRequest &r, sim::Faults &f) {
            if (r.function != 3) return;
            if (r.address == kMaxSpeedBase + 1) f.delay = times(rt, 2.5);
            if (r.address == kMaxSpeedBase + 2) {
                if (lost)
                    f.silent = true;
                else
                    f.rewrite = [](std::vector<uint8_t> &b) { b[1] = 4; };
            }
        });
        const uint16_t first = torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_THUMB);
        EXPECT_TRUE(first == 0 || first == max_speed_value(1)) << first;
        std::this_thread::sleep_for(5600ms); // the pause under test
        EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_THUMB_AUX), 0)
            << "finger 2's getter took finger 1's reply";
        break;
    }
    case AfterPause::SwitchUnacked: {
        rig.answer([rt](const sim::LoggedRequest &r, sim::Faults &f) {
            if (r.function != kParamConfig) return;
            if (r.address == kTouchCalibration) f.delay = times(rt, 2.2);
            if (r.address == kTouchSwitch) f.silent = true;
        });
        const int32_t calibrated = torva_calibrate_touch_sensor_with_status(rig.h(), kHand, kAllFingers);
        EXPECT_TRUE(calibrated == 0 || calibrated == -1);
        std::this_thread::sleep_for(5600ms); // the pause under test
        EXPECT_EQ(torva_enable_touch_sensor_with_status(rig.h(), kHand, kAllFingers), -1)
            << "the switch took the calibration's acknowledgement";
        break;
    }
    case AfterPause::WriteLost: {
        // Finger 1's protected current: 7, acknowledged late; 8, never received.
        rig.answer([rt](const sim::LoggedRequest &r, sim::Faults &f) {
            if (r.function != kParamConfig || r.address != kProtectedCurrent1 || r.values.size() < 2) return;
            if (r.values[1] == 7) f.delay = times(rt, 2.2);
            if (r.values[1] == 8) f.silent = true;
        });
        LogCapture logs;
        torva_set_finger_protected_current(rig.h(), kHand, FINGER_ID_THUMB, 7);
        settle(rig.h());
        std::this_thread::sleep_for(5500ms); // the pause under test
        const size_t mark = logs.lines().size();
        torva_set_finger_protected_current(rig.h(), kHand, FINGER_ID_THUMB, 8);
        settle(rig.h());
        const auto lines = logs.lines();
        std::vector<std::string> taken;
        for (size_t i = mark; i < lines.size(); ++i)
            if (lines[i].message.starts_with("set_can_params, resp_can_id")) taken.push_back(lines[i].message);
        EXPECT_EQ(taken, std::vector<std::string>{}) << "the write of 8 was taken as acknowledged";
        EXPECT_EQ(rig.can2().param(kHand, kProtectedCurrent1).at(0), 7) << "the hand holds 7";
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(HostCallbacks, UnreadThroughAPause,
                         ::testing::Values(PauseRow{Way::HostKeeps, AfterPause::ReplyLost},
                                           PauseRow{Way::HostKeeps, AfterPause::ReplyOfAnotherFunc},
                                           PauseRow{Way::HostKeeps, AfterPause::SwitchUnacked},
                                           PauseRow{Way::HostKeeps, AfterPause::WriteLost},
                                           PauseRow{Way::HostFailsEmpty, AfterPause::ReplyLost},
                                           PauseRow{Way::HostFailsEmpty, AfterPause::ReplyOfAnotherFunc},
                                           PauseRow{Way::HostFailsEmpty, AfterPause::SwitchUnacked},
                                           PauseRow{Way::HostFailsEmpty, AfterPause::WriteLost}),
                         [](const auto &info) { return pause_row_name(info.param); });

// ---- two replies past the bound behind the host's callbacks ------------------

class TwoPastTheBound : public ::testing::TestWithParam<Way> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam(), true, 0, kHostReceive}};
};

// The hand answers in order: the first request 5.6 receive times late, the
// second 2.7, the third 4.3, the fourth 0.5, every later one at once; the
// program pauses after the first getter (until the window of its request
// has passed, its reply not yet come) and 0.6 s after the fourth. Two
// replies are past the bound (3 receive times): at most two wrong values,
// and none once the hand has answered in time for a while.
TEST_P(TwoPastTheBound, TheyStartNoChain) {
    put_max_speeds(rig);
    const auto rt = rig.receive_time();
    rig.answer(per_request([](const sim::LoggedRequest &r) { return r.function == 3; },
                           [rt](size_t n, sim::Faults &f) {
                               static constexpr double kLate[] = {5.6, 2.7, 4.3, 0.5};
                               f.delay = n < 4 ? times(rt, kLate[n]) : 0ms;
                           }));
    Getters g(rig);
    g.one();
    std::this_thread::sleep_for(220ms); // past the first request's window, before its reply comes
    for (int i = 0; i < 3; ++i) g.one();
    std::this_thread::sleep_for(600ms);
    int wrong_late_on = 0;
    for (int i = 0; i < 30; ++i)
        if (g.one() && i >= 10) ++wrong_late_on;
    EXPECT_LE(g.wrong, 2) << "in " << g.calls << " getters:" << g.wrong_at;
    EXPECT_EQ(wrong_late_on, 0) << "among the last 20 getters, the hand long in time:" << g.wrong_at;
}

INSTANTIATE_TEST_SUITE_P(HostCallbacks, TwoPastTheBound, ::testing::Values(Way::HostKeeps, Way::HostFailsEmpty),
                         [](const auto &info) { return way_name(info.param); });

// ---- an adapter: one reply past the bound, then a hand late inside it -------

class AdapterPastTheBound : public ::testing::TestWithParam<Way> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam(), true, 0}};
};

// The first getter's reply comes 4 receive times late (ZQWL: 980 ms, past
// the 735 ms bound), every later one 1.9 receive times after its request
// (465 ms), in order; 24 getters back to back.
TEST_P(AdapterPastTheBound, CostsAtMostOneWrongValue) {
    put_max_speeds(rig);
    const auto rt = rig.receive_time();
    rig.answer(per_request([](const sim::LoggedRequest &r) { return r.function == 3; },
                           [rt](size_t n, sim::Faults &f) { f.delay = times(rt, n == 0 ? 4.0 : 1.9); }));
    Getters g(rig);
    for (int i = 0; i < 24; ++i) g.one();
    EXPECT_LE(g.wrong, 1) << "in " << g.calls << " getters:" << g.wrong_at;
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterPastTheBound, ::testing::Values(Way::Zqwl, Way::Usb),
                         [](const auto &info) { return way_name(info.param); });

// ---- a damaged reply inside the bound ----------------------------------------

enum class Damaged {
    OneRegisterAsTwo, // CAN FD: a one-register read's reply with a byte count of 4; then two-register reads
    TwoRegistersAsOne, // CAN FD: a two-register read's reply with a byte count of 2; then one-register reads
    OtherParameter,    // CAN 2.0: a parameter reply naming one nobody reads yet; then reads of that one
};

struct DamagedRow {
    Way way;
    Damaged damage;
    bool fd() const { return damage != Damaged::OtherParameter; }
};

std::string damaged_row_name(const DamagedRow &r) {
    static const char *const kDamage[] = {"OneRegisterReplyCountsFour", "TwoRegisterReplyCountsTwo",
                                          "ParameterReplyNamesAnother"};
    const std::string way = row_name({r.way, r.fd(), 0});
    return way.substr(0, way.find('_')) + "_" + kDamage[static_cast<int>(r.damage)];
}

class DamagedInsideTheBound : public ::testing::TestWithParam<DamagedRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    WayRig rig{WayRow{GetParam().way, GetParam().fd(), 0}};
};

// After a call answered in time (the way's receive time known), the first
// call's reply comes 2.6 receive times late, damaged; the second and third
// read the same registers (or parameter) in time, the hand's values changed
// between them: the third gives its own.
TEST_P(DamagedInsideTheBound, TheCallAfterItGivesItsOwnValues) {
    const auto rt = rig.receive_time();
    // The first request that `pick` selects comes late, rewritten by `damage`.
    auto damage_first = [&](auto pick, void (*damage)(std::vector<uint8_t> &)) {
        rig.answer(per_request(pick, [rt, damage](size_t n, sim::Faults &f) {
            if (n != 0) return;
            f.delay = times(rt, 2.6);
            f.rewrite = damage;
        }));
    };
    switch (GetParam().damage) {
    case Damaged::OneRegisterAsTwo: {
        put_max_speeds(rig);
        damage_first([](const sim::LoggedRequest &r) { return r.function == 3 && r.address == kMaxSpeedBase + 1; },
                     [](std::vector<uint8_t> &b) { b[2] = 4; });
        EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_PINKY), max_speed_value(FINGER_ID_PINKY));
        EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_THUMB), 0);
        rig.model().set(kHand, sim::Bank::Holding, kTurboConfig, {11, 12});
        if (CTurboConfig *c = torva_get_turbo_config(rig.h(), kHand)) {
            EXPECT_EQ(c->param1, 11);
            EXPECT_EQ(c->param2, 12);
            free_turbo_config(c);
        }
        rig.model().set(kHand, sim::Bank::Holding, kTurboConfig, {21, 22});
        CTurboConfig *c = torva_get_turbo_config(rig.h(), kHand);
        ASSERT_NE(c, nullptr) << "the third call failed";
        EXPECT_EQ(c->param1, 21) << "the third call gave the second's values";
        EXPECT_EQ(c->param2, 22);
        free_turbo_config(c);
        break;
    }
    case Damaged::TwoRegistersAsOne: {
        put_max_speeds(rig);
        rig.model().set(kHand, sim::Bank::Holding, kTurboConfig, {11, 12});
        damage_first([](const sim::LoggedRequest &r) { return r.function == 3 && r.address == kTurboConfig; },
                     [](std::vector<uint8_t> &b) { b[2] = 2; });
        EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_PINKY), max_speed_value(FINGER_ID_PINKY));
        EXPECT_EQ(torva_get_turbo_config(rig.h(), kHand), nullptr);
        const uint16_t second = torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_INDEX);
        EXPECT_TRUE(second == 0 || second == max_speed_value(FINGER_ID_INDEX)) << second;
        rig.model().set(kHand, sim::Bank::Holding, kMaxSpeedBase + FINGER_ID_INDEX, 333);
        EXPECT_EQ(torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_INDEX), 333)
            << "the third call gave the second's value";
        break;
    }
    case Damaged::OtherParameter: {
        rig.can2().set_param(kHand, kProtectedCurrent1, le16(301));
        rig.can2().set_param(kHand, kProtectedCurrentIndex, le16(303));
        rig.can2().set_param(kHand, kProtectedCurrentPinky, le16(306));
        // The thumb's reply names the index finger's parameter, which nobody
        // reads yet; the index finger's is read next.
        damage_first([](const sim::LoggedRequest &r) { return r.function == kParamRead && r.address == kProtectedCurrent1; },
                     [](std::vector<uint8_t> &b) { b[0] = kProtectedCurrentIndex; });
        EXPECT_EQ(torva_get_finger_protected_current(rig.h(), kHand, FINGER_ID_PINKY), 306);
        EXPECT_EQ(torva_get_finger_protected_current(rig.h(), kHand, FINGER_ID_THUMB), 0);
        const uint16_t second = torva_get_finger_protected_current(rig.h(), kHand, FINGER_ID_INDEX);
        EXPECT_TRUE(second == 0 || second == 303) << second;
        rig.can2().set_param(kHand, kProtectedCurrentIndex, le16(404));
        EXPECT_EQ(torva_get_finger_protected_current(rig.h(), kHand, FINGER_ID_INDEX), 404)
            << "the third call gave the second's value";
        break;
    }
    }
}

std::vector<DamagedRow> damaged_rows() {
    std::vector<DamagedRow> out;
    for (Way way : {Way::HostKeeps, Way::HostDrops, Way::HostFailsEmpty, Way::Zqwl, Way::Usb})
        for (Damaged d : {Damaged::OneRegisterAsTwo, Damaged::TwoRegistersAsOne, Damaged::OtherParameter})
            out.push_back({way, d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, DamagedInsideTheBound, ::testing::ValuesIn(damaged_rows()),
                         [](const auto &info) { return damaged_row_name(info.param); });

} // namespace late_reply_faults
