// The collection loop against a simulated hand: which readings each kind of
// collector makes in which iteration (counted at the hand), the records they
// leave, the period and its sleep slices (on a virtual clock), and the start,
// failure and statistics log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "collect/loop_plan.h"
#include "collect/steps.h"
#include "collect_fixture.h"
#include "motion/motor_status.h"

using namespace collect_test;
using namespace torva::collect;

namespace {

// The values differ from register to register, so a test can tell from a record which register it
// came from: counting(601, 6) gives 601 to 606.
std::vector<uint16_t> counting(uint16_t first, size_t n) {
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The reads of a run whose iteration n makes `per_iteration(n)`.
template <typename F> std::vector<Read> expected_reads(uint64_t iterations, F per_iteration) {
    // Joins the reads of all iterations into one flat list. Comparing it with what the hand
    // received checks the order, the addresses and the total at once, so an extra, missing or
    // swapped read fails the test.
    std::vector<Read> out;
    for (uint64_t n = 0; n < iterations; ++n) {
        std::vector<Read> r = per_iteration(n);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Each pair is the first register and the number of registers of one read, in the form the hand
// records it. The tests below preset values at the same addresses.
const Read kTouchRead{4200, 30};
const Read kSummaryRead{6001, 6};
const Read kDetailedRead{6010, 91};
// One array reading takes two reads, this head and then the values at 8100, so a touch iteration
// of the array collector shows three reads with the motor status.
const Read kArrayHeadRead{8020, 2};
const Read kArrayValuesRead{8100, 25};

// Pops up to four records of each of the six queues of a pressure buffer.
template <typename T, typename B, typename Pop> std::array<std::vector<T>, 6> pop_parts(B *buffer, Pop pop) {
    // Four slots per queue are more than the two records the callers expect, so a surplus record
    // shows up in the counts instead of being cut off.
    T q[6][4];
    T *outs[6] = {q[0], q[1], q[2], q[3], q[4], q[5]};
    // The counts start at zero so that a pop that fails without writing them yields empty vectors.
    size_t maxs[6] = {4, 4, 4, 4, 4, 4}, counts[6] = {};
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(pop(buffer, outs, maxs, counts), 0);
    std::array<std::vector<T>, 6> out;
    // Copies just the filled slots; the rest of q may never have been written.
    for (size_t i = 0; i < 6; ++i) out[i].assign(q[i], q[i] + counts[i]);
    return out;
}

// Hands another hardware type to the shared fixture. Tests that name RtuCollect directly run with
// its default type.
class Vorn1Collect : public RtuCollect {
  protected:
    Vorn1Collect() : RtuCollect(HARDWARE_TYPE_VORN1_BASIC) {}
};
// Presets both pressure blocks: the six summary registers hold 601 to 606 and the 91 detailed
// registers 1000 to 1090, so a detailed value minus 1000 is its offset in the block.
class PressureCollect : public RtuCollect {
  protected:
    PressureCollect() : RtuCollect(HARDWARE_TYPE_VORN2_TOUCH_PRESSURE) {}
    void SetUp() override {
        // This override replaces the base set-up, so it has to call it; otherwise whatever the
        // shared fixture prepares there would be skipped.
        RtuCollect::SetUp();
        model.set(kSlave, Bank::Input, 6001, counting(601, 6));
        model.set(kSlave, Bank::Input, 6010, counting(1000, 91));
    }
};
// Presets no registers; the one test that uses this fixture writes the head and the values itself.
class ArrayCollect : public RtuCollect {
  protected:
    ArrayCollect() : RtuCollect(HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE) {}
};

} // namespace

// A first-generation hand reports the status in tenths: the records carry the
// scaled values, one per iteration, and the period is slept in 5 ms slices.
TEST_F(Vorn1Collect, BasicCollectorReadsTheScaledStatusEveryPeriod) {
    c = data_collector_new_basic(h, motor, kSlave, 100, 0);
    // The returned timing keeps the list of requested sleeps, which the last check counts: four
    // full periods of two slices and one slice of the fifth make nine.
    auto timing = drive(c, 5);
    run_to_end(c);
    EXPECT_EQ(reads(model), std::vector<Read>(5, kStatusRead));
    auto records = pop_motor(motor);
    // Stops the test here if the count is wrong; the loop below would otherwise pass on an empty
    // list.
    ASSERT_EQ(records.size(), 5u);
    for (const auto &r : records) {
        EXPECT_EQ(std::vector<uint16_t>(r.positions, r.positions + 6),
                  (std::vector<uint16_t>{1000, 2000, 3000, 4000, 5000, 6000}));
        EXPECT_EQ(std::vector<int16_t>(r.speeds, r.speeds + 6), (std::vector<int16_t>{10, 20, 30, 40, 50, -10}));
        EXPECT_EQ(std::vector<int16_t>(r.currents, r.currents + 6),
                  (std::vector<int16_t>{70, 80, 90, 100, 110, 120}));
        EXPECT_EQ(std::vector<uint8_t>(r.states, r.states + 6), (std::vector<uint8_t>{0, 1, 2, 3, 255, 255}));
    }
    // 10 ms periods: two slices each; the fifth iteration is stopped in its first.
    EXPECT_EQ(timing->sleeps, std::vector<Clock::duration>(9, 5ms));
}

// Capacitive at 100 and 25 per second: touch with the motor status at
// iterations 0, 4, 8; the records equal what the hand reports.
TEST_F(RtuCollect, CapacitiveCollectorReadsTouchEveryFourthPeriod) {
    // Thirty different values make the five fingers' items differ, so a finger stored in the wrong
    // queue fails the byte comparison below.
    model.set(kSlave, Bank::Input, 4200, counting(1, 30));
    // The touch divisor is the motor rate over the touch rate, 100 / 25 = 4.
    c = data_collector_new_capacitive(h, motor, touch, kSlave, 100, 25, 0);
    drive(c, 9);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(9, [](uint64_t n) {
                  return n % 4 == 0 ? std::vector<Read>{kStatusRead, kTouchRead} : std::vector<Read>{kStatusRead};
              }));
    // A touch iteration reads the motor status too, so all nine iterations leave a motor record,
    // not just the six without touch.
    EXPECT_EQ(pop_motor(motor).size(), 9u);
    // The library's direct call on the same registers gives the reference record. It comes after
    // the check of the reads, because it sends a read of its own.
    CTouchFingerData *direct = torva_get_touch_status(h, kSlave);
    ASSERT_NE(direct, nullptr);
    CTouchFingerItem q[5][4];
    CTouchFingerItem *outs[5] = {q[0], q[1], q[2], q[3], q[4]};
    size_t maxs[5] = {4, 4, 4, 4, 4}, counts[5];
    // The pop fills counts, which is not initialised above, so the test must not go on to read it
    // if the pop failed.
    ASSERT_EQ(touch_buffer_pop_all(touch, outs, maxs, counts), 0);
    for (size_t f = 0; f < 5; ++f) {
        // Must hold before the inner loop, which compares three slots per finger and would read
        // unfilled ones if fewer records had come.
        ASSERT_EQ(counts[f], 3u) << f;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(std::memcmp(&q[f][k], &direct->fingers[f], sizeof(CTouchFingerItem)), 0) << f << "/" << k;
    }
    free_touch_finger_data(direct);
}

// 100 / 20 gives a divisor of 5, so of six iterations the first and the last read the summary, and
// every queue ends with two records.
TEST_F(PressureCollect, SummaryCollectorReadsAtTheSummaryRate) {
    c = data_collector_new_pressure_summary(h, motor, summary, kSlave, 100, 20, 0);
    drive(c, 6);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(6, [](uint64_t n) {
                  return n % 5 == 0 ? std::vector<Read>{kStatusRead, kSummaryRead} : std::vector<Read>{kStatusRead};
              }));
    auto q = pop_parts<uint16_t>(summary, &pressure_summary_buffer_pop_all);
    // Queue i takes register 6001 + i, whose preset is 601 + i. The registers do not change during
    // the run, so both records of a queue are equal.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(q[i], std::vector<uint16_t>(2, static_cast<uint16_t>(601 + i))) << i;
}

// 100 / 25 gives a divisor of 4, so five iterations read the detailed block at 0 and 4. The 91
// values are cut in register order: 9 for the first part, 46 for the last.
TEST_F(PressureCollect, DetailedCollectorSplitsTheReadingIntoSixParts) {
    c = data_collector_new_pressure_detailed(h, motor, detailed, kSlave, 100, 25, 0);
    drive(c, 5);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(5, [](uint64_t n) {
                  return n % 4 == 0 ? std::vector<Read>{kStatusRead, kDetailedRead} : std::vector<Read>{kStatusRead};
              }));
    auto q = pop_parts<PressureDetailedItem>(detailed, &pressure_detailed_buffer_pop_all);
    // The checks below index the second record of the first part and the first record of the last
    // two, so the sizes have to be right first.
    for (size_t i = 0; i < 6; ++i) ASSERT_EQ(q[i].size(), 2u) << i;
    EXPECT_EQ(q[0][1].count, 9);
    EXPECT_EQ(q[0][1].values[0], 1000);
    // Slot 9 lies past the part's count of 9 and must be zero. If the cut were one register too
    // long it would hold 1009, the first value of the next part.
    EXPECT_EQ(q[0][1].values[9], 0);
    // Four parts of 9 come before this one: 1000 + 4 * 9 = 1036.
    EXPECT_EQ(q[4][0].values[0], 1036);
    EXPECT_EQ(q[5][0].count, 46);
    // The last part starts at offset 45 and holds 46 values, so its final one is the block's last
    // register, 1000 + 45 + 45 = 1090.
    EXPECT_EQ(q[5][0].values[45], 1090);
}

