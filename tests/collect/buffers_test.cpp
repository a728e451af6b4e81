// Record buffers through the C interface: argument checks, pops of every
// shape (a pop removes only what it wrote), the conversions into the host's
// records, the collectors' bounded append, and concurrent poppers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "collect/buffers.h"
#include "collect/collector.h"
#include "qv_torva_sdk.h"

using namespace torva::collect;
using torva::ArrayPressureStatus;
using torva::TouchFingerItem;
using torva::motion::MotorStatus;

namespace {

// A motor record whose first position is `tag`.
MotorStatus motor(uint16_t tag) {
    // The four lists differ in value and sign, so a conversion that swapped two fields or
    // reordered a list would show in the comparison. The speeds are negative to exercise the sign,
    // and 255 is the largest value a `uint8_t` state can hold.
    return {{tag, 2, 3, 4, 5, 6}, {-1, -2, -3, -4, -5, -6}, {10, 20, 30, 40, 50, 60}, {0, 1, 2, 3, 255, 0}};
}

// Appends n records tagged first, first + 1 and so on, so that a later pop can be checked with
// `range`: `add_motor(m, 10, 2)` adds tags 10 and 11. The cast wraps at 65536, so tags stay
// distinct only below that.
void add_motor(MotorBuffer *b, uint16_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) append_one(*b->state, motor(static_cast<uint16_t>(first + i)), kMaxRecords);
}

// Gives neighbouring fields different values, so a field copied from the wrong place shows.
// `self_proximity1` lies above 0xFFFF and `mutual_proximity` has its top bit set, so a copy
// through 16 bits would change both.
TouchFingerItem touch_item(uint16_t tag) {
    TouchFingerItem it;
    it.normal_force1 = tag;
    it.tangential_direction3 = static_cast<uint16_t>(tag + 1);
    it.self_proximity1 = 0x10000u + tag;
    it.self_proximity2 = 7;
    it.mutual_proximity = 0xABCDEF01u;
    it.status = 3;
    return it;
}

// One reading per call: finger i gets tag * 10 + i.
void add_touch(TouchBuffer *b, uint16_t tag) {
    // `append_each` puts items[i] on queue i, so one call lengthens each of the five queues by
    // one. Tag 1 gives the fingers 10, 11, 12, 13 and 14.
    std::array<TouchFingerItem, kTouchFingers> items;
    for (size_t i = 0; i < kTouchFingers; ++i) items[i] = touch_item(static_cast<uint16_t>(tag * 10 + i));
    append_each(*b->state, items, kMaxRecords);
}

// Reads the first n entries only. n must be the count the pop reported, since the test arrays are
// not initialised beyond what was written.
std::vector<uint16_t> tags(const CMotorStatusData *out, size_t n) {
    std::vector<uint16_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(out[i].positions[0]);
    return v;
}

// The second argument is a count and not an end value: `range(4, 8)` is 4 to 11.
std::vector<uint16_t> range(uint16_t first, size_t n) {
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Room for four records of every kind, and the count and maximum arrays.
struct Destinations {
    CMotorStatusData mo[4];
    CTouchFingerItem to[4];
    uint16_t so[4];
    PressureDetailedItem dout[4];
    CArrayPressureTouchData ao[4];
    // 99 here and 9 in `counts` are marks that none of the pops using this struct would report. A
    // call that must not write leaves them standing, and one that must write has to replace them.
    size_t n = 99;
    size_t counts[6] = {9, 9, 9, 9, 9, 9};
    size_t maxs[6] = {4, 4, 4, 4, 4, 4};
    // All entries point at the same array, so queues popped together would overwrite each other's
    // records. That does no harm where the call is refused or the queues are empty; a test that
    // reads popped records needs separate arrays, as the later tests have.
    CTouchFingerItem *touts[5] = {to, to, to, to, to};
    uint16_t *souts[6] = {so, so, so, so, so, so};
    PressureDetailedItem *douts[6] = {dout, dout, dout, dout, dout, dout};
};

// GoogleTest builds a new fixture object for each test, so every test starts with five empty
// buffers of its own. `TearDown` frees them, so a test must not free these handles itself.
struct Buffers : ::testing::Test {
    void TearDown() override {
        motor_buffer_free(m);
        touch_buffer_free(t);
        pressure_summary_buffer_free(s);
        pressure_detailed_buffer_free(d);
        array_pressure_touch_buffer_free(a);
    }
    // The argument is the room reserved at the start, not a limit on the length. The limit is
    // passed with each append instead.
    MotorBuffer *m = motor_buffer_new(16);
    TouchBuffer *t = touch_buffer_new(16);
    PressureSummaryBuffer *s = pressure_summary_buffer_new(16);
    PressureDetailedBuffer *d = pressure_detailed_buffer_new(16);
    ArrayPressureTouchBuffer *a = array_pressure_touch_buffer_new(16);
};

} // namespace

