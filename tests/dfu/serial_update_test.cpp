// The Vorn2 update on a Modbus RTU line (pseudo-terminal), through the C
// interface, against the simulated hand and its bootloader.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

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
    // The switch into the bootloader is marked, on every way of a Vorn2 hand.
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "send EnterOta command, slave_id: 1, protocol: Modbus"));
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

// A hand that answers neither the switch nor GetInfo (tried a few times):
// Aborted, with the port already free when it is reported.
TEST(DfuSerial, UnansweredEntryWriteAborts) {
    QuickGetInfo quick;
    LogCapture log;
    SerialHand hand;
    hand.model.set_faults(kSlave, sim::Faults{.silent = true});
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    EXPECT_TRUE(hand.boot.commands().empty());
    EXPECT_FALSE(hand.boot.active(kSlave));
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] No answer to the bootloader switch ("));
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "[1] No DeviceInfo reply within 300 ms (3/3)"));
    EXPECT_TRUE(contains(log.at(log::Level::Error), "[1] The hand answered neither the bootloader switch nor GetInfo"));
    EXPECT_TRUE(SerialPort::open_low_latency(hand.line.path(), 115200)) << "the update still holds the port";
}

// An update interrupted after the bootloader switch leaves the hand in its
// bootloader, which does not answer the switch: a new start asks it for
// GetInfo instead and updates it from the start.
TEST(DfuSerial, InterruptedUpdateIsDoneAgainFromTheBootloader) {
    struct Case {
        const char *name;
        std::function<void(SerialHand &, const std::string &)> interrupt;
    };
    const Case cases[] = {
        {"stopped after a few chunks",
         [](SerialHand &hand, const std::string &path) {
             hand.boot.hold_reply(kSlave, 5); // the reply to the third chunk
             start_dfu(hand.h, kSlave, path.c_str(), 0);
             ASSERT_TRUE(hand.boot.wait_for_commands(5, 10s));
             stop_dfu(kSlave);
         }},
        {"TransferDone failed its CRC",
         [](SerialHand &hand, const std::string &path) {
             hand.boot.set_faults(make_faults([](auto &f) { f.done_status = 2; }), 1, 0xF3);
             start_dfu(hand.h, kSlave, path.c_str(), 0);
             ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_ABORTED));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QuickGetInfo quick;
        LogCapture log;
        SerialHand hand;
        const Bytes image = random_bytes(1000, 21);
        TempFile file(image);
        c.interrupt(hand, file.path());
        ASSERT_EQ(Recorder::get().states(kSlave).back(), DFU_STATE_ABORTED);
        ASSERT_TRUE(hand.boot.active(kSlave)) << "the hand should still be in its bootloader";

        // The host's way back: a new handler on the port, then the update again.
        DeviceHandler *again = hand.open();
        ASSERT_NE(again, nullptr);
        start_dfu(again, kSlave, file.path().c_str(), 0);
        ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
        EXPECT_EQ(hand.boot.image(kSlave), image);
        auto states = Recorder::get().states(kSlave);
        ASSERT_GE(states.size(), kHappyStates.size());
        EXPECT_EQ(std::vector<uint8_t>(states.end() - 4, states.end()), kHappyStates);
        EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] No answer to the bootloader switch ("));
        EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] Failed to get device baudrate: "));
        modbus_close(again);
    }
}

// A bootloader that speaks only the handler's own rate is found there once
// the fallback rate got no answer.
TEST(DfuSerial, BootloaderIsAskedAtTheHandlersRateToo) {
    QuickGetInfo quick;
    LogCapture log;
    SerialHand hand(kSlave, HARDWARE_TYPE_VORN2_BASIC, 115200);
    hand.boot.set_serial_rate(115200);
    hand.boot.enter(kSlave); // left there by an earlier update
    const Bytes image = random_bytes(300, 8);
    TempFile file(image);
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(kSlave), image);
    for (const auto &c : hand.boot.commands())
        EXPECT_EQ(c.rate, 115200u);
    const auto info = log.at(log::Level::Info);
    EXPECT_TRUE(contains(info, "[1] re-opening serial port: \"" + hand.line.path() + "\" with baudrate: Baud460800"));
    EXPECT_TRUE(
        contains(info, "[1] re-opening serial port: \"" + hand.line.path() + "\" at the handler's baudrate: 115200"));
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "[1] No DeviceInfo reply within 300 ms (3/3)"));
}

