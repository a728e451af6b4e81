// What a CAN call costs around a reply it holds, on the virtual clock of
// sim/world_can_way.h (a host whose receive waits 100 ms for the oldest
// frame of the key; the bound: three receive times after the request):
// - a call that held replies and then got nothing times that receive from
//   the last reply, so the next call that holds waits its own window, not a
//   longer one: it returns within the bound, its round trip and one receive
//   (the one that finds the key quiet);
// - a damaged reply to an earlier request of the very same bytes, still owed
//   and come inside its bound, is that request's: the next call takes its
//   own reply when it comes, without holding to the bound;
// - on the maker's USB adapter (its driver over the virtual adapter of
//   sim/world_adapters.h), a CAN 2.0 receive that other frames cut short
//   still owes its reply until the bound after its request: a reply that
//   comes just before the bound is that request's, and the next call of its
//   key, answered at once, takes its own in one round trip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/world_can_way.h"

namespace held_reply_timing {

using namespace torva;
using namespace torva::world;

constexpr auto kReceive = milliseconds(100);
constexpr auto kBound = 3 * kReceive;
constexpr auto kAtOnce = milliseconds(5);

// A hand that answers the n-th request as `answers[n]` says (at once after
// the last).
struct Scripted final : WorldLog {
    std::vector<Answer> answers;
    Answer next_answer(const Op &, Duration, Duration, Duration) override {
        const size_t n = hand.log().size();
        if (n < answers.size()) return answers[n];
        Answer a;
        a.delay = kAtOnce;
        a.in_time = a.in_try = true;
        return a;
    }
};

Answer at_once() {
    Answer a;
    a.delay = kAtOnce;
    a.in_time = a.in_try = true;
    return a;
}
Answer after(Duration d) {
    Answer a;
    a.delay = d;
    return a;
}

struct Rig {
    Scripted w;
    CanWorldWay way;
    explicit Rig(CanHost host = CanHost::Keeps, Duration receive = kReceive) : way(host, receive) {
        w.hand.bound = 3 * receive;
        w.hand.held = [](uint8_t, uint16_t a) { return a >= 2100 && a <= 2102; };
        way.begin(w);
    }
    // Makes a call; its result and how long it took.
    std::pair<TryResult, Duration> call(const CallSpec &c) {
        const auto from = w.now;
        w.call = static_cast<int>(w.calls.size());
        CallRecord rec{c, false, from, {}, {}};
        rec.tries = way.call(w, c);
        rec.to = w.now;
        w.calls.push_back(rec);
        return {rec.tries.back(), w.now - from};
    }
};

CallSpec write_single(uint16_t address, uint16_t value) { return {CallSpec::Kind::WriteSingle, address, {value}}; }
CallSpec write_multiple(uint16_t address, std::vector<uint16_t> values) {
    return {CallSpec::Kind::WriteMultiple, address, std::move(values)};
}
CallSpec read(uint16_t address) { return {CallSpec::Kind::Read, address, {}, 1, 1}; }
CallSpec set_param(uint16_t param, uint16_t value) { return {CallSpec::Kind::Param, param, {value}}; }
CallSpec get_param(uint16_t param) { return {CallSpec::Kind::ParamRead, param, {}}; }

// A reply past the bound, two more behind it in the hand's order, a lost
// echo, and a refusal just before the bound (its call failed first, or held
// for it): the next call, answered at once, holds against what may still
// come, and returns within the bound after its request, its round trip and
// one receive more.
TEST(HeldReplyTiming, TheCallAfterAHeldRefusalWaitsNoLongerThanItsOwnWindow) {
    Rig r;
    Answer refused = after(kBound - milliseconds(1));
    refused.refused = true;
    Answer lost = at_once();
    lost.reply_lost = true;
    r.w.answers = {after(kBound * 147 / 100), after(kBound - milliseconds(1)), after(kReceive * 3 / 2), lost,
                   refused};
    r.call(write_single(2100, 9));
    r.call(write_multiple(2100, {9, 9}));
    r.call(read(2016));
    r.call(write_multiple(2101, {9, 9}));
    const auto [refusal, refusal_took] = r.call(write_single(2102, 9));
    EXPECT_NE(refusal.kind, TryResult::Kind::Ok) << try_text(refusal);
    r.w.now += milliseconds(127);
    const auto [next, took] = r.call(write_single(2100, 9));
    EXPECT_EQ(next.kind, TryResult::Kind::Ok) << try_text(next);
    EXPECT_LE(took, kBound + kAtOnce + milliseconds(1) + kReceive) << ms_of(took) << " ms";
}

// A write whose reply comes damaged (no values) just after its receive gave
// up, then the very same write answered at once: the damaged reply is the
// first write's, and the second returns its own echo in one round trip.
TEST(HeldReplyTiming, ADamagedReplyOfTheSameEarlierRequestIsNotHeldFor) {
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "function 6" : "function 16");
        Rig r;
        Answer damaged = after(kReceive + microseconds(600));
        damaged.damage = Damage::NoValues;
        r.w.answers = {damaged, at_once()};
        const CallSpec c = single ? write_single(2101, 8) : write_multiple(2101, {8, 8});
        const auto [first, first_took] = r.call(c);
        EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
        const auto [second, took] = r.call(c);
        EXPECT_EQ(second.kind, TryResult::Kind::Ok) << try_text(second);
        EXPECT_LE(took, kAtOnce + milliseconds(1)) << ms_of(took) << " ms";
    }
}