TEST_F(Buffers, RefusedCallsReturnTheirFailureAndLeaveTheBufferAsItWas) {
    // Records go in first because a refused pop on an empty buffer could not show whether it had
    // removed anything.
    add_motor(m, 1, 3);
    add_touch(t, 1);
    append_each(*s->state, std::array<uint16_t, 6>{1, 2, 3, 4, 5, 6}, kMaxRecords);
    append_one(*a->state, ArrayPressureStatus{{1, 2}, 5, true}, kMaxRecords);
    Destinations o;
    // The names bind by reference to the members of `o` in declaration order, so `n` and `counts`
    // are the very variables the calls below may write. Adding or reordering members of
    // `Destinations` means changing this list too.
    auto &[mo, to, so, dout, ao, n, counts, maxs, touts, souts, douts] = o;

    // The calls run in the order written, while the list is being built, and they share one `n`
    // and one `counts`. The checks after it therefore cover the effect of all of them together.
    // The text of each entry names the call when its result is wrong.
    const std::vector<std::pair<const char *, int>> refused = {
        {"motor pop NULL buffer", motor_buffer_pop_all(nullptr, mo, 4, &n)},
        {"motor pop NULL out", motor_buffer_pop_all(m, nullptr, 4, &n)},
        {"motor pop NULL count", motor_buffer_pop_all(m, mo, 4, nullptr)},
        {"motor pop max 0", motor_buffer_pop_all(m, mo, 0, &n)},
        {"array pop NULL buffer", array_pressure_touch_buffer_pop_all(nullptr, ao, 4)},
        {"array pop NULL out", array_pressure_touch_buffer_pop_all(a, nullptr, 4)},
        {"touch pop_all NULL buffer", touch_buffer_pop_all(nullptr, touts, maxs, counts)},
        {"touch pop_all NULL outs", touch_buffer_pop_all(t, nullptr, maxs, counts)},
        {"touch pop_all NULL maxs", touch_buffer_pop_all(t, touts, nullptr, counts)},
        {"touch pop_all NULL counts", touch_buffer_pop_all(t, touts, maxs, nullptr)},
        {"summary pop_all NULL outs", pressure_summary_buffer_pop_all(s, nullptr, maxs, counts)},
        {"summary pop_all NULL buffer", pressure_summary_buffer_pop_all(nullptr, souts, maxs, counts)},
        {"detailed pop_all NULL counts", pressure_detailed_buffer_pop_all(d, douts, maxs, nullptr)},
        {"touch finger 5", touch_buffer_pop_finger(t, 5, to, 4, &n)},
        {"touch finger max 0", touch_buffer_pop_finger(t, 0, to, 0, &n)},
        {"touch finger NULL out", touch_buffer_pop_finger(t, 0, nullptr, 4, &n)},
        {"touch finger NULL count", touch_buffer_pop_finger(t, 0, to, 4, nullptr)},
        {"touch finger NULL buffer", touch_buffer_pop_finger(nullptr, 0, to, 4, &n)},
        {"summary index 6", pressure_summary_buffer_pop_finger(s, 6, so, 4, &n)},
        {"summary max 0", pressure_summary_buffer_pop_finger(s, 0, so, 0, &n)},
        {"detailed index 6", pressure_detailed_buffer_pop_finger(d, 6, dout, 4, &n)},
        {"detailed NULL out", pressure_detailed_buffer_pop_finger(d, 0, nullptr, 4, &n)},
        {"is_empty NULL", motor_buffer_is_empty(nullptr)},
        {"len_all NULL buffer", touch_buffer_len_all(nullptr, counts)},
        {"len_all NULL counts", touch_buffer_len_all(t, nullptr)},
    };
    // For `motor_buffer_is_empty`, -1 keeps a NULL handle apart from the ordinary answers 0 and 1,
    // so a caller must not treat the result as a plain truth value.
    for (auto &[what, result] : refused) EXPECT_EQ(result, -1) << what;
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(counts[0], 9u);

    EXPECT_EQ(motor_buffer_len(m), 3u);
    EXPECT_EQ(array_pressure_touch_buffer_len(a), 1u);
    size_t five[5];
    // `five` is uninitialised, so a failed call has to end the test here before the array is read.
    ASSERT_EQ(touch_buffer_len_all(t, five), 0);
    EXPECT_EQ(std::vector<size_t>(five, five + 5), std::vector<size_t>(5, 1));
    EXPECT_EQ(lengths(*s->state), (std::array<size_t, 6>{1, 1, 1, 1, 1, 1}));

    // NULL handles elsewhere: nothing happens, lengths read 0.
    EXPECT_EQ(motor_buffer_len(nullptr), 0u);
    EXPECT_EQ(array_pressure_touch_buffer_len(nullptr), 0u);
    motor_buffer_clear(nullptr);
    touch_buffer_clear(nullptr);
    pressure_summary_buffer_clear(nullptr);
    pressure_detailed_buffer_clear(nullptr);
    array_pressure_touch_buffer_clear(nullptr);
    motor_buffer_free(nullptr);
    touch_buffer_free(nullptr);
    pressure_summary_buffer_free(nullptr);
    pressure_detailed_buffer_free(nullptr);
    array_pressure_touch_buffer_free(nullptr);
}