// GetInfo repeated because its answer came late: the late answer arrives
// mid-transfer and does not start the upgrade over.
TEST(DfuSerial, LateAnswerToARepeatedGetInfoIsDropped) {
    QuickGetInfo quick;
    LogCapture log;
    SerialHand hand;
    hand.boot.enter(kSlave); // left there by an earlier update
    hand.boot.hold_reply(kSlave, 1);
    hand.boot.release_before(kSlave, 6); // before the reply to the third chunk, whenever the test runs
    const Bytes image = random_bytes(3000, 4);
    TempFile file(image);
    start_dfu(hand.h, kSlave, file.path().c_str(), 0); // the second GetInfo is answered
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    EXPECT_FALSE(hand.boot.release(kSlave)) << "the held answer went out during the transfer";
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(kSlave), image);
    const auto commands = hand.boot.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto &c) { return c.code == 0xF1; }), 1)
        << "the upgrade was started over";
    EXPECT_TRUE(wait_for_line(log, "[1] DeviceInfo again, the answer to a repeated GetInfo: ignored"));
}

// A hand that answers the switch gets one GetInfo at the bootloader's rate
// and nothing at the handler's rate, however long it takes to answer.
TEST(DfuSerial, HandThatTookTheSwitchIsAskedOnce) {
    QuickGetInfo quick;
    LogCapture log;
    SerialHand hand(kSlave, HARDWARE_TYPE_VORN2_BASIC, 115200);
    hand.set_rate_code(3); // the bootloader speaks 460800 bit/s
    hand.boot.hold_reply(kSlave, 1);
    TempFile file(random_bytes(100));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(hand.boot.wait_for_commands(1, 10s));
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING}));
    ASSERT_TRUE(hand.boot.release(kSlave));
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    const auto commands = hand.boot.commands();
    EXPECT_EQ(commands.front().rate, 460800u);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto &c) { return c.code == 0xF0; }), 1);
    EXPECT_FALSE(contains_prefix(log.at(log::Level::Warn), "[1] No answer to the bootloader switch"));
}

// Whoever is told that the update ended can open its port at once: from the
// callback itself, or right after it.
TEST(DfuSerial, PortIsFreeWhenTheEndIsReported) {
    static std::string path;
    static std::atomic<int> tried{0}, opened{0};
    tried = 0;
    opened = 0;
    SerialHand hand;
    path = hand.line.path();
    Recorder::get().on_each_state([](uint8_t, uint8_t state) {
        if (state != DFU_STATE_COMPLETED && state != DFU_STATE_ABORTED) return;
        if (DeviceHandler *h = modbus_open(path.c_str(), 460800)) {
            ++opened;
            modbus_close(h);
        }
        ++tried;
    });
    // The recorder calls the hook after it has recorded the state.
    auto wait_tried = [](int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (tried < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return tried >= n;
    };
    TempFile file(random_bytes(500));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(wait_tried(1));
    EXPECT_EQ(opened, 1) << "modbus_open from the Completed callback failed";

    // Aborted by a stop: the port is free when stop_dfu returns.
    DeviceHandler *again = hand.open();
    ASSERT_NE(again, nullptr);
    hand.boot.hold_reply(kSlave, 4);
    const size_t before = hand.boot.commands().size();
    start_dfu(again, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(hand.boot.wait_for_commands(before + 4, 10s));
    stop_dfu(kSlave);
    EXPECT_EQ(tried, 2) << "stop_dfu returned before Aborted was reported";
    Recorder::get().on_each_state(nullptr);
    EXPECT_EQ(opened, 2) << "modbus_open from the Aborted callback failed";
    DeviceHandler *after = modbus_open(path.c_str(), 460800);
    EXPECT_NE(after, nullptr);
    modbus_close(after);
    modbus_close(again);
}

// Stray header bytes (0xA5 and every length byte 0-255) before and after the
// replies: an incomplete head gives way to the complete reply behind it.
TEST(DfuSerial, StrayHeadersOfEveryLengthDoNotHoldTheRepliesUp) {
    LogCapture log;
    SerialHand hand;
    hand.boot.set_faults(make_faults([](auto &f) { f.stray_headers = true; }));
    const Bytes image = random_bytes(8000, 13); // 134 chunks: more than 128 replies, two strays each
    TempFile file(image);
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED, 30s));
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(kSlave), image);
    EXPECT_EQ(hand.boot.out_of_order(), 0u);
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] Incomplete frame head before a complete reply"));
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
