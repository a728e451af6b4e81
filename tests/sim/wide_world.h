// A wide, seeded random check of the rule that keeps a late reply from
// answering another request, beside the small-scope one (sim/small_world.h):
// the real code (the Modbus RTU client, the CAN exchange) runs on a virtual
// clock against a scripted hand (sim/world_record.h) over random worlds, and
// an oracle written from the hand's own record and the bounds and costs the
// public header states judges every call.
//
// A world is a program of 3 to 40 calls of several shapes on one hand (on
// Modbus RTU also on two slaves of one line), then, after an idle pause, a
// tail of three calls the hand answers at once (40 after a late spell, below).
// Every request gets a fate:
// answered at once, early or late inside its try, late inside the window,
// overdue, just before or at the bound, anywhere inside it, its reply lost,
// the request lost, refused, damaged on the wire (sim/world_frames.h: the
// hand's reply with bytes changed, cut or lengthened, of another function
// or register count, mostly with a wrong CRC), or past the bound (up to
// several in a world, the hand sometimes staying late inside the bound after
// it); after a reply lost or damaged the next is now and then late inside
// the bound; some worlds have a silent spell (a run of requests the hand
// never gets) or a troubled one (a run of replies lost or damaged); over CAN
// some have a late spell (2 to 6 replies past the bound, up to 10 receive
// times late, among up to two late inside it), after which the tail is 40
// calls (reads, writes or mixed). Between calls the program goes
// on at once, pauses around a request's bound, for a while, or now and then
// for 5 to 8 s. How stormy a world is, and its spells, are drawn from its
// seed. On Modbus RTU each frame crosses the line a byte at a time at its
// own pace (sim/world_rtu_way.h), and a reply late in its try or just before
// the bound now and then crosses the end of its try (it may begin in the try
// and end after it, or begin just after it) or the bound (it may end just
// past it); those draws come from a stream of their own, so a seed's other
// draws stay what they were.
//
// The oracle reads only the hand's record (which request got which answer
// when, what it held) and the header's figures (Family::bound): never the
// library's constants, whose agreement each test checks on its own. It
// objects to:
//
// Results (world::objection judges one call; a call whose requests the hand
// all answered at once must moreover succeed). A reply past the bound is one
// the program got later than the stated bound after its request (its own
// time on the line besides); one the way dropped unread never reached the
// program. A wrong result is allowed only on a reply P past the bound on the
// call's key (a slave; a CAN 2.0 identifier) that
// - reached the program before the call ended,
// - had fewer than 3 calls of the key that the hand answered at once (a
//   refusal at once too) come after it before the call, and
// - was not yet followed by a clean point when the call was made: a receive
//   that found the key quiet after the hand answered a later request of the
//   key at once (the header: every call made after that is right), nor,
//   when the call returned, by such a receive after the hand answered one
//   of the call's own requests at once (a call that held its reply until
//   its own came and the key was quiet returns its own).
// So inside the bound no call is wrong.
//
// The line (Modbus RTU): no request is written while a frame is on it (the
// way notes each one, WorldLog::line_clashes): one whose first byte had
// reached the program and whose last had not (where its bytes end in no
// whole frame, until t3.5 after it), the hand's reply in its bound or one
// the program had begun to read; unless every byte of it that came was read
// and made whole frames with the bytes before it, as the program tells
// frames apart (no receiver could tell that it had begun).
//
// Costs, in virtual time, of every call whose requests the hand all
// answered at once ("prompt": planned at once and not held up behind an
// earlier reply, whole, undamaged, not dropped unread). Each allowance is
// exactly as wide as the header's sentence that grants it (kGrant* below):
// the allowances, "its kind" being what the sentence names (Modbus RTU:
// slave and function; CAN: the key, a CAN FD slave or a CAN 2.0
// identifier). Let `start` be the call's start, moved on
//   (a) to the latest arrival of a reply still owed at the call's start that
//       comes within its bound, whatever its key (the header: "costs a later
//       call at most the wait until it has come"), then
//   (b) behind the host's callbacks, by one receive time, counted again
//       from each reply of the key past its bound that comes meanwhile,
//       where the window of a request of the key whose reply no call may
//       have taken may have ended since a receive last found the key quiet;
//   (c) on the line, to the end of a frame arriving, and where the bytes
//       that reached the program, as it tells frames apart when it reads
//       them (sim/world_record.h, line_views), end within a frame, until the
//       line has been quiet after them (t3.5 and a character, from when
//       they were read; frames that come meanwhile put it off);
// then:
// - One round trip: the call sends one request, written by `start` (plus
//   the way's slack), and returns within the slack after its reply is whole.
//   The slack: 2 ms on the RTU line, 1 ms behind the host's callbacks, 4 ms
//   on an adapter (a frame that comes during a pause between read windows
//   waits up to 3 ms, and what waits is taken in by reads of 1 ms).
// - Paying: a call sends at most twice and returns by `start` plus the
//   bound, its last round trip, the slack, and one try (RTU: which runs on
//   as in (c) from its end) or receive time (CAN) more. It may pay where a request of its kind got no reply
//   within its bound (lost, never sent, dropped unread or past the bound;
//   on Modbus RTU also a damaged reply, which may be any slave's, or noise)
//   since the last call of that kind that paid: one call pays for all of
//   them. Besides, it may pay
//   - as the first call of its kind that the hand answers at once after one
//     that paid with the very same bytes as a request made since the last
//     call that paid whose own call took no reply to it (the reply that one
//     took may have been either's);
//   - behind the host's callbacks, where its first receive hands over a
//     reply within 100 microseconds of its request that came after the
//     last call of its key returned;
//   - on a reply past the bound on its key (Modbus RTU: its slave, any
//     function) that reached the program before it ended and is still in
//     its run (as for a wrong result above), once for each such reply.
// - Checking: one round trip, then on Modbus RTU reading on to the end of
//   its 100 ms try (which runs on as in (c) from its end), on CAN one
//   receive time after its reply: the first call
//   of its kind that the hand answers at once after one that paid, sent its
//   request twice or held (a call
//   not judged whose last reply came more than a receive time before it
//   returned); and over CAN 2.0 a write, setting or command made within 10
//   receive times of a request of its identifier that the hand did not
//   answer at once, or whose call failed, sent it twice or held.
// - A reply seen within its bound (late, refused, or on CAN damaged) never
//   lets a later call pay: only the wait of (a) is allowed for it.
//
// A failing world prints its seed and the whole world (its temper, calls,
// pauses, requests, fates, times, results and objections).
// TORVA_WIDE_WORLD=<family>/<seed> runs and prints that one world;
// TORVA_WIDE_CALLS sets the calls a family runs (default: 140000, 10000 under
// a sanitizer), TORVA_WIDE_SECONDS runs each family for that long instead,
// TORVA_WIDE_SEED sets the base seed, TORVA_WIDE_FAILURES how many failing
// worlds are printed in full (2), and TORVA_WIDE_LIST=1 lists every failing
// world (a line `WIDE_WORLD_FAILED <family>/<seed>` each), to compare runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/world_record.h"