// An empty buffer is a success and not a refusal: the call returns 0 and writes a count of 0.
// `array_pressure_touch_buffer_pop_all` has no count argument, so its return value is itself the
// number of records.
TEST_F(Buffers, EmptyBuffersPopNothing) {
    Destinations o;
    auto &[mo, to, so, dout, ao, n, counts, maxs, touts, souts, douts] = o;
    EXPECT_EQ(motor_buffer_pop_all(m, mo, 4, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(array_pressure_touch_buffer_pop_all(a, ao, 4), 0);
    EXPECT_EQ(touch_buffer_pop_all(t, touts, maxs, counts), 0);
    EXPECT_EQ(std::vector<size_t>(counts, counts + 5), std::vector<size_t>(5, 0));
    // The marks are put back before the next pop. Without this, the zeros left by the touch pop
    // would hide a call that wrote no counts.
    std::fill(counts, counts + 6, 9);
    EXPECT_EQ(pressure_summary_buffer_pop_all(s, souts, maxs, counts), 0);
    EXPECT_EQ(std::vector<size_t>(counts, counts + 6), std::vector<size_t>(6, 0));
    std::fill(counts, counts + 6, 9);
    EXPECT_EQ(pressure_detailed_buffer_pop_all(d, douts, maxs, counts), 0);
    EXPECT_EQ(std::vector<size_t>(counts, counts + 6), std::vector<size_t>(6, 0));
    n = 99;
    EXPECT_EQ(pressure_detailed_buffer_pop_finger(d, 5, dout, 4, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(motor_buffer_is_empty(m), 1);
}

// Ten records popped with room for four: the four oldest are written and the
// six newer stay, oldest first, ahead of what is appended afterwards.
TEST_F(Buffers, APopTakesTheOldestRecordsItHasRoomForAndLeavesTheRest) {
    add_motor(m, 0, 10);
    CMotorStatusData out[16];
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(m, out, 4, &n), 0);
    EXPECT_EQ(tags(out, n), range(0, 4));
    EXPECT_EQ(motor_buffer_len(m), 6u);
    EXPECT_EQ(motor_buffer_is_empty(m), 0);
    add_motor(m, 10, 2);
    ASSERT_EQ(motor_buffer_pop_all(m, out, 16, &n), 0);
    // Tags 4 to 9 were left by the first pop and 10 and 11 came afterwards, which makes eight
    // records in one unbroken run.
    EXPECT_EQ(tags(out, n), range(4, 8));
    EXPECT_EQ(motor_buffer_is_empty(m), 1);

    // The status serves as the tag here. Popping four returns 4 with statuses 0 to 3, and the next
    // pop returns the remaining six with statuses 4 to 9.
    for (uint16_t i = 0; i < 10; ++i) append_one(*a->state, ArrayPressureStatus{{i}, i, false}, kMaxRecords);
    CArrayPressureTouchData ao[16];
    ASSERT_EQ(array_pressure_touch_buffer_pop_all(a, ao, 4), 4);
    EXPECT_EQ(ao[3].status, 3);
    EXPECT_EQ(array_pressure_touch_buffer_len(a), 6u);
    ASSERT_EQ(array_pressure_touch_buffer_pop_all(a, ao, 16), 6);
    EXPECT_EQ(ao[0].status, 4);
    EXPECT_EQ(ao[5].status, 9);

    for (uint16_t r = 0; r < 3; ++r) add_touch(t, r);
    CTouchFingerItem finger[2];
    // Popping one finger touches that finger's queue alone. Three readings less the two taken
    // leave 1 in queue 4, while the other four queues still hold 3.
    ASSERT_EQ(touch_buffer_pop_finger(t, 4, finger, 2, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(finger[0].normal_force1, 4);  // reading 0, pinky
    EXPECT_EQ(finger[1].normal_force1, 14); // reading 1, pinky
    size_t five[5];
    ASSERT_EQ(touch_buffer_len_all(t, five), 0);
    EXPECT_EQ(std::vector<size_t>(five, five + 5), (std::vector<size_t>{3, 3, 3, 3, 1}));
}

// A queue given no room (max 0 or no destination) keeps its records; the
// other queues of the same call are popped.
TEST_F(Buffers, QueuesWithoutRoomAreLeftAsTheyAre) {
    for (uint16_t r = 0; r < 3; ++r) add_touch(t, r);
    CTouchFingerItem bufs[5][8];
    // A NULL entry inside `outs` only skips its queue, unlike a NULL `outs`, which refuses the
    // whole call. Queue 3 has no destination, queue 2 has a maximum of 0 and queue 4 has room for
    // two of its three records, which gives counts 3, 3, 0, 0 and 2.
    CTouchFingerItem *outs[5] = {bufs[0], bufs[1], bufs[2], nullptr, bufs[4]};
    size_t maxs[5] = {8, 8, 0, 8, 2};
    size_t counts[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(touch_buffer_pop_all(t, outs, maxs, counts), 0);
    EXPECT_EQ(std::vector<size_t>(counts, counts + 5), (std::vector<size_t>{3, 3, 0, 0, 2}));
    // Reading 2 of finger 1 carries 2 * 10 + 1 = 21, and reading 1 of finger 4 carries 14.
    EXPECT_EQ(bufs[1][2].normal_force1, 21);
    EXPECT_EQ(bufs[4][1].normal_force1, 14);
    size_t five[5];
    ASSERT_EQ(touch_buffer_len_all(t, five), 0);
    EXPECT_EQ(std::vector<size_t>(five, five + 5), (std::vector<size_t>{0, 0, 3, 3, 1}));

    append_one(*a->state, ArrayPressureStatus{{1}, 1, true}, kMaxRecords);
    CArrayPressureTouchData ao[1];
    // No room means different things to the two calls: the array pop returns 0, for nothing taken,
    // while the motor pop below returns -1. Both keep their records.
    EXPECT_EQ(array_pressure_touch_buffer_pop_all(a, ao, 0), 0);
    EXPECT_EQ(array_pressure_touch_buffer_len(a), 1u);
    add_motor(m, 0, 2);
    CMotorStatusData mo[1];
    size_t n = 0;
    EXPECT_EQ(motor_buffer_pop_all(m, mo, 0, &n), -1);
    EXPECT_EQ(motor_buffer_len(m), 2u);
}

TEST_F(Buffers, PressureQueuesPopByIndexFiveIncluded) {
    for (uint16_t r = 0; r < 2; ++r) {
        std::array<uint16_t, 6> v;
        // Value i of reading r is r * 100 + i, so index 5 holds 5 and then 105.
        for (uint16_t i = 0; i < 6; ++i) v[i] = static_cast<uint16_t>(r * 100 + i);
        append_each(*s->state, v, kMaxRecords);
    }
    uint16_t out[4];
    size_t n = 0;
    // Queue 5 is emptied on its own first, which is why the pop of all queues below reports 0 for
    // it.
    ASSERT_EQ(pressure_summary_buffer_pop_finger(s, 5, out, 4, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), (std::vector<uint16_t>{5, 105}));
    uint16_t q[6][4];
    uint16_t *outs[6] = {q[0], q[1], q[2], q[3], q[4], q[5]};
    // Queue 0 has room for one of its two readings. Value 0 is taken and value 100 stays behind,
    // which the length check at the end confirms.
    size_t maxs[6] = {1, 4, 4, 4, 4, 4}, counts[6];
    ASSERT_EQ(pressure_summary_buffer_pop_all(s, outs, maxs, counts), 0);
    EXPECT_EQ(std::vector<size_t>(counts, counts + 6), (std::vector<size_t>{1, 2, 2, 2, 2, 0}));
    EXPECT_EQ(q[0][0], 0);
    EXPECT_EQ(q[3][1], 103);
    EXPECT_EQ(lengths(*s->state)[0], 1u); // the reading that did not fit
}

// A record holds six values per field; a protobuf hand's status that sent
// fewer has zeros for the rest, and the host's record shows them as they are.
TEST(BufferConversions, MotorRecordsCarrySixValuesPerFieldAndZerosForTheMissing) {
    CMotorStatusData c = motor_status_to_c(motor(7));
    EXPECT_EQ(std::vector<uint16_t>(c.positions, c.positions + 6), (std::vector<uint16_t>{7, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<int16_t>(c.speeds, c.speeds + 6), (std::vector<int16_t>{-1, -2, -3, -4, -5, -6}));
    EXPECT_EQ(std::vector<int16_t>(c.currents, c.currents + 6), (std::vector<int16_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(std::vector<uint8_t>(c.states, c.states + 6), (std::vector<uint8_t>{0, 1, 2, 3, 255, 0}));
    // The states list is empty and the other three lists stop at four values. After the conversion
    // a missing value looks the same as a real zero, so `complete()` has to be asked on the source
    // record, before converting.
    MotorStatus short_lists{{7, 8, 9, 10}, {-1, -2, -3, -4}, {1, 2, 3, 4}, {}, {4, 4, 4}};
    EXPECT_FALSE(short_lists.complete());
    c = motor_status_to_c(short_lists);
    EXPECT_EQ(std::vector<uint16_t>(c.positions, c.positions + 6), (std::vector<uint16_t>{7, 8, 9, 10, 0, 0}));
    EXPECT_EQ(std::vector<int16_t>(c.speeds, c.speeds + 6), (std::vector<int16_t>{-1, -2, -3, -4, 0, 0}));
    EXPECT_EQ(std::vector<int16_t>(c.currents, c.currents + 6), (std::vector<int16_t>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(c.states, c.states + 6), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(Buffers, ArrayPressureRecordsKeepAtMostTwentyFiveValues) {
    // Thirty values go in and the record keeps 1 to 25; 26 to 30 are dropped without an error, and
    // `count` says 25 rather than 30. The second record has ten values, so its `count` is 10 and
    // the other fifteen places read 0.
    append_one(*a->state, ArrayPressureStatus{range(1, 30), 0x1234, true}, kMaxRecords);
    append_one(*a->state, ArrayPressureStatus{range(1, 10), 7, false}, kMaxRecords);
    CArrayPressureTouchData out[2];
    ASSERT_EQ(array_pressure_touch_buffer_pop_all(a, out, 2), 2);
    EXPECT_EQ(out[0].count, 25);
    EXPECT_EQ(out[0].status, 0x1234);
    EXPECT_EQ(out[0].flag, 1);
    EXPECT_EQ(std::vector<uint16_t>(out[0].values, out[0].values + 25), range(1, 25));
    EXPECT_EQ(out[1].count, 10);
    EXPECT_EQ(out[1].flag, 0);
    EXPECT_EQ(std::vector<uint16_t>(out[1].values, out[1].values + 25),
              [] {
                  auto v = range(1, 10);
                  v.resize(25, 0);
                  return v;
              }());
}

TEST_F(Buffers, TouchRecordsCopyEveryField) {
    // Finger 1 of reading 3 has tag 31, from which the expected direction 32 and proximity 0x10000
    // + 31 follow.
    add_touch(t, 3);
    CTouchFingerItem out[1];
    size_t n = 0;
    ASSERT_EQ(touch_buffer_pop_finger(t, 1, out, 1, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].normal_force1, 31);
    EXPECT_EQ(out[0].tangential_direction3, 32);
    EXPECT_EQ(out[0].self_proximity1, 0x10000u + 31);
    EXPECT_EQ(out[0].self_proximity2, 7u);
    EXPECT_EQ(out[0].mutual_proximity, 0xABCDEF01u);
    EXPECT_EQ(out[0].status, 3);
}

// 91 detailed values: nine for each finger, then 46 for the palm.
TEST_F(Buffers, DetailedReadingsSplitIntoFiveFingersAndThePalm) {
    // The split accepts exactly 91 values. One too few or one too many gives no result, so the
    // return value must be tested before it is dereferenced.
    EXPECT_FALSE(detailed_items(range(0, 90)));
    EXPECT_FALSE(detailed_items(range(0, 92)));
    auto values = range(0, 91);
    auto items = detailed_items(values);
    ASSERT_TRUE(items);
    append_each(*d->state, *items, kMaxRecords);
    PressureDetailedItem q[6][1];
    PressureDetailedItem *outs[6] = {q[0], q[1], q[2], q[3], q[4], q[5]};
    size_t maxs[6] = {1, 1, 1, 1, 1, 1}, counts[6];
    ASSERT_EQ(pressure_detailed_buffer_pop_all(d, outs, maxs, counts), 0);
    // Compares all 46 places and not just the first `count`. Since `q` is uninitialised, the 37
    // zeros after a finger's nine values must have been written by the pop.
    auto vals = [](const PressureDetailedItem &it) { return std::vector<uint16_t>(it.values, it.values + 46); };
    auto padded = [](std::vector<uint16_t> v) {
        v.resize(46, 0);
        return v;
    };
    EXPECT_EQ(q[0][0].count, 9);
    EXPECT_EQ(vals(q[0][0]), padded(range(0, 9)));
    // Finger f starts at value f * 9, so finger 4 starts at 36 and the palm at 5 * 9 = 45. The
    // palm's 46 values end with value 90, the last one.
    EXPECT_EQ(vals(q[4][0]), padded(range(36, 9)));
    EXPECT_EQ(q[5][0].count, 46);
    EXPECT_EQ(vals(q[5][0]), range(45, 46));
}

TEST_F(Buffers, LengthsReadWithoutChangingAndClearEmptiesEveryQueue) {
    add_motor(m, 0, 5);
    add_touch(t, 0);
    add_touch(t, 1);
    append_each(*d->state, *detailed_items(range(0, 91)), kMaxRecords);
    append_one(*a->state, ArrayPressureStatus{}, kMaxRecords);
    // Asking repeatedly shows that reading the length or the empty flag takes nothing out of the
    // queue.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(motor_buffer_len(m), 5u);
        EXPECT_EQ(motor_buffer_is_empty(m), 0);
    }
    motor_buffer_clear(m);
    touch_buffer_clear(t);
    pressure_detailed_buffer_clear(d);
    array_pressure_touch_buffer_clear(a);
    EXPECT_EQ(motor_buffer_len(m), 0u);
    EXPECT_EQ(motor_buffer_is_empty(m), 1);
    EXPECT_EQ(lengths(*t->state), (std::array<size_t, 5>{}));
    EXPECT_EQ(lengths(*d->state), (std::array<size_t, 6>{}));
    EXPECT_EQ(array_pressure_touch_buffer_len(a), 0u);
}

TEST(BufferCreation, RoomIsReservedOrTheBufferIsRefused) {
    // A capacity of 0 is valid and gives a usable buffer that grows as records arrive; the fifty
    // below come back complete and in order.
    MotorBuffer *grows = motor_buffer_new(0);
    ASSERT_NE(grows, nullptr);
    add_motor(grows, 0, 50);
    CMotorStatusData out[64];
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(grows, out, 64, &n), 0);
    EXPECT_EQ(tags(out, n), range(0, 50));
    motor_buffer_free(grows);

    constexpr size_t kTooMany = SIZE_MAX / 2; // the size in bytes overflows
    // A failed creation is reported as a null handle, so callers have to test the handle before
    // appending to it.
    EXPECT_EQ(motor_buffer_new(kTooMany), nullptr);
    EXPECT_EQ(touch_buffer_new(kTooMany), nullptr);
    EXPECT_EQ(pressure_summary_buffer_new(kTooMany), nullptr);
    EXPECT_EQ(pressure_detailed_buffer_new(kTooMany), nullptr);
    EXPECT_EQ(array_pressure_touch_buffer_new(kTooMany), nullptr);
}

// The queue keeps its order across wrap-around and growth.
TEST(RingQueue, KeepsArrivalOrderAcrossWrapAndGrowth) {
    RingQueue<int> q;
    q.reserve(4);
    std::vector<int> seen;
    int next = 0;
    for (int round = 0; round < 5; ++round) {
        // The rounds push 3, 4, 5, 6 and 7 values and pop two each time, so the length peaks at 3,
        // 5, 8, 12 and 17. From the second round on it exceeds the four places reserved, after the
        // front has already moved.
        for (int k = 0; k < 3 + round; ++k) q.push_back(next++);
        for (int k = 0; k < 2; ++k) {
            seen.push_back(q.front());
            q.pop_front();
        }
    }
    while (!q.empty()) {
        seen.push_back(q.front());
        q.pop_front();
    }
    // `next` is 25 by now. Comparing with the whole sequence 0 to 24 catches a lost or repeated
    // value as well as a wrong order.
    std::vector<int> all(static_cast<size_t>(next));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all);
}

// A collector keeps a queue at its limit by dropping the oldest record.
TEST(BoundedAppend, AFullQueueDropsItsOldestRecord) {
    MotorBuffer *b = motor_buffer_new(8);
    add_motor(b, 0, kMaxRecords);
    EXPECT_EQ(motor_buffer_len(b), kMaxRecords);
    // The queue is exactly at its limit, so this append drops tag 0 and the length stays the same.
    // The pop then starts with tag 1 and ends with 5000.
    append_one(*b->state, motor(5000), kMaxRecords);
    EXPECT_EQ(motor_buffer_len(b), kMaxRecords);
    std::vector<CMotorStatusData> out(kMaxRecords);
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(b, out.data(), out.size(), &n), 0);
    ASSERT_EQ(n, kMaxRecords);
    EXPECT_EQ(out.front().positions[0], 1);
    EXPECT_EQ(out.back().positions[0], 5000);

    add_motor(b, 0, 3); // below the limit: only grows
    EXPECT_EQ(motor_buffer_len(b), 3u);
    motor_buffer_clear(b);
    // Each append pushes out the one before it: 7 gives way to 8 and 8 to 9. The record just
    // appended stays even though the limit is 0.
    for (uint16_t i = 7; i < 10; ++i) append_one(*b->state, motor(i), 0); // a limit of 0 keeps the newest only
    ASSERT_EQ(motor_buffer_pop_all(b, out.data(), out.size(), &n), 0);
    EXPECT_EQ(tags(out.data(), n), (std::vector<uint16_t>{9}));
    motor_buffer_free(b);
}

// One appender and two poppers: every record is popped exactly once, and
// each popper sees its records in arrival order.
TEST(BufferConcurrency, TwoPoppersTakeEachRecordOnce) {
    // Must fit in 16 bits, because the record number is the tag: a wrapped tag would repeat and
    // break both the sorted checks and the final comparison.
    constexpr uint16_t kRecords = 20000;
    MotorBuffer *b = motor_buffer_new(64);
    std::atomic<bool> done{false};
    std::thread appender([&] {
        // The limit of `SIZE_MAX` keeps the append from dropping old records when the poppers fall
        // behind; a dropped record would look like one lost by a pop.
        for (uint32_t i = 0; i < kRecords; ++i) append_one(*b->state, motor(static_cast<uint16_t>(i)), SIZE_MAX);
        done = true;
    });
    auto popper = [&](std::vector<uint16_t> &got, size_t max) {
        std::vector<CMotorStatusData> out(max);
        for (;;) {
            // The flag must be read before the pop. Read after it, the appender could add its last
            // records and set the flag between an empty pop and the read, and the popper would
            // leave with records still queued. In this order, an empty pop after `done` means
            // nothing more will come.
            const bool finished = done.load();
            size_t n = 0;
            ASSERT_EQ(motor_buffer_pop_all(b, out.data(), max, &n), 0);
            auto t = tags(out.data(), n);
            got.insert(got.end(), t.begin(), t.end());
            if (finished && n == 0) return;
        }
    };
    std::vector<uint16_t> a, c;
    // `std::thread` copies its arguments, so `std::ref` is needed for the poppers to fill `a` and
    // `c` themselves.
    std::thread p1(popper, std::ref(a), 7), p2(popper, std::ref(c), 13);
    // All three threads are joined before the results are read or the buffer is freed, since they
    // use both by reference.
    appender.join();
    p1.join();
    p2.join();
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    std::vector<uint16_t> all(a);
    all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    // The sorted checks above accept equal neighbours, so this comparison is the one that catches
    // a record popped twice, and also one that was lost.
    EXPECT_EQ(all, range(0, kRecords));
    motor_buffer_free(b);
}
