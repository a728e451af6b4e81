// Action sequences through the C interface: storing rows into a slot (the
// bracketed register exchange) and running a stored slot.
#include <gtest/gtest.h>

#include <numeric>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace {

class Actions : public ::testing::Test {
  protected:
    // Numbers the values from 1 upwards, so three rows of 27 hold 1 to 81 and a swapped or shifted
    // row cannot pass unnoticed.
    std::vector<uint16_t> rows_of(size_t rows, size_t length) {
        std::vector<uint16_t> v(rows * length);
        std::iota(v.begin(), v.end(), uint16_t{1});
        return v;
    }
    bool logged(log::Level level, const std::string &line) const {
        auto lines = log.at(level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    RegisterHand hand{RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC};
    // Declared after the hand, so capture starts once the hand is set up and ends before it is
    // torn down.
    testing_support::LogCapture log;
};

TEST_F(Actions, StoringWritesStartCountRowsAndFinishInOrder) {
    auto data = rows_of(3, 27);
    torva_set_action_sequence(hand.h, kSlave, true, 7, data.data(), 3);
    // Register 1098 takes the step in its high byte and the slot in its low byte: 0x0107 starts
    // slot 7 and 0x0207 finishes it. Register 1099 takes the number of rows.
    std::vector<Write> expected = {{1098, {0x0107}}, {1099, {3}}};
    // Each row goes to the same address, so only the order of the writes tells the rows apart.
    for (size_t r = 0; r < 3; ++r) expected.push_back({1100, Regs(data.begin() + 27 * r, data.begin() + 27 * (r + 1))});
    expected.push_back({1098, {0x0207}});
    EXPECT_EQ(hand.wait_writes(expected.size()), expected);
    EXPECT_TRUE(logged(log::Level::Info, "transfer_action_sequence: CustomGesture22"));
    EXPECT_TRUE(logged(log::Level::Info, "transfer_action_sequence len: 3, CustomGesture22"));
}

TEST_F(Actions, EmptySequenceIsStillBracketed) {
    // A real pointer with a count of zero, since a null pointer is a separate case that is
    // refused.
    const uint16_t none[1] = {};
    torva_set_action_sequence(hand.h, kSlave, true, 2, none, 0);
    EXPECT_EQ(hand.wait_writes(3), (std::vector<Write>{{1098, {0x0102}}, {1099, {0}}, {1098, {0x0202}}}));
}

TEST_F(Actions, RefusedSequencesSendNothing) {
    auto long_rows = rows_of(33, 27);
    auto short_rows = rows_of(9, 20);
    // The flag picks the row layout: true means 27 values and up to 32 rows, false means 20 values
    // and up to 8 rows. 33 and 9 are each one row too many.
    torva_set_action_sequence(hand.h, kSlave, true, 2, long_rows.data(), 33);
    torva_set_action_sequence(hand.h, kSlave, false, 2, short_rows.data(), 9);
    torva_set_action_sequence(hand.h, kSlave, false, 2, short_rows.data(), 1); // 20-value rows on a type-10 hand
    torva_set_action_sequence(hand.h, kSlave, true, 2, nullptr, 1);
    torva_set_action_sequence(nullptr, kSlave, true, 2, long_rows.data(), 1);
    torva_set_action_sequence(hand.h, 248, true, 2, long_rows.data(), 1);
    EXPECT_TRUE(hand.settled_writes().empty());
    EXPECT_TRUE(logged(log::Level::Warn, "transfer_action_sequence: len > 32"));
    EXPECT_TRUE(logged(log::Level::Warn, "transfer_action_sequence: len > 8"));
    EXPECT_TRUE(logged(log::Level::Error, "Each sequence must have exactly 27 elements"));
}

// A slot outside 1-30 must not land in slot 1 (the default open gesture).
TEST_F(Actions, SlotsOutside1To30AreRefused) {
    auto data = rows_of(1, 27);
    for (uint8_t slot : {0, 31, 255}) torva_set_action_sequence(hand.h, kSlave, true, slot, data.data(), 1);
    EXPECT_TRUE(hand.settled_writes().empty());
    for (int slot : {0, 31, 255})
        EXPECT_TRUE(logged(log::Level::Error,
                           fmt::format("transfer_action_sequence: invalid action id {}, expected 1 to 30", slot)));
    // The same data sent to slot 1 on purpose goes through, so the refusals above were about the
    // slot number alone.
    torva_set_action_sequence(hand.h, kSlave, true, 1, data.data(), 1);
    // One row makes four writes: start, count, row and finish.
    EXPECT_EQ(hand.wait_writes(4).front(), (Write{1098, {0x0101}}));
}

TEST_F(Actions, AFailedWriteEndsTheTransferBeforeItsFinish) {
    // Only the row register fails, so start and count still get through.
    hand.model.set_exception(kSlave, 1100, 4);
    auto data = rows_of(2, 27);
    torva_set_action_sequence(hand.h, kSlave, true, 3, data.data(), 2);
    auto writes = hand.settled_writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], (Write{1098, {0x0103}}));
    for (size_t i = 2; i < writes.size(); ++i) EXPECT_EQ(writes[i].address, 1100); // the first row, tried again
    // Start, count and at most two tries of the first row. A finish would be a write to 1098 and
    // would fail the loop above.
    EXPECT_LE(writes.size(), 4u);
}

