// Firmware updates beside calls made from other host callbacks. Hand 1 is
// updated on a serial line while hand 2 sits behind the host's CAN 2.0
// callbacks. Thread A reads hand 2 and, inside its transmit callback, stops
// hand 1's update or starts it again; the update's first progress callback
// reads hand 2 meanwhile and so waits for thread A. Every call returns, and
// the update ends. A plain start_dfu beside a running update of its slave
// waits for it and then runs. One slave's reports reach a host slower than the
// transfer in order, at most one progress value behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <thread>

#include "dfu/device_registry.h"
#include "dfu/vorn1_update.h"
#include "dfu_fixture.h"
#include "link/device_handler.h"
#include "link/returns_in_time.h"

using namespace torva;
using namespace torva::dfu_test;
using testing_support::eventually;
using testing_support::returns_in_time;

namespace {

constexpr uint8_t kHand2 = 2;
const sim::Identity kHand2Identity{"QVXTR2402002", "V2.3.1", 1, 0};

// Hand 2 behind the host's CAN 2.0 callbacks, with a handler of its own.
struct CanNeighbour {
    CanNeighbour() {
        model.add_slave(kHand2, HARDWARE_TYPE_VORN2_BASIC);
        model.set_identity(kHand2, kHand2Identity);
        can.install_host_callbacks();
        h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 1, kHand2, HARDWARE_TYPE_VORN2_BASIC);
        EXPECT_NE(h, nullptr);
    }
    ~CanNeighbour() { close_device_handler(h, PROTOCOL_TYPE_CAN); }
    CanNeighbour(const CanNeighbour &) = delete;
    CanNeighbour &operator=(const CanNeighbour &) = delete;

    sim::HandModel model;
    sim::CanSim can{model, sim::CanSim::Personality::Can2};
    DeviceHandler *h = nullptr;
};

// The serial number read from hand 2, or nothing.
std::optional<std::string> read_hand2(DeviceHandler *h) {
    CDeviceInfo *info = torva_get_device_info(h, kHand2);
    if (info == nullptr) return std::nullopt;
    std::string serial = info->serial_number ? info->serial_number : "";
    free_device_info(info);
    return serial;
}

// What thread A's transmit callback and the update's progress callback do.
struct Crossing {
    CanNeighbour *neighbour = nullptr;
    DeviceHandler *updated = nullptr; // hand 1's handler, for the start
    std::string path;                 // the image, for the start
    bool start = false;               // A starts hand 1's update instead of stopping it
    uint64_t wait_secs = 0;
    std::atomic<bool> tx_armed{false};       // A's next transmit crosses
    std::atomic<bool> progress_armed{false}; // the next progress of hand 1 reads hand 2
    std::atomic<bool> a_inside{false};       // A is inside its transmit callback
    std::atomic<bool> saw_progress_waiting{false};
    std::atomic<bool> a_call_returned{false};
    std::atomic<bool> progress_read_returned{false};
    std::optional<std::string> progress_read;
};
Crossing *g_crossing = nullptr; // the running test's

int crossing_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    if (g_crossing->tx_armed.exchange(false)) {
        g_crossing->a_inside = true;
        // The progress callback's read of hand 2 takes a turn on the handler this thread holds.
        DeviceLock &lock = g_crossing->neighbour->h->box.shared->lock;
        const uint64_t mine = lock.tickets_taken();
        g_crossing->saw_progress_waiting = eventually([&] { return lock.tickets_taken() > mine; }, 10s);
        if (g_crossing->start)
            start_dfu(g_crossing->updated, kSlave, g_crossing->path.c_str(), g_crossing->wait_secs);
        else
            stop_dfu(kSlave);
        g_crossing->a_call_returned = true;
    }
    return g_crossing->neighbour->can.transmit(slave, can_id, {data, len});
}

