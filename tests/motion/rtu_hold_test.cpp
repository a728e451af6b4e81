// A hand on a Modbus RTU line, back in time after one reply went missing or
// came late, and what the calls after it pay for the doubt:
// - the write right after a command whose echo was lost goes out twice
//   (its first echo may be the lost one's) and takes at most 500 ms; every
//   write after it goes out once;
// - a reply that came inside its window, while a request of another shape
//   of the same slave and function was waiting (it is skipped as not that
//   request's), was seen: the calls of that slave and function after it
//   each take one round trip (one request, well under the 400 ms hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace rtu_hold {

constexpr uint16_t kPositionBlock = 1070;       // Vorn2: six positions in three registers
constexpr uint16_t kFirstFingerPosition = 1010; // first register family: one register a finger
// Well under the 400 ms a held reply may wait, well over one round trip.
constexpr auto kOneRoundTrip = 250ms;
// A control loop's pace: its calls reach past the late request's 400 ms.
constexpr auto kPace = 100ms;
// How late the first request is answered: inside its window, past its try.
constexpr auto kLate = 150ms;

using Millis = std::chrono::milliseconds;

Millis since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

void command_six_positions(DeviceHandler *h, uint16_t v) {
    const uint16_t p[6] = {v, v, v, v, v, v};
    torva_set_finger_positions(h, kSlave, p, 6);
}

// A hand that answers every request 30 ms after it came loses the echo of
// one position command (which fails at its 100 ms try). The commands after
// it are timed at the hand, by when the library wrote each of their sends:
// the program's own turns between the calls add to a command's time only the
// moment its successor is called, however late a loaded machine runs it.
TEST(LostEcho, TheWriteNextToItTakesAtMost500MsAndTheWritesAfterGoOutOnce) {
    RegisterHand hand{RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC};
    auto lose_next = std::make_shared<std::atomic<bool>>(false);
    hand.model.set_fault_source(kSlave, [lose_next](const sim::LoggedRequest &) {
        return sim::Faults{.silent = lose_next->exchange(false), .delay = 30ms};
    });
    command_six_positions(hand.h, 100); // in time
    settle(hand.h);
    lose_next->store(true);
    command_six_positions(hand.h, 200); // its echo lost
    settle(hand.h);
    // The command next to the lost one, five after it, and one more that
    // shows when the fifth was done.
    std::vector<Millis> took;
    for (uint16_t v = 300; v <= 900; v += 100) {
        const auto t = std::chrono::steady_clock::now();
        command_six_positions(hand.h, v);
        settle(hand.h);
        took.push_back(since(t));
    }
    // Each distinct command (by its first register) in order, with the
    // moments the library wrote its sends.
    std::vector<uint16_t> firsts;
    std::vector<std::vector<std::chrono::steady_clock::time_point>> sends;
    for (const auto &e : hand.model.log().entries()) {
        if (!is_write(e) || e.address != kPositionBlock || e.values.empty()) continue;
        if (firsts.empty() || firsts.back() != e.values[0]) {
            firsts.push_back(e.values[0]);
            sends.emplace_back();
        }
        sends.back().push_back(e.written);
    }
    auto ms = [](auto d) { return std::chrono::duration_cast<Millis>(d); };
    ASSERT_EQ(firsts.size(), 9u) << "every command reached the hand";
    ASSERT_EQ(sends[2].size(), 2u) << "the command next to the lost echo is asked again once";
    // Its first echo may be the lost one's: it waits through that doubt (to
    // the end of the window of its own first send, about 400 ms) once and
    // asks again, and nothing holds it after the echo of its second send,
    // which comes in 30 ms: about 430 ms in all. A second wait or hold costs
    // 400 ms more; the margins leave a loaded machine 100-250 ms of its own.
    EXPECT_LT(ms(sends[2][1] - sends[2][0]), 550ms)
        << "it asks again once the doubt is over; the call took " << took[0].count() << " ms";
    EXPECT_LT(ms(sends[3][0] - sends[2][1]), kOneRoundTrip + 50ms)
        << "it is done at its second send's echo; the call took " << took[0].count() << " ms";
    for (size_t i = 3; i < sends.size(); ++i) EXPECT_EQ(sends[i].size(), 1u) << "command " << i;
    // Each of the five after it takes one round trip (30 ms), no hold.
    for (size_t i = 3; i + 1 < sends.size(); ++i)
        EXPECT_LT(ms(sends[i + 1][0] - sends[i][0]), kOneRoundTrip + 50ms)
            << "command " << i << " took " << took[i - 2].count() << " ms";
}

