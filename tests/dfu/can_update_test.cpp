// The Vorn2 update over CAN FD and CAN 2.0 through the host's CAN callbacks,
// against the simulated hand and its bootloader.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "can/dfu_in_progress.h"
#include "can/can_slots.h"
#include "dfu_fixture.h"
#include "link/returns_in_time.h"
#include "sim/zqwl_sim.h"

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
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "send EnterOta command, slave_id: 1, protocol: CanFd"));
}

TEST(DfuCan, Can2SendsFourByteChunks) {
    LogCapture log;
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
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "send EnterOta command, slave_id: 3, protocol: Can"));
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

namespace {

// Starts the update of slave 1 on a thread, holds the bootloader's reply to
// its `n`-th command, calls stop_dfu from another thread and lets the reply
// go once the stop was asked for. True when each step came in time.
bool stop_during_exchange(CanHand &hand, const LogCapture &log, const std::string &path, size_t n) {
    hand.can.set_receive_timeout(10s);
    hand.boot.hold_reply(kSlave, n);
    std::thread start([&] { start_dfu(hand.h(), kSlave, path.c_str(), 0); });
    const bool held = hand.boot.wait_for_commands(n, 10s);
    std::thread stop([&] { stop_dfu(kSlave); });
    const bool asked = wait_for_line(log, "[1] stop_dfu");
    const bool released = hand.boot.release(kSlave);
    start.join();
    stop.join();
    hand.can.set_receive_timeout(50ms);
    return held && asked && released;
}

} // namespace

// stop_dfu from another thread ends a CAN transfer once the exchange under
// way is over: nothing more is sent and the update ends in Aborted.
TEST(DfuCan, StopEndsTheTransferAfterTheExchangeUnderWay) {
    LogCapture log;
    CanHand hand(true);
    TempFile file(random_bytes(200));
    ASSERT_TRUE(stop_during_exchange(hand, log, file.path(), 4)); // the second chunk's
    EXPECT_EQ(hand.boot.commands().size(), 4u) << "a command went out after the stop";
    EXPECT_EQ(Recorder::get().states(kSlave),
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "[1] DFU transfer stopped by stop_dfu"));
    EXPECT_FALSE(dfu_in_progress());
    // A stop after the end changes nothing.
    stop_dfu(kSlave);
    EXPECT_EQ(Recorder::get().states(kSlave).size(), 4u);
}

