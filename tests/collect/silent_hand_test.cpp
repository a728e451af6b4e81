// A basic data collector at 200 Hz on a Modbus RTU hand that stops
// answering for a while and then answers again: once the hand is back, the
// requests its silence left unanswered cost the collector at most one wait
// for a late reply, so within half a second it reads at (nearly) its rate
// again, counted at the hand: no pause that a wait for its own late reply
// (a hold) makes, and at least half its rate before the silence (counted
// the same way: a machine too busy to give the collector its 200 reads a
// second is held to what it gave).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "collect_fixture.h"

using namespace collect_test;

namespace {

using Entries = torva::sim::RequestLog::Entries;

// The reads the hand got in [from, to), by when the library wrote them, and
// the longest stretch of that span without one.
struct Reads {
    size_t count = 0;
    Clock::duration longest_pause{};
};

Reads reads_in(const Entries &log, Clock::time_point from, Clock::time_point to) {
    Reads r;
    Clock::time_point last = from;
    for (const auto &e : log) {
        if ((e.function != 3 && e.function != 4) || e.written < from || e.written >= to) continue;
        ++r.count;
        r.longest_pause = std::max(r.longest_pause, e.written - last);
        last = std::max(last, e.written);
    }
    r.longest_pause = std::max(r.longest_pause, to - last);
    return r;
}

std::chrono::milliseconds ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

class SilentHandCollect : public RtuCollect, public ::testing::WithParamInterface<std::chrono::milliseconds> {
  protected:
    SilentHandCollect() : RtuCollect(HARDWARE_TYPE_VORN2_BASIC) {}
};

TEST_P(SilentHandCollect, ReadsAtItsRateHalfASecondAfterTheHandIsBack) {
    c = data_collector_new_basic(h, motor, kSlave, 200, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(model.log().wait_for([](const auto &e) { return e.size() >= 20; }, kWait)) << "the collector reads";
    const auto first = Clock::now();
    std::this_thread::sleep_until(first + 1s); // the second before the silence
    model.set_faults(kSlave, torva::sim::Faults{.silent = true});
    std::this_thread::sleep_for(GetParam()); // the silence under test
    model.clear_faults(kSlave);
    const auto back = Clock::now();
    const auto from = back + 500ms, to = back + 1500ms;
    std::this_thread::sleep_until(to); // the second measured
    ASSERT_EQ(data_collector_stop(c), 0);
    ASSERT_EQ(data_collector_wait(c), 0);
    const auto log = model.log().entries();
    const Reads before = reads_in(log, first, first + 1s);
    const Reads after = reads_in(log, from, to);
    // A read that waits for its own late reply after the hand is back (a
    // hold) keeps the collector from the hand about 400 ms: a pause of 390 ms
    // or more (one hold in the second also leaves fewer than 150 of 200
    // reads). A busy machine's scheduling pauses the collector far less than
    // that (tens of ms, 150 ms at worst seen with the tests run sixteen to
    // two cores under ASan).
    EXPECT_LT(ms(after.longest_pause), 250ms)
        << "the longest pause between reads in the second from 0.5 s after the hand was back; it read " << after.count
        << " times then, " << before.count << " times in the second before the silence";
    // A wait on every read after the return (each read taking its 150 ms
    // wait for a late reply, say) leaves a few reads a second. The rate
    // before the silence is what this machine gives the collector; its load
    // changes from one second to the next (down to two thirds of it seen),
    // so half of it is asked for.
    EXPECT_GE(after.count, before.count / 2)
        << "reads the hand got in the second from 0.5 s after it was back, " << before.count
        << " in the second before the silence (longest pause " << ms(after.longest_pause).count() << " ms, before "
        << ms(before.longest_pause).count() << " ms)";
}

INSTANTIATE_TEST_SUITE_P(Silences, SilentHandCollect, ::testing::Values(1200ms, 3000ms),
                         [](const auto &info) { return std::to_string(info.param.count()) + "ms"; });

} // namespace