namespace torva::wide_world {

using namespace torva::world;

// ---- the header's figures (include/qv_torva_sdk.h) --------------------------

// At torva_read_holding_registers: a reply at most 400 ms after its request,
// plus the time the request and the reply take on the line.
inline constexpr auto kStatedRtuBound = milliseconds(400);
// Above torva_read_holding_registers: the line counts as quiet once the
// inter-frame silence t3.5 and one character more have passed without a
// byte (sim/world_record.h: stated_rtu_quiet).
inline Duration stated_rtu_frame_silence(uint32_t baud) { return stated_rtu_quiet(baud); }
// At CanRxCallback: at most 3 receive times after its request: on the ZQWL
// adapter 72 ms over CAN 2.0 (180 ms multi-frame or touch data) and 735 ms
// over CAN FD; on the maker's USB adapter 285 ms over CAN 2.0 (363 ms) and
// 735 ms over CAN FD.
inline constexpr int kStatedCanReceives = 3;
inline constexpr auto kStatedZqwlCan2Bound = milliseconds(72);
inline constexpr auto kStatedZqwlCan2MultiBound = milliseconds(180);
inline constexpr auto kStatedZqwlFdBound = milliseconds(735);
inline constexpr auto kStatedUsbCan2Bound = milliseconds(285);
inline constexpr auto kStatedUsbCan2MultiBound = milliseconds(363);
inline constexpr auto kStatedUsbFdBound = milliseconds(735);
// A receive time behind the host's callbacks: how long the simulated host's
// receive waits when nothing comes.
inline constexpr auto kHostReceive = milliseconds(100);
// After a reply past the bound, wrong results end within this many calls of
// the hand that it answers at once.
inline constexpr int kStatedRunCalls = 3;
// Where they ended later, as measured on fresh seeds: no call was wrong,
// failed or paid for that reply once this many calls of the hand that it
// answered at once came after it, quiet receives between them or not; and
// such a world came about once in kStatedLongRunOneIn worlds.
inline constexpr int kStatedLongestRun = 10;
inline constexpr uint64_t kStatedLongRunOneIn = 2'000'000;    // over CAN
inline constexpr uint64_t kStatedRtuLongRunOneIn = 1'000'000; // on Modbus RTU
// Over CAN 2.0, after a write, setting or command got no acknowledgement,
// the writes of its identifier check for this many receive times.
inline constexpr int kStatedUnackedReceives = 10;
// A reply past its bound is kept among what may have come for this many
// receive times after its request.
inline constexpr int kStatedLateHorizonReceives = 10;
// A receive that hands over a frame within this long found it waiting.
inline constexpr Duration kStatedWaitingFrame = std::chrono::microseconds(100);

// ---- the header's sentences that grant a cost or a wrong result -----------
//
// Each allowance of the oracle below is granted by a sentence of the public
// header, quoted here word for word (the CAN one at CanRxCallback, the Modbus
// RTU one above torva_read_holding_registers); header_sentences_test.cpp
// fails when one is no longer in the header. The oracle grants no more than
// the sentence says.
struct Grant {
    const char *can; // at CanRxCallback; null where it grants nothing over CAN
    const char *rtu; // above torva_read_holding_registers; null where it grants nothing over Modbus RTU
};

// (a) below.
inline constexpr Grant kGrantWaitForReplyInBound{
    "A reply that comes within the bound costs a later call at most the wait until it has come.",
    "A reply that came within the bound, even one let pass while another read shape of that slave was read, costs "
    "a later call at most the wait until it has come."};
// The call that pays for a request left unanswered.
inline constexpr Grant kGrantPayForLostReply{
    "After a request whose reply never came in its bound, one call of that hand (CAN FD: slave; CAN 2.0: "
    "identifier) pays for it once the hand answers again: it may send its request twice and take up to the bound "
    "and one receive time more.",
    "After a request whose reply never came in its bound (lost, or damaged: on the line a damaged reply may be any "
    "slave's, or noise), one call of that slave and function pays for it once the hand answers again: it may send "
    "its request twice and take up to the bound and one try (100 ms) more."};
// The next call may pay once more after the very same bytes.
inline constexpr Grant kGrantSameBytes{
    "Where that call sent the very same bytes as a request made since the last call that paid whose own call took "
    "no reply to it (the reply may have come later), the reply it took may have been either's, so the first call of "
    "the hand after it that the hand answers at once may pay once more.",
    "Where that call sent the very same bytes as a request made since the last call that paid whose own call took "
    "no reply to it (the reply may have come later), the reply it took may have been either's, so the first call of "
    "that slave and function after it that the hand answers at once may pay once more."};
// The first call answered at once after one that paid or sent twice checks.
inline constexpr Grant kGrantCheckAfterPaying{
    "After a call of that hand paid or sent its request twice, the first call of that hand after it that the hand "
    "answers at once, and the first such call of that hand and Modbus function (CAN FD), may take one receive time "
    "more, reading on after its reply until a receive gets nothing.",
    "After a call of that slave and function paid or sent its request twice, the first call of that slave and "
    "function after it that the hand answers at once may read on to the end of its 100 ms try."};
// On the line a try reads a frame begun in it to its end.
inline constexpr Grant kGrantTryRunsOn{
    nullptr,
    "A try's 100 ms is the wait for a reply to begin, as Modbus masters take it: a frame begun on the line by then "
    "is read to its end before the try ends, so a try may run on by the rest of a frame begun in it (at most that "
    "frame's time on the line), and where its bytes end in no whole frame (a damaged reply, noise) until the line "
    "has been quiet after them."};
// (c) below.
inline constexpr Grant kGrantFrameSilence{
    nullptr,
    "The line is half-duplex (RS-485), and no request is written while a frame arrives: a call that finds bytes in "
    "its input that end within a frame (one still arriving, or bytes that make none) waits before its request goes "
    "out until the frame is whole or the line has been quiet after them, counted from when they were read."};
// What the two above take for frames and for a quiet line (Family::frame_silence).
inline constexpr const char *kQuotedRtuFrames =
    "Frames are told apart as a Modbus receiver tells them: bytes that come after the line has been quiet begin a "
    "frame, which ends at the length its function gives (an exception 5 bytes, a read 5 and its byte count, a write "
    "8) where its CRC is right, and bytes that make no such frame leave the line open until it is quiet. The line "
    "counts as quiet once no byte came for the inter-frame silence t3.5 and one character more (3.5 and 1 characters "
    "of 11 bits at the rate given to modbus_open, t3.5 being 1.75 ms above 19200 bit/s): a byte reaches the program "
    "only once it has crossed the line.";
// CAN 2.0 writes check for a while after a troubled one.
inline constexpr Grant kGrantCheckAfterUnacknowledged{
    "Over CAN 2.0, a write, setting or command made within 10 receive times of a request of its identifier that "
    "the hand did not answer at once, or whose call failed, sent it twice or held, may take one receive time more.",
    nullptr};
// ... and after acknowledgements past the bound, for a while after the next
// one taken.
inline constexpr Grant kGrantCheckAfterLateAcknowledgement{
    "Over CAN 2.0, after an acknowledgement later than the bound came, a write, setting or command of its "
    "identifier made within 10 receive times of the request of either of the first two calls of that identifier "
    "made after it came that took an acknowledgement may take one receive time more (either may have taken the "
    "late one, its own come later still).",
    nullptr};
// Behind the host's callbacks: a reply found waiting.
inline constexpr Grant kGrantFoundWaiting{
    "Behind these callbacks, a call whose first receive hands over a reply within 100 microseconds of its request "
    "(one that came after the last call of its hand returned) may pay as for a lost reply.",
    nullptr};
// (b) below.
inline constexpr Grant kGrantReadOut{
    "Behind these callbacks, a call first reads out what may wait unread, one receive time more (counted again from "
    "each reply later than the bound that comes meanwhile), where no receive "
    "found its hand quiet since the end of the window of a request of that hand whose reply no call may have taken "
    "as its own (a window ends 2 receive times after its call, or 10 receive times after its request).",
    nullptr};
// Wrong results and costs past the bound, and where they end.
inline constexpr Grant kGrantLateReplyCosts{
    "A reply later than the bound, however late, can make calls of that hand return a wrong result: a read another "
    "request's value, a write, setting or command reported done on another request's reply, a call failed that the "
    "hand answered; and it can make a call of that hand pay as for a lost reply.",
    "A reply later than the bound, however late, can make calls of that slave return a wrong result: a read another "
    "request's values, a write reported done on another request's echo, a call failed that the hand answered; and "
    "it can make a call of that slave pay as for a lost reply."};
inline constexpr Grant kGrantRunEnds{
    "Such results and costs end by themselves: once 3 calls of that hand that it answered at once came after that "
    "reply, the calls after them are right and cost what is stated above, and so is every call made after the hand "
    "answered a later request at once and a receive then got nothing of that hand.",
    "Such results and costs end by themselves: once 3 calls of that slave that it answered at once came after that "
    "reply, the calls after them are right and cost what is stated above, and so is every call made after the hand "
    "answered a later request at once and a read then found the line quiet."};

// Where that end came later: the measured figures (kStatedLongestRun,
// kStatedLongRunOneIn).
inline constexpr Grant kGrantLongRuns{
    "That end is measured on random worlds, not proved: about 1 world in 2 million went on past it, and in none "
    "was a call of that hand wrong, failed or paid for that reply once 10 calls of that hand that it answered at "
    "once came after it.",
    "That end is measured on random worlds, not proved: about 1 world in 1 million went on past it, and in none "
    "was a call of that slave wrong, failed or paid for that reply once 10 calls of that slave that it answered at "
    "once came after it."};

inline constexpr Grant kGrants[] = {kGrantWaitForReplyInBound, kGrantTryRunsOn,       kGrantFrameSilence,
                                    kGrantPayForLostReply,     kGrantSameBytes,       kGrantCheckAfterPaying,
                                    kGrantCheckAfterUnacknowledged, kGrantCheckAfterLateAcknowledgement,
                                    kGrantFoundWaiting,        kGrantReadOut,
                                    kGrantLateReplyCosts,      kGrantRunEnds,         kGrantLongRuns};

// ---- a family of worlds: the way, its shapes, its figures -----------------

struct Family {
    std::string name;
    bool can2 = false;        // CAN 2.0 parameter reads, writes and commands; else Modbus registers
    int tries = 1;            // Modbus RTU: one or two tries; 0: either, call by call
    int slaves = 1;           // Modbus RTU: slaves on the line
    uint8_t unasked = 0;      // Modbus RTU: a slave on the line that answers what nobody asked it
    bool by_function = false; // Modbus RTU: a hold is kept per slave and function, else per key
    bool host = false;        // behind the host's callbacks
    bool line = false;        // Modbus RTU: replies are bytes on a line, not frames
    Duration receive{};       // the try (RTU) or a receive that gets nothing (CAN)
    Duration bound{};         // the stated bound (besides the line times)
    Duration slack{};         // how much later than its reply a call may return
    Duration hold_extra{};    // CAN: the receive that finds the key quiet after a hold
    uint32_t baud = 0;        // Modbus RTU: the line's rate
    Duration frame_silence{}; // Modbus RTU: t3.5 and a character at that rate

