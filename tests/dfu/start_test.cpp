// start_dfu and stop_dfu at the C interface: argument checks, the choice of
// start flow, image files refused before any traffic, the per-slave registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "can/dfu_in_progress.h"
#include "dfu/device_registry.h"
#include "dfu_fixture.h"

using namespace torva;
using namespace torva::dfu_test;

TEST(DfuStart, NullHandleOrPathDoesNothing) {
    CanHand hand(true);
    TempFile file(random_bytes(100));
    LogCapture log;
    log.clear();
    start_dfu(nullptr, kSlave, file.path().c_str(), 0);
    start_dfu(hand.h(), kSlave, nullptr, 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(Recorder::get().states(kSlave).empty());
    EXPECT_TRUE(hand.can.requests().empty());
}

TEST(DfuStart, HardwareTypeChoosesTheFlow) {
    for (uint8_t hw : {0, 1, 2, 3, 4, 10, 14}) {
        SCOPED_TRACE(static_cast<int>(hw));
        LogCapture log;
        CanHand hand(true, std::vector<uint8_t>{kSlave}, hw);
        TempFile file(random_bytes(100));
        start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
        if (hw <= 2) {
            // The Vorn1 start reads an OTA image file: 100 bytes are refused before anything changes.
            EXPECT_TRUE(contains(log.at(log::Level::Debug), "start_dfu_vorn1"));
            EXPECT_TRUE(contains(log.at(log::Level::Error), "Error loading ota file: File size is too small"));
            EXPECT_TRUE(Recorder::get().states(kSlave).empty());
            EXPECT_TRUE(hand.can.requests().empty());
        } else {
            EXPECT_TRUE(contains(log.at(log::Level::Debug), "start_dfu_vorn2"));
            EXPECT_EQ(Recorder::get().states(kSlave).back(), DFU_STATE_COMPLETED);
        }
    }
}

TEST(DfuStart, SlaveIdsBeyondTheTableAreRefused) {
    LogCapture log;
    SerialHand hand;
    TempFile file(random_bytes(100));
    start_dfu(hand.h, 248, file.path().c_str(), 0);
    EXPECT_TRUE(contains(log.at(log::Level::Error), "start_dfu: slave id 248 is out of range (0-247)"));
    EXPECT_TRUE(Recorder::get().states(248).empty());
    EXPECT_TRUE(hand.model.log().entries().empty());
}

TEST(DfuStart, LinkIsCheckedBeforeTheFile) {
    LogCapture log;
    auto *h = init_device_handler(PROTOCOL_TYPE_AUTO, 1);
    ASSERT_NE(h, nullptr);
    start_dfu(h, kSlave, "", 0);
    EXPECT_TRUE(contains(log.at(log::Level::Debug), "start_dfu_vorn2, but is not Modbus or CAN device"));
    EXPECT_FALSE(contains(log.at(log::Level::Debug), "start_dfu_vorn2, file path is empty"));
    close_device_handler(h, PROTOCOL_TYPE_AUTO);
}

// Bad image files are refused with their log line before the hand is touched.
TEST(DfuStart, BadImageFilesAreRefusedWithoutTraffic) {
    TempFile short_file(random_bytes(60), "short.bin");
    auto big = TempFile::sparse(uint64_t{1} << 24, "big.bin");
    auto huge = TempFile::sparse(uint64_t{1} << 32, "huge.bin");
    const std::string dir = ::testing::TempDir();
    const std::string missing = dir + "no-such-image.bin";
    struct Case {
        std::string path;
        log::Level level;
        std::string line;
    };
    const Case cases[] = {
        {"", log::Level::Debug, "start_dfu_vorn2, file path is empty"},
        {missing, log::Level::Debug, "start_dfu_vorn2, file not exists: " + missing},
        {dir, log::Level::Error, "Error opening ota file: Is a directory"},
        {short_file.path(), log::Level::Error, "Error reading ota file, file_size: 60"},
        {big.path(), log::Level::Error,
         "Firmware file of 16777216 bytes is too large: DFU images must stay below 16 MiB"},
        {huge.path(), log::Level::Info, "load_dfu_file, file_path: " + huge.path() + ", file_size: 4294967296"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        SerialHand hand;
        start_dfu(hand.h, kSlave, c.path.c_str(), 0);
        EXPECT_TRUE(contains(log.at(c.level), c.line));
        EXPECT_TRUE(Recorder::get().states(kSlave).empty());
        EXPECT_TRUE(hand.model.log().entries().empty());
        EXPECT_FALSE(contains(log.at(log::Level::Info), "[1] start_dfu"));
    }
}

TEST(DfuStart, StateLinesWithoutHostCallbacks) {
    LogCapture log;
    CanHand hand(true);
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
    TempFile file(random_bytes(100));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    for (const char *line : {"DFU state: Starting", "DFU state: Started", "DFU state: Transfer", "DFU state: Completed",
                             "DFU completed successfully, 0 seconds elapsed"})
        EXPECT_TRUE(contains(log.at(log::Level::Info), line)) << line;
    EXPECT_TRUE(Recorder::get().states(kSlave).empty());
}

TEST(DfuStop, IdleSlaveBecomesAbortedSilently) {
    LogCapture log;
    Recorder::get().clear();
    Recorder::get().install();
    stop_dfu(42);
    stop_dfu(42);
    EXPECT_EQ(log.at(log::Level::Info), (std::vector<std::string>{"[42] stop_dfu", "[42] stop_dfu"}));
    EXPECT_TRUE(Recorder::get().states(42).empty());
    auto session = device_registry_get_or_create(42)->device.dfu_session;
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->state, torva::DfuState::Aborted);
}

namespace {

// Waits until `lock` has handed out `n` tickets: a call waits for its turn.
bool tickets_reach(const DeviceLock &lock, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lock.tickets_taken() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool wait_flag(const std::atomic<bool> &flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds a device lock as a call under way would.
class LockHeld {
  public:
    explicit LockHeld(DeviceLock &lock) : lock_(lock) { lock_.wait_turn(lock_.take_ticket()); }
    ~LockHeld() { release(); }
    LockHeld(const LockHeld &) = delete;
    LockHeld &operator=(const LockHeld &) = delete;
    void release() {
        if (std::exchange(held_, false)) lock_.release();
    }

  private:
    DeviceLock &lock_;
    bool held_ = true;
};

} // namespace

// A stop_dfu made after start_dfu was called but before the start has begun
// (it waits for its turn on a handler busy with another call, or for the
// slave's record) ends that start as a stop a moment later would: the host
// sees Aborted, the start begins nothing and sends nothing. A start called
// after stop_dfu returned runs as usual, also while the stopped one still
// waits, and neither the stopped one, when it gives up, nor a later stop
// touches its Completed.
TEST(DfuStop, StopBeforeTheBeginEndsTheStart) {
    for (bool handler_busy : {true, false}) {
        SCOPED_TRACE(handler_busy ? "the handler busy" : "the slave's record held");
        LogCapture log;
        CanHand hand(true);
        TempFile file(random_bytes(200));
        const auto record = device_registry_get_or_create(kSlave);
        DeviceLock &gate = handler_busy ? hand.h()->box.shared->lock : record->lock;
        LockHeld held(gate);
        const uint64_t taken = gate.tickets_taken();
        std::thread start([&] { start_dfu(hand.h(), kSlave, file.path().c_str(), 0); });
        EXPECT_TRUE(tickets_reach(gate, taken + 1)) << "the start did not wait for its turn";
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            stop_dfu(kSlave);
            stopped = true;
        });
        if (handler_busy) {
            // Nothing holds the stop up; meanwhile a start through another
            // handler, called after it, updates the hand.
            EXPECT_TRUE(wait_flag(stopped));
            hand.handlers.push_back(hand.open(kSlave, HARDWARE_TYPE_VORN2_BASIC));
            start_dfu(hand.handlers.back(), kSlave, file.path().c_str(), 0);
            // The stopped start is not stopped again: a stop now finds the
            // update Completed and leaves it.
            stop_dfu(kSlave);
        } else {
            EXPECT_TRUE(tickets_reach(gate, taken + 2)) << "the stop did not wait for the slave's record";
        }
        held.release();
        start.join();
        stop.join();
        const std::vector<uint8_t> stop_then_later_start{DFU_STATE_ABORTED, DFU_STATE_STARTING, DFU_STATE_STARTED,
                                                         DFU_STATE_TRANSFER, DFU_STATE_COMPLETED};
        EXPECT_EQ(Recorder::get().states(kSlave),
                  handler_busy ? stop_then_later_start : std::vector<uint8_t>{DFU_STATE_ABORTED});
        const auto commands = hand.boot.commands();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto &c) { return c.code == 0xF0; }),
                  handler_busy ? 1 : 0)
            << "the stopped start reached the hand";
        EXPECT_TRUE(contains(log.at(log::Level::Info), "[1] start_dfu stopped by stop_dfu before the update began"));
        EXPECT_FALSE(dfu_in_progress());

        // The stop is over: the next start runs.
        start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
        const auto states = Recorder::get().states(kSlave);
        ASSERT_GE(states.size(), kHappyStates.size());
        EXPECT_EQ(std::vector<uint8_t>(states.end() - 4, states.end()), kHappyStates);
    }
}

