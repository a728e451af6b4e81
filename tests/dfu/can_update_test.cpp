// The Vorn2 update over CAN FD and CAN 2.0 through the host's CAN callbacks,
// against the simulated hand and its bootloader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "can/dfu_in_progress.h"
#include "dfu_fixture.h"

using namespace torva;
using namespace torva::dfu_test;

TEST(DfuCan, CanFdSendsSixtyByteChunksAndBlocksUntilTheEnd) {
    LogCapture log;
    CanHand hand(true);
    const Bytes image = random_bytes(130);
    TempFile file(image);
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    // Returned only once the whole exchange is over.
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(kSlave), image);
    EXPECT_EQ(hand.boot.announced_max_len(kSlave), 64);
    EXPECT_EQ(hand.chunk_lengths(kSlave), (std::vector<size_t>{60, 60, 10}));
    // No progress for the first chunk; then after each chunk's exchange.
    auto progress = Recorder::get().progress(kSlave);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_FLOAT_EQ(progress[0], 120.0f / 130.0f);
    EXPECT_FLOAT_EQ(progress[1], 1.0f);
    EXPECT_FALSE(dfu_in_progress());
    // The switch into the bootloader: register 900 := 1 in a CAN FD frame.
    auto writes = hand.model.log().entries();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 900);
    EXPECT_EQ(writes[0].values, (std::vector<uint16_t>{1}));
    EXPECT_TRUE(contains(log.at(log::Level::Trace), "Device ID: 0x01, Transfer Data: 60/130"));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Device ID: 0x01, Transfer Done, status: 0"));
}

TEST(DfuCan, Can2SendsFourByteChunks) {
    CanHand hand(false, 3);
    const Bytes image = random_bytes(61);
    TempFile file(image);
    start_dfu(hand.h(), 3, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(3), kHappyStates);
    EXPECT_EQ(hand.boot.image(3), image);
    EXPECT_EQ(hand.boot.announced_max_len(3), 8);
    std::vector<size_t> expected(15, 4);
    expected.push_back(1);
    EXPECT_EQ(hand.chunk_lengths(3), expected);
    EXPECT_EQ(Recorder::get().progress(3).size(), 15u);
    // EnterOta: the parameter frame on (3 << 7) | 9 << 3 | 6; the commands on 3 << 7.
    auto frames = hand.can.requests();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].can_id, 3u << 7 | 0x4E);
    EXPECT_EQ(frames[0].data, (Bytes{0x0E, 0x01}));
    EXPECT_EQ(frames[1].can_id, 3u << 7);
    EXPECT_EQ(frames[1].data, (Bytes{0xF0}));
}

TEST(DfuCan, Can2RefusesSlaveIdsAboveFifteenBeforeAnyFrame) {
    LogCapture log;
    CanHand hand(false, 16);
    TempFile file(random_bytes(100));
    start_dfu(hand.h(), 16, file.path().c_str(), 0);
    EXPECT_TRUE(hand.can.requests().empty());
    EXPECT_TRUE(Recorder::get().states(16).empty());
    EXPECT_TRUE(contains(log.at(log::Level::Error), "[16] start_dfu: a CAN 2.0 slave id must be 0-15"));
}

TEST(DfuCan, FailuresEndInAborted) {
    struct Case {
        const char *name;
        sim::DfuFaults faults;
        uint8_t on_code;
        std::vector<uint8_t> states;
        std::string error_line;
    };
    const Case cases[] = {
        {"GetInfo unanswered",
         make_faults([](auto &f) { f.silent = true; }),
         0,
         {DFU_STATE_STARTING, DFU_STATE_ABORTED},
         ""},
        {"StartUpgrade refused",
         make_faults([](auto &f) { f.start_status = 1; }),
         0xF1,
         {DFU_STATE_STARTING, DFU_STATE_ABORTED},
         ""},
        {"TransferDone with an error status",
         make_faults([](auto &f) { f.done_status = 5; }),
         0xF3,
         {DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED},
         "Device ID: 0x01, Transfer Done failed, status: 5"},
        {"unknown reply mid-transfer",
         make_faults([](auto &f) { f.reply_code = 0x99; }),
         0xF2,
         {DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_ABORTED},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CanHand hand(true);
        hand.boot.set_faults(c.faults, 1, c.on_code);
        TempFile file(random_bytes(200));
        start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
        EXPECT_EQ(Recorder::get().states(kSlave), c.states);
        EXPECT_FALSE(dfu_in_progress());
        EXPECT_FALSE(contains_prefix(log.at(log::Level::Info), "DFU completed successfully"));
        if (!c.error_line.empty()) {
            EXPECT_TRUE(contains(log.at(log::Level::Error), c.error_line));
        }
    }
}

TEST(DfuCan, RefusedStartUpgradeGetsAnExit) {
    CanHand hand(true);
    hand.boot.set_faults(make_faults([](auto &f) { f.start_status = 1; }), 1, 0xF1);
    TempFile file(random_bytes(100));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    auto commands = hand.boot.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2].data, (Bytes{0xF4, 4}));
    EXPECT_EQ(hand.boot.finished(kSlave), 1u);
}