// Hybrid at 100, 10 and 5: summary every 10 iterations, detailed every 20,
// both in one hold of the device lock when both are due.
TEST_F(PressureCollect, HybridCollectorInterleavesSummaryAndDetailed) {
    c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, kSlave, 100, 10, 5, 0);
    // Ends just after iteration 40, where both readings are due: summary at 0, 10, 20, 30 and 40,
    // detailed at 0, 20 and 40.
    drive(c, 41);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(41, [](uint64_t n) {
                  // Tested before the 10, because a multiple of 20 is also a multiple of 10 and
                  // would otherwise lose its detailed read.
                  if (n % 20 == 0) return std::vector<Read>{kStatusRead, kSummaryRead, kDetailedRead};
                  if (n % 10 == 0) return std::vector<Read>{kStatusRead, kSummaryRead};
                  return std::vector<Read>{kStatusRead};
              }));
    auto s = lengths(*summary->state);
    auto d = lengths(*detailed->state);
    // One summary reading adds one record to each of the six queues, so all have the same length;
    // the same goes for the detailed queues.
    EXPECT_EQ(s, (std::array<size_t, 6>{5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(d, (std::array<size_t, 6>{3, 3, 3, 3, 3, 3}));
    auto info = log.at(Level::Info);
    EXPECT_EQ(count_of(info, "Collection Stats [Loop: 41] - Motor: success=41, errors=0, avg=0ms | Summary: "
                             "success=5, errors=0, avg=0ms | Detailed: success=3, errors=0, avg=0ms"),
              1u);
}

// Both pressure buffers but a detailed rate above the motor rate: no hybrid
// mode, the detailed buffer never fills. A summary rate of 0 in hybrid mode:
// detailed-only steps at the detailed divisor.
TEST_F(PressureCollect, HybridModeNeedsADetailedRateNotAboveTheMotorRate) {
    // Detailed at 200 exceeds the motor rate of 100, so just the summary is planned, with divisor
    // 100 / 50 = 2.
    c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, kSlave, 100, 50, 200, 0);
    drive(c, 4);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(4, [](uint64_t n) {
                  return n % 2 == 0 ? std::vector<Read>{kStatusRead, kSummaryRead} : std::vector<Read>{kStatusRead};
              }));
    EXPECT_EQ(lengths(*detailed->state), (std::array<size_t, 6>{}));
    // The handle variable is reused below, so the first collector is freed before its handle is
    // overwritten.
    data_collector_free(c);

    // The hand's log still holds the first run's reads, which would spoil the comparison for the
    // second.
    model.log().clear();
    // The summary rate of 0 takes the summary out of the plan; the detailed divisor is 100 / 50 =
    // 2, so iterations 0 and 2 read it.
    c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, kSlave, 100, 0, 50, 0);
    drive(c, 4);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(4, [](uint64_t n) {
                  return n % 2 == 0 ? std::vector<Read>{kStatusRead, kDetailedRead} : std::vector<Read>{kStatusRead};
              }));
    // A detailed-only step of a hybrid collector counts as detailed.
    EXPECT_EQ(count_of(log.at(Level::Info), "Collection Stats [Loop: 4] - Motor: success=4, errors=0, avg=0ms | "
                                            "Summary: success=0, errors=0, avg=0ms | Detailed: success=2, errors=0, "
                                            "avg=0ms"),
              1u);
}