void crossing_progress(uint8_t slave, float) {
    if (slave != kSlave || !g_crossing->progress_armed.exchange(false)) return;
    (void)eventually([] { return g_crossing->a_inside.load(); }, 10s);
    g_crossing->progress_read = read_hand2(g_crossing->neighbour->h);
    g_crossing->progress_read_returned = true;
}

// The Vorn1 update's waits, shortened.
class QuickVorn1 {
  public:
    QuickVorn1() {
        Vorn1Timings t;
        t.bootloader_wait = 20ms;
        t.trigger_pause = 300ms;
        t.request_pause = 5ms;
        t.wait_unit = 10ms;
        set_vorn1_timings(t);
    }
    ~QuickVorn1() { set_vorn1_timings({}); }
    QuickVorn1(const QuickVorn1 &) = delete;
    QuickVorn1 &operator=(const QuickVorn1 &) = delete;
};

struct CrossingCase {
    bool vorn1;
    bool start;
};

std::string crossing_name(const ::testing::TestParamInfo<CrossingCase> &info) {
    return std::string(info.param.vorn1 ? "Vorn1OverModbus" : "Vorn2OverSerial") +
           (info.param.start ? "_StartFromTheCallback" : "_StopFromTheCallback");
}

class UpdateBesideACallback : public ::testing::TestWithParam<CrossingCase> {};

} // namespace

// The update's progress callback runs on a thread that holds nothing thread A
// waits for without bound, and A's call waits for nothing that callback holds:
// A's stop_dfu returns at once (Aborted is reported once the progress callback
// has returned), A's start_dfu is refused (the update runs) and the update
// completes. The callback's read of hand 2 gets its value once
// A is done, and later calls on slave 1 return as usual.
TEST_P(UpdateBesideACallback, EveryCallReturnsAndTheUpdateEnds) {
    const CrossingCase c = GetParam();
    QuickVorn1 waits;
    LogCapture log;
    // On the heap: when a call hangs, what it uses is left behind.
    struct Scene {
        Crossing crossing;
        CanNeighbour neighbour;
        std::unique_ptr<SerialHand> vorn2;
        std::unique_ptr<ModbusOtaHand> vorn1;
        std::optional<TempFile> file;
        std::optional<std::string> a_read;
    };
    auto scene = std::make_unique<Scene>();
    g_crossing = &scene->crossing;
    const Bytes image = random_bytes(1500, 31);
    scene->file.emplace(c.vorn1 ? ota_file(image) : image);
    DeviceHandler *updated = nullptr;
    if (c.vorn1) {
        scene->vorn1 = std::make_unique<ModbusOtaHand>();
        updated = scene->vorn1->h;
        scene->vorn1->boot.hold_answer(sim::OtaKind::FirmwareData, 1); // it asks for the second chunk
    } else {
        scene->vorn2 = std::make_unique<SerialHand>();
        updated = scene->vorn2->h;
        scene->vorn2->boot.hold_reply(kSlave, 3); // the first chunk's: it asks for the second one
    }
    set_dfu_progress_callback(&crossing_progress);
    set_can_tx_callback(&crossing_tx);
    g_crossing->neighbour = &scene->neighbour;
    g_crossing->updated = updated;
    g_crossing->path = scene->file->path();
    g_crossing->start = c.start;
    g_crossing->wait_secs = c.vorn1 ? 3 : 0;
    const uint8_t end = c.start ? DFU_STATE_COMPLETED : DFU_STATE_ABORTED;
    bool ended = false;
    const bool returned = returns_in_time([&, s = scene.get()] {
        start_dfu(updated, kSlave, g_crossing->path.c_str(), g_crossing->wait_secs);
        g_crossing->progress_armed = true;
        g_crossing->tx_armed = true;
        std::thread a([s] { s->a_read = read_hand2(s->neighbour.h); });
        (void)eventually([] { return g_crossing->a_inside.load(); }, 10s);
        // The held answer goes out once the hand has it.
        if (c.vorn1) {
            (void)s->vorn1->boot.wait_for(
                [](const auto &r) {
                    return std::ranges::any_of(r, [](auto &q) { return q.kind == sim::OtaKind::FirmwareData; });
                },
                10s);
            (void)s->vorn1->boot.release();
        } else {
            (void)s->vorn2->boot.wait_for_commands(3, 10s);
            (void)s->vorn2->boot.release(kSlave);
        }
        a.join();
        ended = Recorder::get().wait_state(kSlave, end, 20s);
        // Slave 1 takes plain calls again.
        stop_dfu(kSlave);
    });
    if (!returned) {
        (void)scene.release(); // still in use by the calls that hang
        FAIL() << "a call never returned";
    }
    EXPECT_TRUE(ended) << "states: " << ::testing::PrintToString(Recorder::get().states(kSlave));
    EXPECT_TRUE(g_crossing->saw_progress_waiting) << "the progress callback did not wait for thread A";
    EXPECT_TRUE(g_crossing->a_call_returned);
    EXPECT_TRUE(g_crossing->progress_read_returned);
    EXPECT_EQ(g_crossing->progress_read, kHand2Identity.serial_number);
    EXPECT_EQ(scene->a_read, kHand2Identity.serial_number);
    const auto states = Recorder::get().states(kSlave);
    if (c.start) {
        // The Vorn1 start is refused at its begin; the serial Vorn2 start
        // earlier, since the update has the handler's connection.
        if (c.vorn1)
            EXPECT_TRUE(
                contains(log.at(log::Level::Warn), "[1] start_dfu, while dfu is not available, state: Transfer"));
        else
            EXPECT_TRUE(contains(log.at(log::Level::Debug), "start_dfu_vorn2, but is not Modbus or CAN device"));
        // The plain stop after the end changes nothing.
        EXPECT_EQ(states, kHappyStates);
        EXPECT_EQ(c.vorn1 ? scene->vorn1->boot.image() : scene->vorn2->boot.image(kSlave), image);
    } else {
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), DFU_STATE_ABORTED);
        EXPECT_EQ(std::count(states.begin(), states.end(), DFU_STATE_COMPLETED), 0);
    }
    EXPECT_TRUE(log.at(log::Level::Error).empty()) << ::testing::PrintToString(log.at(log::Level::Error));
    set_can_tx_callback(nullptr);
    set_dfu_progress_callback(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Crossings, UpdateBesideACallback,
                         ::testing::Values(CrossingCase{false, false}, CrossingCase{false, true},
                                           CrossingCase{true, false}, CrossingCase{true, true}),
                         crossing_name);