// stop_dfu returns once the transfer has ended, long before the image is through.
TEST(DfuCan, StopFromAnotherThreadEndsALongTransfer) {
    CanHand hand(true);
    // Ten thousand 60-byte chunks: long enough that a stop thread a loaded
    // machine runs late still lands in the middle.
    constexpr size_t kChunks = 10'000;
    TempFile file(random_bytes(60 * kChunks));
    std::thread start([&] { start_dfu(hand.h(), kSlave, file.path().c_str(), 0); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Recorder::get().progress(kSlave).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(Recorder::get().progress(kSlave).size(), 3u);
    stop_dfu(kSlave);
    const size_t sent = hand.boot.commands().size();
    EXPECT_EQ(Recorder::get().states(kSlave).back(), DFU_STATE_ABORTED);
    start.join();
    EXPECT_EQ(hand.boot.commands().size(), sent) << "the start went on after stop_dfu returned";
    EXPECT_EQ(hand.boot.finished(kSlave), 0u);
    EXPECT_LT(Recorder::get().progress(kSlave).size(), kChunks - 1);
}

// A bootloader that asks for one offset for ever ends the update in Aborted
// once the chunk has gone out kMaxSameOffsetAsks times more.
TEST(DfuCan, BootloaderRepeatingOneOffsetEndsTheUpdate) {
    LogCapture log;
    CanHand hand(true);
    hand.boot.set_faults(make_faults([](auto &f) { f.repeat_offset = true; }), -1, 0xF2);
    TempFile file(random_bytes(200));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave),
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    EXPECT_EQ(hand.chunk_lengths(kSlave).size(), 1u + kMaxSameOffsetAsks);
    EXPECT_TRUE(contains(log.at(log::Level::Error), "[1] The bootloader asked for offset 0 6 times in a row; giving up"));
    EXPECT_FALSE(dfu_in_progress());
}

// An update interrupted after the bootloader switch (a stop, a TransferDone
// that fails its CRC) leaves the hand in its bootloader, which answers
// neither the register write nor the CAN 2.0 EnterOta frame: the next start
// asks for GetInfo all the same and updates the hand from the start.
TEST(DfuCan, InterruptedUpdateIsDoneAgainFromTheBootloader) {
    for (bool fd : {true, false}) {
        for (bool by_stop : {true, false}) {
            SCOPED_TRACE(std::string(fd ? "CAN FD, " : "CAN 2.0, ") + (by_stop ? "stopped" : "CRC failed"));
            LogCapture log;
            CanHand hand(fd);
            const Bytes image = random_bytes(150, 17);
            TempFile file(image);
            if (by_stop) {
                ASSERT_TRUE(stop_during_exchange(hand, log, file.path(), 5));
            } else {
                hand.boot.set_faults(make_faults([](auto &f) { f.done_status = 2; }), 1, 0xF3);
                start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
            }
            ASSERT_EQ(Recorder::get().states(kSlave).back(), DFU_STATE_ABORTED);
            ASSERT_TRUE(hand.boot.active(kSlave)) << "the hand should still be in its bootloader";

            start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
            auto states = Recorder::get().states(kSlave);
            ASSERT_GE(states.size(), kHappyStates.size());
            EXPECT_EQ(std::vector<uint8_t>(states.end() - 4, states.end()), kHappyStates);
            EXPECT_EQ(hand.boot.image(kSlave), image);
            // Over CAN 2.0 the switch counts as answered whatever comes back, even nothing.
            EXPECT_EQ(contains_prefix(log.at(log::Level::Warn), "[1] No answer to the bootloader switch ("), fd);
            EXPECT_FALSE(dfu_in_progress());
        }
    }
}

// A hand that answers neither the switch nor GetInfo: a few tries, then Aborted.
TEST(DfuCan, HandThatAnswersNothingIsAskedAFewTimes) {
    QuickGetInfo quick;
    LogCapture log;
    CanHand hand(true);
    hand.model.set_faults(kSlave, sim::Faults{.silent = true});
    TempFile file(random_bytes(100));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    const auto frames = hand.can.requests();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto &f) { return f.data == Bytes{0xF0}; }), 3);
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Warn), "[1] No DeviceInfo reply: "));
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

namespace {

// A reader of hand 2 whose transmit callback, once a CAN 2.0 update of hand 1
// waits for the identifier its exchange holds, probes hand 1.
struct ProbeBesideUpdate {
    CanHand *hand = nullptr;
    bool stop = false; // the callback stops hand 1's update instead of probing hand 1
    std::atomic<bool> armed{false};
    std::atomic<bool> saw_update_waiting{false};
    std::atomic<int> found{-1};
};
ProbeBesideUpdate g_beside;

constexpr uint32_t kHand2SkuRead = 2u << 7 | 10u << 3 | 6; // 0x156, the first exchange of hand 2's device information

int probe_beside_update_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    if (can_id == kHand2SkuRead && g_beside.armed.exchange(false)) {
        // The update takes every identifier's lock in ascending order: waiting
        // for this one, it holds hand 1's 0x0D6, which the probe needs.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (can_exchange_lock_waited_for(CanReplyKey::identifier(kHand2SkuRead))) {
                g_beside.saw_update_waiting = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (g_beside.stop) {
            stop_dfu(1);
        } else {
            const uint8_t hand1 = 1;
            g_beside.found = scan_can_devices(&hand1, 1, 100);
        }
    }
    return g_beside.hand->can.transmit(slave, can_id, {data, len});
}

} // namespace