TEST_F(ArrayCollect, ArrayPressureCollectorKeepsTheHandsRecords) {
    // The second head register becomes the record's flag, checked as 1 below; the status is
    // compared with what the direct call makes of the same registers.
    model.set(kSlave, Bank::Input, 8020, {0x0203, 1});
    model.set(kSlave, Bank::Input, 8100, counting(50, 25));
    c = data_collector_new_array_pressure(h, motor, array, kSlave, 100, 50, 0);
    drive(c, 4);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(4, [](uint64_t n) {
                  return n % 2 == 0 ? std::vector<Read>{kStatusRead, kArrayHeadRead, kArrayValuesRead}
                                    : std::vector<Read>{kStatusRead};
              }));
    // Called after the run, so its own reads do not enter the list checked above.
    CArrayPressureTouchData *direct = torva_get_array_pressure_touch_data(h, kSlave);
    ASSERT_NE(direct, nullptr);
    CArrayPressureTouchData out[4];
    // This pop returns the number of records rather than 0 for success: two, from iterations 0 and
    // 2.
    ASSERT_EQ(array_pressure_touch_buffer_pop_all(array, out, 4), 2);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(out[k].status, direct->status);
        EXPECT_EQ(out[k].flag, 1);
        EXPECT_EQ(out[k].count, 25);
        EXPECT_EQ(std::memcmp(out[k].values, direct->values, sizeof out[k].values), 0);
    }
    free_array_pressure_touch_data(direct);
}

