// A hand on a slow Modbus RTU line (600 bit/s, where a byte takes 17 ms)
// answers the second try of a one-register read just before the bound,
// damaged: its byte count fits a read of three registers, so the reply is
// four bytes longer than the one the read asked for, and its time on the
// line counts in its bound. Two reads of three registers were made and gave
// up meanwhile; a read of three other registers is under way when it comes,
// and its own request never reaches the hand. The damaged reply answers the
// one-register read, the replies behind it the two reads before: every read
// gives its own registers' values or fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace rtu_damaged_count {

constexpr uint32_t kSlowRate = 600;
constexpr uint16_t kMaxSpeedFirstFinger = 958; // one register; the getter makes two tries
constexpr uint16_t kBlockA = 2004;             // three registers each
constexpr uint16_t kBlockB = 2100;
// The bound of the damaged reply: 400 ms, plus the request (8 bytes) and
// the reply (11 bytes) on the line at 600 bit/s, 317 ms. It comes half its
// four extra bytes' time (67 ms) before it.
constexpr auto kJustBeforeTheBound = 683ms;
// Past the getter's second try, well inside the bound.
constexpr auto kOverdue = 210ms;

// A hand on a pseudo-terminal opened at 600 bit/s.
struct SlowLineHand {
    SlowLineHand() {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        rtu.emplace(model);
        h = modbus_open(rtu->path().c_str(), kSlowRate);
        if (h != nullptr) set_stored_hardware_type(h, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    }
    ~SlowLineHand() {
        if (h == nullptr) return;
        settle(h);
        close_device_handler(h, PROTOCOL_TYPE_MODBUS);
    }
    sim::HandModel model;
    std::optional<sim::RtuServer> rtu;
    DeviceHandler *h = nullptr;
};

// Reads `count` registers from `address` as a call of two tries does: a
// second read when the first one fails. Empty when both failed.
Regs read_twice(DeviceHandler *h, uint16_t address, uint16_t count) {
    for (int i = 0; i < 2; ++i) {
        Regs v(count);
        if (torva_read_holding_registers(h, kSlave, address, count, v.data()) == 0) return v;
    }
    return {};
}

TEST(DamagedReplyOfAnotherCount, NoReadOfThatCountTakesAnotherReadsReply) {
    SlowLineHand hand;
    ASSERT_NE(hand.h, nullptr);
    hand.model.set(kSlave, sim::Bank::Holding, kMaxSpeedFirstFinger, 101);
    const Regs a{404, 405, 406}, b{7, 8, 9};
    hand.model.set(kSlave, sim::Bank::Holding, kBlockA, std::span<const uint16_t>(a));
    hand.model.set(kSlave, sim::Bank::Holding, kBlockB, std::span<const uint16_t>(b));
    // The speed limit's first try is answered overdue, its second just
    // before the bound with a byte count of three registers; the first read
    // of the second block never reaches the hand. The hand answers
    // everything else at once, in order behind them.
    auto speed_reads = std::make_shared<std::atomic<int>>(0);
    auto block_b_reads = std::make_shared<std::atomic<int>>(0);
    hand.model.set_fault_source(kSlave, [speed_reads, block_b_reads](const sim::LoggedRequest &r) -> sim::Faults {
        if (r.function == 3 && r.address == kBlockB) return {.silent = (*block_b_reads)++ == 0};
        if (r.function != 3 || r.address != kMaxSpeedFirstFinger) return {};
        switch ((*speed_reads)++) {
        case 0: return {.delay = kOverdue};
        case 1:
            return {.delay = kJustBeforeTheBound, .rewrite = [](std::vector<uint8_t> &body) {
                        body.resize(3);
                        body[2] = 6;
                        for (uint8_t x : {0x80, 0x30, 0x80, 0x31, 0x80, 0x32}) body.push_back(x);
                    }};
        default: return {};
        }
    });

    const uint16_t speed = torva_get_finger_max_speed(hand.h, kSlave, 1);
    EXPECT_TRUE(speed == 0 || speed == 101) << speed;
    ASSERT_GE(speed_reads->load(), 2) << "the getter made both its tries";
    // Two reads of the first block, answered behind the damaged reply; then,
    // at the program's pace, the reads of the second block, the first made
    // just before the damaged reply comes.
    Regs got = read_twice(hand.h, kBlockA, 3);
    if (!got.empty()) {
        EXPECT_EQ(got, a);
    }
    std::vector<sim::Clock::time_point> speed_sends;
    for (const auto &r : hand.model.log().entries())
        if (r.function == 3 && r.address == kMaxSpeedFirstFinger) speed_sends.push_back(r.written);
    ASSERT_GE(speed_sends.size(), 2u);
    std::this_thread::sleep_until(speed_sends[1] + kJustBeforeTheBound - 15ms);
    got = read_twice(hand.h, kBlockB, 3);
    if (!got.empty()) {
        EXPECT_EQ(got, b);
    }
    // The reads of both blocks after them, in turn: each gives its own
    // block or fails, and the hand, in time again, answers them.
    int answered = 0;
    for (int i = 0; i < 6; ++i) {
        const bool first = i % 2 == 0;
        got = read_twice(hand.h, first ? kBlockA : kBlockB, 3);
        SCOPED_TRACE(testing::Message() << "read " << i << " of " << (first ? kBlockA : kBlockB));
        if (got.empty()) continue;
        EXPECT_EQ(got, first ? a : b);
        ++answered;
    }
    EXPECT_GE(answered, 4) << "the hand answers every read at once";
}

} // namespace rtu_damaged_count