namespace {

// How long the update and the read beside it may take before the test
// counts them hung: the 2,500 exchanges took 20 s under ThreadSanitizer on
// two cores shared with a busy loop.
constexpr auto kUpdateBesideLimit = std::chrono::seconds(90);

// A CAN 2.0 update of hand 1 with a read of hand 2 beside it, whose transmit
// callback probes hand 1 or, with `stop`, stops hand 1's update.
struct UpdateBesideARead {
    std::unique_ptr<CanHand> hand = std::make_unique<CanHand>(false, std::vector<uint8_t>{1, 2});
    // Long enough to be under way when the read comes (2,500 exchanges, each
    // taking every CAN 2.0 identifier's lock), short enough to end soon after
    // on a loaded machine under ThreadSanitizer.
    Bytes image = random_bytes(4 * 2'500);
    bool returned = false;                  // every call returned
    std::optional<std::string> serial;      // what the read of hand 2 gave

    explicit UpdateBesideARead(bool stop) {
        hand->model.set_identity(2, {"QVXTR2402002", "V2.3.1", 1, 0});
        g_beside.hand = hand.get();
        g_beside.stop = stop;
        set_can_tx_callback(&probe_beside_update_tx);
        TempFile file(image);
        returned = testing_support::returns_in_time([&] {
            std::thread update([&] { start_dfu(hand->handlers[0], 1, file.path().c_str(), 0); });
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 Recorder::get().progress(1).empty() && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(1ms);
            g_beside.armed = true;
            if (CDeviceInfo *info = torva_get_device_info(hand->handlers[1], 2)) {
                serial = info->serial_number ? info->serial_number : "";
                free_device_info(info);
            }
            update.join();
        }, kUpdateBesideLimit);
        g_beside.stop = false;
        if (!returned) (void)hand.release(); // still in use by the calls that hang
    }
};

} // namespace

// A CAN 2.0 update of hand 1 beside a read of hand 2 whose transmit callback
// probes hand 1: the update holds hand 1's identifier and waits for hand 2's,
// which the read holds while its callback waits for hand 1's. The probe waits
// a while only and fails with an Error line; then the read returns hand 2's
// values and the update completes.
TEST(DfuCan, ACallbacksProbeBesideACan2UpdateFailsInsteadOfWaitingForIt) {
    std::atomic<int> gave_up_on_hand1{0};
    log::init_logging_with_options_impl(3, 0);
    log::set_observer([&](log::Level level, std::string_view, std::string_view msg) {
        if (level == log::Level::Error && msg.starts_with("CAN request on can_id 0xD6 from inside an exchange of this "
                                                          "thread gave up after waiting"))
            ++gave_up_on_hand1;
    });
    UpdateBesideARead run(false);
    log::set_observer(nullptr);
    ASSERT_TRUE(run.returned) << "the update, the read or its callback's probe never returned";
    EXPECT_TRUE(g_beside.saw_update_waiting) << "the update was not under way beside the read";
    EXPECT_EQ(g_beside.found.load(), 0);
    EXPECT_EQ(gave_up_on_hand1.load(), 1);
    EXPECT_EQ(run.serial, "QVXTR2402002");
    EXPECT_EQ(Recorder::get().states(1), kHappyStates);
    EXPECT_EQ(run.hand->boot.image(1), run.image);
}

// The same read, whose callback stops hand 1's update instead: the stop
// cannot wait for the update's start flow, which waits for the identifier
// this thread holds. It returns after a while with an Error line, the read
// returns hand 2's values and the update, asked to stop, ends in Aborted.
TEST(DfuCan, ACallbacksStopBesideACan2UpdateReturnsAndTheUpdateEndsAborted) {
    LogCapture log;
    UpdateBesideARead run(true);
    ASSERT_TRUE(run.returned) << "the update, the read or its callback's stop never returned";
    EXPECT_TRUE(g_beside.saw_update_waiting) << "the update was not under way beside the read";
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Error), "[1] stop_dfu from inside a host callback: the update's "
                                                           "record stayed busy"));
    EXPECT_EQ(run.serial, "QVXTR2402002");
    const auto states = Recorder::get().states(1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), DFU_STATE_ABORTED);
    EXPECT_EQ(std::count(states.begin(), states.end(), DFU_STATE_COMPLETED), 0);
    EXPECT_NE(run.hand->boot.image(1), run.image);
}