// No C function builds a three-axis force collector; the loop serves one.
TEST_F(RtuCollect, ForceCollectorFillsItsOwnQueue) {
    // Switches the slave's hardware type through the C interface, since this test runs on the
    // default fixture.
    torva_set_hardware_type(h, kSlave, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D);
    // Eight registers from 0x0101 to 0x0108, so the last one is recognisable in the record.
    model.set(kSlave, Bank::Input, 7100, counting(0x0101, 8));
    // Assembled by hand with a force queue of four records; b keeps its own share of that queue,
    // so the test can look into it after the run.
    CollectorBuffers b{.kind = BuffersKind::Force3d,
                       .motor = motor->state,
                       .force3d = std::make_shared<Force3dState>(4)};
    DataCollector collector({.slave_id = kSlave,
                             .motor_frequency = 100,
                             .touch_frequency = 50,
                             .touch_sensor_type = torva::TouchSensorType::Force3D},
                            h->box, b);
    auto timing = std::make_shared<FakeTiming>(3);
    // The timing needs the address of the running flag, because it ends the run by clearing it
    // after the given number of iterations.
    timing->running = &collector.running;
    collector.set_timing(timing);
    // run() is called directly on the test's thread, without a start, so the flag has to be set
    // here. With the flag clear the loop would log its start and end lines and read nothing.
    collector.running = true;
    collector.run();
    EXPECT_EQ(reads(model), (std::vector<Read>{kStatusRead, {7100, 8}, kStatusRead, kStatusRead, {7100, 8}}));
    // Must hold before front() below, which is undefined on an empty queue.
    ASSERT_EQ(lengths(*b.force3d), (std::array<size_t, 1>{2}));
    // The eighth register, 0x0101 + 7 = 0x0108, ends up in the summary word of the fourth finger.
    EXPECT_EQ(b.force3d->queues[0].front().fingers[3].summary.word, 0x0108);
}

// The rates decide the period and its slices: 1 to 5 ms, the rest of a
// period below 1 ms in one slice, nothing at all for a zero period.
TEST_F(RtuCollect, ThePeriodIsSleptInSlicesOfOneToFiveMilliseconds) {
    struct Case {
        uint32_t motor, touch;
        std::vector<Clock::duration> first_period;
    };
    // The motor rate sets the period if it is not 0, else the touch rate, else 100 ms is used. So
    // 0/20 gives 50 ms in ten slices and 0/0 gives twenty. At 3 per second the period is cut to
    // 333333 us: 66 slices of 5 ms make 330000 us and the last slice takes the remaining 3333 us.
    const std::vector<Case> cases = {
        {100, 0, {5ms, 5ms}},
        {0, 20, std::vector<Clock::duration>(10, 5ms)},
        {0, 0, std::vector<Clock::duration>(20, 5ms)},
        {400, 0, {2500us}},
        {2000, 0, {500us}},
        {3, 0,
         [] {
             std::vector<Clock::duration> v(66, 5ms);
             v.push_back(3333us);
             return v;
         }()},
    };
    for (const auto &k : cases) {
        MotorBuffer *m = motor_buffer_new(4);
        TouchBuffer *t = touch_buffer_new(4);
        DataCollectorHandle *col = data_collector_new_capacitive(h, m, t, kSlave, k.motor, k.touch, 0);
        auto timing = drive(col, 2);
        run_to_end(col);
        // The second iteration is stopped in its first slice, so dropping the last entry leaves
        // exactly the first period. The list cannot be empty here, as each case has a period above
        // zero.
        std::vector<Clock::duration> first(timing->sleeps.begin(), timing->sleeps.end() - 1);
        EXPECT_EQ(first, k.first_period) << k.motor << "/" << k.touch;
        data_collector_free(col);
        motor_buffer_free(m);
        touch_buffer_free(t);
    }
    EXPECT_EQ(collection_period(1, 0), 1s);
    // Whole microseconds: 1000000 / 1000001 is cut to 0, so rates above a million per second give
    // a zero period.
    EXPECT_EQ(collection_period(1'000'001, 0), 0us);

    // A zero period never sleeps: the iterations follow each other at once.
    model.log().clear();
    c = data_collector_new_basic(h, motor, kSlave, 2'000'000, 0);
    auto timing = drive(c, 3);
    // The timing otherwise stops the run during a sleep. A zero period has none, so without this
    // setting the loop would not end.
    timing->stop_without_sleep = true;
    run_to_end(c);
    EXPECT_TRUE(timing->sleeps.empty());
    EXPECT_EQ(reads(model), std::vector<Read>(3, kStatusRead));
    // The last debug line comes from a fourth iteration that had already begun when the stop was
    // found. Its step sent no read, hence three reads above.
    EXPECT_EQ(log.at(Level::Debug).back(), "Motor collection stopped: Collector stopped");
}