    // The key a request's reply is matched on: the slave; CAN 2.0 the identifier.
    uint64_t key_of(const Op &op) const { return can2 ? uint64_t{op.space} << 8 | op.function : op.space; }
    // The kind of request one hold answers for.
    uint64_t kind_of(const Op &op) const { return by_function ? uint64_t{op.space} << 8 | op.function : key_of(op); }
    // The registers whose reads return what they hold.
    static bool held_register(uint8_t, uint16_t a) { return a >= 2100 && a <= 2102; }
    static bool held_parameter(uint8_t, uint16_t a) { return a == 8 || a == 32 || a == 33; }
};

inline void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

// Whether the header grants it on the family's way.
inline bool granted(const Family &f, const Grant &g) { return (f.line ? g.rtu : g.can) != nullptr; }


inline Family rtu_family(std::string name, int tries, int slaves, uint8_t unasked = 0) {
    Family f;
    f.unasked = unasked;
    f.name = std::move(name);
    f.tries = tries;
    f.slaves = slaves;
    f.line = true;
    f.by_function = true;
    f.receive = milliseconds(100);
    f.bound = kStatedRtuBound;
    f.slack = milliseconds(2);
    f.hold_extra = f.receive;
    f.baud = 19200;
    f.frame_silence = stated_rtu_frame_silence(f.baud);
    return f;
}

// `bound`: the stated bound; a receive takes a third of it.
inline Family can_family(std::string name, bool can2, bool host, Duration bound) {
    Family f;
    f.name = std::move(name);
    f.can2 = can2;
    f.host = host;
    f.bound = bound;
    f.receive = bound / kStatedCanReceives;
    // An adapter returns a frame at the next read window at the latest (a
    // pause of up to 3 ms), and takes in what waits in reads of 1 ms.
    f.slack = host ? milliseconds(1) : milliseconds(4);
    f.hold_extra = f.receive;
    return f;
}

// ---- the world ---------------------------------------------------------------

struct Pause {
    int before_call;
    Duration length;
    std::string why;
};

// Over CAN, the worlds with a late spell (see Temper).
inline constexpr double kLateSpellChance = 0.5;
inline constexpr uint64_t kLateSpellStream = 0x6C61746553706C6CULL; // the spell's draws: seed ^ this

// How stormy a world is.
struct Temper {
    double storm = 0;            // the chance that a request meets trouble
    int past_left = 0;           // replies still to come past the bound
    bool late_after_past = false; // after one, the hand stays late inside the bound
    int silent_from = -1, silent_for = 0; // a run of requests the hand never gets
    int troubled_from = -1, troubled_for = 0; // a run of requests whose replies are lost or damaged
    bool rewrites = false; // the program writes a block, other values over part of it, the block again
    // CAN: a late spell, from request #late_from on, each reply that many
    // receive times late (2 to 6 of them past the bound), then a long tail
    // of calls answered at once, of one kind or mixed.
    int late_from = -1;
    std::vector<double> late_spell;
    enum class Tail : uint8_t { Mixed, Reads, Writes } tail = Tail::Mixed;
    int tail_calls = 3;
};

inline std::string temper_text(const Temper &t, int past) {
    std::string out = fmt::format("storm {:.2f}, {} repl{} past the bound", t.storm, past, past == 1 ? "y" : "ies");
    if (t.late_after_past) out += ", then late inside the bound";
    if (t.silent_for > 0) out += fmt::format(", silent for requests #{}..#{}", t.silent_from, t.silent_from + t.silent_for - 1);
    if (t.troubled_for > 0)
        out += fmt::format(", replies lost or damaged for requests #{}..#{}", t.troubled_from,
                           t.troubled_from + t.troubled_for - 1);
    if (t.rewrites) out += ", rewrites";
    if (!t.late_spell.empty())
        out += fmt::format(", late spell from request #{}: [{:.1f}] receive times", t.late_from,
                           fmt::join(t.late_spell, " "));
    if (t.tail_calls != 3) {
        static const char *const kTails[] = {"mixed", "reads", "writes"};
        out += fmt::format(", a tail of {} ({})", t.tail_calls, kTails[static_cast<int>(t.tail)]);
    }
    return out;
}

struct WideWorld final : WorldLog {
    const Family *family = nullptr;
    uint64_t seed = 0;
    std::mt19937_64 rng;
    Temper temper;
    int past_planned = 0;
    bool late_mode = false;
    bool after_trouble = false; // the last request's reply was lost, damaged or never asked for
    bool in_tail = false;
    std::vector<Pause> pauses;
    // The receives that found a key (or kAnyKey: every key) quiet: when, in which call.
    struct Quiet {
        uint64_t key;
        Clock::time_point at;
        int call;
    };
    std::vector<Quiet> quiets;

    static constexpr uint64_t kAnyKey = ~uint64_t{0}; // a quiet line: every key

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    uint64_t draw(uint64_t n) override { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
    std::mt19937_64 line_rng; // how frames cross the line, and where near a try's end or the bound
    uint64_t draw_line(uint64_t n) override { return std::uniform_int_distribution<uint64_t>(0, n - 1)(line_rng); }
    double line_uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(line_rng); }
    bool chance(double p) { return uniform(0, 1) < p; }
    Duration between(Duration lo, Duration hi) {
        return lo + std::chrono::duration_cast<Duration>((hi - lo) * uniform(0, 1));
    }

    void quiet(uint64_t key) override { quiets.push_back({key, now, call}); }