// The USB adapter driver's receive of a CAN 2.0 reply: 8 read windows of
// 10 ms and their pauses, 95 ms (a third of the bound the header states,
// 285 ms).
constexpr auto kUsbCan2Receive = milliseconds(95);

// A parameter write answered 1.3 receive times late, whose acknowledgement
// comes in the middle of the next call's receive (a parameter read answered
// just before the bound) and cuts one of its read windows short: the read
// fails a little before a whole receive time. The next read of the same
// parameter, made 2 ms before the first read's bound (after its window
// would have ended, timed from the end of that short receive), gets the
// late reply first and then its own at once.
TEST(HeldReplyTiming, AnAdapterReceiveCutShortStillOwesItsReplyUntilTheBound) {
    Rig r(CanHost::Usb, kUsbCan2Receive);
    const Duration bound = 3 * kUsbCan2Receive;
    r.w.answers = {after(kUsbCan2Receive * 13 / 10), after(bound - microseconds(500))};
    const auto [write, write_took] = r.call(set_param(8, 8));
    EXPECT_NE(write.kind, TryResult::Kind::Ok) << try_text(write);
    const auto [first, first_took] = r.call(get_param(8));
    EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
    ASSERT_LT(first_took, kUsbCan2Receive) << "the receive was not cut short";
    // A copy: the hand's log grows with the next call.
    const auto sent = r.w.hand.log().at(1);
    r.w.now = std::max(r.w.now, sent.bound_at - milliseconds(2));
    const auto started = r.w.now;
    const auto [next, took] = r.call(get_param(8));
    ASSERT_EQ(next.kind, TryResult::Kind::Ok) << try_text(next);
    EXPECT_EQ(next.values, r.w.hand.log().back().answer);
    // The late reply comes before its bound; the next call's own is whole at
    // once after it (plus the adapter's slack of a few milliseconds).
    EXPECT_LE(took, std::max(Duration::zero(), *sent.reply_at - started) + kAtOnce + milliseconds(4))
        << ms_of(took) << " ms";
}

} // namespace held_reply_timing

namespace held_reply_timing {

constexpr auto kUsbFdReceive = milliseconds(245);

// A write answered just before the bound, then the very same write made
// just before that bound and refused just before its own: the first echo
// answers the second write too, but the refusal that comes while the
// adapter pauses after its last empty read, before the second write's
// bound, may be the second write's: it never reports "done".
TEST(HeldReplyTiming, ARefusalInTheAdaptersLastPauseBeforeTheBoundIsSeen) {
    for (const auto before_bound : {microseconds(300), microseconds(1500), microseconds(2500)}) {
        SCOPED_TRACE(before_bound.count());
        Rig r(CanHost::Usb, kUsbFdReceive);
        const Duration bound = 3 * kUsbFdReceive;
        Answer refused = after(bound - before_bound);
        refused.refused = true;
        r.w.answers = {after(bound - before_bound), refused};
        const CallSpec write = write_multiple(2100, {7, 7, 7});
        const auto [first, first_took] = r.call(write);
        EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
        r.w.now = std::max(r.w.now, r.w.hand.log().at(0).bound_at - milliseconds(2));
        const auto [second, took] = r.call(write);
        ASSERT_TRUE(r.w.hand.log().at(1).reply_at.has_value());
        EXPECT_LT(*r.w.hand.log().at(1).reply_at, r.w.hand.log().at(1).bound_at);
        EXPECT_NE(second.kind, TryResult::Kind::Ok) << try_text(second);
    }
}

} // namespace held_reply_timing