// A step that takes longer than the period is followed at once by the next;
// the averages come from the steps' durations.
TEST_F(RtuCollect, AnOverrunPeriodIsNotMadeUp) {
    // Time passes only when the loop looks at the clock, so the averages are exact and do not
    // depend on the machine. Two looks after an iteration began make 12 ms, already past the 10 ms
    // period.
    struct SlowClock : FakeTiming {
        using FakeTiming::FakeTiming;
        Clock::time_point now() override {
            t += 6ms; // every look at the clock finds 6 ms gone
            return t;
        }
        Clock::time_point t{};
    };
    c = data_collector_new_capacitive(h, motor, touch, kSlave, 100, 50, 0);
    // Installed by hand rather than through drive, because this run needs its own clock. The flag
    // address and the stop without sleep are set before the run, since an overrun loop never
    // sleeps.
    auto timing = std::make_shared<SlowClock>(5);
    timing->running = &c->collector->running;
    timing->stop_without_sleep = true;
    c->collector->set_timing(timing);
    run_to_end(c);
    EXPECT_TRUE(timing->sleeps.empty());
    // Five status reads, plus touch at iterations 0, 2 and 4 because 100 / 50 = 2.
    EXPECT_EQ(reads(model).size(), 8u);
    // Motor reads and touch parts take 6 ms each. The sixth iteration found
    // the collector stopped: its motor-only step counts nothing.
    EXPECT_EQ(count_of(log.at(Level::Info), "Collection Stats [Loop: 6] - Motor: success=5, errors=0, avg=6ms | "
                                            "Touch: success=3, errors=0, avg=6ms"),
              1u);
}

// The settings line and the interval line in all their forms; a run whose
// flag is already clear logs them, then the end lines with empty statistics.
TEST_F(RtuCollect, StartLinesNameTheSettingsAndTheIntervals) {
    struct Case {
        DataCollectorHandle *collector;
        // The settings leave out a touch or detailed rate of 0 but always show the motor rate,
        // even 0. The sensor type is missing for a basic collector.
        std::string settings, intervals;
    };
    // Divisors are whole quotients, such as 100 / 25 = 4, and a touch rate above the motor rate
    // drops touch altogether. With a motor rate of 0 and touch at 20 the period is 1000 / 20 = 50
    // ms with divisor 1. The period is shown in whole milliseconds, so 2000 per second, 500 us,
    // appears as 0ms.
    const std::vector<Case> cases = {
        {data_collector_new_basic(h, motor, 1, 100, 0), "slave_id: 1, motor_frequency: 100",
         "Motor=10ms (motor only)"},
        {data_collector_new_capacitive(h, motor, touch, 1, 100, 10, 0),
         "slave_id: 1, motor_frequency: 100, touch_frequency: 10, touch_sensor_type: Capacitive",
         "Motor=10ms, Touch every 10 motor collections"},
        {data_collector_new_capacitive(h, motor, touch, 2, 100, 25, 0),
         "slave_id: 2, motor_frequency: 100, touch_frequency: 25, touch_sensor_type: Capacitive",
         "Motor=10ms, Touch every 4 motor collections"},
        {data_collector_new_capacitive(h, motor, touch, 1, 100, 0, 0),
         "slave_id: 1, motor_frequency: 100, touch_sensor_type: Capacitive", "Motor=10ms (motor only)"},
        {data_collector_new_array_pressure(h, motor, array, 1, 100, 200, 0),
         "slave_id: 1, motor_frequency: 100, touch_frequency: 200, touch_sensor_type: ArrayPressure",
         "Motor=10ms (motor only)"},
        {data_collector_new_capacitive(h, motor, touch, 1, 0, 20, 0),
         "slave_id: 1, motor_frequency: 0, touch_frequency: 20, touch_sensor_type: Capacitive",
         "Motor=50ms, Touch every 1 motor collections"},
        {data_collector_new_basic(h, motor, 1, 0, 0), "slave_id: 1, motor_frequency: 0", "Motor=100ms (motor only)"},
        {data_collector_new_basic(h, motor, 1, 1, 0), "slave_id: 1, motor_frequency: 1", "Motor=1000ms (motor only)"},
        {data_collector_new_basic(h, motor, 1, 3, 0), "slave_id: 1, motor_frequency: 3", "Motor=333ms (motor only)"},
        {data_collector_new_basic(h, motor, 1, 2000, 0), "slave_id: 1, motor_frequency: 2000",
         "Motor=0ms (motor only)"},
        {data_collector_new_pressure_hybrid(h, motor, summary, detailed, 1, 100, 10, 5, 0),
         "slave_id: 1, motor_frequency: 100, touch_frequency: 10, detailed_frequency: 5, touch_sensor_type: Pressure",
         "Motor=10ms, Summary every 10 motor collections, Detailed every 20 motor collections (Hybrid mode)"},
        {data_collector_new_pressure_hybrid(h, motor, summary, detailed, 1, 100, 0, 5, 0),
         "slave_id: 1, motor_frequency: 100, detailed_frequency: 5, touch_sensor_type: Pressure",
         "Motor=10ms, Summary every 0 motor collections, Detailed every 20 motor collections (Hybrid mode)"},
        {data_collector_new_pressure_hybrid(h, motor, summary, detailed, 1, 100, 10, 200, 0),
         "slave_id: 1, motor_frequency: 100, touch_frequency: 10, detailed_frequency: 200, touch_sensor_type: Pressure",
         "Motor=10ms, Touch every 10 motor collections"},
        {data_collector_new_pressure_detailed(h, motor, detailed, 1, 100, 25, 0),
         "slave_id: 1, motor_frequency: 100, touch_frequency: 25, touch_sensor_type: Pressure",
         "Motor=10ms, Touch every 4 motor collections"},
    };
    for (const auto &k : cases) {
        ASSERT_NE(k.collector, nullptr);
        // Cleared per case, because the whole Info list is compared and lines of an earlier case
        // would fail it.
        log.clear();
        k.collector->collector->run(); // never started: the flag is clear
        auto info = log.at(Level::Info);
        EXPECT_EQ(info, (std::vector<std::string>{
                            "Data collector started: { " + k.settings + " }",
                            "Collection intervals: " + k.intervals,
                            "Data collector stopped",
                            "Collection Stats [Loop: 0] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, "
                            "errors=0, avg=0ms",
                            "Data collector thread exiting",
                        }));
        data_collector_free(k.collector);
    }
    EXPECT_EQ(model.log().size(), 0u);
}