    Answer next_answer(const Op &op, Duration request_line, Duration reply_line, Duration) override {
        const Family &f = *family;
        const Duration w = f.receive, bound = f.bound;
        const Duration in_time = std::min<Duration>(milliseconds(5), w / 4);
        const int index = static_cast<int>(hand.log().size());
        Answer a;
        auto timed = [&](int t) {
            static const char *const kWhen[] = {"at once",      "late in the try",       "late in the window",
                                                "overdue",      "just before the bound", "early in the try",
                                                "in the bound"};
            const Duration try_end = std::max(in_time, w - request_line - reply_line);
            switch (t) {
            case 0: a.delay = in_time; break;
            case 1: a.delay = std::max(in_time, try_end - milliseconds(1)); break;
            case 2: a.delay = between(w, w + (bound - w) / 2); break;
            case 3: a.delay = between(w + (bound - w) / 2, bound - milliseconds(1)); break;
            case 4: a.delay = bound - microseconds(500); break;
            case 5: a.delay = between(Duration::zero(), try_end); break;
            default: a.delay = pick(8) == 0 ? bound : between(Duration::zero(), bound); break; // the bound too
            }
            a.in_try = t <= 1 || t == 5;
            a.in_time = t == 0;
            // On the line, now and then: a reply that crosses the end of its
            // try (it may begin in the try and end after it, or begin just
            // after it) or the bound (it may end just past it).
            if (f.line && (t == 1 || t == 4) && draw_line(2) == 1) {
                const double u = line_uniform(-1, t == 1 ? 1.5 : 1);
                const Duration base = t == 1 ? try_end : bound;
                a.delay = std::max(Duration::zero(),
                                   base + std::chrono::duration_cast<Duration>(reply_line * u));
                a.in_try = false;
                return std::string(t == 1 ? "across the end of its try" : "across the bound");
            }
            return std::string(kWhen[t]);
        };
        if (in_tail) {
            a.label = timed(0);
            return a;
        }
        if (index >= temper.late_from && index < temper.late_from + static_cast<int>(temper.late_spell.size())) {
            const double late = temper.late_spell[static_cast<size_t>(index - temper.late_from)];
            a.delay = std::chrono::duration_cast<Duration>(w * late);
            a.label = fmt::format("{:.2f} receive times late (late spell)", late);
            return a;
        }
        if (index >= temper.silent_from && index < temper.silent_from + temper.silent_for) {
            a.reaches = false;
            a.label = "never reached the hand (silent spell)";
            return a;
        }
        if (temper.past_left > 0 && chance(0.07)) {
            --temper.past_left;
            if (temper.late_after_past) late_mode = true;
            const double factor = uniform(1.02, 2.5);
            a.delay = std::chrono::duration_cast<Duration>(bound * factor);
            a.label = fmt::format("past the bound ({:.2f} x)", factor);
            return a;
        }
        if (late_mode && chance(0.85)) {
            static const int kLate[] = {2, 3, 6};
            a.label = timed(kLate[pick(3)]) + " (staying late)";
            return a;
        }
        // A run of replies lost or damaged; after one, now and then a reply
        // late inside the bound (a request sent again answered late).
        const bool trouble = index >= temper.troubled_from && index < temper.troubled_from + temper.troubled_for;
        if (!trouble && after_trouble && chance(0.3)) {
            after_trouble = false;
            static const int kLate[] = {2, 3, 4, 6};
            a.label = timed(kLate[pick(4)]) + " (after a reply lost or damaged)";
            return a;
        }
        after_trouble = false;
        if (trouble) {
            after_trouble = true;
            switch (pick(3)) {
            case 0:
                a.label = timed(pick(7)) + ", reply lost (troubled run)";
                a.reply_lost = true;
                a.in_time = false;
                return a;
            case 1:
                a.reaches = false;
                a.label = "request lost (troubled run)";
                return a;
            default:
                if (f.can2 && op.write) break; // an acknowledgement cannot be damaged
                a.label = "damaged, " + timed(pick(7)) + " (troubled run)";
                a.in_time = false;
                a.damage = Damage::Wire;
                return a;
            }
        }
        if (!chance(temper.storm)) {
            a.label = timed(0);
            return a;
        }
        switch (pick(11)) {
        case 0: a.label = timed(1); break;
        case 1: a.label = timed(2); break;
        case 2: a.label = timed(3); break;
        case 3: a.label = timed(4); break;
        case 8: a.label = timed(5); break;
        case 9: a.label = timed(6); break;
        case 4:
            a.label = timed(0) + ", reply lost";
            a.reply_lost = true;
            after_trouble = true;
            break;
        case 5:
            a.reaches = false;
            a.label = "request lost";
            after_trouble = true;
            break;
        case 6:
            if (!f.can2) {
                static const int kRefusalTimes[] = {0, 2, 4, 6};
                a.label = "refused " + timed(kRefusalTimes[pick(4)]);
                a.refused = true;
                break;
            }
            [[fallthrough]];
        default: {
            const std::string when = timed(pick(7));
            a.in_time = false;
            if (f.can2 && op.write) { // an acknowledgement says nothing that could be damaged
                a.label = timed(2);
                break;
            }
            // The way draws the bytes from the hand's reply (sim/world_frames.h).
            a.damage = Damage::Wire;
            a.label = "damaged, " + when;
            after_trouble = true;
            break;
        }
        }
        return a;
    }
};

// ---- programs ----------------------------------------------------------------

inline CallSpec random_call(WideWorld &w) {
    const Family &f = *w.family;
    static const uint16_t kPool[] = {7, 8, 9};
    CallSpec c;
    // A tail of one kind: reads, or writes, settings and commands.
    const Temper::Tail tail = w.in_tail ? w.temper.tail : Temper::Tail::Mixed;
    if (f.can2) {
        const int r = tail == Temper::Tail::Reads ? 0 : tail == Temper::Tail::Writes ? 40 + w.pick(60) : w.pick(100);
        if (r < 40) {
            static const uint16_t kParams[] = {16, 17, 18, 8};
            c.kind = CallSpec::Kind::ParamRead;
            c.address = kParams[w.pick(4)];
        } else if (r < 75) {
            c.kind = CallSpec::Kind::Param;
            c.address = 8;
            c.values = {kPool[w.pick(3)]};
        } else {
            c.kind = CallSpec::Kind::Command;
            const bool calibrate = w.chance(0.5);
            c.address = calibrate ? 32 : 33;
            c.values = {static_cast<uint16_t>(calibrate ? 1 : 1 + w.pick(3))};
        }
        return c;
    }
    const int r = tail == Temper::Tail::Reads    ? w.pick(42)
                  : tail == Temper::Tail::Writes ? 42 + w.pick(58)
                  : w.temper.rewrites            ? 100 + w.pick(100)
                                                 : w.pick(100);
    if (r >= 100) {
        // A block, other values over part of it (one register or two), the block again, reads of it.
        if (r < 145) {
            c.kind = CallSpec::Kind::WriteMultiple;
            c.address = 2100;
            c.values.assign(3, kPool[w.pick(2)]);
        } else if (r < 170) {
            const bool single = w.chance(0.5);
            c.kind = single ? CallSpec::Kind::WriteSingle : CallSpec::Kind::WriteMultiple;
            c.address = 2101;
            c.values.assign(single ? 1 : 2, kPool[w.pick(3)]);
        } else {
            c.kind = CallSpec::Kind::Read;
            c.address = 2100;
            c.count = 3;
        }
    } else if (r < 30) {
        c.kind = CallSpec::Kind::Read;
        c.count = static_cast<uint16_t>(1 + w.pick(3));
        c.address = static_cast<uint16_t>(2000 + 4 * w.pick(5));
    } else if (r < 42) {
        static const std::pair<uint16_t, uint16_t> kCovering[] = {{2100, 1}, {2101, 1}, {2102, 1},
                                                                  {2100, 2}, {2101, 2}, {2100, 3}};
        const auto [address, count] = kCovering[w.pick(6)];
        c.kind = CallSpec::Kind::Read;
        c.address = address;
        c.count = count;
    } else if (r < 67) {
        c.kind = CallSpec::Kind::WriteSingle;
        c.address = static_cast<uint16_t>(2100 + w.pick(3));
        c.values = {kPool[w.pick(3)]};
    } else {
        static const std::pair<uint16_t, uint16_t> kBlocks[] = {{2100, 2}, {2100, 3}, {2101, 2}};
        const auto [address, count] = kBlocks[w.pick(3)];
        c.kind = CallSpec::Kind::WriteMultiple;
        c.address = address;
        const bool one_value = w.chance(0.5);
        const uint16_t v = kPool[w.pick(3)];
        for (uint16_t i = 0; i < count; ++i)
            c.values.push_back(one_value ? v : kPool[w.pick(3)]);
    }
    c.tries = f.tries != 0 ? f.tries : 1 + w.pick(2);
    if (f.slaves > 1) c.slave = static_cast<uint8_t>(1 + w.pick(f.slaves));
    return c;
}

// The pause before the next call.
inline std::optional<Pause> random_pause(WideWorld &w) {
    const Family &f = *w.family;
    const int k = static_cast<int>(w.calls.size());
    const int r = w.pick(100);
    if (r < 55) return std::nullopt;
    if (r < 80) {
        // Around the bound (or the end of a record's window) of a recent request.
        const auto &log = w.hand.log();
        if (log.empty()) return std::nullopt;
        const size_t back = std::min<size_t>(log.size(), 6);
        const Sent &s = log[log.size() - 1 - static_cast<size_t>(w.pick(static_cast<int>(back)))];
        static const Duration kNudges[] = {-milliseconds(2), -microseconds(500), microseconds(500), milliseconds(2)};
        const int n = w.pick(5);
        const Duration nudge = n < 4 ? kNudges[n] : f.receive;
        const auto target = s.bound_at + nudge;
        if (target <= w.now) return std::nullopt;
        return Pause{k, target - w.now, fmt::format("to #{}'s bound {:+.1f} ms", s.index, ms_of(nudge))};
    }
    if (r < 95) return Pause{k, w.between(Duration::zero(), f.bound), "a while"};
    return Pause{k, w.between(std::chrono::seconds(5), std::chrono::seconds(8)), "long"};
}

inline void make_call(Way &way, WideWorld &w, const CallSpec &spec) {
    w.call = static_cast<int>(w.calls.size());
    CallRecord rec{spec, w.in_tail, w.now, {}, {}};
    rec.tries = way.call(w, spec);
    rec.to = w.now;
    w.calls.push_back(std::move(rec));
}

// Runs the world of `seed` in `family` through `way`; `spells`: it may have
// a late spell (see Temper).
inline std::unique_ptr<WideWorld> run_world(Way &way, const Family &family, uint64_t seed, bool tracing = false,
                                            bool spells = true) {
    auto w = std::make_unique<WideWorld>();
    w->tracing = tracing;
    w->family = &family;
    w->seed = seed;
    w->rng.seed(seed);
    w->line_rng.seed(seed ^ 0x6C696E6520706163ULL);
    w->hand.bound = family.bound;
    w->hand.held = family.can2 ? &Family::held_parameter : &Family::held_register;
    Temper &t = w->temper;
    static const double kStorms[] = {0, 0.05, 0.05, 0.2, 0.2, 0.2, 0.5, 0.5};
    t.storm = kStorms[w->pick(8)];
    static const int kPast[] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4};
    t.past_left = kPast[w->pick(20)];
    w->past_planned = t.past_left;
    t.late_after_past = w->chance(0.35);
    t.rewrites = !family.can2 && w->chance(0.25);
    const int calls = 3 + w->pick(38);
    if (w->chance(0.2)) {
        t.silent_from = w->pick(calls);
        t.silent_for = 3 + w->pick(8);
    }
    if (w->chance(0.15)) {
        t.troubled_from = w->pick(calls);
        t.troubled_for = 2 + w->pick(5);
    }
    // Over CAN, now and then a late spell: 2 to 6 replies past the bound
    // (up to kStatedLateHorizonReceives receive times late) among up to two
    // late inside it, then a tail of 40 calls answered at once: the run past
    // the bound must end within it.
    // Drawn apart from the rest of the world, so that a world without one
    // is the world its seed made before late spells were drawn (`spells`
    // false: never one, as the worlds found then were run).
    std::mt19937_64 spell_rng(seed ^ kLateSpellStream);
    auto spell_uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(spell_rng); };
    auto spell_pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(spell_rng); };
    if (spells && !family.line && spell_uniform(0, 1) < kLateSpellChance) {
        const int past = 2 + spell_pick(5);
        const int inside = spell_pick(3);
        for (int i = 0; i < past + inside; ++i)
            t.late_spell.push_back(i < past ? spell_uniform(kStatedCanReceives + 0.05, kStatedLateHorizonReceives)
                                            : spell_uniform(1.0, kStatedCanReceives - 0.05));
        std::shuffle(t.late_spell.begin(), t.late_spell.end(), spell_rng);
        t.late_from = spell_pick(calls);
        t.tail = static_cast<Temper::Tail>(spell_pick(3));
        t.tail_calls = 40;
    }
    way.begin(*w);
    for (int k = 0; k < calls; ++k) {
        const CallSpec spec = random_call(*w);
        if (k > 0)
            if (auto p = random_pause(*w)) {
                w->pauses.push_back(*p);
                way.idle(*w, p->length);
            }
        make_call(way, *w, spec);
    }
    // The tail: after a pause, the hand answers at once.
    w->in_tail = true;
    const int r = w->pick(3);
    Duration idle{};
    if (r == 1) {
        auto settled = std::max(w->now, w->hand.quiet_at());
        for (const auto &s : w->hand.log())
            settled = std::max(settled, s.bound_at);
        idle = settled + family.receive - w->now;
    }
    if (r == 2) idle = w->between(std::chrono::seconds(5), std::chrono::seconds(8));
    if (idle > Duration::zero()) {
        w->pauses.push_back({calls, idle, r == 1 ? "past every reply and bound" : "long"});
        way.idle(*w, idle);
    }
    for (int k = 0; k < t.tail_calls; ++k)
        make_call(way, *w, random_call(*w));
    return w;
}

