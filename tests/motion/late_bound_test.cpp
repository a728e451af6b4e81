// A hand on a Modbus RTU line that answers in the order it took its
// requests, every reply inside the stated bound, and a program that pauses
// between its calls or writes a register twice with another value in
// between. A late reply is never taken for a later call's:
// - three one-try reads, the first answered 390 ms late and the second
//   200 ms late, the third made 380-420 ms after the first went out: each
//   read gives its own register's value or fails;
// - three one-try block writes, the first two echoed late, the third refused
//   at 380-420 ms after the first went out: the third is reported failed;
// - a register written to A (its echo late), then B, then A again, which the
//   hand refuses or never gets: the third write is reported failed, with
//   one try and with two, and the hand holds B.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;
using torva::testing_support::LogCapture;

namespace late_bound {

constexpr uint8_t kBusy = 6;
constexpr uint16_t kReadBase = 2000;
constexpr uint16_t kPositionBlock = 1070;   // Vorn2: six positions in three registers
constexpr uint16_t kFirstFingerPosition = 1010; // first register family: one register a finger
constexpr uint16_t kUnitModeRegister = 937;

// What the hand does with the n-th request (counted from 0) of a kind.
struct Fate {
    std::chrono::milliseconds delay{0};
    bool silent = false;
    uint8_t exception = 0;
    // Non-zero: answered no sooner than this long after the first request
    // went out (both as the hand saw them), however late a loaded machine
    // sent this one.
    std::chrono::milliseconds after_first{0};
};

// A fault source that gives the n-th request `pick` selects its fate.
class Script {
  public:
    explicit Script(std::vector<Fate> fates, Fate after = {}) : fates_(std::move(fates)), after_(after) {}
    sim::Faults next(const sim::LoggedRequest &r) {
        std::lock_guard lock(mutex_);
        const Fate f = n_ < fates_.size() ? fates_[n_] : after_;
        if (n_++ == 0) first_ = r.written;
        auto delay = f.delay;
        if (f.after_first.count() > 0)
            delay = std::max(delay, std::chrono::ceil<std::chrono::milliseconds>(first_ + f.after_first - r.written));
        return sim::Faults{.silent = f.silent, .delay = delay, .exception = f.exception};
    }

  private:
    std::mutex mutex_;
    std::vector<Fate> fates_;
    Fate after_;
    size_t n_ = 0;
    std::chrono::steady_clock::time_point first_{};
};

void follow(sim::HandModel &model, std::shared_ptr<Script> script, std::function<bool(const sim::LoggedRequest &)> pick) {
    model.set_fault_source(kSlave, [script, pick](const sim::LoggedRequest &r) {
        return pick(r) ? script->next(r) : sim::Faults{};
    });
}

bool writes_to(const sim::LoggedRequest &r, uint16_t address) { return is_write(r) && r.address == address; }

size_t lines_with(const std::vector<std::string> &lines, const std::string &a, const std::string &b) {
    size_t n = 0;
    for (const auto &l : lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
}

class PausedCalls : public ::testing::TestWithParam<int> {
  protected:
    std::chrono::milliseconds third_at() const { return std::chrono::milliseconds(GetParam()); }
};

// When the first request `pick` selects went out, as the hand saw it (a
// loaded machine may send it well after the program's call).
std::chrono::steady_clock::time_point first_written(const sim::HandModel &model,
                                                    std::function<bool(const sim::LoggedRequest &)> pick) {
    EXPECT_TRUE(model.log().wait_for([&](const auto &log) { return std::ranges::any_of(log, pick); }, 5s))
        << "the hand got the first request";
    const auto log = model.log().entries();
    const auto first = std::ranges::find_if(log, pick);
    return first == log.end() ? std::chrono::steady_clock::now() : first->written;
}

// Reads of 2000, 2001 and 2002 (values 12000-12002): the first answered
// 390 ms late, the second 200 ms late, the third at once behind them.
TEST_P(PausedCalls, EachReadGivesItsOwnRegistersValueOrFails) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    for (uint16_t i = 0; i < 3; ++i) hand.model.set(kSlave, sim::Bank::Holding, kReadBase + i, uint16_t(12000 + i));
    auto script = std::make_shared<Script>(std::vector<Fate>{{.delay = 390ms}, {.delay = 200ms}});
    follow(hand.model, script, [](const sim::LoggedRequest &r) { return r.function == 3 && r.address >= kReadBase; });

    std::chrono::steady_clock::time_point first{};
    for (uint16_t i = 0; i < 3; ++i) {
        if (i == 1)
            first = first_written(hand.model, [](const auto &r) { return r.function == 3 && r.address == kReadBase; });
        if (i == 2) std::this_thread::sleep_until(first + third_at()); // the program pauses
        uint16_t value = 0;
        const int32_t rc = torva_read_holding_registers(hand.h, kSlave, uint16_t(kReadBase + i), 1, &value);
        SCOPED_TRACE(testing::Message() << "read of " << kReadBase + i << " gave " << rc << ", " << value);
        EXPECT_TRUE(rc == -1 || value == 12000 + i);
    }
}

// Position commands A, B and C, one try each (three registers, function
// 16): A echoed 390 ms late, B 350 ms late (450 ms after A went out, as when
// it goes out at the end of A's try: a B that a loaded machine sent later is
// answered then all the same, at least 150 ms late), C refused at once
// behind them, inside its try.
TEST_P(PausedCalls, ARefusedBlockWriteIsReportedFailed) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    auto script = std::make_shared<Script>(
        std::vector<Fate>{{.delay = 390ms}, {.delay = 150ms, .after_first = 450ms}}, Fate{.exception = kBusy});
    follow(hand.model, script, [](const sim::LoggedRequest &r) { return writes_to(r, kPositionBlock); });
    LogCapture logs;