// Failures are logged one in 100 (motor only) or one in 10 (with touch) of
// the failure count that all steps share.
TEST_F(RtuCollect, FailureLinesFollowTheSharedErrorCount) {
    model.set_exception(kSlave, 2000, 4);
    // Makes the same status read directly to learn the error text, so the expected log lines do
    // not repeat the library's wording.
    auto motor_error = torva::motion::get_motor_status(h->box.shared->ctx, kSlave);
    ASSERT_FALSE(motor_error);
    const std::string text = motor_error.error().message;
    // The direct call above was recorded by the hand as well and would make the count 202 instead
    // of 201.
    model.log().clear();

    c = data_collector_new_basic(h, motor, kSlave, 100, 0);
    // With one line per 100 failures, the 1st, 101st and 201st are logged, so 201 iterations give
    // exactly three lines.
    drive(c, 201);
    run_to_end(c);
    EXPECT_EQ(starting(log.at(Level::Warn), "Motor data"),
              std::vector<std::string>(3, "Motor data collection error: " + text));
    // One read per iteration: a failed status read is not repeated within its step.
    EXPECT_EQ(reads(model).size(), 201u);
    EXPECT_EQ(count_of(log.at(Level::Info), "Collection Stats [Loop: 201] - Motor: success=0, errors=201, avg=0ms | "
                                            "Touch: success=0, errors=0, avg=0ms"),
              1u);
    data_collector_free(c);

    // Touch every other iteration: the combined failures at iterations 0, 10
    // and 20 are the 1st, 11th and 21st of the shared count.
    log.clear();
    c = data_collector_new_capacitive(h, motor, touch, kSlave, 100, 50, 0);
    drive(c, 21);
    run_to_end(c);
    EXPECT_EQ(log.at(Level::Error), std::vector<std::string>(3, "Combined motor+touch data collection error: " + text));
    // Each iteration fails, so iteration n is failure n + 1. The motor-only steps run at odd n and
    // hold the even numbers 2 to 20, while a motor line would need the 1st or the 101st.
    EXPECT_TRUE(starting(log.at(Level::Warn), "Motor data").empty());
    data_collector_free(c);

    // A failed touch read after a good motor read keeps the motor record.
    log.clear();
    // Code 0 lifts the exception, so the motor status is answered again and only the touch block
    // fails from here on.
    model.set_exception(kSlave, 2000, 0);
    model.set_exception(kSlave, 4200, 4);
    model.log().clear();
    c = data_collector_new_capacitive(h, motor, touch, kSlave, 100, 100, 0);
    // Empties the buffer so that the 21 records counted below can only come from this run.
    motor_buffer_clear(motor);
    drive(c, 21);
    run_to_end(c);
    // Equal rates give a divisor of 1, so all 21 iterations send both reads, 21 * 2 = 42; a failed
    // touch read does not stop later ones.
    EXPECT_EQ(reads(model).size(), 42u);
    EXPECT_EQ(log.at(Level::Error).size(), 3u);
    EXPECT_EQ(motor_buffer_len(motor), 21u);
    EXPECT_EQ(lengths(*touch->state), (std::array<size_t, 5>{}));
    // The statistics count steps, not records: a combined step whose touch part failed is an error
    // for motor and touch alike, although its motor record was stored.
    EXPECT_EQ(count_of(log.at(Level::Info), "Collection Stats [Loop: 21] - Motor: success=0, errors=21, avg=0ms | "
                                            "Touch: success=0, errors=21, avg=0ms"),
              1u);
}