inline std::string world_text(const WideWorld &w) {
    int past = 0;
    for (const auto &s : w.hand.log())
        if (s.delivered() && *s.reply_at > s.bound_at) ++past;
    std::string out = fmt::format("  {} world {}: {}\n", w.family->name, w.seed, temper_text(w.temper, past));
    for (size_t k = 0; k < w.calls.size(); ++k) {
        for (const auto &p : w.pauses)
            if (p.before_call == static_cast<int>(k))
                out += fmt::format("  pause {:.1f} ms ({})\n", ms_of(p.length), p.why);
        out += "  " + call_record_text(k, w.calls[k]) + "\n";
        for (const auto *s : w.requests_of(static_cast<int>(k)))
            out += "    " + sent_text(*s) + "\n";
    }
    return out;
}

// ---- damage judging ---------------------------------------------------------

// Whether request `s`'s reply came within its bound, as the rule's premise
// counts replies: a damaged one never came (on CAN a frame with the key's
// identifier still arrived: the way's record has it, for what a receive
// found). A reply damaged on the wire whose bytes read as the very request's
// own reply is the hand's answer (the way records it so,
// sim/world_frames.h), and one that would read as another request group's
// is never drawn.
inline bool reply_came(const Sent &s) { return s.came_in_bound() && s.damage == Damage::None; }

// ---- the oracle ------------------------------------------------------------

struct Objection {
    std::string kind; // what rule, for the summary
    std::string text;
    int call = -1; // the call it is about
    // A long run past the bound, as the header's measured figures allow it:
    // the calls of the key the hand answered at once after the reply.
    int run = -1;
};

inline const char *const kLongRunWrong =
    "past the bound: a wrong result or a failed call answered at once after the run's stated end (measured)";
inline const char *const kLongRunPaid = "past the bound: a call paid after the run's stated end (measured)";

// Marks a CAN FD hand and function in the oracle's check credits.
inline constexpr uint64_t kFunctionCheck = uint64_t{1} << 62;