namespace held_reply_timing {

// A write whose reply comes with a bad CRC after its receive gave up, then
// the very same write made before that reply is read, answered at once: the
// damaged echo is the first write's (its form is the very same), and the
// second write takes its own echo, which came meanwhile: done.
TEST(HeldReplyTiming, TheOwnEchoAnswersAWriteAfterABadCrcEchoOfTheSameEarlierWrite) {
    for (const CanHost host : {CanHost::Keeps, CanHost::Fails}) {
        SCOPED_TRACE(static_cast<int>(host));
        Rig r(host);
        Answer damaged = after(kReceive * 14 / 10);
        damaged.damage = Damage::Crc;
        r.w.answers = {damaged, at_once()};
        const CallSpec write = write_multiple(2100, {7, 7, 7});
        const auto [first, first_took] = r.call(write);
        EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
        r.w.now = std::max(r.w.now, r.w.hand.log().at(0).bound_at - microseconds(500));
        const auto [second, took] = r.call(write);
        EXPECT_EQ(second.kind, TryResult::Kind::Ok) << try_text(second);
    }
}

} // namespace held_reply_timing

namespace held_reply_timing {

// A hand that stopped answering, behind the host's callbacks (a receive
// that waits 50 ms, or fails after it): calls back to back cost one receive
// each; a program that pauses between its calls pays one receive more a
// call, the receive that reads out what may wait unread of the hand: 100 ms.
TEST(SilentHandCost, APausedProgramPaysOneReceiveMoreACall) {
    constexpr auto kShort = milliseconds(50);
    for (const CanHost host : {CanHost::Keeps, CanHost::Fails}) {
        SCOPED_TRACE(host == CanHost::Keeps ? "a receive that returns nothing" : "a receive that fails");
        Rig r(host, kShort);
        Answer silent;
        silent.reaches = false;
        r.w.answers = std::vector<Answer>(8, silent);
        for (int k = 0; k < 3; ++k) {
            const auto [result, took] = r.call(read(2016));
            EXPECT_NE(result.kind, TryResult::Kind::Ok);
            EXPECT_GE(took, kShort);
            EXPECT_LE(took, kShort + milliseconds(1)) << "back to back, call " << k << ": " << ms_of(took) << " ms";
        }
        for (int k = 0; k < 3; ++k) {
            r.w.now += milliseconds(2000);
            const auto [result, took] = r.call(read(2016));
            EXPECT_NE(result.kind, TryResult::Kind::Ok);
            EXPECT_GE(took, 2 * kShort);
            EXPECT_LE(took, 2 * kShort + milliseconds(1)) << "after a pause, call " << k << ": " << ms_of(took) << " ms";
        }
    }
}

} // namespace held_reply_timing

namespace held_reply_timing {

// Behind the host's callbacks (which keep what nobody received): a write
// whose echo comes past its bound (1.53 bounds after it), while the next
// call, a read, receives; that read's own reply comes 2.5 receive times
// after it, once its receive gave up, inside its bound, and waits unread.
// Only the reading that took the echo past its bound still waits for that
// reply. The next read, after that bound, first reads out what waits (one
// receive), then takes its own reply, answered at once: no hold to its
// bound for the reply it found waiting.
TEST(HeldReplyTiming, AReplyOnlyALateReadingWaitsForIsReadOutBeforeTheNextCall) {
    for (const CanHost host : {CanHost::Keeps, CanHost::Fails}) {
        SCOPED_TRACE(host == CanHost::Keeps ? "a receive that returns nothing" : "a receive that fails");
        Rig r(host);
        r.w.answers = {after(kBound * 153 / 100), after(kReceive * 25 / 10)};
        const auto [write, write_took] = r.call(write_single(2100, 9));
        EXPECT_NE(write.kind, TryResult::Kind::Ok) << try_text(write);
        r.w.now = std::max(r.w.now, r.w.hand.log().at(0).bound_at + milliseconds(10));
        const auto [first, first_took] = r.call(read(2016));
        EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
        {
            const auto sent = r.w.hand.log().at(1);
            ASSERT_GT(r.w.hand.log().at(0).reply_at, sent.written) << "the echo came before the read";
            ASSERT_TRUE(sent.reply_at.has_value());
            ASSERT_GT(*sent.reply_at, r.w.now) << "the read's reply came while its call received";
            ASSERT_LT(*sent.reply_at, sent.bound_at);
            r.w.now += kBound; // past its bound, counted from its receive that gave up
        }
        const auto [next, took] = r.call(read(2016));
        ASSERT_EQ(next.kind, TryResult::Kind::Ok) << try_text(next);
        EXPECT_EQ(next.values, r.w.hand.log().back().answer);
        EXPECT_LE(took, kReceive + kAtOnce + milliseconds(1)) << ms_of(took) << " ms";
    }
}

} // namespace held_reply_timing