// The hybrid step sends the detailed read even after a failed summary read,
// appends the motor record only, and fails with the summary's error.
TEST_F(PressureCollect, AFailedSummaryReadStillSendsTheDetailedRead) {
    model.set_exception(kSlave, 6001, 4);
    // All three rates are equal, so both divisors are 1 and each iteration is a full hybrid step.
    c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, kSlave, 100, 100, 100, 0);
    drive(c, 2);
    run_to_end(c);
    EXPECT_EQ(reads(model), expected_reads(2, [](uint64_t) {
                  return std::vector<Read>{kStatusRead, kSummaryRead, kDetailedRead};
              }));
    EXPECT_EQ(motor_buffer_len(motor), 2u);
    EXPECT_EQ(lengths(*summary->state), (std::array<size_t, 6>{}));
    // The detailed reads were answered, yet their values are dropped because the step as a whole
    // failed.
    EXPECT_EQ(lengths(*detailed->state), (std::array<size_t, 6>{}));
    auto errors = log.at(Level::Error);
    // Both steps failed, but with one line per ten failures only the first is logged.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Combined motor+pressure summary+detailed collection error: ")) << errors[0];
    // A failed hybrid step counts under touch and adds nothing to the detailed figures, so the
    // line keeps its short Touch form.
    EXPECT_EQ(count_of(log.at(Level::Info), "Collection Stats [Loop: 2] - Motor: success=0, errors=2, avg=0ms | "
                                            "Touch: success=0, errors=2, avg=0ms"),
              1u);
}

// With statistics enabled the line comes every 10,000 iterations; without,
// only at the end. (Rates of 0: nothing is read, only the clock runs.)
TEST_F(RtuCollect, StatisticsEveryTenThousandIterationsWhenEnabled) {
    const std::string line10k =
        "Collection Stats [Loop: 10000] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, errors=0, avg=0ms";
    const std::string line20k =
        "Collection Stats [Loop: 20000] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, errors=0, avg=0ms";
    // With both rates 0 the period is 100 ms, so 20000 iterations would take over half an hour of
    // real sleep; the virtual clock makes the test practical.
    c = data_collector_new_basic(h, motor, kSlave, 0, 1);
    drive(c, 20000);
    run_to_end(c);
    auto info = log.at(Level::Info);
    EXPECT_EQ(count_of(info, line10k), 1u);
    // Iteration 20000 is a multiple of 10000 and also the end of the run, so the same text is
    // logged twice.
    EXPECT_EQ(count_of(info, line20k), 2u); // the periodic one and the final one
    data_collector_free(c);

    log.clear();
    c = data_collector_new_basic(h, motor, kSlave, 0, 0);
    drive(c, 20000);
    run_to_end(c);
    info = log.at(Level::Info);
    EXPECT_EQ(count_of(info, line10k), 0u);
    EXPECT_EQ(count_of(info, line20k), 1u);
    EXPECT_EQ(model.log().size(), 0u);
}