// The objections to world `w`; with `long_runs`, also the long runs past
// the bound that the header's measured figures allow (they object to
// nothing in the world, and count towards the figure's rate).
inline std::vector<Objection> judge(const WideWorld &w, std::vector<Objection> *long_runs = nullptr) {
    const Family &f = *w.family;
    const auto &log = w.hand.log();
    std::vector<Objection> out;
    auto object = [&](size_t call, Objection o) {
        o.call = static_cast<int>(call);
        out.push_back(std::move(o));
    };
    auto long_run = [&](size_t call, Objection o, int run) {
        o.call = static_cast<int>(call);
        o.run = run;
        if (long_runs != nullptr) long_runs->push_back(std::move(o));
    };
    // Answered at once: as planned, not held up behind an earlier reply.
    auto answered_at_once = [&](const Sent &s) {
        return s.plan.in_time && s.delivered() && !s.dropped && *s.start == s.arrives + s.plan.delay;
    };
    auto prompt = [&](const Sent &s) { return answered_at_once(s) && s.valid(); };
    // Its reply came within its bound, as the header counts a request
    // answered when it grants a call to pay for one that was not: on a line,
    // a damaged reply never came (the header: "lost, or damaged: on the line
    // a damaged reply may be any slave's, or noise").
    auto came = [&](const Sent &s) { return s.came_in_bound() && !(f.line && s.damage != Damage::None); };
    auto key_of_call = [&](size_t k) -> std::optional<uint64_t> {
        const auto own = w.requests_of(static_cast<int>(k));
        if (own.empty()) return std::nullopt;
        return f.key_of(own.front()->op);
    };
    auto all_prompt = [&](size_t k) {
        const auto own = w.requests_of(static_cast<int>(k));
        return !own.empty() && std::all_of(own.begin(), own.end(), [&](const Sent *s) { return prompt(*s); });
    };
    // Whether the hand answered every request of call k at once (a refusal
    // at once too).
    auto all_answered_at_once = [&](size_t k) {
        const auto own = w.requests_of(static_cast<int>(k));
        return !own.empty() &&
               std::all_of(own.begin(), own.end(), [&](const Sent *s) { return answered_at_once(*s); });
    };
    // Whether the call that made request `s` took its reply: one that came
    // within its bound while the call ran, and the call did not fail.
    auto its_call_took = [&](const Sent &s) {
        const CallRecord &c = w.calls[s.call];
        return came(s) && *s.reply_at <= c.to && !c.tries.empty() && c.tries.back().kind != TryResult::Kind::Failed;
    };

    // The first receive that found `key` quiet at or after `t`.
    auto quiet_from = [&](uint64_t key, Clock::time_point t) -> std::optional<Clock::time_point> {
        for (const auto &q : w.quiets)
            if ((q.key == key || q.key == WideWorld::kAnyKey) && q.at >= t) return q.at;
        return std::nullopt;
    };
    // Replies past the bound, and when a clean point followed each.
    struct Late {
        const Sent *s;
        uint64_t key;
        std::optional<Clock::time_point> clean; // a receive found the key quiet after a later answer at once
        bool used = false;
    };
    std::vector<Late> lates;
    for (const auto &s : log) {
        // One the way dropped unread counts only for its own call (below).
        if (!s.delivered() || *s.reply_at <= s.bound_at) continue;
        Late l{&s, f.key_of(s.op), std::nullopt};
        std::optional<Clock::time_point> answered;
        for (const auto &q : log)
            if (q.index > s.index && f.key_of(q.op) == l.key && answered_at_once(q) &&
                (!answered || *q.reply_at < *answered))
                answered = *q.reply_at;
        if (answered) l.clean = quiet_from(l.key, *answered);
        lates.push_back(l);
    }
    // Whether, by `decided`, a receive found the key of late reply `l` quiet
    // after the hand answered one of call k's own requests (later than `l`)
    // at once.
    auto own_clean = [&](const Late &l, size_t k, Clock::time_point decided) {
        for (const Sent *q : w.requests_of(static_cast<int>(k)))
            if (q->index > l.s->index && answered_at_once(*q))
                if (const auto at = quiet_from(l.key, *q->reply_at); at && *at <= decided) return true;
        return false;
    };

    // The calls of `key` before call k that started at or after `t` and
    // whose requests the hand all answered at once (a refusal at once too:
    // the header counts the calls it answered at once).
    auto answered_calls_since = [&](Clock::time_point t, size_t k, uint64_t key) {
        int n = 0;
        for (size_t j = 0; j < k; ++j) {
            const auto theirs = w.requests_of(static_cast<int>(j));
            if (w.calls[j].from >= t && key_of_call(j) == key &&
                std::all_of(theirs.begin(), theirs.end(), [&](const Sent *s) { return answered_at_once(*s); }))
                ++n;
        }
        return n;
    };

    // Results.
    for (size_t k = 0; k < w.calls.size(); ++k) {
        const CallRecord &c = w.calls[k];
        Clock::time_point decided{};
        std::optional<std::string> o = objection(w, static_cast<int>(k), &decided);
        std::string what = "a wrong value or a false done";
        if (!o && !c.ok() && all_prompt(k)) {
            o = fmt::format("call {} {}, though the hand answered its request at once", k, try_text(c.tries.back()));
            what = "a failure of a call the hand answered at once";
        }
        if (!o) continue;
        const auto key = key_of_call(k);
        // A reply past the bound that reached the program before the call
        // ended (or one of the call's own, whenever it reached the program).
        // It is eligible where it was not yet followed by a clean point when
        // the call was made, nor by one after an answer at once to its own
        // request when it returned, and fewer than kStatedRunCalls calls of
        // the key the hand answered at once came after it. Past that end, the
        // header's measured figures: fewer than kStatedLongestRun such calls,
        // quiet receives or not (`run`: the fewest).
        bool covered = false, any_eligible = false;
        std::optional<int> run;
        for (const auto &l : lates) {
            const bool own_late = l.s->call == static_cast<int>(k);
            if (!own_late && (l.s->dropped || (key && l.key != *key) || *l.s->reply_at > c.to)) continue;
            const int n = key ? answered_calls_since(*l.s->reply_at, k, *key) : 0;
            if (own_late || ((!l.clean || *l.clean > c.from) && !own_clean(l, k, decided))) {
                any_eligible = true;
                if (granted(f, kGrantLateReplyCosts) && granted(f, kGrantRunEnds) && n < kStatedRunCalls)
                    covered = true;
            }
            if (granted(f, kGrantLongRuns) && n < kStatedLongestRun && (!run || n < *run)) run = n;
        }
        if (covered) continue;
        if (run) {
            long_run(k, {kLongRunWrong, *o + fmt::format(" ({} call(s) the hand answered at once came after a reply "
                                                          "past the bound before it)",
                                                          *run)},
                     *run);
            continue;
        }
        bool any_late = false;
        for (const auto &l : lates)
            if ((!key || l.key == *key) && *l.s->reply_at <= c.to) any_late = true;
        if (any_eligible)
            object(k, {what + ": a run longer than the header states",
                           *o + fmt::format(" ({} or more calls the hand answered at once came after every reply "
                                            "past the bound before it)",
                                            kStatedRunCalls)});
        else if (any_late)
            object(k, {what + " after the hand answered in time and a receive found the key quiet",
                           *o + " (every reply past the bound before it was followed by an answer at once and a "
                                "quiet receive)"});
        else
            object(k, {what + " inside the bound", *o});
    }

    // On the line: a request written while a frame was on it.
    for (const auto &clash : w.line_clashes)
        object(static_cast<size_t>(clash.call),
               {"a request written while a frame was on the line",
                fmt::format("request #{} of call {}, {}", clash.request, clash.call, clash.what)});

    // Costs.
    // On the line, the program's own view of the frames (the header: "Frames
    // are told apart as a Modbus receiver tells them"; sim/world_record.h).
    const std::vector<LineView> views = f.line ? line_views(w, f.frame_silence) : std::vector<LineView>{};
    // The last read by `t` that took bytes, where it left the line open.
    auto open_at = [&](Clock::time_point t) -> std::optional<Clock::time_point> {
        const LineView *v = nullptr;
        for (const auto &x : views) {
            if (x.at > t) break;
            v = &x;
        }
        return v != nullptr && v->open ? std::optional(v->at) : std::nullopt;
    };
    // Whether a frame's bytes as they reached the program are a whole frame.
    auto whole_frame = [&](const WorldLog::LineFrame &fr) {
        return modbus_whole_frame(std::span(w.line_in).subspan(fr.from, fr.to - fr.from));
    };
    // When the line has been quiet for its quiet time from `t` on (frames
    // that come meanwhile put it off).
    auto silence_after = [&](Clock::time_point t) {
        Clock::time_point until = t + f.frame_silence;
        for (const auto &fr : w.line_frames)
            if (fr.first < until && fr.at >= t) until = std::max(until, fr.at + f.frame_silence);
        return until;
    };
    // Until when the program waits from `t` for the line: to the end of a
    // frame arriving, and where the line is left open until it has been
    // quiet.
    auto line_free_after = [&](Clock::time_point t) {
        for (bool more = true; more;) {
            more = false;
            for (const auto &fr : w.line_frames)
                if (fr.first <= t && fr.at > t) {
                    t = whole_frame(fr) ? fr.at : silence_after(fr.at);
                    more = true;
                }
            if (const auto open = open_at(t); open && silence_after(*open) > t) {
                t = silence_after(*open);
                more = true;
            }
        }
        return t;
    };
    std::map<uint64_t, size_t> settled; // by kind: requests before this index are paid for
    std::set<uint64_t> credit;          // kinds whose next call may pay once more (the very same bytes)
    std::set<uint64_t> check_credit;    // kinds whose next call may check once
    std::set<size_t> late_paid;         // replies past the bound (by request) that made a call pay
    auto same_request = [](const Op &a, const Op &b) {
        return a.write == b.write && a.function == b.function && a.space == b.space && a.address == b.address &&
               a.count == b.count && a.values == b.values;
    };
    for (size_t k = 0; k < w.calls.size(); ++k) {
        const CallRecord &c = w.calls[k];
        const auto own = w.requests_of(static_cast<int>(k));
        if (own.empty()) continue;
        const uint64_t kind = f.kind_of(own.front()->op);
        // What a call grants a later call of its kind (Modbus RTU: slave and
        // function; CAN: the key) goes to the first call of that kind that
        // the hand answers at once: a call that takes no reply, or one late
        // or held up behind another, may have settled nothing and carries it
        // on.
        // Over CAN FD the first such call of that hand and Modbus function
        // may check too (its own mark in check_credit).
        const std::optional<uint64_t> fkind =
            f.line || f.can2 ? std::nullopt
                             : std::optional<uint64_t>(kFunctionCheck | uint64_t{own.front()->op.space} << 8 |
                                                       own.front()->op.function);
        bool credited = false, check_due = false;
        if (all_answered_at_once(k)) {
            credited = credit.erase(kind) != 0;
            check_due = check_credit.erase(kind) != 0;
            if (fkind) check_due = check_credit.erase(*fkind) != 0 || check_due;
        }
        if (!all_prompt(k)) {
            // A call that sent its request more than once, or held past its
            // last reply further than a check reads on (it may have paid):
            // the next call of its kind may check once. On Modbus RTU a
            // check reads to the end of the call's try, so a call that
            // waited on to its bound after a reply late in it held, however
            // soon after the reply the bound ended.
            const Clock::time_point reply = *own.back()->reply_at;
            const bool held = own.back()->delivered() &&
                              c.to > (f.line ? std::max(c.from + f.receive, reply) : reply + f.receive) + f.slack;
            if (own.size() > 1 || held) {
                check_credit.insert(kind);
                if (fkind) check_credit.insert(*fkind);
            }
            continue;
        }
        const Sent &first = *own.front();
        const Sent &last = *own.back();
        const uint64_t key = f.key_of(first.op);
        // (a) a reply still owed at the call's start that comes within its
        // bound: the header grants the wait to any later call.
        Clock::time_point start = c.from;
        if (granted(f, kGrantWaitForReplyInBound))
            for (const auto &r : log)
                if (r.index < first.index && r.came_in_bound() && *r.reply_at > c.from)
                    start = std::max(start, *r.reply_at);
        // (c) on the line: where the bytes that reached the program by the
        // call's start (as it reads them then) end within a frame (one still
        // arriving, or bytes that make none), the request waits until it is
        // whole, or until the line has been quiet after them.
        if (f.line && granted(f, kGrantFrameSilence)) start = std::max(start, line_free_after(c.from));
        // (b) behind the host's callbacks: what may wait unread is read out
        // first, one receive time more, where the window of a request of the
        // key whose reply was not received may have ended since a receive
        // last found the key quiet (a window ends at most two receive times
        // after its call, a late one kStatedLateHorizonReceives receive times
        // after its request).
        if (f.host && granted(f, kGrantReadOut)) {
            Clock::time_point last_call = kEpoch, last_quiet = kEpoch;
            for (size_t j = 0; j < k; ++j)
                if (key_of_call(j) == key) last_call = w.calls[j].to;
            for (const auto &q : w.quiets)
                if ((q.key == key || q.key == WideWorld::kAnyKey) && q.call < static_cast<int>(k))
                    last_quiet = std::max(last_quiet, q.at);
            // Its reply is received, yet may be taken for the reply of an
            // earlier request that went unanswered, in time or past its bound
            // (within kStatedLateHorizonReceives receive times of it).
            auto may_be_earlier = [&](const Sent &r) {
                for (const auto &q : log)
                    if (q.index < r.index && f.key_of(q.op) == key && !came(q) &&
                        *r.reply_at < q.written + kStatedLateHorizonReceives * f.receive)
                        return true;
                return false;
            };
            for (const auto &r : log)
                if (r.index < first.index && f.key_of(r.op) == key && r.bound_at <= c.from &&
                    (!came(r) || *r.reply_at > last_call || may_be_earlier(r)) &&
                    std::max(w.calls[r.call].to + 2 * f.receive,
                             r.written + kStatedLateHorizonReceives * f.receive) > last_quiet) {
                    // One receive time more than the call costs otherwise
                    // (with the wait of (a)): not a receive after each frame
                    // that comes meanwhile.
                    // One receive time more than the call costs otherwise
                    // (with the wait of (a)), counted again from each reply
                    // past its bound that comes meanwhile: not from a reply
                    // within its bound (the wait of (a) covers it).
                    Clock::time_point read_out = start + f.receive;
                    for (bool more = true; more;) {
                        more = false;
                        for (const auto &q : log)
                            if (q.index < first.index && f.key_of(q.op) == key && q.delivered() && !q.dropped &&
                                *q.reply_at > q.bound_at && *q.reply_at >= c.from && *q.reply_at < read_out &&
                                *q.reply_at + f.receive > read_out) {
                                read_out = *q.reply_at + f.receive;
                                more = true;
                            }
                    }
                    start = read_out;
                    break;
                }
        }
        const bool once = own.size() == 1 && first.written <= start + f.slack && c.to <= *first.reply_at + f.slack;
        if (once) continue;
        // The call after one that paid or sent its request twice may check
        // once: one round trip, then on Modbus RTU it reads on to the end of
        // its try (a try starts with the call), on CAN one receive that finds
        // the key quiet.
        // On the line a try runs on by the rest of a frame begun in it (whose
        // first byte reached the program by its end): to its last byte, and
        // where its bytes end in no whole frame until the line has been
        // quiet after them.
        auto run_on = [&](Clock::time_point end) {
            return f.line && granted(f, kGrantTryRunsOn) ? line_free_after(end) : end;
        };
        const Clock::time_point check_end =
            f.line ? std::max(run_on(start + f.receive), *first.reply_at) : *first.reply_at + f.receive;
        const bool checked = check_due && granted(f, kGrantCheckAfterPaying) && own.size() == 1 &&
                             first.written <= start + f.slack && c.to <= check_end + f.slack;
        if (checked) {
            // It may as well have paid once more (the very same bytes): the
            // next call of its kind may check in turn.
            if (credited && granted(f, kGrantSameBytes)) {
                check_credit.insert(kind);
                if (fkind) check_credit.insert(*fkind);
            }
            continue;
        }
        // Over CAN 2.0 a write, setting or command may check where the two
        // sentences below grant it: one round trip and one receive that
        // finds the key quiet.
        const bool write_checked = f.can2 && first.op.write && own.size() == 1 &&
                                   first.written <= start + f.slack && c.to <= *first.reply_at + f.slack + f.receive;
        // Made within kStatedUnackedReceives receive times of a request of
        // its identifier that the hand did not answer at once, or whose call
        // failed, sent it twice or held.
        const bool after_unacknowledged =
            write_checked && granted(f, kGrantCheckAfterUnacknowledged) && [&] {
                for (const auto &r : log) {
                    if (r.index >= first.index || f.key_of(r.op) != key) continue;
                    const CallRecord &theirs = w.calls[r.call];
                    const auto sent = w.requests_of(r.call);
                    const bool held =
                        !sent.back()->delivered() || theirs.to > *sent.back()->reply_at + f.slack + f.receive;
                    const bool troubled = !answered_at_once(r) || !theirs.ok() || sent.size() > 1 || held;
                    if (troubled && c.from < r.written + kStatedUnackedReceives * f.receive) return true;
                }
                return false;
            }();
        if (after_unacknowledged) continue;
        // After an acknowledgement past its bound came, made within
        // kStatedUnackedReceives receive times of the request of either of
        // the first two calls of its identifier made after it came that took
        // an acknowledgement.
        const bool after_late_acknowledgement =
            write_checked && granted(f, kGrantCheckAfterLateAcknowledgement) &&
            std::any_of(log.begin(), log.end(), [&](const Sent &r) {
                if (f.key_of(r.op) != key || !r.delivered() || r.dropped || *r.reply_at <= r.bound_at) return false;
                int taken = 0;
                for (size_t t = 0; t < k && taken < 2; ++t) {
                    if (key_of_call(t) != key || w.calls[t].from < *r.reply_at || !w.calls[t].ok()) continue;
                    ++taken;
                    if (c.from < w.requests_of(static_cast<int>(t)).back()->written +
                                     kStatedUnackedReceives * f.receive)
                        return true;
                }
                return false;
            });
        if (after_late_acknowledgement) continue;
        const double cost = ms_of(c.to - c.from);
        std::optional<size_t> unanswered;
        for (const auto &r : log)
            if (r.index < first.index && r.index >= settled[kind] && f.kind_of(r.op) == kind && !came(r)) {
                unanswered = r.index;
                break;
            }
        // Behind the host's callbacks, a call whose first receive hands over
        // a reply within kStatedWaitingFrame of its request (one that came
        // after the last call of its key returned) may pay.
        const bool found_waiting = f.host && granted(f, kGrantFoundWaiting) && [&] {
            Clock::time_point last_call = kEpoch;
            for (size_t j = 0; j < k; ++j)
                if (key_of_call(j) == key) last_call = w.calls[j].to;
            for (const auto &r : log)
                if (r.index < first.index && f.key_of(r.op) == key && r.delivered() && !r.dropped &&
                    *r.reply_at > last_call && *r.reply_at <= first.written + kStatedWaitingFrame)
                    return true;
            return false;
        }();
        // A reply past the bound on the call's key (Modbus RTU: its slave,
        // whatever the function) that reached the program before the call
        // ended, still in its run (fewer than kStatedRunCalls calls of the
        // key the hand answered at once came after it, and no clean point
        // before the call), and that has made no call pay yet: it may make
        // this one pay as for a lost reply.
        // Past the run's stated end, its measured figures (`long_late`,
        // where no reply is still in its run): such a reply with fewer than
        // kStatedLongestRun calls of the key the hand answered at once after
        // it, quiet receives or not (the run's length with it).
        std::optional<size_t> run_late;
        std::optional<std::pair<size_t, int>> long_late;
        // Inside its run the reply makes one call pay (kGrantLateReplyCosts);
        // past the run's stated end the measured sentence bounds the calls
        // that go wrong, fail or pay by their count, not one by one: any of
        // them may pay.
        for (const auto &l : lates) {
            if (l.key != key || l.s->dropped || *l.s->reply_at > c.to) continue;
            const int n = answered_calls_since(*l.s->reply_at, k, key);
            const bool paid = late_paid.contains(l.s->index);
            const bool run_ended = (l.clean && *l.clean <= c.from) || n >= kStatedRunCalls;
            if (!run_late && !paid && granted(f, kGrantLateReplyCosts) && granted(f, kGrantRunEnds) && !run_ended)
                run_late = l.s->index;
            if ((!paid || run_ended) && granted(f, kGrantLongRuns) && n < kStatedLongestRun &&
                (!long_late || n < long_late->second))
                long_late = std::pair{l.s->index, n};
        }
        if (run_late) long_late.reset();
        const bool on_same_bytes = !unanswered && credited && granted(f, kGrantSameBytes);
        const bool past_run = !unanswered && !on_same_bytes && !found_waiting && run_late;
        const bool past_long = !unanswered && !on_same_bytes && !found_waiting && long_late;
        const bool on_credit = on_same_bytes || (!unanswered && found_waiting) || past_run || past_long;
        if ((!unanswered || !granted(f, kGrantPayForLostReply)) && !on_credit) {
            object(k, {"a call paid with no request of its kind unanswered since the last that paid",
                           fmt::format("call {} took {:.1f} ms and {} request(s) with the hand answering at once "
                                       "(one round trip: written by {:.1f}, returned by {:.1f}), and no request of "
                                       "its kind went without a reply in its bound since the last call that paid",
                                       k, cost, own.size(), at_ms(start), at_ms(*first.reply_at))});
            continue;
        }
        if (past_run) late_paid.insert(*run_late);
        if (past_long) {
            late_paid.insert(long_late->first);
            long_run(k, {kLongRunPaid, fmt::format("call {} took {:.1f} ms and {} request(s) for request #{}'s reply "
                                                   "past the bound, after {} call(s) the hand answered at once",
                                                   k, cost, own.size(), long_late->first, long_late->second)},
                     long_late->second);
        }
        // A call that paid, with the very same bytes as a request of its kind
        // made since the last call that paid whose own call took no reply to
        // it (the reply may have come later), took one reply for two equal
        // requests: nothing tells whether it was the earlier one's (its own
        // then still to come, past the bound) or its own. The first call of
        // its kind after it that the hand answers at once may pay once more.
        if (!on_credit && granted(f, kGrantSameBytes))
            for (const auto &r : log)
                if (r.index < first.index && r.index >= settled[kind] && f.kind_of(r.op) == kind && !its_call_took(r) &&
                    same_request(r.op, first.op)) {
                    credit.insert(kind);
                    break;
                }
        if (!on_credit) settled[kind] = first.index;
        check_credit.insert(kind);
        if (fkind) check_credit.insert(*fkind);
        Clock::time_point allowed =
            start + (last.bound_at - last.written) + (*last.reply_at - last.written) + f.hold_extra;
        // A call that asked again waited for its first request's bound from
        // that request's first reply (a receive ends there).
        if (own.size() == 2) allowed += *first.reply_at - first.written;
        allowed = run_on(allowed) + f.slack;
        if (own.size() > 2 || c.to > allowed)
            object(k, {"a call paid more than the bound for a request that went unanswered",
                           fmt::format("call {} took {:.1f} ms and {} request(s) after {}: at most two requests, "
                                       "returned by {:.1f}",
                                       k, cost, own.size(),
                                       unanswered ? fmt::format("request #{} went without a reply in its bound",
                                                                *unanswered)
                                                  : std::string("a reply that lets it pay as for a lost one"),
                                       at_ms(allowed))});
    }
    return out;
}