TEST_F(Actions, Vorn1HandsTakeTwentyValueRows) {
    // The required row length follows the type stored in the handler, so changing it is enough to
    // turn 27-value rows away.
    set_stored_hardware_type(hand.h, kSlave, HARDWARE_TYPE_VORN1_BASIC);
    auto data = rows_of(1, 27);
    torva_set_action_sequence(hand.h, kSlave, true, 2, data.data(), 1);
    EXPECT_TRUE(hand.settled_writes().empty());
    EXPECT_TRUE(logged(log::Level::Error, "Each sequence must have exactly 20 elements"));
    auto rows = rows_of(8, 20);
    torva_set_action_sequence(hand.h, kSlave, false, 2, rows.data(), 8);
    // Start, count, eight rows and finish make 11 writes; eight rows is also the most this layout
    // allows.
    EXPECT_EQ(hand.wait_writes(11).size(), 11u);
}

TEST_F(Actions, RunningWritesTheRunCommandWithTheIdUnchanged) {
    torva_run_action_sequence(hand.h, kSlave, 2);
    torva_run_action_sequence(hand.h, kSlave, 31);
    // 0x06 in the high byte means run. 31 goes out as 0x1F although storing to slot 31 is refused.
    EXPECT_EQ(hand.wait_writes(2), (std::vector<Write>{{1098, {0x0602}}, {1098, {0x061F}}}));
    EXPECT_TRUE(logged(log::Level::Info, "run_action_sequence: DefaultGestureFist"));
    EXPECT_TRUE(logged(log::Level::Info, "run_action_sequence: Unknown(31)")); // no name past the table
}

TEST(ActionsOtherLinks, Can2RunsThroughTheDefaultGestureParameter) {
    Can2Hand hand(HARDWARE_TYPE_VORN2_BASIC);
    torva_run_action_sequence(hand.h, kSlave, 2);
    auto frames = hand.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].can_id, 0xCEu);
    // The sequence id follows 0x16 and the remaining six bytes stay zero.
    EXPECT_EQ(frames[0].data, (Bytes{0x16, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(ActionsOtherLinks, ProtobufCannotRunSequences) {
    ProtoHand hand;
    testing_support::LogCapture log;
    torva_run_action_sequence(hand.h, kSlave, 2);
    // Settling first also lets the queued command run, so its log line is there before the log is
    // read.
    EXPECT_TRUE(hand.settled_requests().empty());
    auto info = log.at(log::Level::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "run_action_sequence: Protobuf protocol does not support action sequences"),
              info.end());
}

} // namespace