// Each start_dfu that a stop_dfu ends before it began reports its own
// Aborted, whatever the slave's state before it: after an update that ended
// Aborted, after a stop of the idle slave, and once for each of two starts
// that wait for the same busy handler. A host that waits for each start's
// end (Completed or Aborted) never waits for ever.
TEST(DfuStop, EachStartStoppedBeforeItBeganReportsItsOwnAborted) {
    struct Case {
        const char *name;
        uint8_t slave;              // one of its own: the registry is process-wide
        bool aborted_update_before; // else a stop of the idle slave
        int starts;
    };
    const Case cases[] = {
        {"after an update that ended Aborted", 126, true, 1},
        {"after a stop of the idle slave", 125, false, 1},
        {"two starts after an update that ended Aborted", 124, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t kHand = c.slave;
        LogCapture log;
        CanHand hand(true, kHand);
        TempFile file(random_bytes(200));
        const std::vector<uint8_t> aborted_update{DFU_STATE_STARTING, DFU_STATE_ABORTED};
        if (c.aborted_update_before) {
            hand.boot.set_faults(make_faults([](auto &f) { f.start_status = 1; }), 1, 0xF1);
            start_dfu(hand.h(), kHand, file.path().c_str(), 0);
            ASSERT_EQ(Recorder::get().states(kHand), aborted_update);
        } else {
            stop_dfu(kHand);
            ASSERT_TRUE(Recorder::get().states(kHand).empty());
        }
        const auto before = Recorder::get().states(kHand);
        const size_t frames_before = hand.can.requests().size();

        // The starts wait for the handler, busy with another call.
        DeviceLock &gate = hand.h()->box.shared->lock;
        LockHeld held(gate);
        const uint64_t taken = gate.tickets_taken();
        std::vector<std::thread> starts;
        for (int i = 0; i < c.starts; ++i) {
            starts.emplace_back([&] { start_dfu(hand.h(), kHand, file.path().c_str(), 0); });
            EXPECT_TRUE(tickets_reach(gate, taken + static_cast<uint64_t>(i) + 1)) << "a start did not wait";
        }
        stop_dfu(kHand);
        // Reported before the stop returned: one Aborted for each start.
        std::vector<uint8_t> expected = before;
        expected.insert(expected.end(), static_cast<size_t>(c.starts), DFU_STATE_ABORTED);
        EXPECT_EQ(Recorder::get().states(kHand), expected);
        held.release();
        for (auto &t : starts)
            t.join();
        EXPECT_EQ(Recorder::get().states(kHand), expected) << "a stopped start reported more once it ran";
        EXPECT_EQ(hand.can.requests().size(), frames_before) << "a stopped start reached the hand";
        const auto info = log.at(log::Level::Info);
        EXPECT_EQ(std::count(info.begin(), info.end(),
                             fmt::format("[{}] start_dfu stopped by stop_dfu before the update began", kHand)),
                  c.starts);
    }
}

TEST(DfuRegistry, OneRecordPerSlaveId) {
    std::vector<std::shared_ptr<SharedTorvaDevice>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = device_registry_get_or_create(5); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(std::set(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(got[0]->device.slave_id, 5);
    auto six = device_registry_get_or_create(6);
    EXPECT_NE(six, got[0]);
    EXPECT_EQ(six->device.slave_id, 6);
    std::lock_guard lock(six->device.dfu_session->mutex);
    EXPECT_EQ(six->device.dfu_session->state, torva::DfuState::Idle);
    EXPECT_EQ(six->device.dfu_session->last_offset, -1);
}