// What a world found failing once and mended since shows now: every
// objection, and every long run past the bound (a world run whole must show
// none), a line each.
inline std::string found_world_objections(const WideWorld &w) {
    std::vector<Objection> long_runs;
    std::string out;
    for (const Objection &o : judge(w, &long_runs))
        out += "  OBJECTION: " + o.text + "\n";
    for (const Objection &o : long_runs)
        out += "  LONG RUN: " + o.text + "\n";
    return out;
}

// ---- running families ------------------------------------------------------

inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}
inline uint64_t name_hash(const std::string &s) {
    uint64_t h = 1469598103934665603ULL;
    for (char ch : s)
        h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
    return h;
}

// CI's budget: about two million calls over the 14 families in the normal
// build, fewer under a sanitizer (its builds run the suite too).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORVA_WIDE_WORLD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TORVA_WIDE_WORLD_SANITIZED 1
#endif
#endif
#ifdef TORVA_WIDE_WORLD_SANITIZED
inline constexpr uint64_t kCallsPerFamily = 10000;
#else
inline constexpr uint64_t kCallsPerFamily = 140000;
#endif
// The base seed of that budget: CI runs the same worlds every time.
inline constexpr uint64_t kFixedBaseSeed = 20240601;

// Runs the family's worlds, seed after seed, until its budget is spent (or
// the one world TORVA_WIDE_WORLD names), reports the failures and expects
// none.
// Worlds of the fixed budget that still fail on a fault not yet mended
// (tests/wide_world/open_worlds.h), each with the objections it is listed
// for: kind and call. Such a world is printed whole, and it passes only with
// exactly those objections; any other, or one fewer, fails its family (so a
// listed world cannot hide a new fault, and one mended must be struck off).
struct OpenWorld {
    struct Listed {
        std::string kind;
        int call;
        auto operator<=>(const Listed &) const = default;
    };
    const char *family;
    uint64_t seed;
    std::vector<Listed> objections;
};

