// What a CAN call costs around a reply it holds, on the virtual clock of
// sim/world_can_way.h (a host whose receive waits 100 ms for the oldest
// frame of the key; the bound: three receive times after the request):
// - a call that held replies and then got nothing times that receive from
//   the last reply, so the next call that holds waits its own window, not a
//   longer one: it returns within the bound, its round trip and one receive
//   (the one that finds the key quiet);
// - a damaged reply to an earlier request of the very same bytes, still owed
//   and come inside its bound, is that request's: the next call takes its
//   own reply when it comes, without holding to the bound.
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
    CanWorldWay way{CanHost::Keeps, kReceive};
    Rig() {
        w.hand.bound = kBound;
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

// A reply past the bound, two more behind it in the hand's order, a lost
// echo, and a refusal just before the bound that the call held while a
// stray was expected: the next call, answered at once, holds against what
// may still come, and returns within the bound after its request, its round
// trip and one receive more.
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
    EXPECT_EQ(refusal.kind, TryResult::Kind::Exception) << try_text(refusal);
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

} // namespace held_reply_timing