// stop_dfu waits for a CAN transfer of its slave; a transfer that completed stays Completed.
TEST(DfuCan, StopWaitsForTheTransferAndKeepsItsEnd) {
    LogCapture log;
    CanHand hand(true);
    hand.can.set_receive_timeout(10s);
    hand.boot.hold_reply(kSlave, 4); // the reply to the second chunk
    TempFile file(random_bytes(200));
    std::thread start([&] { start_dfu(hand.h(), kSlave, file.path().c_str(), 0); });
    ASSERT_TRUE(hand.boot.wait_for_commands(4, 10s));
    std::atomic<bool> stop_called{false};
    std::thread stop([&] {
        stop_called = true;
        stop_dfu(kSlave);
    });
    while (!stop_called)
        std::this_thread::yield();
    ASSERT_TRUE(hand.boot.release(kSlave));
    start.join();
    stop.join();
    // The stop took its turn only after the transfer had ended.
    std::vector<std::string> order;
    for (auto &l : log.lines())
        if (l.message == "DFU state: Completed" || l.message == "[1] stop_dfu") order.push_back(l.message);
    EXPECT_EQ(order, (std::vector<std::string>{"DFU state: Completed", "[1] stop_dfu"}));
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_TRUE(contains(log.at(log::Level::Info), "[1] stop_dfu"));
}

// The running-update count: one update's end (or a stop of an idle slave)
// leaves another update's longer receive waits in place.
TEST(DfuCan, EachRunningUpdateCountsUntilItsOwnEnd) {
    CanHand hand(true, std::vector<uint8_t>{1, 2});
    hand.can.set_receive_timeout(10s);
    hand.boot.hold_reply(1, 3);
    hand.boot.hold_reply(2, 3);
    TempFile file(random_bytes(100));
    std::thread a([&] { start_dfu(hand.handlers[0], 1, file.path().c_str(), 0); });
    std::thread b([&] { start_dfu(hand.handlers[1], 2, file.path().c_str(), 0); });
    ASSERT_TRUE(hand.boot.wait_for_commands(6, 10s));
    EXPECT_TRUE(dfu_in_progress());
    stop_dfu(9); // a slave with no update
    EXPECT_TRUE(dfu_in_progress());
    ASSERT_TRUE(hand.boot.release(1));
    a.join();
    EXPECT_EQ(Recorder::get().states(1).back(), DFU_STATE_COMPLETED);
    stop_dfu(1); // after its end: changes nothing
    EXPECT_EQ(Recorder::get().states(1).back(), DFU_STATE_COMPLETED);
    EXPECT_TRUE(dfu_in_progress()) << "slave 2 still transfers";
    ASSERT_TRUE(hand.boot.release(2));
    b.join();
    EXPECT_EQ(Recorder::get().states(2), kHappyStates);
    EXPECT_FALSE(dfu_in_progress());
}

// A callback that calls stop_dfu for its own slave would wait for itself: refused.
TEST(DfuCan, StopFromTheSlavesOwnCallbackIsRefused) {
    LogCapture log;
    CanHand hand(true);
    Recorder::get().on_each_state([](uint8_t slave, uint8_t state) {
        if (state == DFU_STATE_STARTED) stop_dfu(slave);
    });
    TempFile file(random_bytes(100));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    Recorder::get().on_each_state(nullptr);
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Error), "[1] stop_dfu called from a firmware-update callback"));
}
