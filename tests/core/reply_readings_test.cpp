// The readings of what came on a link whose replies name no request: which
// request a reply may answer (its shape, its time on the line, its window),
// what the readings keep of a reply past its bound, and the marks a call
// leaves for the next of its group.
#include <gtest/gtest.h>

#include <chrono>

#include "core/reply_readings.h"

namespace {

using torva::AskedRequest;
using torva::Asker;
using torva::ReplyForm;
using torva::ReplyReadings;
using torva::ReplyShape;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kSlave = 2;
constexpr uint64_t kRead = 0x0203;  // slave 2, function 3
constexpr uint64_t kWrite = 0x0210; // slave 2, function 16
constexpr ReplyShape kOne{kRead, kRead << 33 | 2};     // a read of 1 register: 2 data bytes, 7 in all
constexpr ReplyShape kThree{kRead, kRead << 33 | 6};   // of 3 registers: 6 data bytes, 11 in all
constexpr ReplyShape kEcho{kWrite, kWrite << 33 | 1};  // a write's echo, 8 bytes
const Clock::time_point t0{milliseconds(1000)};
constexpr auto kByte = std::chrono::microseconds(521); // a byte at 19200 baud

AskedRequest request(ReplyShape shape, uint64_t call, Clock::time_point written, uint32_t reply_bytes) {
    AskedRequest r;
    r.key = kSlave;
    r.shape = shape;
    r.call = call;
    r.earliest = written;
    r.bound = written + milliseconds(400);
    r.horizon = written + milliseconds(1000);
    r.byte_time = kByte;
    r.reply_bytes = reply_bytes;
    r.longest_reply = 256;
    return r;
}

// A reply of `shape` from the slave: `bytes` long, an echo where `echo`.
ReplyForm reply_of(ReplyShape shape, uint32_t bytes, bool echo = false) {
    ReplyForm f = ReplyForm::of(shape, echo);
    f.key = kSlave;
    f.bytes = bytes;
    return f;
}

// Call 1 sent `first` and took a reply of its own (its late windows
// ended); call 2 a 3-register read; call 3, the asker, another. Nothing
// came until `quiet`, after the first request's bound, so the readings
// forget it.
struct Calls {
    ReplyReadings readings;
    Asker asker{3, {}, false};
    Calls(ReplyShape first, uint32_t first_bytes, Clock::time_point quiet) {
        readings.begin_call(t0, 1);
        readings.note(request(first, 1, t0, first_bytes));
        readings.end_call(1);
        readings.begin_call(t0 + milliseconds(100), 2);
        readings.note(request(kThree, 2, t0 + milliseconds(100), 11));
        readings.begin_call(t0 + milliseconds(200), 3);
        readings.note(request(kThree, 3, t0 + milliseconds(200), 11));
        readings.quiet(kSlave, quiet);
    }
    ReplyReadings::Judged reply(Clock::time_point lo, Clock::time_point hi, uint64_t id) {
        return readings.account(reply_of(kThree, 11), lo, hi, asker, id);
    }
};

const Clock::time_point kBound = t0 + milliseconds(400); // the first request's

// Two 3-register replies come just after a 1-register read's bound, the
// first within the time its 4 extra bytes take: it may be that read's
// damaged reply and the second call 2's, so neither is call 3's for sure
// until its own comes.
TEST(ReplyReadings, ALongerDamagedReplyMayStillAnswerARequestForgottenAtItsBound) {
    Calls c(kOne, 7, kBound + kByte);
    EXPECT_EQ(c.reply(kBound + kByte, kBound + 2 * kByte, 1), ReplyReadings::Judged::Doubtful);
    EXPECT_EQ(c.reply(kBound + 2 * kByte, kBound + 10 * kByte, 2), ReplyReadings::Judged::Doubtful)
        << "the second reply may be call 2's, the first being the forgotten read's";
    EXPECT_FALSE(c.readings.agreed(kSlave));
    EXPECT_EQ(c.reply(kBound + 10 * kByte, kBound + milliseconds(50), 3), ReplyReadings::Judged::Own);
    EXPECT_EQ(c.readings.agreed(kSlave), 3u);
}

// No such doubt past the extra bytes' time, for a reply read only after it
// (one that may have come in it: the next call's own reply, prompt, right
// after a call held until that bound), nor for a request of another function
// (a write: its echo is not a read's reply).
TEST(ReplyReadings, AForgottenRequestTakesNoLongerReplyPastItsTimeOrOfAnotherFunction) {
    struct Case {
        const char *what;
        ReplyShape first;
        uint32_t bytes;
        Clock::time_point quiet;
        Clock::duration read_after; // from the quiet point to the first reply's read
    };
    const Case cases[] = {
        {"past the extra bytes' time", kOne, 7, kBound + 5 * kByte, kByte},
        {"read after that time", kOne, 7, kBound, milliseconds(14)},
        {"a write's request", kEcho, 8, kBound + kByte, kByte},
    };
    for (const Case &k : cases) {
        Calls c(k.first, k.bytes, k.quiet);
        const Clock::time_point read = k.quiet + k.read_after;
        EXPECT_EQ(c.reply(k.quiet, read, 1), ReplyReadings::Judged::Doubtful) << k.what;
        EXPECT_EQ(c.reply(read, read + kByte, 2), ReplyReadings::Judged::Own) << k.what;
        EXPECT_EQ(c.readings.agreed(kSlave), 2u) << k.what;
    }
}

// Call 1 sent a request of `first` at t0, call 2 (the asker) one of
// `second` 100 ms later, each owed a reply of `reply_bytes`.
ReplyReadings two_calls(ReplyShape first, ReplyShape second, uint32_t reply_bytes) {
    ReplyReadings readings;
    readings.begin_call(t0, 1);
    readings.note(request(first, 1, t0, reply_bytes));
    readings.begin_call(t0 + milliseconds(100), 2);
    readings.note(request(second, 2, t0 + milliseconds(100), reply_bytes));
    return readings;
}

// Call 1 wrote registers A, call 2 (the asker) registers B, both still owed
// in time. A write's echo names its request: B's echo is call 2's own (A's
// reply was lost); an echo of registers nobody wrote names none, and may be
// the damaged answer of either.
TEST(ReplyReadings, AnEchoAnswersOnlyTheRequestItEchoes) {
    constexpr ReplyShape kEchoB{kWrite, kWrite << 33 | 2};
    constexpr ReplyShape kEchoNone{kWrite, kWrite << 33 | 3};
    struct Case {
        const char *what;
        ReplyShape echo;
        ReplyReadings::Judged judged;
    };
    const Case cases[] = {
        {"the asker's echo", kEchoB, ReplyReadings::Judged::Own},
        {"an echo of no request", kEchoNone, ReplyReadings::Judged::Doubtful},
    };
    for (const Case &k : cases) {
        ReplyReadings readings = two_calls(kEcho, kEchoB, 8);
        const Asker asker{2, {}, false};
        EXPECT_EQ(readings.account(reply_of(k.echo, 8, true), t0 + milliseconds(150), t0 + milliseconds(160), asker, 1),
                  k.judged)
            << k.what;
        EXPECT_EQ(readings.agreed(kSlave).has_value(), k.judged == ReplyReadings::Judged::Own) << k.what;
    }
}

// Call 1's read went out at t0, call 2's (the asker's) at t0 + 100 ms: a
// reply read before call 2's request could have been answered is call 1's;
// one read after may be either's.
TEST(ReplyReadings, AReplyWholeBeforeARequestCouldBeAnsweredIsNotItsReply) {
    struct Case {
        milliseconds read; // after the first request
        ReplyReadings::Judged judged;
    };
    const Case cases[] = {
        {milliseconds(90), ReplyReadings::Judged::Other},
        {milliseconds(110), ReplyReadings::Judged::Doubtful},
    };
    for (const Case &k : cases) {
        ReplyReadings readings = two_calls(kThree, kThree, 11);
        const Asker asker{2, {}, false};
        EXPECT_EQ(readings.account(reply_of(kThree, 11), t0 + milliseconds(80), t0 + k.read, asker, 1), k.judged)
            << "read " << k.read.count() << " ms after the first request";
    }
}

// The asker's 1-register read (a 7-byte reply) has its bound at t0 + 400 ms.
// An 11-byte reply (a damaged one) takes 4 bytes more on the line: whole
// within their time after the bound it is still in time, the asker's own
// (to fail on); past it, it is no reply the readings expect.
TEST(ReplyReadings, ALongerReplyIsInTimeForAsLongAsItsExtraBytesTake) {
    struct Case {
        const char *what;
        int after_bound; // bytes' time from the bound to the reply's arrival
        ReplyReadings::Judged judged;
    };
    const Case cases[] = {
        {"within the extra bytes' time", 3, ReplyReadings::Judged::Own},
        {"past it", 5, ReplyReadings::Judged::Unexplained},
    };
    for (const Case &k : cases) {
        ReplyReadings readings;
        readings.begin_call(t0, 1);
        readings.note(request(kOne, 1, t0, 7));
        const Clock::time_point lo = kBound + k.after_bound * kByte;
        EXPECT_EQ(readings.account(reply_of(kThree, 11), lo, lo + kByte, Asker{1, {}, false}, 1), k.judged) << k.what;
    }
}

// Call 1's read (bound t0 + 400 ms, horizon t0 + 1000 ms) got no reply; a
// reply comes at t0 + 450 ms, during call 2, whose own read is owed in time.
// Where call 2 began before call 1's window passed, the readings keep no
// late reply of call 1's: the reply is call 2's, and the group is watched
// (only for a late reply) until the key is found quiet past that horizon.
// Where call 2 began after it, the reply may be call 1's, late: the group
// is marked as having taken a reply past its bound.
TEST(ReplyReadings, ALateReplyIsKeptOnlyOfARequestWhoseWindowPassedBeforeTheCall) {
    struct Case {
        const char *what;
        Clock::duration call_begins;
        ReplyReadings::Judged judged;
        bool late_taken;
        bool watched_late;
    };
    const Case cases[] = {
        {"window passed during the call", milliseconds(300), ReplyReadings::Judged::Own, false, true},
        {"window passed before the call", milliseconds(420), ReplyReadings::Judged::Doubtful, true, false},
    };
    for (const Case &k : cases) {
        ReplyReadings readings;
        readings.begin_call(t0, 1);
        readings.note(request(kThree, 1, t0, 11));
        readings.begin_call(t0 + k.call_begins, 2);
        readings.note(request(kThree, 2, t0 + k.call_begins, 11));
        EXPECT_EQ(readings.account(reply_of(kThree, 11), t0 + milliseconds(450), t0 + milliseconds(460),
                                   Asker{2, {}, false}, 1),
                  k.judged)
            << k.what;
        EXPECT_EQ(readings.late_taken(kSlave, kRead), k.late_taken) << k.what;
        EXPECT_EQ(readings.excluded(kSlave, kRead), k.watched_late) << k.what;
        EXPECT_EQ(readings.watched_late(kSlave, kRead), k.watched_late) << k.what;
        EXPECT_FALSE(readings.watched_late(kSlave, kWrite)) << k.what;
        // Call 2's own reply is still to come only where the reply was call
        // 1's, late: a call that may pay waits for it (late_too), any other
        // goes by the readings that took nothing past its bound.
        const auto own = [](const AskedRequest &r) { return r.call == 2; };
        EXPECT_FALSE(readings.may_come_until(kSlave, own)) << k.what;
        const auto late_own = readings.may_come_until(kSlave, own, true);
        if (k.late_taken)
            EXPECT_EQ(late_own, t0 + k.call_begins + milliseconds(400)) << k.what;
        else
            EXPECT_FALSE(late_own) << k.what;
        readings.quiet(kSlave, t0 + milliseconds(999));
        EXPECT_EQ(readings.watched_late(kSlave, kRead), k.watched_late) << k.what << ": before the horizon";
        readings.quiet(kSlave, t0 + milliseconds(1000));
        EXPECT_FALSE(readings.watched_late(kSlave, kRead)) << k.what << ": quiet past the horizon";
    }
}

// More replies than the readings allow leave a group out of step until a
// call of it held; a call that held watches its group until a call of it
// checks (however long the key is quiet). Where the readings keep their
// doubts for the whole key (CAN), a mark of one group is one of every group.
TEST(ReplyReadings, UnsettledUntilHeldAndHeldWatchedUntilChecked) {
    for (const bool by_group : {true, false}) {
        ReplyReadings readings(by_group);
        readings.mark_unsettled(kSlave, kRead);
        EXPECT_TRUE(readings.unsettled(kSlave, kRead)) << by_group;
        EXPECT_EQ(readings.unsettled(kSlave, kWrite), !by_group) << by_group;
        EXPECT_FALSE(readings.unsettled(kSlave + 1, kRead)) << by_group;
        EXPECT_FALSE(readings.watched(kSlave, kRead)) << by_group;
        readings.held(kSlave, kRead);
        EXPECT_FALSE(readings.unsettled(kSlave, kRead)) << by_group;
        EXPECT_TRUE(readings.watched(kSlave, kRead)) << by_group;
        EXPECT_EQ(readings.watched(kSlave, kWrite), !by_group) << by_group;
        readings.quiet(kSlave, t0 + std::chrono::hours(1));
        EXPECT_TRUE(readings.watched(kSlave, kRead)) << by_group << ": quiet long after";
        readings.unwatch(kSlave, kRead);
        EXPECT_FALSE(readings.watched(kSlave, kRead)) << by_group;
    }
}

// A request whose reply never came leaves its group unpaid: one call of it
// may pay. A call that paid and took a reply settled it; one that paid and
// took no reply settled nothing, and the next call may still pay. What a
// call paid for is its own: the next call's taking nothing gives back
// nothing that an earlier one settled.
TEST(ReplyReadings, ACallThatPaidAndTookNoReplySettledNothing) {
    ReplyReadings readings;
    readings.begin_call(t0, 1);
    readings.note(request(kOne, 1, t0, 7));
    readings.quiet(kSlave, t0 + milliseconds(1000)); // its horizon: no reply can come
    EXPECT_TRUE(readings.may_pay(kSlave, kRead));
    EXPECT_FALSE(readings.may_pay(kSlave, kWrite)) << "another group of the slave";

    readings.begin_call(t0 + milliseconds(1000), 2);
    readings.paid(kSlave, kRead);
    EXPECT_FALSE(readings.may_pay(kSlave, kRead)) << "while it runs, the call has paid";
    readings.took_no_reply(kSlave);
    EXPECT_TRUE(readings.may_pay(kSlave, kRead)) << "it took no reply";

    readings.begin_call(t0 + milliseconds(1100), 3);
    readings.paid(kSlave, kRead); // and took a reply
    readings.begin_call(t0 + milliseconds(1200), 4);
    readings.took_no_reply(kSlave);
    EXPECT_FALSE(readings.may_pay(kSlave, kRead)) << "call 3 paid for it";
}

} // namespace
