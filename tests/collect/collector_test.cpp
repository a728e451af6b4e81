// Data collector handles through the C interface: creation, start, stop,
// wait and free in every order, stops mid-step, a thread that fails,
// releases in any order, and host callbacks on the collector's thread that
// call back into the library.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <sstream>
#include <thread>

#include "collect_fixture.h"
#include "link/returns_in_time.h"

using namespace collect_test;
using namespace torva::collect;

namespace {

// Polls `pred` until it holds or `timeout` passes.
template <typename Pred> bool eventually(Pred pred, Clock::duration timeout = kWait) {
    return torva::testing_support::eventually(pred, timeout);
}

bool logged(const LogCapture &log, Level level, const std::string &line) {
    return count_of(log.at(level), line) > 0;
}

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Host register callbacks that answer zeros at once. Reads made on the
// thread of the first read (the collector's) are counted and run a hook
// there; writes run a hook on the thread that makes them (C callbacks carry
// no user pointer).
struct Callbacks {
    static inline std::function<void()> on_read;
    static inline std::function<void()> on_write;
    static inline std::atomic<int> reads{0};
    static inline std::atomic<std::thread::id> reader{};
    static int read(uint8_t, uint16_t, uint16_t *out, uint16_t count) {
        std::fill_n(out, count, uint16_t{0});
        std::thread::id none{};
        reader.compare_exchange_strong(none, std::this_thread::get_id());
        if (reader.load() != std::this_thread::get_id()) return 0;
        ++reads;
        if (on_read) on_read();
        return 0;
    }
    static int write(uint8_t, uint16_t, const uint16_t *, uint16_t) {
        if (on_write) on_write();
        return 0;
    }
    Callbacks() {
        reads = 0;
        reader = std::thread::id{};
        set_modbus_read_input_callback(&read);
        set_modbus_write_callback(&write);
    }
    ~Callbacks() {
        set_modbus_read_input_callback(nullptr);
        set_modbus_write_callback(nullptr);
    }
};

// Host register callbacks that answer zeros at once, to the collectors
// and to the host's own calls; a read made on the thread named `host` runs
// the hook there.
struct HostReads {
    static inline std::function<void()> on_host_read;
    static inline std::atomic<std::thread::id> host{};
    static int read(uint8_t, uint16_t, uint16_t *out, uint16_t count) {
        std::fill_n(out, count, uint16_t{0});
        if (std::this_thread::get_id() == host.load() && on_host_read) on_host_read();
        return 0;
    }
    HostReads() { set_modbus_read_input_callback(&read); }
    ~HostReads() {
        set_modbus_read_input_callback(nullptr);
        on_host_read = nullptr;
        host = std::thread::id{};
    }
};

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process is asleep in the kernel (state S).
bool asleep(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')'); // the name may hold spaces and parentheses
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'S';
}

// A collector driven without sleeping (FakeTiming) that records its thread's id.
struct TidTiming : FakeTiming {
    using FakeTiming::FakeTiming;
    void iteration_started(uint64_t n, Clock::time_point t) override {
        FakeTiming::iteration_started(n, t);
        tid = own_tid();
    }
    std::atomic<pid_t> tid{0};
};

// Runs `f` on a thread of its own and returns its result; a call that has
// not returned after 30 s ends the process (it would hang the test).
template <typename F> auto within_30s(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "the call did not return within 30 s\n");
        std::abort();
    }
    return done.get();
}

using Collectors = RtuCollect;

} // namespace

