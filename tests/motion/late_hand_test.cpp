// A hand on a Modbus RTU line that answers every request late, past the
// 100 ms try (busy writing its flash, behind a slow repeater), up to the
// client's bound of 400 ms, while it goes on reading the requests after it
// and answers each in turn. Replies carry
// no request id, so a late one could pass for the reply to the next request
// of its shape: every getter must give its own register's value or fail, a
// refused write must be reported as failed, and an accepted write is never
// failed by another write's exception.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;
using torva::testing_support::LogCapture;

namespace {

constexpr uint16_t kMaxSpeedBase = 957;       // + FingerId, holding
constexpr uint16_t kPackedPositions = 1070;   // six positions, two percent bytes a register
constexpr uint16_t kSpeeds = 1034;            // six speeds

class LateHand : public ::testing::TestWithParam<std::chrono::milliseconds> {
  protected:
    LateHand() : hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC) {}

    // Every request from now on is answered GetParam() after it came.
    void answer_late(std::function<void()> before_reply = {}) {
        hand.model.set_faults(kSlave, sim::Faults{.delay = GetParam(), .before_reply = std::move(before_reply)});
    }
    // The log lines at Warn or above since `from`.
    std::vector<std::string> warnings_since(size_t from) const {
        std::vector<std::string> out;
        const auto lines = log.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].level != log::Level::Off && lines[i].level <= log::Level::Warn) out.push_back(lines[i].message);
        return out;
    }
    static bool any_contains(const std::vector<std::string> &lines, const std::string &a, const std::string &b) {
        for (const auto &l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }
    static void six_positions(DeviceHandler *h, uint16_t v) {
        const uint16_t p[6] = {v, v, v, v, v, v};
        torva_set_finger_positions(h, kSlave, p, 6);
    }

    LogCapture log;
    std::atomic<int> served{0}; // requests the hand served; outlives the hand's thread
    RegisterHand hand;
};

// The six fingers' speed limits are read one after another, registers
// 958-963, all with the same reply shape; each getter makes two tries.
TEST_P(LateHand, EveryGetterGivesItsOwnRegistersValueOrFails) {
    for (uint16_t f = 1; f <= 6; ++f) hand.model.set(kSlave, sim::Bank::Holding, kMaxSpeedBase + f, 100 + f);
    answer_late();
    int answered = 0;
    for (int round = 0; round < 2; ++round)
        for (uint8_t f = 1; f <= 6; ++f) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", finger " << int(f));
            const uint16_t v = torva_get_finger_max_speed(hand.h, kSlave, static_cast<::FingerId>(f));
            if (v != 0) {
                EXPECT_EQ(v, 100 + f);
                ++answered;
            }
        }
    // Inside two tries' reach a late reply is taken by the call that asked for it.
    if (GetParam() <= std::chrono::milliseconds(175)) {
        EXPECT_GT(answered, 0);
    }
}

// Two position commands to the same registers: the hand accepts the first,
// late, and refuses the second. Its late echo of the first is byte for byte
// what the second expects, yet it must not pass for the second's answer.
TEST_P(LateHand, ARefusedWriteIsReportedFailedWhenAnEarlierWritesEchoComesLate) {
    answer_late([this] {
        if (served++ == 0) hand.model.set_exception(kSlave, kPackedPositions, 3); // refuses what comes next
    });
    six_positions(hand.h, 100);
    settle(hand.h);
    const size_t mark = log.lines().size();
    six_positions(hand.h, 200); // 20 % in both bytes of each register: 5140
    settle(hand.h);
    const auto warnings = warnings_since(mark);
    EXPECT_TRUE(any_contains(warnings, "write_multiple_registers(address: 1070, data: [5140, 5140, 5140])", "")) <<
        testing::PrintToString(warnings);
    EXPECT_GE(hand.writes().size(), 2u); // both went out
}

// A refused position command, then a speed command (other registers, the
// same function): the first one's late exception has the shape of any
// exception to the second, which the hand accepts.
TEST_P(LateHand, AnAcceptedWriteIsNeverFailedByAnotherWritesLateException) {
    hand.model.set_exception(kSlave, kPackedPositions, 3);
    answer_late();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        six_positions(hand.h, 100);
        settle(hand.h);
        const size_t mark = log.lines().size();
        const int16_t s[6] = {40, 40, 40, 40, 40, 40};
        torva_set_finger_speeds(hand.h, kSlave, s, 6);
        settle(hand.h);
        // It may time out (it is answered past its try), never fail with an exception.
        const auto warnings = warnings_since(mark);
        EXPECT_FALSE(any_contains(warnings, "write_multiple_registers(address: 1034", "exception"))
            << testing::PrintToString(warnings);
    }
    size_t speed_writes = 0;
    for (const auto &w : hand.writes()) speed_writes += w.address == kSpeeds;
    EXPECT_GE(speed_writes, 2u); // both went out
}

INSTANTIATE_TEST_SUITE_P(Delays, LateHand,
                         ::testing::Values(std::chrono::milliseconds(120), std::chrono::milliseconds(160),
                                           std::chrono::milliseconds(175), std::chrono::milliseconds(200),
                                           std::chrono::milliseconds(240), std::chrono::milliseconds(260),
                                           std::chrono::milliseconds(300), std::chrono::milliseconds(350)),
                         [](const auto &info) { return std::to_string(info.param.count()) + "ms"; });

} // namespace
