// A hand on a Modbus RTU line that loses one reply and then answers in time
// again: the doubt the lost reply leaves ends, and every request after it
// goes out once. A late refusal of one call never fails another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;
using torva::testing_support::LogCapture;

namespace {

constexpr uint16_t kPositionBlock = 1070; // six positions, two percent bytes a register
constexpr uint16_t kRowRegister1100 = 1100;

void command_six_positions(DeviceHandler *h, uint16_t v) {
    const uint16_t p[6] = {v, v, v, v, v, v};
    torva_set_finger_positions(h, kSlave, p, 6);
}

// What the hand does per request: answers `delay` after it came; the
// `nth` write to `address` (counted from 1) goes unanswered, or is refused
// with `exception` `refusal_delay` after it came.
struct Plan {
    std::chrono::milliseconds delay{0};
    uint16_t address = 0;
    int nth = 1;
    uint8_t exception = 0;
    std::chrono::milliseconds refusal_delay{0};
};

void follow(sim::HandModel &model, Plan plan) {
    auto seen = std::make_shared<int>(0); // the fault source runs under the model's lock
    model.set_fault_source(kSlave, [plan, seen](const sim::LoggedRequest &r) {
        sim::Faults f{.delay = plan.delay};
        if (is_write(r) && r.address == plan.address && ++*seen == plan.nth) {
            if (plan.exception != 0) {
                f.exception = plan.exception;
                f.delay = plan.refusal_delay;
            } else {
                f.silent = true;
            }
        }
        return f;
    });
}

// How many writes to `address` carried each value of its first register, in
// the order they first came.
std::vector<std::pair<uint16_t, size_t>> sends_by_value(const std::vector<Write> &writes, uint16_t address) {
    std::vector<std::pair<uint16_t, size_t>> out;
    for (const auto &w : writes) {
        if (w.address != address || w.values.empty()) continue;
        auto it = std::ranges::find_if(out, [&](const auto &p) { return p.first == w.values[0]; });
        if (it == out.end())
            out.emplace_back(w.values[0], 1);
        else
            ++it->second;
    }
    return out;
}

class LostEcho : public ::testing::TestWithParam<std::chrono::milliseconds> {
  protected:
    RegisterHand hand{RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC};
};

// A control loop reads the status and commands positions, and waits for
// both. The echo of its first position command is lost: that command fails,
// at most one command after it (inside the lost echo's window) is made
// twice, and every other request goes out once, as before the loss.
TEST_P(LostEcho, AControlLoopSendsEachRequestOnceAfterTheWindow) {
    // One clean cycle first: what a cycle sends.
    free_motor_status_data(torva_get_motor_status(hand.h, kSlave));
    command_six_positions(hand.h, 5);
    settle(hand.h);
    const size_t per_cycle = hand.model.log().size();
    ASSERT_GE(per_cycle, 2u);
    hand.model.log().clear();

    follow(hand.model, {.delay = GetParam(), .address = kPositionBlock, .nth = 1});
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) {
        free_motor_status_data(torva_get_motor_status(hand.h, kSlave));
        command_six_positions(hand.h, static_cast<uint16_t>(100 + 50 * i)); // 10 %, 15 %, ... in each byte
        settle(hand.h);
    }
    const auto sends = sends_by_value(hand.writes(), kPositionBlock);
    ASSERT_EQ(sends.size(), size_t{kCycles}) << "every cycle's command reached the hand";
    size_t twice = 0;
    for (const auto &[value, n] : sends) {
        SCOPED_TRACE(value);
        EXPECT_LE(n, 2u);
        twice += n == 2;
    }
    EXPECT_LE(twice, 1u);
    EXPECT_LE(hand.model.log().size(), kCycles * per_cycle + 1);
}

// Eight rows of an action sequence, each written with one retry; the echo
// of the third row is lost. The hand counts rows as they come: the third row
// goes out twice (its retry), every other row once.
TEST_P(LostEcho, AnActionSequenceSendsOnlyTheLostRowAgain) {
    follow(hand.model, {.delay = GetParam(), .address = kRowRegister1100, .nth = 3});
    std::vector<uint16_t> rows(8 * 27);
    std::iota(rows.begin(), rows.end(), uint16_t{1});
    torva_set_action_sequence(hand.h, kSlave, true, 5, rows.data(), 8);
    const auto writes = hand.settled_writes();
    std::vector<Regs> row_writes;
    for (const auto &w : writes)
        if (w.address == kRowRegister1100) row_writes.push_back(w.values);
    EXPECT_LE(row_writes.size(), 9u);
    // Each row in turn; only the lost one may come twice in a row.
    std::vector<Regs> distinct;
    for (const auto &r : row_writes)
        if (distinct.empty() || distinct.back() != r) distinct.push_back(r);
    ASSERT_EQ(distinct.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(distinct[i], Regs(rows.begin() + static_cast<ptrdiff_t>(27 * i),
                                    rows.begin() + static_cast<ptrdiff_t>(27 * (i + 1))));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), (Write{1098, {0x0205}})); // the sequence was finished
}

INSTANTIATE_TEST_SUITE_P(Latencies, LostEcho,
                         ::testing::Values(std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(30), std::chrono::milliseconds(60)),
                         [](const auto &info) { return std::to_string(info.param.count()) + "ms"; });

// The doubt a lost echo leaves has an end: writes long after it (past the
// line's 5 s stale-input horizon, no read between) go out once each.
TEST(LostEchoThenQuiet, WritesSecondsApartGoOutOnce) {
    RegisterHand hand{RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC};
    follow(hand.model, {.delay = std::chrono::milliseconds(10), .address = kPositionBlock, .nth = 1});
    for (uint16_t v : {10, 20, 30}) {
        if (v != 10) std::this_thread::sleep_for(std::chrono::milliseconds(5500)); // the pace under test
        command_six_positions(hand.h, v);
        settle(hand.h);
    }
    const auto sends = sends_by_value(hand.writes(), kPositionBlock);
    ASSERT_EQ(sends.size(), 3u);
    for (const auto &[value, n] : sends) {
        SCOPED_TRACE(value);
        EXPECT_EQ(n, 1u);
    }
}

// The hand refuses a position command as busy, 120 ms after it came (past
// the command's try, which fails). The same command again is accepted and
// answered in 25 ms; the first one's refusal, arriving during it, is not its
// answer.
TEST(LateRefusal, NeverFailsALaterAcceptedWriteOfTheSameValues) {
    LogCapture log;
    RegisterHand hand{RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC};
    follow(hand.model, {.delay = std::chrono::milliseconds(25),
                        .address = kPositionBlock,
                        .nth = 1,
                        .exception = 6,
                        .refusal_delay = std::chrono::milliseconds(120)});
    const auto warnings_since = [&](size_t from) {
        std::vector<std::string> out;
        const auto lines = log.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].level != log::Level::Off && lines[i].level <= log::Level::Warn)
                out.push_back(lines[i].message);
        return out;
    };
    command_six_positions(hand.h, 100);
    settle(hand.h);
    const size_t mark = log.lines().size();
    EXPECT_FALSE(warnings_since(0).empty()) << "the refused command failed";
    command_six_positions(hand.h, 100);
    settle(hand.h);
    EXPECT_EQ(warnings_since(mark), std::vector<std::string>{});
    EXPECT_EQ(sends_by_value(hand.writes(), kPositionBlock).front().second, 2u);
}

} // namespace