// A start_dfu made on a thread that holds nothing, beside a CAN update of the
// same slave (its start flow holds the slave's record for the whole
// transfer), waits for that update as long as it takes, then runs: the host
// sees both updates' states, and no Error line. The update is held up by a
// held bootloader reply for longer than the bounded wait of calls from inside
// host callbacks.
TEST(DfuStartBesideAnUpdate, APlainStartWaitsForTheRunningUpdateThenRuns) {
    LogCapture log;
    CanHand hand(true);
    hand.can.set_receive_timeout(30s);
    DeviceHandler *second = hand.open(kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.handlers.push_back(second);
    const Bytes image = random_bytes(200, 32);
    TempFile file(image);
    hand.boot.hold_reply(kSlave, 2); // StartUpgrade's
    const auto record = device_registry_get_or_create(kSlave);
    std::thread first([&] { start_dfu(hand.h(), kSlave, file.path().c_str(), 0); });
    ASSERT_TRUE(hand.boot.wait_for_commands(2, 10s));
    const uint64_t taken = record->lock.tickets_taken();
    std::atomic<bool> second_returned{false};
    std::thread later([&] {
        start_dfu(second, kSlave, file.path().c_str(), 0);
        second_returned = true;
    });
    EXPECT_TRUE(eventually([&] { return record->lock.tickets_taken() > taken; }, 10s))
        << "the second start did not wait for the slave's record";
    // Past the wait a call from inside a host callback would give up after.
    EXPECT_FALSE(eventually([&] { return second_returned.load(); }, kNestedDeviceWait + 500ms))
        << "the second start gave up while the first update ran";
    hand.boot.hold_reply(kSlave, 0); // the second update's own replies go out
    EXPECT_TRUE(hand.boot.release(kSlave));
    first.join();
    later.join();
    std::vector<uint8_t> twice = kHappyStates;
    twice.insert(twice.end(), kHappyStates.begin(), kHappyStates.end());
    EXPECT_EQ(Recorder::get().states(kSlave), twice);
    EXPECT_EQ(hand.boot.finished(kSlave), 2u);
    EXPECT_TRUE(log.at(log::Level::Error).empty()) << ::testing::PrintToString(log.at(log::Level::Error));
}

namespace {

// Every report the host received, in one timeline, and whether two ever overlapped.
struct Timeline {
    struct Entry {
        bool state;
        uint8_t value; // a state
        float progress;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<size_t> progress_seen{0};
    std::atomic<size_t> stop_at{0}; // the progress report that lets the stop go
    std::atomic<bool> stop_go{false};

    void add(Entry e) {
        if (inside.exchange(true)) ++overlaps;
        {
            std::lock_guard lock(mutex);
            entries.push_back(e);
        }
        inside = false;
    }
};
Timeline *g_timeline = nullptr;

void timeline_state(uint8_t slave, uint8_t state) {
    if (slave == kSlave) g_timeline->add({true, state, 0});
}

void timeline_progress(uint8_t slave, float progress) {
    if (slave != kSlave) return;
    g_timeline->add({false, 0, progress});
    if (++g_timeline->progress_seen != g_timeline->stop_at) return;
    // The stop comes while this report is under way: its Aborted waits for it.
    auto session = device_registry_get_or_create(kSlave)->device.dfu_session;
    const auto stops = [&] {
        std::lock_guard lock(session->mutex);
        return session->stops;
    };
    const uint64_t before = stops();
    g_timeline->stop_go = true;
    (void)eventually([&] { return stops() > before; }, 10s);
}

} // namespace

// A serial update stopped from another thread at a moment drawn at random:
// the reports of one slave never overlap, keep their order (the states in
// their order, progress rising), end with Aborted (or Completed, when the
// transfer, which a slow callback does not hold up, ended before the stop
// came), and that end has reached the host when stop_dfu returns; nothing
// is reported after it.
TEST(DfuReports, OneSlavesReportsNeverOverlapAndEndWithTheStop) {
    std::mt19937 random(4101);
    LogCapture log;
    Timeline timeline;
    g_timeline = &timeline;
    SerialHand hand;
    set_dfu_state_callback(&timeline_state);
    set_dfu_progress_callback(&timeline_progress);
    const Bytes image = random_bytes(1500, 33); // 25 chunks
    TempFile file(image);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        timeline.progress_seen = 0;
        timeline.stop_go = false;
        timeline.stop_at = std::uniform_int_distribution<size_t>(1, 23)(random);
        DeviceHandler *h = round == 0 ? hand.h : hand.open();
        start_dfu(h, kSlave, file.path().c_str(), 0);
        ASSERT_TRUE(eventually([&] { return timeline.stop_go.load(); }, 10s));
        stop_dfu(kSlave);
        std::vector<Timeline::Entry> seen;
        {
            std::lock_guard lock(timeline.mutex);
            seen = timeline.entries;
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().state &&
                    (seen.back().value == DFU_STATE_ABORTED || seen.back().value == DFU_STATE_COMPLETED))
            << "stop_dfu returned before the update's end was reported";
        ASSERT_TRUE(port_released(hand.line.path()));
        if (h != hand.h) modbus_close(h);
        hand.boot.release_all();
    }
    std::lock_guard lock(timeline.mutex);
    EXPECT_EQ(timeline.overlaps.load(), 0);
    // Each round: Starting, Started, Transfer, progress rising, Aborted or Completed, and nothing after it.
    size_t at = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint8_t> head{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER};
        for (uint8_t state : head) {
            ASSERT_LT(at, timeline.entries.size());
            EXPECT_TRUE(timeline.entries[at].state && timeline.entries[at].value == state) << at;
            ++at;
        }
        float last = 0;
        for (; at < timeline.entries.size() && !timeline.entries[at].state; ++at) {
            EXPECT_GT(timeline.entries[at].progress, last) << at;
            last = timeline.entries[at].progress;
        }
        ASSERT_LT(at, timeline.entries.size());
        EXPECT_TRUE(timeline.entries[at].value == DFU_STATE_ABORTED ||
                    timeline.entries[at].value == DFU_STATE_COMPLETED)
            << at << ": " << int(timeline.entries[at].value);
        ++at;
    }
    EXPECT_EQ(at, timeline.entries.size()) << "reports after the last end";
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
}