TEST_F(Collectors, NullPointersAreRefusedWithoutTakingAShare) {
    EXPECT_EQ(data_collector_new_basic(nullptr, motor, 1, 100, 0), nullptr);
    EXPECT_EQ(data_collector_new_basic(h, nullptr, 1, 100, 0), nullptr);
    EXPECT_EQ(data_collector_new_capacitive(h, motor, nullptr, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_capacitive(nullptr, motor, touch, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_summary(h, nullptr, summary, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_summary(h, motor, nullptr, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_detailed(h, motor, nullptr, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_hybrid(h, motor, summary, nullptr, 1, 100, 10, 5, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_hybrid(h, motor, nullptr, detailed, 1, 100, 10, 5, 0), nullptr);
    EXPECT_EQ(data_collector_new_array_pressure(h, motor, nullptr, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_array_pressure(nullptr, motor, array, 1, 100, 10, 0), nullptr);
    EXPECT_EQ(motor->state.use_count(), 1);
    EXPECT_EQ(summary->state.use_count(), 1);
    EXPECT_EQ(h->box.shared.use_count(), 1);
    EXPECT_EQ(data_collector_start(nullptr), -1);
    EXPECT_EQ(data_collector_stop(nullptr), -1);
    EXPECT_EQ(data_collector_wait(nullptr), -1);
    EXPECT_EQ(data_collector_is_running(nullptr), -1);
    data_collector_free(nullptr);
}

// What each creating function stores; any slave id up to 247 and any rate is taken.
TEST_F(Collectors, CreationStoresTheSettingsOfItsKind) {
    struct Case {
        DataCollectorHandle *handle;
        DataCollectorConfig config;
        BuffersKind kind;
        bool summary, detailed;
    };
    using torva::TouchSensorType;
    const std::vector<Case> cases = {
        {data_collector_new_basic(h, motor, 247, 0, 1),
         {.slave_id = 247, .motor_frequency = 0, .enable_stats = true},
         BuffersKind::Basic, false, false},
        {data_collector_new_capacitive(h, motor, touch, 3, 100, 10, 0),
         {.slave_id = 3, .motor_frequency = 100, .touch_frequency = 10, .touch_sensor_type = TouchSensorType::Capacitive},
         BuffersKind::Capacitive, false, false},
        {data_collector_new_pressure_summary(h, motor, summary, 1, 100, 20, 7),
         {.slave_id = 1, .motor_frequency = 100, .touch_frequency = 20, .touch_sensor_type = TouchSensorType::Pressure,
          .enable_stats = true},
         BuffersKind::Pressure, true, false},
        {data_collector_new_pressure_detailed(h, motor, detailed, 1, 100, 25, 0),
         {.slave_id = 1, .motor_frequency = 100, .touch_frequency = 25, .touch_sensor_type = TouchSensorType::Pressure},
         BuffersKind::Pressure, false, true},
        {data_collector_new_pressure_hybrid(h, motor, summary, detailed, 1, 100, 20, 5, 0),
         {.slave_id = 1,
          .motor_frequency = 100,
          .touch_frequency = 20,
          .detailed_frequency = 5,
          .touch_sensor_type = TouchSensorType::Pressure},
         BuffersKind::Pressure, true, true},
        {data_collector_new_array_pressure(h, motor, array, 1, 100, 10, 0),
         {.slave_id = 1, .motor_frequency = 100, .touch_frequency = 10, .touch_sensor_type = TouchSensorType::ArrayPressure},
         BuffersKind::ArrayPressure, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &k = cases[i];
        ASSERT_NE(k.handle, nullptr) << i;
        const DataCollector &col = *k.handle->collector;
        EXPECT_EQ(col.config.slave_id, k.config.slave_id) << i;
        EXPECT_EQ(col.config.motor_frequency, k.config.motor_frequency) << i;
        EXPECT_EQ(col.config.touch_frequency, k.config.touch_frequency) << i;
        EXPECT_EQ(col.config.detailed_frequency, k.config.detailed_frequency) << i;
        EXPECT_EQ(col.config.touch_sensor_type, k.config.touch_sensor_type) << i;
        EXPECT_EQ(col.config.enable_stats, k.config.enable_stats) << i;
        EXPECT_EQ(col.buffers.kind, k.kind) << i;
        EXPECT_EQ(col.buffers.motor, motor->state) << i;
        EXPECT_EQ(col.buffers.summary != nullptr, k.summary) << i;
        EXPECT_EQ(col.buffers.detailed != nullptr, k.detailed) << i;
        EXPECT_EQ(col.max_motor_records, 1000u);
        EXPECT_EQ(col.max_touch_records, 1000u);
        EXPECT_EQ(col.live_motor_frequency.load(), k.config.motor_frequency);
        EXPECT_EQ(data_collector_is_running(k.handle), 0);
        data_collector_free(k.handle);
    }
    EXPECT_EQ(model.log().size(), 0u); // creation does no input or output
    EXPECT_TRUE(log.at(Level::Info).empty());
}

// A slave id above 247 (reserved on a Modbus bus) is refused by every
// creating function with an Error line; nothing is shared or sent.
TEST_F(Collectors, ASlaveIdAbove247IsRefusedAtCreation) {
    struct Case {
        std::string function;
        std::function<DataCollectorHandle *(uint8_t)> create;
    };
    const std::vector<Case> cases = {
        {"data_collector_new_basic", [&](uint8_t s) { return data_collector_new_basic(h, motor, s, 100, 0); }},
        {"data_collector_new_capacitive",
         [&](uint8_t s) { return data_collector_new_capacitive(h, motor, touch, s, 100, 10, 0); }},
        {"data_collector_new_pressure_summary",
         [&](uint8_t s) { return data_collector_new_pressure_summary(h, motor, summary, s, 100, 10, 0); }},
        {"data_collector_new_pressure_detailed",
         [&](uint8_t s) { return data_collector_new_pressure_detailed(h, motor, detailed, s, 100, 10, 0); }},
        {"data_collector_new_pressure_hybrid",
         [&](uint8_t s) { return data_collector_new_pressure_hybrid(h, motor, summary, detailed, s, 100, 10, 5, 0); }},
        {"data_collector_new_array_pressure",
         [&](uint8_t s) { return data_collector_new_array_pressure(h, motor, array, s, 100, 10, 0); }},
    };
    for (const auto &k : cases) {
        for (uint8_t slave : {248, 255}) {
            log.clear();
            EXPECT_EQ(k.create(slave), nullptr) << k.function << " " << int(slave);
            EXPECT_EQ(log.at(Level::Error), std::vector<std::string>{k.function + ": slave id " +
                                                                     std::to_string(slave) + " is out of range (0-247)"});
        }
        DataCollectorHandle *last = k.create(247);
        ASSERT_NE(last, nullptr) << k.function;
        data_collector_free(last);
    }
    EXPECT_EQ(h->box.shared.use_count(), 1);
    EXPECT_EQ(motor->state.use_count(), 1);
    EXPECT_EQ(model.log().size(), 0u);
}

TEST_F(Collectors, StartingTwiceStartsOneThread) {
    c = data_collector_new_basic(h, motor, kSlave, 200, 0);
    ASSERT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 1);
    ASSERT_TRUE(model.log().wait_for([](const auto &e) { return e.size() >= 2; }, kWait));
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 0); // at once, before the thread has ended
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(data_collector_wait(c), 0);
    auto info = log.at(Level::Info);
    EXPECT_EQ(starting(info, "Data collector started").size(), 1u);
    EXPECT_EQ(count_of(info, "Data collector stop signal sent"), 1u);
    EXPECT_EQ(count_of(info, "Data collector thread exiting"), 1u);
    EXPECT_TRUE(starting(log.at(Level::Warn), "Data collector is").empty());
}

// After a stop, a start does nothing until the thread has been waited for;
// then the collector runs again from the beginning on a new thread.
TEST_F(Collectors, AStoppedCollectorRestartsOnlyAfterAWait) {
    EXPECT_EQ(data_collector_wait(c = data_collector_new_basic(h, motor, kSlave, 200, 0)), 0); // never started
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(model.log().wait_for([](const auto &e) { return !e.empty(); }, kWait));
    data_collector_stop(c);
    EXPECT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 0);
    ASSERT_EQ(data_collector_wait(c), 0);
    EXPECT_EQ(starting(log.at(Level::Info), "Data collector started").size(), 1u);

    const size_t before = model.log().size();
    ASSERT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 1);
    ASSERT_TRUE(model.log().wait_for([before](const auto &e) { return e.size() > before; }, kWait));
    data_collector_free(c);
    c = nullptr;
    auto info = log.at(Level::Info);
    EXPECT_EQ(starting(info, "Data collector started").size(), 2u);
    // free returned after the thread had ended
    EXPECT_EQ(count_of(info, "Data collector thread exiting"), 2u);
}

TEST_F(Collectors, FreeingACollectorThatNeverRanLogsNothing) {
    c = data_collector_new_capacitive(h, motor, touch, kSlave, 100, 10, 1);
    EXPECT_EQ(data_collector_stop(c), 0);
    data_collector_free(c);
    c = nullptr;
    EXPECT_TRUE(log.lines().empty());
}

// The stop is noticed between two sleep slices: a collector at one reading a
// second ends long before its period is over.
TEST_F(Collectors, AStopEndsTheSleepWithinOneSlice) {
    struct CountingTiming : CollectorTiming {
        void sleep_for(Clock::duration d) override {
            slices.push_back(d);
            CollectorTiming::sleep_for(d);
        }
        std::vector<Clock::duration> slices;
    };
    c = data_collector_new_basic(h, motor, kSlave, 1, 0);
    auto timing = std::make_shared<CountingTiming>();
    c->collector->set_timing(timing);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(model.log().wait_for([](const auto &e) { return !e.empty(); }, kWait));
    data_collector_stop(c);
    ASSERT_EQ(data_collector_wait(c), 0);
    EXPECT_EQ(model.log().size(), 1u);
    EXPECT_LT(timing->slices.size(), 200u); // a whole period is 200 slices
    for (auto s : timing->slices) EXPECT_EQ(s, 5ms);
}

// The collector's thread has its sleeps end on time (no timer slack); the
// host's thread keeps its slack.
TEST_F(Collectors, TheCollectorThreadSleepsWithoutTimerSlack) {
    struct Watch : FakeTiming {
        using FakeTiming::FakeTiming;
        void iteration_started(uint64_t n, Clock::time_point t) override {
            FakeTiming::iteration_started(n, t);
            slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        }
        int slack = -1;
    };
    const int host = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_NE(host, static_cast<int>(kCollectorTimerSlackNs)) << "the test thread needs the usual slack";
    c = data_collector_new_basic(h, motor, kSlave, 100, 0);
    auto timing = std::make_shared<Watch>(1);
    timing->running = &c->collector->running;
    c->collector->set_timing(timing);
    run_to_end(c);
    EXPECT_EQ(timing->slack, static_cast<int>(kCollectorTimerSlackNs));
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), host);
}

// Stopped while its step waits for the device lock: the step lets the lock go
// as soon as it has it; nothing is read or appended.
TEST_F(Collectors, AStopWhileWaitingForTheDeviceLockReadsNothing) {
    struct Signal : FakeTiming {
        using FakeTiming::FakeTiming;
        void iteration_started(uint64_t n, Clock::time_point t) override {
            FakeTiming::iteration_started(n, t);
            began.test_and_set();
            began.notify_all();
        }
        std::atomic_flag began;
    };
    for (bool capacitive : {false, true}) {
        log.clear();
        c = capacitive ? data_collector_new_capacitive(h, motor, touch, kSlave, 100, 100, 0)
                       : data_collector_new_basic(h, motor, kSlave, 100, 0);
        auto timing = std::make_shared<Signal>(1000);
        timing->running = &c->collector->running;
        c->collector->set_timing(timing);
        {
            torva::TicketGuard held(*h->box.shared, h->box.shared->lock.take_ticket());
            ASSERT_EQ(data_collector_start(c), 0);
            timing->began.wait(false);
            data_collector_stop(c);
        }
        ASSERT_EQ(data_collector_wait(c), 0);
        EXPECT_EQ(model.log().size(), 0u);
        EXPECT_EQ(motor_buffer_len(motor), 0u);
        auto info = log.at(Level::Info);
        if (capacitive) {
            EXPECT_EQ(log.at(Level::Error),
                      std::vector<std::string>{"Combined motor+touch data collection error: Collector stopped"});
            EXPECT_EQ(count_of(info, "Collection Stats [Loop: 1] - Motor: success=0, errors=1, avg=0ms | Touch: "
                                     "success=0, errors=1, avg=0ms"),
                      1u);
        } else {
            EXPECT_TRUE(logged(log, Level::Debug, "Motor collection stopped: Collector stopped"));
            EXPECT_EQ(count_of(info, "Collection Stats [Loop: 1] - Motor: success=0, errors=0, avg=0ms | Touch: "
                                     "success=0, errors=0, avg=0ms"),
                      1u);
        }
        data_collector_free(c);
        c = nullptr;
    }
}

// Stopped during its reads: a motor-only step drops the record it read; a
// combined step completes and appends both readings.
TEST_F(Collectors, AStopDuringTheReadsDropsOnlyAMotorOnlyRecord) {
    // The hand stops the collector when it has the first read and before it
    // answers, so the stop lands during the read.
    // Shared with the hand's thread, which runs the hook: no stack slot of
    // this test that the hand could touch after the test has left it.
    auto reading = std::make_shared<std::atomic<DataCollectorHandle *>>(nullptr);
    model.set_faults(kSlave, {.before_reply = [reading] {
                                  if (DataCollectorHandle *r = reading->exchange(nullptr)) data_collector_stop(r);
                              }});
    for (bool capacitive : {false, true}) {
        model.log().clear();
        c = capacitive ? data_collector_new_capacitive(h, motor, touch, kSlave, 100, 100, 0)
                       : data_collector_new_basic(h, motor, kSlave, 100, 0);
        drive(c, 1000);
        *reading = c;
        ASSERT_EQ(data_collector_start(c), 0);
        ASSERT_TRUE(model.log().wait_for([](const auto &e) { return !e.empty(); }, kWait)); // the status read is out
        ASSERT_EQ(data_collector_wait(c), 0); // returns once the hand has stopped it
        if (capacitive) {
            EXPECT_EQ(reads(model), (std::vector<Read>{kStatusRead, {4200, 30}}));
            EXPECT_EQ(motor_buffer_len(motor), 1u);
            EXPECT_EQ(lengths(*touch->state), (std::array<size_t, 5>{1, 1, 1, 1, 1}));
        } else {
            EXPECT_EQ(reads(model), std::vector<Read>{kStatusRead});
            EXPECT_EQ(motor_buffer_len(motor), 0u);
            EXPECT_TRUE(logged(log, Level::Debug, "Motor collection stopped: Collector stopped"));
        }
        data_collector_free(c);
        c = nullptr;
    }
}

// The host may release the buffers and close the handler first: the
// collector keeps what it uses alive, goes on appending, and fails its reads
// once the port is closed.
TEST_F(Collectors, BuffersAndHandlerMayBeReleasedBeforeTheCollector) {
    c = data_collector_new_basic(h, motor, kSlave, 1000, 0);
    drive(c, 1'000'000);
    std::shared_ptr<MotorState> state = motor->state;
    motor_buffer_free(motor);
    motor = nullptr;
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(eventually([&] { return lengths(*state)[0] >= 3; }));
    modbus_close(h);
    h = nullptr;
    ASSERT_TRUE(eventually([&] { return !starting(log.at(Level::Warn), "Motor data collection error: ").empty(); }));
    data_collector_free(c);
    c = nullptr;
    EXPECT_EQ(state.use_count(), 1);
    EXPECT_TRUE(logged(log, Level::Info, "Data collector thread exiting"));
}

// A thread that fails unexpectedly ends, clears the running flag, and the
// wait that joins it logs the failure; the collector can run again.
TEST_F(Collectors, AFailingThreadIsReportedByItsWait) {
    struct BrokenSleep : FakeTiming {
        using FakeTiming::FakeTiming;
        void sleep_for(Clock::duration) override { throw std::runtime_error("sleep refused"); }
    };
    c = data_collector_new_basic(h, motor, kSlave, 100, 0);
    c->collector->set_timing(std::make_shared<BrokenSleep>(1));
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(eventually([&] { return data_collector_is_running(c) == 0; }));
    EXPECT_EQ(data_collector_start(c), 0); // not yet waited for: nothing starts
    EXPECT_EQ(data_collector_wait(c), 0);
    auto errors = starting(log.at(Level::Error), "Data collector thread join failed");
    EXPECT_EQ(errors, std::vector<std::string>{"Data collector thread join failed: sleep refused"});
    EXPECT_EQ(data_collector_wait(c), 0); // reported once
    EXPECT_EQ(starting(log.at(Level::Error), "Data collector thread join failed").size(), 1u);

    model.log().clear();
    drive(c, 2);
    run_to_end(c);
    EXPECT_EQ(reads(model).size(), 2u);
}

// A free on one thread while another waits: the wait finishes first, the free
// then finds nothing to join, and neither touches freed memory.
TEST_F(Collectors, FreeBesideAnotherThreadsWait) {
    c = data_collector_new_basic(h, motor, kSlave, 500, 0);
    std::shared_ptr<ThreadSlot> slot = c->slot;
    ASSERT_EQ(data_collector_start(c), 0);
    std::atomic<int> waited{-2};
    std::thread waiter([&] { waited = data_collector_wait(c); });
    // Once the slot is held the waiter is joining the thread.
    ASSERT_TRUE(eventually([&] { return slot->held(); }));
    data_collector_free(c);
    c = nullptr;
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(count_of(log.at(Level::Info), "Data collector thread exiting"), 1u);
}

// A host callback on the collector's thread may wait for the collector (it
// returns at once, even while another thread is joining it), start it and
// stop it; a blocking call on the same handler is refused, and a
// fire-and-forget command runs on the collector pool after the step.
TEST_F(Collectors, HostCallbacksOnTheCollectorThreadMayCallBack) {
    Callbacks host;
    c = data_collector_new_basic(h, motor, kSlave, 1000, 0);
    std::atomic<int> self_wait{-2}, self_start{-2};
    std::atomic<bool> blocking_refused{false};
    std::string writer;
    std::atomic<bool> wrote{false};
    Callbacks::on_write = [&] {
        writer = thread_name();
        wrote = true;
    };
    Callbacks::on_read = [&] {
        if (Callbacks::reads == 2) {
            torva_set_finger_position(h, kSlave, FINGER_ID_INDEX, 500);
            CMotorStatusData *blocked = torva_get_motor_status(h, kSlave);
            blocking_refused = blocked == nullptr;
            free_motor_status_data(blocked);
        }
        if (Callbacks::reads == 4) {
            self_start = data_collector_start(c);
            self_wait = data_collector_wait(c);
            data_collector_stop(c);
        }
    };
    ASSERT_EQ(data_collector_start(c), 0);
    std::atomic<int> waited{-2};
    std::thread waiter([&] { waited = data_collector_wait(c); });
    waiter.join(); // ends once the callback has stopped the collector
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(self_start.load(), 0);
    EXPECT_EQ(self_wait.load(), 0);
    EXPECT_TRUE(blocking_refused.load());
    ASSERT_TRUE(eventually([&] { return wrote.load(); }));
    EXPECT_EQ(writer, "collector-worke");
    EXPECT_EQ(motor_buffer_len(motor), 3u); // the fourth record was read after the stop
    EXPECT_TRUE(logged(log, Level::Warn, "Data collector wait called on its own thread: it cannot wait for itself"));
    Callbacks::on_read = nullptr;
    Callbacks::on_write = nullptr;
}

// A host callback may free the collector from its own thread, even during
// its first reading, before the start has returned: the thread finishes its
// step, ends on its own and releases the collector.
TEST_F(Collectors, AHostCallbackMayFreeTheCollectorFromItsOwnThread) {
    Callbacks host;
    DataCollectorHandle *own = data_collector_new_basic(h, motor, kSlave, 1000, 0);
    std::weak_ptr<DataCollector> alive = own->collector;
    Callbacks::on_read = [&] { data_collector_free(own); };
    ASSERT_EQ(data_collector_start(own), 0);
    ASSERT_TRUE(eventually([&] { return alive.expired(); }));
    EXPECT_TRUE(logged(log, Level::Info, "Data collector thread exiting"));
    EXPECT_EQ(Callbacks::reads.load(), 1);
    EXPECT_EQ(motor_buffer_len(motor), 0u); // read after the stop: dropped
    Callbacks::on_read = nullptr;
}

// A host callback of a blocking call, holding the device lock, may free a
// collector whose step waits for that lock, or stop it and wait for it: the
// step gives its turn up, the thread ends and the call returns. A second
// collector queued on the same handler, behind the given-up turn, goes on
// collecting, and the handler serves the next call.
TEST_F(Collectors, AHostCallbackHoldingTheDeviceLockMayEndAQueuedCollector) {
    HostReads host;
    for (bool free_it : {true, false}) {
        SCOPED_TRACE(free_it ? "free" : "stop and wait");
        log.clear();
        MotorBuffer *other_motor = motor_buffer_new(64);
        DataCollectorHandle *ended = data_collector_new_basic(h, motor, kSlave, 1000, 0);
        DataCollectorHandle *other = data_collector_new_basic(h, other_motor, kSlave, 1000, 0);
        auto watch = [](DataCollectorHandle *x) {
            auto t = std::make_shared<TidTiming>(UINT64_MAX);
            t->running = &x->collector->running;
            x->collector->set_timing(t);
            return t;
        };
        auto ended_timing = watch(ended), other_timing = watch(other);
        ASSERT_EQ(data_collector_start(ended), 0);
        ASSERT_EQ(data_collector_start(other), 0);

        std::atomic<bool> both_queued{false};
        std::atomic<size_t> threads_ended_in_callback{0};
        HostReads::on_host_read = [&] {
            // Both collectors loop without sleeping: asleep means waiting for the lock.
            both_queued = eventually([&] {
                const pid_t a = ended_timing->tid, b = other_timing->tid;
                return a != 0 && b != 0 && asleep(a) && asleep(b);
            });
            if (free_it) {
                data_collector_free(ended);
            } else {
                data_collector_stop(ended);
                data_collector_wait(ended);
            }
            threads_ended_in_callback = count_of(log.at(Level::Info), "Data collector thread exiting");
        };
        CMotorStatusData *status = within_30s([&] {
            HostReads::host = std::this_thread::get_id();
            CMotorStatusData *r = torva_get_motor_status(h, kSlave);
            HostReads::host = std::thread::id{}; // a later thread may get the same id
            return r;
        });
        HostReads::on_host_read = nullptr;
        EXPECT_NE(status, nullptr);
        free_motor_status_data(status);
        EXPECT_TRUE(both_queued.load());
        EXPECT_EQ(threads_ended_in_callback.load(), 1u);
        if (!free_it) {
            EXPECT_EQ(data_collector_is_running(ended), 0);
            data_collector_free(ended);
        }

        EXPECT_EQ(data_collector_is_running(other), 1);
        motor_buffer_clear(other_motor); // full by now, perhaps: only new records show it collects
        EXPECT_TRUE(eventually([&] { return motor_buffer_len(other_motor) > 0; }));
        status = within_30s([&] { return torva_get_motor_status(h, kSlave); });
        EXPECT_NE(status, nullptr);
        free_motor_status_data(status);
        data_collector_free(other);
        motor_buffer_free(other_motor);
    }
}