// What is read or written first (one try, answered 150 ms late: inside its
// window, past its try), what right after it with another shape of the same
// slave and function (answered at once: the late reply comes during it),
// and what the five calls after those do, one every 100 ms.
struct SkippedRow {
    const char *name;
    std::function<void(DeviceHandler *, uint16_t)> late, other, next; // each gets a value to use
    uint8_t function;
    uint16_t late_address;
    uint8_t hardware_type;
};

void PrintTo(const SkippedRow &r, std::ostream *os) { *os << r.name; }

std::vector<SkippedRow> skipped_rows() {
    auto read = [](uint16_t address, uint16_t count) {
        return [address, count](DeviceHandler *h, uint16_t) {
            uint16_t v[2] = {};
            (void)torva_read_holding_registers(h, kSlave, address, count, v);
        };
    };
    auto position = [](uint8_t finger) {
        return [finger](DeviceHandler *h, uint16_t v) {
            torva_set_finger_position(h, kSlave, finger, v);
            settle(h);
        };
    };
    return {
        {"ReadsOfTheLateShape", read(2000, 1), read(3000, 2), read(2000, 1), 3, 2000, HARDWARE_TYPE_VORN2_BASIC},
        {"ReadsOfTheOtherShape", read(2000, 1), read(3000, 2), read(3000, 2), 3, 2000, HARDWARE_TYPE_VORN2_BASIC},
        {"SingleRegisterWritesOfTwoFingers", position(1), position(2), position(1), 6, kFirstFingerPosition,
         HARDWARE_TYPE_VORN1_BASIC},
    };
}

class SkippedByAnotherShape : public ::testing::TestWithParam<SkippedRow> {};

TEST_P(SkippedByAnotherShape, TheNextFiveCallsTakeOneRoundTripEach) {
    const auto &row = GetParam();
    std::optional<RegisterHand> hand;
    // The late call must have given up before its reply came; a thread held
    // up past that on a loaded machine saw the reply instead: again then.
    for (int attempt = 0;; ++attempt) {
        hand.emplace(RegisterHand::Link::Rtu, row.hardware_type);
        auto first = std::make_shared<std::atomic<bool>>(true);
        hand->model.set_fault_source(kSlave, [first, row](const sim::LoggedRequest &r) {
            const bool late = r.function == row.function && r.address == row.late_address && first->exchange(false);
            return sim::Faults{.delay = late ? kLate : 0ms};
        });
        row.late(hand->h, 100);
        const auto ended = std::chrono::steady_clock::now();
        const auto log = hand->model.log().entries();
        const auto sent = std::ranges::find_if(
            log, [&](const auto &e) { return e.function == row.function && e.address == row.late_address; });
        ASSERT_NE(sent, log.end());
        if (ended - sent->time < kLate - 10ms) break;
        ASSERT_LT(attempt, 2) << "the late call outlasted its reply every time";
    }
    row.other(hand->h, 200);
    const auto paced = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i + 1 << " after them");
        std::this_thread::sleep_until(paced + i * kPace); // the program's pace
        const size_t before = hand->model.log().size();
        const auto start = std::chrono::steady_clock::now();
        row.next(hand->h, static_cast<uint16_t>(300 + 10 * i));
        EXPECT_LT(since(start), kOneRoundTrip);
        EXPECT_EQ(hand->model.log().size(), before + 1) << "requests sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SkippedByAnotherShape, ::testing::ValuesIn(skipped_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace rtu_hold