namespace {

// The hooks of a host slower than the transfer, on a session of its own:
// every report it got, in order, as text ("Transfer", "0.5"). A progress
// callback can be held (the host busy with it) until let go.
class HeldHost {
  public:
    explicit HeldHost(const std::shared_ptr<DfuSession> &session) {
        std::lock_guard lock(session->mutex);
        session->state_hook =
            std::make_shared<const DfuStateHook>([this](torva::DfuState s) { add(std::string(to_text(s))); });
        session->progress_hook = std::make_shared<const DfuProgressHook>([this](float p) {
            std::unique_lock lock(mutex_); // the value and the hold at once: a hold asked later is the next one's
            seen_.push_back(fmt::format("{}", p));
            changed_.notify_all();
            if (!hold_) return;
            hold_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        });
    }
    // The next progress callback, once it has its value, waits for let_go().
    void hold_next() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool wait_seen(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    }

  private:
    void add(std::string report) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(report));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    bool hold_ = false;
    bool held_ = false;
};

// The reports queued last, from `from` on.
std::vector<std::string> tail(const std::vector<std::string> &all, size_t from) {
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

} // namespace

// While the host is busy with one progress value, the transfer goes on: of
// the values queued meanwhile the host gets only the newest, and every state
// in its place. A call waits for the states queued before it, never for
// progress: a stop waits for the callback under way and its own Aborted,
// which drops the value still waiting; Completed comes after the last value.
TEST(DfuReports, AHostBusyWithOneValueGetsTheNewestNextAndEveryState) {
    auto session = std::make_shared<DfuSession>();
    HeldHost host(session);
    const auto progress = [&](float p) { session->locked([&] { session->notify_progress(p); }); };
    const auto busy_with = [&](float p, std::optional<torva::DfuState> before = std::nullopt) {
        host.hold_next();
        std::thread deliverer([&, p, before] {
            session->locked([&] {
                if (before) session->set_state(*before);
                session->notify_progress(p);
            });
        });
        EXPECT_TRUE(host.wait_held());
        return deliverer;
    };

    {
        SCOPED_TRACE("a backlog of values");
        std::thread deliverer = busy_with(0.01f, torva::DfuState::Transfer);
        for (int i = 2; i <= 50; ++i)
            progress(static_cast<float>(i) / 100.0f); // each returns at once: another thread delivers
        host.let_go();
        deliverer.join();
        ASSERT_TRUE(host.wait_seen(3));
        EXPECT_EQ(host.seen(), (std::vector<std::string>{"Transfer", "0.01", "0.5"}));
    }
    {
        SCOPED_TRACE("a wait with only progress queued");
        std::thread deliverer = busy_with(0.6f);
        progress(0.7f);
        auto waited = std::async(std::launch::async, [&] { session->wait_reported(false); });
        EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << "waited for progress values";
        host.let_go();
        deliverer.join();
        waited.get();
        ASSERT_TRUE(host.wait_seen(5));
        EXPECT_EQ(tail(host.seen(), 3), (std::vector<std::string>{"0.6", "0.7"}));
    }
    {
        SCOPED_TRACE("the last value, then Completed");
        std::thread deliverer = busy_with(0.8f);
        progress(0.9f);
        session->locked([&] {
            session->notify_progress(1.0f);
            session->set_state(torva::DfuState::Completed);
        });
        auto waited = std::async(std::launch::async, [&] { session->wait_reported(false); });
        EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout) << "returned before Completed was reported";
        host.let_go();
        deliverer.join();
        waited.get();
        EXPECT_EQ(tail(host.seen(), 5), (std::vector<std::string>{"0.8", "1", "Completed"}));
    }
    {
        SCOPED_TRACE("a stop");
        session->locked([&] { session->set_state(torva::DfuState::Transfer); });
        std::thread deliverer = busy_with(0.1f);
        progress(0.2f);
        progress(0.3f);
        auto stopped = std::async(std::launch::async, [&] { // as stop_dfu does
            session->locked([&] { session->set_state(torva::DfuState::Aborted); });
            session->wait_reported(false);
        });
        EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout) << "returned before Aborted was reported";
        host.let_go();
        deliverer.join();
        stopped.get();
        EXPECT_EQ(tail(host.seen(), 8), (std::vector<std::string>{"Transfer", "0.1", "Aborted"}));
    }
    EXPECT_EQ(host.seen().size(), 11u);
}