namespace held_reply_timing {

// On the maker's USB adapter over CAN 2.0: settings acknowledged at once,
// back to back. Nothing of the key may still come, so each call sends its
// request as it begins (no read of what waits in the adapter first) and
// costs one round trip.
TEST(HeldReplyTiming, SettingsAcknowledgedAtOnceOnTheUsbAdapterEachGoOutAsTheCallBegins) {
    Rig r(CanHost::Usb, kUsbCan2Receive);
    for (uint16_t v = 1; v <= 4; ++v) {
        SCOPED_TRACE(v);
        const auto began = r.w.now;
        const auto [result, took] = r.call(set_param(8, v));
        EXPECT_EQ(result.kind, TryResult::Kind::Ok) << try_text(result);
        EXPECT_EQ(ms_of(r.w.hand.log().back().written - began), 0.0) << "ms from the call's start to its request";
        EXPECT_EQ(took, kAtOnce) << ms_of(took) << " ms";
    }
}

} // namespace held_reply_timing

namespace held_reply_timing {

// On the maker's USB adapter over CAN 2.0, parameter reads (one key): three
// requests that never reach the hand; a read asked again, its second reply
// late in its window; a read asked again whose replies come past the bound
// and just before it; a command. Then a read of parameter 18 takes, at
// once, a reply of parameter 8, asks again and fails; its own reply comes
// 700 ms after its first request, past its bound (285 ms), after its call
// returned, its second request's behind it, while nobody reads the
// adapter. A pause of 7.8 s, longer than any reply is awaited: the next
// read, of parameter 16, answered at once, must not take a reply that
// waited in the adapter all along; it returns its own value.
TEST(HeldReplyTiming, AReplyLeftInTheUsbAdapterThroughALongPauseIsNotTheNextReadsOwn) {
    Rig r(CanHost::Usb, kUsbCan2Receive);
    auto ms = [](double v) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(v));
    };
    Answer silent;
    silent.reaches = false;
    r.w.answers = {silent,           silent,           silent,           at_once(),       after(ms(144.4)),
                   after(ms(623.1)), after(ms(284.5)), after(ms(198.5)), after(ms(700))};
    const CallSpec command{CallSpec::Kind::Command, 32, {1}};
    r.call(get_param(8));
    r.call(command);
    r.w.now = kEpoch + ms(369.5);
    r.call(get_param(17));
    r.call(get_param(17));
    r.call(get_param(8));
    r.call(command);
    r.w.now = kEpoch + ms(1456.6);
    r.call(get_param(18));
    {
        const auto own = r.w.hand.log().back();
        ASSERT_TRUE(own.reply_at.has_value());
        ASSERT_GT(*own.reply_at, r.w.now) << "the reply of parameter 18 came while its call received";
    }
    r.w.now += ms(7819.1);
    const auto [next, took] = r.call(get_param(16));
    ASSERT_EQ(next.kind, TryResult::Kind::Ok) << try_text(next);
    EXPECT_EQ(next.values, r.w.hand.log().back().answer);
}

// The maker's USB adapter over CAN 2.0: a read whose reply comes 200 ms
// after its request, inside its bound (285 ms) but after its call gave up,
// while nobody reads the adapter. A pause of 7.8 s, longer than any reply is
// awaited: the next read of that parameter, answered at once, must not take
// the reply that waited in the adapter all along (the same shape, an earlier
// value); it returns its own value.
TEST(HeldReplyTiming, AReplyInItsBoundLeftInTheUsbAdapterThroughALongPauseIsNotTheNextReadsOwn) {
    Rig r(CanHost::Usb, kUsbCan2Receive);
    r.w.answers = {after(std::chrono::milliseconds(200))};
    const auto [first, first_took] = r.call(get_param(16));
    EXPECT_NE(first.kind, TryResult::Kind::Ok) << try_text(first);
    const auto stale = r.w.hand.log().back();
    ASSERT_TRUE(stale.reply_at.has_value());
    ASSERT_GT(*stale.reply_at, r.w.now) << "the reply came while its call received";
    r.w.now += std::chrono::milliseconds(7800);
    const auto [next, took] = r.call(get_param(16));
    ASSERT_EQ(next.kind, TryResult::Kind::Ok) << try_text(next);
    EXPECT_EQ(next.values, r.w.hand.log().back().answer);
    EXPECT_NE(next.values, stale.answer) << "the reply that waited in the adapter was taken";
}

} // namespace held_reply_timing
