// The Vorn2 update on a Modbus RTU line (pseudo-terminal), through the C
// interface, against the simulated hand and its bootloader.
#include <gtest/gtest.h>

#include "dfu_fixture.h"

using namespace torva;
using namespace torva::dfu_test;

TEST(DfuSerial, HappyPathReturnsEarlyAndDeliversTheImage) {
    LogCapture log;
    SerialHand hand;
    hand.set_rate_code(5); // the bootloader speaks 2 Mbit/s
    const Bytes image = random_bytes(1000);
    TempFile file(image);
    // Hold the answer to GetInfo: start_dfu must return while the hand has not answered.
    hand.boot.hold_reply(kSlave, 1);

    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING}));
    ASSERT_TRUE(hand.boot.wait_for_commands(1, 10s));
    auto commands = hand.boot.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, 0xF0);
    EXPECT_EQ(commands[0].rate, 2000000u);

    ASSERT_TRUE(hand.boot.release(kSlave));
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(kSlave), image);
    EXPECT_EQ(hand.boot.announced_max_len(kSlave), 64);
    EXPECT_EQ(hand.boot.out_of_order(), 0u);

    // The register write that switched the hand, on the line at the handler's rate.
    auto requests = hand.model.log().entries();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().function, 6);
    EXPECT_EQ(requests.back().address, 900);
    EXPECT_EQ(requests.back().values, (std::vector<uint16_t>{1}));

    // Progress after each chunk but the first, as fractions up to 1.
    auto progress = Recorder::get().progress(kSlave);
    ASSERT_EQ(progress.size(), 16u); // 17 chunks of at most 60 bytes
    EXPECT_FLOAT_EQ(progress.front(), 120.0f / 1000.0f);
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(contains(log.at(log::Level::Info),
                         "[1] re-opening serial port: \"" + hand.line.path() + "\" with baudrate: Baud2Mbps"));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Device ID: 0x01, Transfer Done, status: 0"));
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Info), "DFU completed successfully, "));
}

// Line noise and a hand that repeats itself cost traffic, never the image.
TEST(DfuSerial, SurvivesNoiseAndRepeatedReplies) {
    struct Case {
        const char *name;
        sim::DfuFaults faults;
        int times;
        std::string log_line; // a line the noise must cause ("" = none checked)
    };
    const Case cases[] = {
        {"garbage", make_faults([](auto &f) {
             f.garbage = {0x00, 0x13, 0xFF, 0x5A};
         }),
         -1, ""},
        {"bad sum", make_faults([](auto &f) { f.bad_sum = true; }), 4, "[1] Parse error: Invalid checksum"},
        {"split", make_faults([](auto &f) { f.split = true; }), 3, "[1] Not enough data to parse, waiting for more..."},
        {"joined", make_faults([](auto &f) { f.joined = true; }), 2, ""},
        {"repeated offset", make_faults([](auto &f) { f.repeat_offset = true; }), 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SerialHand hand;
        hand.boot.set_faults(c.faults, c.times, 0xF2);
        const Bytes image = random_bytes(600, 3);
        TempFile file(image);
        start_dfu(hand.h, kSlave, file.path().c_str(), 0);
        ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
        EXPECT_EQ(hand.boot.image(kSlave), image);
        EXPECT_EQ(hand.boot.out_of_order(), 0u) << "commands left in another order than asked for";
        EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
        if (!c.log_line.empty()) {
            auto lines = log.lines();
            EXPECT_TRUE(
                std::any_of(lines.begin(), lines.end(), [&](auto &l) { return l.message.starts_with(c.log_line); }));
        }
    }
}

TEST(DfuSerial, UnreadableRateFallsBackTo460800) {
    LogCapture log;
    SerialHand hand;
    hand.model.set_exception(kSlave, 1001, 2); // the rate register refuses to be read
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] Failed to get device baudrate: "));
    EXPECT_EQ(hand.boot.commands().front().rate, 460800u);
}

TEST(DfuSerial, UnansweredEntryWriteAborts) {
    SerialHand hand;
    hand.model.set_faults(kSlave, sim::Faults{.silent = true});
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    EXPECT_TRUE(hand.boot.commands().empty());
    EXPECT_FALSE(hand.boot.active(kSlave));
}

TEST(DfuSerial, RefusedStartEndsWithTheHandsExitReply) {
    LogCapture log;
    SerialHand hand;
    hand.boot.set_faults(make_faults([](auto &f) { f.start_status = 1; }));
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_ABORTED));
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    auto commands = hand.boot.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2].data, (Bytes{0xF4, 4}));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Start Upgrade: pwd error"));
    EXPECT_TRUE(contains(log.at(log::Level::Error), "Device ID: 0x01, Exit Upgrade with reason: 4 (\"Unknown\")"));
}

TEST(DfuSerial, TransferDoneWithAnErrorStatusAborts) {
    LogCapture log;
    SerialHand hand;
    hand.boot.set_faults(make_faults([](auto &f) { f.done_status = 5; }), -1, 0xF3);
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_ABORTED));
    EXPECT_EQ(Recorder::get().states(kSlave),
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    EXPECT_TRUE(contains(log.at(log::Level::Error), "Device ID: 0x01, Transfer Done failed, status: 5"));
    EXPECT_FALSE(contains_prefix(log.at(log::Level::Info), "DFU completed successfully"));
}

TEST(DfuSerial, StopEndsTheTransferAndNothingMoreIsSent) {
    SerialHand hand;
    hand.boot.hold_reply(kSlave, 5); // the reply to the third chunk
    TempFile file(random_bytes(1000));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(hand.boot.wait_for_commands(5, 10s));
    stop_dfu(kSlave);
    EXPECT_EQ(Recorder::get().states(kSlave).back(), DFU_STATE_ABORTED);
    // Once the library has let the port go it can send nothing; the held reply then changes nothing.
    ASSERT_TRUE(port_released(hand.line.path()));
    ASSERT_TRUE(hand.boot.release(kSlave));
    EXPECT_EQ(hand.boot.commands().size(), 5u);
    EXPECT_EQ(Recorder::get().states(kSlave),
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    // A stop after the end reports nothing more.
    stop_dfu(kSlave);
    EXPECT_EQ(Recorder::get().states(kSlave).size(), 4u);
}

// The update state belongs to the slave id, whatever line the hand is on.
TEST(DfuSerial, StartForASlaveWhoseUpdateRunsIsRefused) {
    LogCapture log;
    SerialHand first, second; // two lines, one slave id
    first.boot.hold_reply(kSlave, 1);
    TempFile file(random_bytes(100));
    start_dfu(first.h, kSlave, file.path().c_str(), 0);
    start_dfu(second.h, kSlave, file.path().c_str(), 0);
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "[1] start_dfu, while dfu is not available, state: Starting"));
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING}));
    EXPECT_TRUE(second.model.log().entries().empty()) << "the refused start touched its line";
    ASSERT_TRUE(first.boot.wait_for_commands(1, 10s));
    ASSERT_TRUE(first.boot.release(kSlave));
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    EXPECT_EQ(first.boot.finished(kSlave), 1u);
    EXPECT_TRUE(second.boot.commands().empty());
}