// Two updates of two hands behind one ZQWL adapter (CAN FD): the first to
// complete leaves the adapter to the other, which completes too; the last
// one closes it.
TEST(DfuCan, TwoZqwlUpdatesBothComplete) {
    LogCapture log;
    sim::HandModel model;
    sim::DfuBootloader boot(model);
    for (uint8_t s : {1, 2})
        model.add_slave(s, HARDWARE_TYPE_VORN2_BASIC);
    sim::ZqwlSim adapter(model);
    adapter.canfd().set_bootloader(&boot);
    ASSERT_EQ(init_zqwl_canfd(adapter.path().c_str(), 1'000'000, 5'000'000), 0);
    Recorder::get().clear();
    Recorder::get().install();
    DeviceHandler *h1 = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, 1, HARDWARE_TYPE_VORN2_BASIC);
    DeviceHandler *h2 = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, 2, HARDWARE_TYPE_VORN2_BASIC);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    const Bytes small = random_bytes(61, 1), large = random_bytes(60 * 200, 2);
    TempFile small_file(small, "small.bin"), large_file(large, "large.bin");

    std::thread second([&] { start_dfu(h2, 2, large_file.path().c_str(), 0); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Recorder::get().progress(2).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    start_dfu(h1, 1, small_file.path().c_str(), 0); // over while the second one runs
    EXPECT_EQ(Recorder::get().states(1), kHappyStates);
    const size_t second_at_first_end = Recorder::get().progress(2).size();
    second.join();
    EXPECT_EQ(Recorder::get().states(2), kHappyStates);
    EXPECT_GT(Recorder::get().progress(2).size(), second_at_first_end) << "the second update had ended first";
    EXPECT_EQ(boot.image(1), small);
    EXPECT_EQ(boot.image(2), large);
    const auto info = log.at(log::Level::Info);
    EXPECT_EQ(std::count(info.begin(), info.end(), "ZQWL CAN device closed"), 1);
    close_device_handler(h1, PROTOCOL_TYPE_CANFD);
    close_device_handler(h2, PROTOCOL_TYPE_CANFD);
}

// Firmware-update callbacks may not start or stop updates, for any slave:
// two updates whose callbacks stop each other both go on to Completed.
TEST(DfuCallbacks, CallbacksThatStopEachOthersUpdateAreRefused) {
    static DeviceHandler *serial_handler = nullptr;
    static std::string path;
    LogCapture log;
    CanHand can_hand(true, 1);
    SerialHand serial_hand(2);
    serial_handler = serial_hand.h;
    TempFile file(random_bytes(3000));
    path = file.path();
    Recorder::get().on_each_state([](uint8_t slave, uint8_t state) {
        if (state == DFU_STATE_STARTED) stop_dfu(slave == 1 ? 2 : 1);
        if (state == DFU_STATE_COMPLETED) start_dfu(serial_handler, 7, path.c_str(), 0);
    });
    std::thread can([&] { start_dfu(can_hand.h(), 1, path.c_str(), 0); });
    start_dfu(serial_hand.h, 2, path.c_str(), 0);
    can.join();
    ASSERT_TRUE(Recorder::get().wait_state(2, DFU_STATE_COMPLETED));
    Recorder::get().on_each_state(nullptr);
    EXPECT_EQ(Recorder::get().states(1), kHappyStates);
    EXPECT_EQ(Recorder::get().states(2), kHappyStates);
    EXPECT_TRUE(Recorder::get().states(7).empty());
    const auto errors = log.at(log::Level::Error);
    for (const char *line : {"[1] stop_dfu called from a firmware-update callback; refused",
                             "[2] stop_dfu called from a firmware-update callback; refused",
                             "[7] start_dfu called from a firmware-update callback; refused"})
        EXPECT_TRUE(contains(errors, line)) << line;
}

// A hand that an earlier update left in its bootloader answers neither the
// switch nor, in time, the first GetInfo: the update asks again, and the late
// answer comes just before the reply to StartUpgrade. It is dropped and the
// update waits on for the real reply: one StartUpgrade, each chunk once. If
// the real reply never comes, the update still ends (Aborted) when that wait
// is over. Over CAN 2.0 the host's receive reports a receive that got nothing
// as a failure, so the switch counts as unanswered there too.
TEST(DfuCan, LateAnswerToARepeatedGetInfoIsDropped) {
    for (bool fd : {true, false}) {
        for (bool answered : {true, false}) {
            SCOPED_TRACE(std::string(fd ? "CAN FD" : "CAN 2.0") + (answered ? "" : ", StartUpgrade unanswered"));
            LogCapture log;
            CanHand hand(fd);
            sim::HostFaults host;
            host.rx_nothing_fails = !fd;
            hand.can.set_host_faults(host);
            hand.boot.enter(kSlave);
            // Command 1 is the switch (unanswered), 2 the first GetInfo, 3 the
            // second one, 4 StartUpgrade.
            hand.boot.hold_reply(kSlave, 2);
            hand.boot.release_before(kSlave, 4);
            if (!answered) hand.boot.set_faults(make_faults([](auto &f) { f.silent = true; }), 1, 0xF1);
            const Bytes image = random_bytes(150, 5);
            TempFile file(image);
            start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
            EXPECT_FALSE(hand.boot.release(kSlave)) << "the held answer was not sent";
            const auto commands = hand.boot.commands();
            ASSERT_GE(commands.size(), 4u);
            EXPECT_EQ(commands[1].code, 0xF0);
            EXPECT_EQ(commands[2].code, 0xF0);
            EXPECT_EQ(commands[3].code, 0xF1);
            EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto &c) { return c.code == 0xF1; }), 1)
                << "the upgrade was started over";
            EXPECT_TRUE(
                contains(log.at(log::Level::Debug), "[1] DeviceInfo again, the answer to a repeated GetInfo: ignored"));
            if (answered) {
                EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
                EXPECT_EQ(hand.boot.image(kSlave), image);
                const auto chunks = hand.chunk_lengths(kSlave);
                EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), size_t{0}), image.size())
                    << "a chunk went out twice";
            } else {
                EXPECT_EQ(Recorder::get().states(kSlave),
                          (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
                EXPECT_EQ(commands.size(), 4u);
            }
            EXPECT_FALSE(dfu_in_progress());
        }
    }
}