namespace {

// A host whose progress callback takes a while, and what the bootloader had
// received as each callback began and ended.
struct SlowProgressHost {
    std::function<size_t()> commands; // TransferData commands received so far
    std::mutex mutex;
    std::vector<float> values;
    std::vector<std::pair<size_t, size_t>> commands_around; // at entry, at return
};
SlowProgressHost *g_slow_progress = nullptr;

void slow_progress_callback(uint8_t, float value) {
    auto &host = *g_slow_progress;
    const size_t at_entry = host.commands();
    std::this_thread::sleep_for(5ms); // the host's own work
    std::lock_guard lock(host.mutex);
    host.values.push_back(value);
    host.commands_around.emplace_back(at_entry, host.commands());
}

} // namespace

// The transfer's own thread calls the progress callback after each chunk and
// waits for it: every value comes, in order, and over CAN no chunk goes out
// while the callback runs (on a serial line the command the reply asked for
// is written just before it, and nothing after it until it returns).
TEST(DfuReports, TheTransferWaitsForEachProgressCallback) {
    for (bool can : {true, false}) {
        SCOPED_TRACE(can ? "CAN FD" : "Modbus line");
        std::optional<CanHand> can_hand;
        std::optional<SerialHand> serial_hand;
        sim::DfuBootloader *boot = nullptr;
        DeviceHandler *h = nullptr;
        if (can) {
            can_hand.emplace(true);
            boot = &can_hand->boot;
            h = can_hand->h();
        } else {
            serial_hand.emplace();
            boot = &serial_hand->boot;
            h = serial_hand->h;
        }
        SlowProgressHost host;
        host.commands = [boot] {
            size_t n = 0;
            for (const auto &c : boot->commands())
                n += c.code == 0xF2;
            return n;
        };
        g_slow_progress = &host;
        set_dfu_progress_callback(&slow_progress_callback);
        constexpr size_t kChunks = 20; // of 60 bytes
        TempFile file(random_bytes(60 * kChunks));
        start_dfu(h, kSlave, file.path().c_str(), 0);
        ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
        set_dfu_progress_callback(nullptr);
        g_slow_progress = nullptr;

        std::lock_guard lock(host.mutex);
        ASSERT_EQ(host.values.size(), kChunks - 1) << "a value was skipped";
        for (size_t i = 0; i < host.values.size(); ++i) {
            EXPECT_FLOAT_EQ(host.values[i], static_cast<float>(i + 2) / static_cast<float>(kChunks));
            const auto [at_entry, at_return] = host.commands_around[i];
            EXPECT_LE(at_return, at_entry + (can ? 0 : 1)) << "the transfer went on during callback " << i;
        }
        Recorder::get().install();
    }
}