// The average is the total time over the successes, cut to whole milliseconds. With no success it
// is 0, so nothing is divided by zero.
TEST(CollectionStats, AveragesAreWholeMillisecondsPerSuccess) {
    CollectionStats s;
    EXPECT_EQ(format_collection_stats(s, 7),
              "Collection Stats [Loop: 7] - Motor: success=0, errors=0, avg=0ms | Touch: success=0, errors=0, avg=0ms");
    s.motor_success = 1;
    // One nanosecond short of 3 ms, to show that the average is cut to 2 and not rounded. Below,
    // 2500 ms over 3 successes gives 833.
    s.motor_time = 2999999ns;
    s.touch_success = 3;
    s.touch_errors = 4;
    s.touch_time = 2500ms;
    s.motor_errors = 12;
    EXPECT_EQ(format_collection_stats(s, 10000), "Collection Stats [Loop: 10000] - Motor: success=1, errors=12, "
                                                 "avg=2ms | Touch: success=3, errors=4, avg=833ms");
    // Once detailed figures are present the line changes form: the touch figures appear under
    // Summary and a Detailed part follows, here 9 ms / 2 = 4 ms.
    s.detailed_success = 2;
    s.detailed_errors = 1;
    s.detailed_time = 9ms;
    EXPECT_EQ(format_collection_stats(s, 3),
              "Collection Stats [Loop: 3] - Motor: success=1, errors=12, avg=2ms | Summary: success=3, errors=4, "
              "avg=833ms | Detailed: success=2, errors=1, avg=4ms");
}

// The dispatch table: which step an iteration runs.
TEST(LoopPlan, EachIterationRunsTheStepItsKindAndCountSay) {
    using torva::TouchSensorType;
    auto cfg = [](TouchSensorType type, uint32_t m, uint32_t t, uint32_t d = 0) {
        return DataCollectorConfig{.motor_frequency = m, .touch_frequency = t, .detailed_frequency = d,
                                   .touch_sensor_type = type};
    };
    // The queues have capacity 0, because the choice of a step depends on which buffers exist and
    // nothing is appended here.
    auto motor = std::make_shared<MotorState>(0);
    const CollectorBuffers summary_only{.kind = BuffersKind::Pressure, .motor = motor,
                                        .summary = std::make_shared<SummaryState>(0)};
    const CollectorBuffers detailed_only{.kind = BuffersKind::Pressure, .motor = motor,
                                         .detailed = std::make_shared<DetailedState>(0)};
    // Pressure without a summary or detailed buffer: a touch iteration then runs no step at all,
    // not even the motor read.
    const CollectorBuffers none_pressure{.kind = BuffersKind::Pressure, .motor = motor};
    const CollectorBuffers basic{.kind = BuffersKind::Basic, .motor = motor};
    struct Case {
        DataCollectorConfig config;
        CollectorBuffers buffers;
        std::vector<Step> first;
    };
    using enum Step;
    // Divisors are cut to whole numbers: 100 / 30 = 3 puts touch at 0 and 3. In the 4, 2, 1 case
    // the summary is due every 2 and the detailed every 4 iterations, so 0 and 4 run both. The
    // hybrid steps follow from the rates alone: they are chosen even with just a summary buffer.
    const std::vector<Case> cases = {
        {cfg(TouchSensorType::None, 100, 0), basic, {Motor, Motor, Motor}},
        {cfg(TouchSensorType::None, 0, 0), basic, {Nothing, Nothing}},
        {cfg(TouchSensorType::Capacitive, 100, 30), basic, {Touch, Motor, Motor, Touch, Motor}},
        {cfg(TouchSensorType::Capacitive, 100, 200), basic, {Motor, Motor}},
        {cfg(TouchSensorType::Capacitive, 0, 20), basic, {Touch, Touch}},
        {cfg(TouchSensorType::Pressure, 100, 50), summary_only, {Summary, Motor, Summary}},
        {cfg(TouchSensorType::Pressure, 100, 50), detailed_only, {Detailed, Motor, Detailed}},
        {cfg(TouchSensorType::Pressure, 100, 50), none_pressure, {Nothing, Motor, Nothing}},
        {cfg(TouchSensorType::Pressure, 100, 50), basic, {Nothing, Motor, Nothing}},
        {cfg(TouchSensorType::Pressure, 4, 2, 1), summary_only, {SummaryAndDetailed, Motor, Summary, Motor, SummaryAndDetailed}},
        {cfg(TouchSensorType::Pressure, 4, 0, 2), summary_only, {Detailed, Motor, Detailed}},
        {cfg(TouchSensorType::Force3D, 10, 5), basic, {Vendor, Motor, Vendor}},
        {cfg(TouchSensorType::ArrayPressure, 10, 10), basic, {Vendor, Vendor}},
        {cfg(TouchSensorType::ArrayPressure, 0, 0), basic, {Nothing}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &k = cases[i];
        const LoopPlan plan = plan_loop(k.config);
        std::vector<Step> got;
        // The length of the expected list sets how many iterations are tried, counted from 0. The
        // rates are passed beside the configuration and here equal the configured ones.
        for (uint64_t n = 0; n < k.first.size(); ++n)
            got.push_back(choose_step(k.config, k.buffers, plan, k.config.motor_frequency, k.config.touch_frequency, n));
        EXPECT_EQ(got, k.first) << "case " << i;
    }
}