// A firmware update's Completed closes the ZQWL adapter unless another CAN
// update still runs, also under an open CAN handler whose data collector
// reads through it: here a Vorn2 hand's update on a Modbus line.
TEST(DfuZqwl, CompletedClosesTheAdapterUnderAnOpenCanHandlerAndItsCollector) {
    constexpr uint8_t kCanHand = 2;
    LogCapture log;
    sim::HandModel can_model;
    can_model.add_slave(kCanHand, HARDWARE_TYPE_VORN2_BASIC);
    sim::ZqwlSim adapter(can_model);
    ASSERT_EQ(init_zqwl_canfd(adapter.path().c_str(), 1'000'000, 5'000'000), 0);
    DeviceHandler *can = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, kCanHand, HARDWARE_TYPE_VORN2_BASIC);
    ASSERT_NE(can, nullptr);
    MotorBuffer *buffer = motor_buffer_new(100);
    DataCollectorHandle *collector = data_collector_new_basic(can, buffer, kCanHand, 50, 0);
    ASSERT_NE(collector, nullptr);
    ASSERT_EQ(data_collector_start(collector), 0);
    const size_t sent = adapter.can_frames().size();
    EXPECT_TRUE(adapter.wait_for_can_frames(sent + 2, 5s)) << "the collector does not read through the adapter";

    SerialHand hand;
    TempFile file(random_bytes(200));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    // Closed before Completed was reported.
    EXPECT_TRUE(contains(log.at(log::Level::Info), "ZQWL CAN device closed"));
    EXPECT_TRUE(SerialPort::open_low_latency(adapter.path(), 115200)) << "the adapter's port is still held";

    data_collector_free(collector);
    motor_buffer_free(buffer);
    close_device_handler(can, PROTOCOL_TYPE_CANFD);
}