// Whether a listed world shows exactly the objections it is listed for.
inline bool objects_as_listed(const std::vector<Objection> &objections, const OpenWorld &listed) {
    std::vector<OpenWorld::Listed> seen;
    for (const auto &o : objections)
        seen.push_back({o.kind, o.call});
    std::ranges::sort(seen);
    std::vector<OpenWorld::Listed> expected = listed.objections;
    std::ranges::sort(expected);
    return !seen.empty() && seen == expected;
}

template <typename MakeWay>
void check_family(const Family &family, MakeWay make_way, const std::vector<OpenWorld> &open_worlds = {}) {
    std::optional<uint64_t> only;
    if (const char *v = std::getenv("TORVA_WIDE_WORLD"); v != nullptr && *v != '\0') {
        const std::string s(v);
        const size_t slash = s.find('/');
        if (slash == std::string::npos || s.substr(0, slash) != family.name) GTEST_SKIP() << "another family's world";
        only = std::strtoull(s.substr(slash + 1).c_str(), nullptr, 10);
    }
    const uint64_t budget = env_number("TORVA_WIDE_CALLS", kCallsPerFamily);
    const uint64_t seconds = env_number("TORVA_WIDE_SECONDS", 0);
    const uint64_t base = env_number("TORVA_WIDE_SEED", kFixedBaseSeed);
    const size_t shown_max = env_number("TORVA_WIDE_FAILURES", 2);
    const bool list = env_number("TORVA_WIDE_LIST", 0) != 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t worlds = 0, calls = 0, failed = 0, still_open = 0, long_worlds = 0;
    int longest = -1; // the longest run past the bound measured, and its world
    uint64_t longest_seed = 0;
    auto listed = [&](uint64_t seed) -> const OpenWorld * {
        for (const auto &o : open_worlds)
            if (o.family == family.name && o.seed == seed) return &o;
        return nullptr;
    };
    std::map<std::string, std::pair<size_t, uint64_t>> kinds; // worlds, first seed
    for (uint64_t i = 0;; ++i) {
        if (only ? i > 0 : seconds > 0 ? std::chrono::steady_clock::now() >= until : calls >= budget) break;
        const uint64_t seed = only ? *only : mix(base ^ name_hash(family.name) ^ mix(i));
        auto way = make_way();
        const auto w = run_world(*way, family, seed);
        ++worlds;
        calls += w->calls.size();
        std::vector<Objection> long_runs;
        auto objections = judge(*w, &long_runs);
        if (!long_runs.empty()) {
            ++long_worlds;
            std::set<std::string> world_kinds;
            int world_longest = -1;
            for (const auto &o : long_runs) {
                if (world_kinds.insert(o.kind).second) ++kinds.try_emplace(o.kind, 0, seed).first->second.first;
                world_longest = std::max(world_longest, o.run);
            }
            if (world_longest > longest) {
                longest = world_longest;
                longest_seed = seed;
            }
            if (list) std::cout << fmt::format("WIDE_WORLD_LONG {}/{}: {} call(s) answered at once after the reply\n",
                                               family.name, seed, world_longest);
            if (only)
                for (const auto &o : long_runs)
                    std::cout << "  LONG RUN (measured): " << o.text << "\n";
        }
        bool open = false;
        if (const OpenWorld *l = listed(seed)) {
            open = objects_as_listed(objections, *l);
            if (!open)
                objections.push_back(
                    {"a listed world objects otherwise than it is listed",
                     fmt::format("world {}/{} is listed with {} objection(s) and has {}: strike it off or list "
                                 "what it shows now",
                                 family.name, seed, l->objections.size(), objections.size())});
        }
        if (open) {
            ++still_open;
            std::cout << fmt::format("open world {}/{}: {} objection(s) as listed, the first: {}\n", family.name,
                                     seed, objections.size(), objections.front().text);
            if (!only) continue;
        }
        if (objections.empty() && !only) continue;
        if (!objections.empty() && !open) ++failed;
        if (list && !objections.empty()) {
            std::vector<std::string> named;
            for (const auto &o : objections)
                if (std::find(named.begin(), named.end(), o.kind) == named.end()) named.push_back(o.kind);
            std::cout << fmt::format("WIDE_WORLD_FAILED {}/{}: {}\n", family.name, seed, fmt::join(named, "; "));
        }
        std::set<std::string> world_kinds; // each kind counts a world once
        for (const auto &o : objections)
            if (world_kinds.insert(o.kind).second) ++kinds.try_emplace(o.kind, 0, seed).first->second.first;
        if (failed > shown_max && !only) continue;
        std::string text = fmt::format("world TORVA_WIDE_WORLD={}/{}\n{}", family.name, seed, world_text(*w));
        for (const auto &o : objections)
            text += "  OBJECTION: " + o.text + "\n";
        // The same seed runs the same world; the second run notes what the
        // way handed over.
        auto again = make_way();
        const auto traced = run_world(*again, family, seed, true);
        if (world_text(*traced) != world_text(*w))
            text += "  OBJECTION: the world ran otherwise a second time: the code is not deterministic on the "
                    "world's clock\n";
        if (only) text += "  what the way handed over:\n    " + fmt::format("{}", fmt::join(traced->trace, "\n    ")) + "\n";
        if (objections.empty() || open)
            std::cout << text;
        else
            ADD_FAILURE() << text;
    }
    std::cout << fmt::format("wide world {}: {} worlds, {} calls, {} failed, {} open (base seed {})\n", family.name,
                             worlds, calls, failed, still_open, base);
    for (const auto &[kind, v] : kinds)
        std::cout << fmt::format("  {} x {} (first: TORVA_WIDE_WORLD={}/{})\n", v.first, kind, family.name, v.second);
    if (long_worlds > 0)
        std::cout << fmt::format("  longest run past the bound: {} call(s) answered at once after the reply "
                                 "(TORVA_WIDE_WORLD={}/{})\n",
                                 longest, family.name, longest_seed);
    std::cout << fmt::format("WIDE_WORLD_TOTAL family={} worlds={} calls={} failed={} open={} long={} longest={}\n",
                             family.name, worlds, calls, failed, still_open, long_worlds, longest);
    EXPECT_GT(worlds, 0u);
    EXPECT_EQ(failed, 0u) << "of " << worlds << " worlds";
    // The header's rate of worlds that went on past the run's end, with room
    // for chance on fresh seeds: four times it, and one world. The fixed
    // budget's worlds are known and show none: a long run there is a change
    // to look at, as a failing world is.
    const bool fixed = !only && seconds == 0 && budget == kCallsPerFamily && base == kFixedBaseSeed;
    const uint64_t one_in = family.line ? kStatedRtuLongRunOneIn : kStatedLongRunOneIn;
    EXPECT_LE(long_worlds, fixed ? 0 : 1 + 4 * worlds / one_in)
        << "worlds that went on past the run's stated end, of " << worlds
        << (fixed ? " (the fixed budget's worlds show none)" : "") << " (the header: about 1 in " << one_in << ")";
}

} // namespace torva::wide_world