    std::chrono::steady_clock::time_point first{};
    const uint16_t values[3] = {100, 200, 300};
    for (int i = 0; i < 3; ++i) {
        if (i == 1)
            first = first_written(hand.model, [](const auto &r) { return writes_to(r, kPositionBlock); });
        if (i == 2) std::this_thread::sleep_until(first + third_at());
        const uint16_t p[6] = {values[i], values[i], values[i], values[i], values[i], values[i]};
        torva_set_finger_positions(hand.h, kSlave, p, 6);
        settle(hand.h); // each command runs (a newer one would supersede it in the queue)
    }
    settle(hand.h);
    const auto writes = hand.writes();
    ASSERT_GE(writes.size(), 3u);
    const Regs a = writes.front().values;
    Regs b, c;
    for (const auto &w : writes) {
        if (w.values != a && b.empty()) b = w.values;
        else if (w.values != a && w.values != b) c = w.values;
    }
    ASSERT_FALSE(b.empty());
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(hand.model.get(kSlave, sim::Bank::Holding, kPositionBlock, 3), b) << "the hand refused C";
    // C's label names its registers: its refusal is reported.
    std::string c_data;
    for (size_t i = 0; i < c.size(); ++i) c_data += (i ? ", " : "") + std::to_string(c[i]);
    EXPECT_EQ(lines_with(logs.at(log::Level::Warn), c_data, "failed with exception: ServerDeviceBusy"), 1u)
        << "C is reported refused";
}

INSTANTIATE_TEST_SUITE_P(ThirdCallAt, PausedCalls, ::testing::Values(380, 400, 415, 420),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });

// What becomes of the third write of A.
enum class Third { Refused, Lost };

class SameValueAgain : public ::testing::TestWithParam<Third> {};

// One try each (function 6, a first-family hand's finger position): A echoed
// 250 ms late, B echoed at once behind it, then A again.
TEST_P(SameValueAgain, OneTryWritesOfAThenBThenAReportTheThirdFailed) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC);
    const Fate third = GetParam() == Third::Refused ? Fate{.exception = kBusy} : Fate{.silent = true};
    auto script = std::make_shared<Script>(std::vector<Fate>{{.delay = 250ms}, {}}, third);
    follow(hand.model, script, [](const sim::LoggedRequest &r) { return writes_to(r, kFirstFingerPosition); });
    LogCapture logs;

    for (uint16_t v : {uint16_t{300}, uint16_t{600}, uint16_t{300}}) {
        torva_set_finger_position(hand.h, kSlave, 1, v);
        settle(hand.h); // each command runs (a newer one would supersede it in the queue)
    }
    const auto writes = hand.writes();
    ASSERT_GE(writes.size(), 3u);
    const uint16_t a = writes.front().values.at(0);
    const uint16_t b = writes.at(1).values.at(0);
    ASSERT_NE(a, b);
    EXPECT_EQ(hand.model.get(kSlave, sim::Bank::Holding, kFirstFingerPosition), b);
    // The label of A's writes: the first failed (its echo came after its
    // try), and so must the third.
    const std::string label = "write_single_register(address: 1010, value: " + std::to_string(a) + ")";
    const auto lines = logs.lines();
    size_t failures = 0;
    for (const auto &l : lines)
        failures += l.message.find(label) != std::string::npos &&
                    (l.message.ends_with(" timeout") || l.message.find("failed") != std::string::npos);
    EXPECT_EQ(failures, 2u) << "the first and the third write of A failed";
}

// Two tries each (the unit mode): Physical, the first try's echo lost and
// the retry's 340 ms late; Normalized, echoes 240 and 140 ms late; Physical
// again, refused 40 ms after each try came, or never received.
TEST_P(SameValueAgain, TwoTryWritesOfAThenBThenAReportTheThirdFailed) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    const Fate third = GetParam() == Third::Refused ? Fate{.delay = 40ms, .exception = kBusy} : Fate{.silent = true};
    auto script = std::make_shared<Script>(
        std::vector<Fate>{{.silent = true}, {.delay = 340ms}, {.delay = 240ms}, {.delay = 140ms}}, third);
    follow(hand.model, script, [](const sim::LoggedRequest &r) { return writes_to(r, kUnitModeRegister); });
    LogCapture logs;

    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_NORMALIZED);
    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    settle(hand.h);
    EXPECT_EQ(hand.model.get(kSlave, sim::Bank::Holding, kUnitModeRegister), 0) << "the hand holds Normalized";
    // The last try of a call that failed says so: the first and the third.
    EXPECT_EQ(lines_with(logs.at(log::Level::Warn), "write_single_register(address: 937, value: 1)", "retry 1/2"), 2u)
        << "the first and the third call failed";
}

INSTANTIATE_TEST_SUITE_P(ThirdWrite, SameValueAgain, ::testing::Values(Third::Refused, Third::Lost),
                         [](const auto &info) { return info.param == Third::Refused ? "Refused" : "Lost"; });

} // namespace late_bound
