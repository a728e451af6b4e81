// Each allowance of the wide check's oracle (sim/wide_world.h) is as wide as
// the header's sentence that grants it, no wider: for each, a pair of worlds
// written by hand and fed to the oracle, the smallest world the sentence
// allows (the oracle passes it) and one just beyond it (the oracle objects,
// with the objection the sentence leaves).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/wide_world.h"

namespace torva::wide_world::allowance_pairs {

// What the hand does with a scripted request: answer `after` ms after it is
// written (at once: not late), lose its reply, never get it, refuse it, or
// answer late with a damaged reply (a Modbus byte count that fits a read of
// 2 registers; over CAN 2.0 another parameter's byte).
enum class Fate { AtOnce, Late, LostReply, Unreached, Refused, Damaged };

struct Req {
    double written;          // ms from the world's start
    Fate fate = Fate::AtOnce;
    double after = 5;        // ms from the request to its reply
};

inline Clock::time_point at(double ms) {
    return kEpoch + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

// Requests as the ways make them: Modbus reads and writes (Modbus RTU, CAN
// FD), CAN 2.0 parameter reads (function 10) and writes (function 9).
Op read(uint8_t slave, uint16_t address) { return Op{false, 3, slave, address, 1, {}}; }
Op write6(uint8_t slave, uint16_t address, uint16_t value) { return Op{true, 6, slave, address, 1, {value}}; }
Op param_write(uint16_t address, uint16_t value) { return Op{true, 9, 3, address, 1, {value}}; }

CallSpec spec_of(const Op &op) {
    CallSpec c;
    c.address = op.address;
    c.count = op.count;
    c.values = op.values;
    c.slave = op.space;
    c.kind = op.function == 3    ? CallSpec::Kind::Read
             : op.function == 6  ? CallSpec::Kind::WriteSingle
             : op.function == 16 ? CallSpec::Kind::WriteMultiple
             : op.function == 9  ? CallSpec::Kind::Param
                                 : CallSpec::Kind::ParamRead;
    return c;
}

// A world written by hand: its calls, each call's requests and what the hand
// did with them, and the receives that found a key quiet. Times are ms from
// the world's start; replies take no time on the line.
class Script {
  public:
    explicit Script(Family f) : family_(std::move(f)) {
        w_.family = &family_;
        w_.hand.bound = family_.bound;
    }
    // The world points at its own family.
    Script(const Script &o) : family_(o.family_), w_(o.w_) { w_.family = &family_; }
    Script &operator=(const Script &) = delete;

    // A call of `op` from `from` to `to`. It returns its own last reply
    // (`ok`), fails, or returns what the reply to request `values_of`
    // answered (a wrong result).
    Script &call(const Op &op, double from, double to, std::vector<Req> reqs, bool ok = true,
                 std::optional<size_t> values_of = std::nullopt) {
        const int k = static_cast<int>(w_.calls.size());
        const Sent *last = nullptr;
        for (size_t i = 0; i < reqs.size(); ++i) {
            const Req &r = reqs[i];
            Answer a;
            a.delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(r.after));
            a.in_time = a.in_try = r.fate == Fate::AtOnce || r.fate == Fate::LostReply || r.fate == Fate::Refused;
            a.reaches = r.fate != Fate::Unreached;
            a.reply_lost = r.fate == Fate::LostReply;
            a.refused = r.fate == Fate::Refused;
            if (r.fate == Fate::Damaged) {
                a.damage = family_.can2 ? Damage::Param : Damage::Count;
                a.damage_as = family_.can2 ? 16 : 2;
            }
            a.label = "scripted";
            last = &w_.hand.take(op, at(r.written), Duration::zero(), [](const Sent &) { return Duration::zero(); },
                                 a, k, static_cast<int>(i));
        }
        TryResult t;
        if (last != nullptr && last->refused && ok) {
            t.kind = TryResult::Kind::Exception;
            t.code = last->code;
        } else if (ok) {
            t.kind = TryResult::Kind::Ok;
            if (!op.write) t.values = values_of ? w_.hand.log().at(*values_of).answer : last->answer;
        } else {
            t.why = "timeout";
        }
        w_.calls.push_back(CallRecord{spec_of(op), false, at(from), at(to), {t}});
        return *this;
    }
    // On the line: a frame whose bytes reached the program from `first` to
    // `when` (where it is whole), read by it at `read` (never: unread).
    Script &line_frame(double when, std::vector<uint8_t> bytes, std::optional<double> read = std::nullopt,
                       std::optional<double> first = std::nullopt) {
        const size_t from = w_.line_in.size();
        const double begins = first.value_or(when);
        for (size_t i = 0; i < bytes.size(); ++i) {
            w_.line_in.push_back(bytes[i]);
            w_.line_in_at.push_back(
                at(bytes.size() == 1 ? when : begins + (when - begins) * static_cast<double>(i) / (bytes.size() - 1)));
        }
        w_.line_frames.push_back({from, w_.line_in.size(), at(when), at(begins), std::nullopt});
        if (read) w_.line_reads.push_back({at(*read), w_.line_in.size()});
        return *this;
    }
    // A receive of the last call found `key` quiet (kAnyKey: the line).
    Script &quiet(double when, uint64_t key = WideWorld::kAnyKey) {
        w_.quiets.push_back({key, at(when), static_cast<int>(w_.calls.size()) - 1});
        return *this;
    }
    std::vector<Objection> judge(std::vector<Objection> *long_runs = nullptr) const {
        return wide_world::judge(w_, long_runs);
    }
    std::string text() const { return world_text(w_); }

  private:
    Family family_;
    WideWorld w_;
};

// The ways of the pairs: Modbus RTU with two slaves (bound 400 ms, a try of
// 100 ms), CAN FD behind the host's callbacks (a receive of 100 ms, bound
// 300 ms), CAN FD and CAN 2.0 on the ZQWL adapter (a receive of 245 ms, bound
// 735 ms; 24 ms and 72 ms).
Family rtu() { return rtu_family("Rtu", 1, 2); }
Family host_fd() { return can_family("HostCanFd", false, true, 3 * kHostReceive); }
Family zqwl_fd() { return can_family("ZqwlCanFd", false, false, kStatedZqwlFdBound); }
Family zqwl_can2() { return can_family("ZqwlCan2", true, false, kStatedZqwlCan2Bound); }

// A pair: the world `make(x)` with `x` at the sentence's edge passes, with
// `x` just beyond it the oracle objects with `beyond_objects`, or (a kind of
// kLongRun*) counts it among the long runs the header's measured figures
// allow. At the edge the oracle neither objects nor counts a long run, but
// where `long_run_at_edge` (the measured figures' own pair).
struct Pair {
    const char *allowance;
    const char *sentence; // the header's, from kGrant*
    std::function<Script(double)> make;
    double edge, beyond;
    const char *beyond_objects;
    bool long_run_at_edge = false;
};

const char *const kPaid = "a call paid with no request of its kind unanswered since the last that paid";
const char *const kPaidMore = "a call paid more than the bound for a request that went unanswered";
const char *const kRunLonger = "a wrong value or a false done: a run longer than the header states";
const char *const kAfterClean =
    "a wrong value or a false done after the hand answered in time and a receive found the key quiet";

// On Modbus RTU a read of slave 1 lost (call 0), and the call that pays for
// it (call 1, from 500 ms, a read of other registers): two requests, held to
// the first one's bound.
Script lost_and_paid() {
    return Script(rtu())
        .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
        .call(read(1, 2020), 500, 1012, {{500}, {905}});
}

// Call 1 pays for call 0's lost read with the very same bytes; a read of
// that slave whose request fares as `between` says comes between it and
// call 3, which pays once more.
Script same_bytes_past(const Req &between) {
    return Script(rtu())
        .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
        .call(read(1, 2000), 500, 1012, {{500}, {905}})
        .call(read(1, 2004), 1100, 1100 + between.after + 2, {between})
        .call(read(1, 2008), 1300, 1812, {{1300}, {1705}});
}

// On Modbus RTU a read's reply past the bound (whole at 600 ms), then
// `answered` writes of its slave answered at once (`quiet`: each followed by
// a read that found the line quiet), then a read that returns the late
// reply's value.
Script long_run_rtu(int answered, bool quiet) {
    auto s = Script(rtu()).call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false);
    double t = 700;
    for (int i = 0; i < answered; ++i, t += 10) {
        s.call(write6(1, 2100, 7), t, t + 5 + 2, {{t}});
        if (quiet) s.quiet(t + 6);
    }
    return s.call(read(1, 2000), t, t + 7, {{t}}, true, size_t{0});
}

// Behind the host's callbacks (CAN FD) a read's reply past the bound (whole
// at 450 ms; a receive found the hand quiet before it), the call that pays
// for its request, which went unanswered in its bound, then more calls the
// hand answered at once, `answered` with that one (`quiet`: each followed by
// a receive that got nothing of the hand), then a call that pays again.
Script paid_run_can(int answered, bool quiet) {
    auto s = Script(host_fd()).call(read(3, 2000), 0, 100, {{0, Fate::Late, 450}}, false).quiet(100, 3);
    s.call(read(3, 2004), 500, 911, {{500}, {805}});
    double t = 1000;
    for (int i = 1; i < answered; ++i, t += 10) {
        s.call(read(3, 2004), t, t + 5 + 1, {{t}});
        if (quiet) s.quiet(t + 6, 3);
    }
    return s.call(read(3, 2008), t, t + 411, {{t}, {t + 305}});
}

std::vector<Pair> pairs() {
    return {
        // (a) The wait for a reply within the bound, whatever call it
        // answered: call 1 (slave 1) waits for the late reply of slave 2's
        // request (whole at 250 ms), then one round trip.
        {"wait for a reply in its bound (Modbus RTU, another slave's)", kGrantWaitForReplyInBound.rtu,
         [](double written) {
             return Script(rtu())
                 .call(read(2, 2000), 0, 100, {{0, Fate::Late, 250}}, false)
                 .call(read(1, 2004), 120, written + 5 + 2, {{written}});
         },
         250 + 2, 250 + 3, kPaid},
        {"wait for a reply in its bound (CAN, on an adapter)", kGrantWaitForReplyInBound.can,
         [](double written) {
             return Script(zqwl_fd())
                 .call(read(3, 2000), 0, 245, {{0, Fate::Late, 500}}, false)
                 .call(read(3, 2004), 300, written + 5 + 4, {{written}});
         },
         500 + 4, 500 + 5, kPaid},
        // Bytes that end in no whole frame (slave 2's echo cut to 5 bytes,
        // whole at 150 ms) are in the input when call 1 (slave 1) begins at
        // 300 ms and reads them: its request may wait until the line has been
        // quiet after them (t3.5 and a character, 2.578 ms at 19200 bit/s),
        // then one round trip. Read 2 ms before the call, they cost only what
        // is left of it.
        {"the line's quiet time after bytes that end in no whole frame, read as the call begins",
         kGrantFrameSilence.rtu,
         [](double written) {
             return Script(rtu())
                 .call(read(2, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .line_frame(150, {2, 6, 7, 208, 0}, 300)
                 .call(read(1, 2004), 300, written + 5 + 2, {{written}});
         },
         300 + 2.578 + 2, 300 + 2.579 + 2, kPaid},
        {"the line's quiet time after bytes that end in no whole frame, read just before", kGrantFrameSilence.rtu,
         [](double written) {
             return Script(rtu())
                 .call(read(2, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .line_frame(150, {2, 6, 7, 208, 0}, 298)
                 .call(read(1, 2004), 300, written + 5 + 2, {{written}});
         },
         298 + 2.578 + 2, 298 + 2.579 + 2, kPaid},
        // The call that pays for a lost reply: at most the bound, its round
        // trips and one try more.
        {"pay for a lost reply: its bound and one try more", kGrantPayForLostReply.rtu,
         [](double to) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(read(1, 2000), 500, to, {{500}, {905}});
         },
         1012, 1013, kPaidMore},
        {"pay for a lost reply: its bound and one receive time more", kGrantPayForLostReply.can,
         [](double to) {
             return Script(zqwl_fd())
                 .call(read(3, 2000), 0, 245, {{0, Fate::Unreached}}, false)
                 .call(read(3, 2000), 800, to, {{800}, {1540}});
         },
         // 800 + bound 735 + the round trips 5 + 5 + slack 4 + a receive 245
         1794, 1795, kPaidMore},
        // On the line a damaged reply leaves its request unanswered (it may
        // be any slave's, or noise): the next call of that slave and function
        // may pay for it. Over CAN a damaged reply came (x = 1), and grants
        // only the wait for it.
        {"pay for a lost reply: a damaged reply on the line", kGrantPayForLostReply.rtu,
         [](double can) {
             if (can != 0)
                 return Script(zqwl_can2())
                     .call(Op{false, 10, 3, 17, 1, {}}, 0, 24, {{0, Fate::Damaged, 40}}, false)
                     .call(Op{false, 10, 3, 18, 1, {}}, 100, 100 + 72 + 10 + 4 + 24, {{100}, {172}});
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Damaged, 150}}, false)
                 .call(read(1, 2004), 500, 1012, {{500}, {905}});
         },
         0, 1, kPaid},
        // Only a call of the lost request's slave and function pays: a write
        // of that slave (x = 6) has nothing to pay for.
        {"pay for a lost reply: that slave and function", kGrantPayForLostReply.rtu,
         [](double function) {
             const Op op = function == 3 ? read(1, 2100) : write6(1, 2100, 7);
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(op, 500, 1012, {{500}, {905}});
         },
         3, 6, kPaid},
        // One call pays for it: the call after it (x = 1) has nothing left to
        // pay for, nor does another slave's call (x = 2 is the edge: the
        // second call is of slave 2, which lost nothing, and does not pay).
        {"pay for a lost reply: one call pays", kGrantPayForLostReply.rtu,
         [](double second_pays) {
             auto s = lost_and_paid();
             if (second_pays != 0) return s.call(read(1, 2004), 1100, 1612, {{1100}, {1505}});
             return s.call(read(1, 2004), 1100, 1105 + 2, {{1100}});
         },
         0, 1, kPaid},
        // The very same bytes: the call that paid sent the lost request's
        // bytes again, so the next call of that slave and function may pay
        // once more; not where it sent others.
        {"same bytes: the next call may pay once more", kGrantSameBytes.rtu,
         [](double other_bytes) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(read(1, other_bytes != 0 ? 2004 : 2000), 500, 1012, {{500}, {905}})
                 .call(read(1, 2008), 1100, 1612, {{1100}, {1505}});
         },
         0, 1, kPaid},
        {"same bytes: the next call may pay once more (CAN)", kGrantSameBytes.can,
         [](double other_bytes) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .quiet(100, 3)
                 .call(read(3, other_bytes != 0 ? 2004 : 2000), 500, 911, {{500}, {805}})
                 .quiet(911, 3)
                 .call(read(3, 2008), 1000, 1411, {{1000}, {1305}});
         },
         0, 1, kPaid},
        // It goes to the first call of that slave and function that the hand
        // answers at once: a read between that takes its reply late in its
        // try (x = 0) carries it on, one answered at once or refused at once
        // (x = 1) takes it.
        {"same bytes: the first call the hand answers at once", kGrantSameBytes.rtu,
         [](double between) { return same_bytes_past(between != 0 ? Req{1100} : Req{1100, Fate::Late, 60}); },
         0, 1, kPaid},
        {"same bytes: a refusal at once is an answer at once", kGrantSameBytes.rtu,
         [](double between) {
             return same_bytes_past(between != 0 ? Req{1100, Fate::Refused} : Req{1100, Fate::Late, 60});
         },
         0, 1, kPaid},
        // The same bytes as a request whose own call took no reply to it:
        // call 1 gave up at 200 ms and its reply came x ms after its request
        // (within its bound), so call 2 (which pays for call 0's) sent the
        // same bytes as a request left without a reply; where call 1 took
        // its reply (x = 100, the end of its try) it did not.
        {"same bytes: as a request whose own call took no reply to it", kGrantSameBytes.rtu,
         [](double after) {
             const bool taken = after <= 100;
             return Script(rtu())
                 .call(read(1, 2004), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(read(1, 2000), 100, taken ? 100 + after + 2 : 200, {{100, Fate::Late, after}}, taken)
                 .call(read(1, 2000), 600, 1112, {{600}, {1005}})
                 .call(read(1, 2008), 1200, 1712, {{1200}, {1605}});
         },
         100.5, 100, kPaid},
        {"same bytes: only once more", kGrantSameBytes.rtu,
         [](double third_pays) {
             auto s = Script(rtu())
                          .call(read(1, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                          .call(read(1, 2000), 500, 1012, {{500}, {905}})
                          .call(read(1, 2000), 1100, 1612, {{1100}, {1505}});
             if (third_pays != 0) return s.call(read(1, 2000), 1700, 2212, {{1700}, {2105}});
             return s.call(read(1, 2000), 1700, 1705 + 2, {{1700}});
         },
         0, 1, kPaid},
        // The call after one that paid may read on to the end of its try (a
        // try of 100 ms from the call's start), no longer.
        {"check after paying: to the end of its try", kGrantCheckAfterPaying.rtu,
         [](double to) { return lost_and_paid().call(read(1, 2004), 1100, to, {{1100}}); },
         1100 + 100 + 2, 1100 + 100 + 3, kPaid},
        // A try whose last bytes end in no whole frame (another slave's
        // frame cut short, 1 ms before the end of the check's try) runs on
        // until the line has been quiet after them (t3.5 and a character:
        // 2.578 ms at 19200 bit/s).
        {"check after paying: a try runs on until the line is quiet after bytes that end in no whole frame",
         kGrantTryRunsOn.rtu,
         [](double to) {
             return lost_and_paid().line_frame(1199, {2, 3, 2, 0}, 1199).call(read(1, 2004), 1100, to, {{1100}});
         },
         1199 + 2.578 + 2, 1199 + 2.579 + 2, kPaid},
        // ... and a frame begun in it (another slave's whole frame, its first
        // byte 1 ms before the try's end, its last 10 ms after) to its end.
        {"check after paying: a try runs on to the end of a frame begun in it", kGrantTryRunsOn.rtu,
         [](double to) {
             return lost_and_paid()
                 .line_frame(1210, {2, 6, 7, 208, 0, 7, 0xC8, 0xB6}, std::nullopt, 1199)
                 .call(read(1, 2004), 1100, to, {{1100}});
         },
         1210 + 2, 1210.001 + 2, kPaid},
        {"check after paying: one receive time after its reply", kGrantCheckAfterPaying.can,
         [](double to) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .quiet(100, 3)
                 .call(read(3, 2020), 500, 911, {{500}, {805}})
                 .quiet(911, 3)
                 .call(read(3, 2004), 1000, to, {{1000}});
         },
         1005 + 100 + 1, 1005 + 100 + 2, kPaid},
        // Over CAN FD the next call of that hand and function may check too,
        // after a call of another function came between; the read after it
        // may not.
        {"check after paying: the next call of that hand and function (CAN FD)", kGrantCheckAfterPaying.can,
         [](double checks_again) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .quiet(100, 3)
                 .call(read(3, 2020), 500, 911, {{500}, {805}})
                 .quiet(911, 3)
                 .call(write6(3, 2100, 7), 1000, 1006, {{1000}})
                 .call(read(3, 2004), 1100, 1206, {{1100}})
                 .quiet(1206, 3)
                 .call(read(3, 2008), 1300, checks_again != 0 ? 1406 : 1306, {{1300}});
         },
         0, 1, kPaid},
        // A call that held on to its bound after a reply late in it paid,
        // though the bound ended less than a try after the reply: the next
        // call may check (x = 1); after one that returned with its reply
        // (x = 0), it may not.
        {"check after paying: a call that held to its bound", kGrantCheckAfterPaying.rtu,
         [](double held) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 5, {{0}})
                 .call(read(1, 2004), 100, held != 0 ? 500 : 452, {{100, Fate::Late, 350}}, held != 0)
                 .call(read(1, 2008), 600, 702, {{600}});
         },
         1, 0, kPaid},
        // Only the call of that slave and function after it: a write of the
        // slave (x = 6) may not check.
        {"check after paying: that slave and function", kGrantCheckAfterPaying.rtu,
         [](double function) {
             const Op op = function == 3 ? read(1, 2004) : write6(1, 2100, 7);
             return lost_and_paid().call(op, 1100, 1202, {{1100}});
         },
         3, 6, kPaid},
        // Only the call after it: the one after a call that checked may not.
        {"check after paying: the next call only", kGrantCheckAfterPaying.rtu,
         [](double checks_again) {
             return lost_and_paid()
                 .call(read(1, 2004), 1100, 1202, {{1100}})
                 .call(read(1, 2008), 1300, checks_again != 0 ? 1402 : 1307, {{1300}});
         },
         0, 1, kPaid},
        // The first call of that slave and function that the hand answers at
        // once checks: a read between that takes its reply late in its try
        // (x = 0) carries the check on, one answered at once (x = 1) takes
        // it.
        {"check after paying: the first call the hand answers at once", kGrantCheckAfterPaying.rtu,
         [](double between) {
             return lost_and_paid()
                 .call(read(1, 2004), 1100, between != 0 ? 1107 : 1162,
                       {between != 0 ? Req{1100} : Req{1100, Fate::Late, 60}})
                 .call(read(1, 2008), 1300, 1402, {{1300}});
         },
         0, 1, kPaid},
        // Over CAN the same (here on the ZQWL adapter over CAN FD), for the
        // hand and for the hand and Modbus function.
        {"check after paying: the first call the hand answers at once (CAN)", kGrantCheckAfterPaying.can,
         [](double between) {
             return Script(zqwl_fd())
                 .call(read(3, 2000), 0, 245, {{0, Fate::Unreached}}, false)
                 .call(read(3, 2020), 800, 1794, {{800}, {1540}})
                 .call(read(3, 2004), 1800, between != 0 ? 1809 : 1904,
                       {between != 0 ? Req{1800} : Req{1800, Fate::Late, 100}})
                 .call(read(3, 2008), 2300, 2300 + 5 + 245 + 4, {{2300}});
         },
         0, 1, kPaid},
        // Over CAN 2.0: a setting made within 10 receive times (240 ms on the
        // ZQWL adapter) of one the hand did not answer at once may take one
        // receive time more.
        {"CAN 2.0: a write within 10 receive times of one not answered at once",
         kGrantCheckAfterUnacknowledged.can,
         [](double from) {
             return Script(zqwl_can2())
                 .call(param_write(8, 7), 0, 24, {{0, Fate::Late, 40}}, false)
                 .call(param_write(8, 8), from, from + 5 + 24 + 4, {{from}});
         },
         239.9, 240, kPaid},
        // Over CAN 2.0: call 0's acknowledgement comes past its bound, at
        // 100 ms, before call 1, which pays for its request (sending twice);
        // call 2 is the second call made after it that takes an
        // acknowledgement, and a setting made within 10 receive times
        // (240 ms) of its request may take one receive time more. The 10
        // settings answered at once from call 2 on end the late reply's run
        // and the measured figures' too.
        {"CAN 2.0: a write within 10 receive times of the second acknowledged after a late one",
         kGrantCheckAfterLateAcknowledgement.can,
         [](double from) {
             auto s = Script(zqwl_can2())
                          .call(param_write(8, 7), 0, 24, {{0, Fate::Late, 100}}, false)
                          .call(param_write(8, 8), 110, 150, {{110}, {140}});
             for (int i = 0; i < 10; ++i)
                 s.call(param_write(8, 9), 400 + 10 * i, 405 + 10 * i, {{400.0 + 10 * i}});
             return s.call(param_write(8, 7), from, from + 5 + 24 + 4, {{from}});
         },
         639.9, 640, kPaid},
        // Behind the host's callbacks: a reply handed over within 100 us of
        // the request, that came after the last call of the hand returned,
        // lets the call pay; one 200 us after it (a reply within its bound:
        // only the wait for it) does not.
        {"host: a reply found waiting", kGrantFoundWaiting.can,
         [](double reply_at) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Late, reply_at}}, false)
                 .quiet(100, 3)
                 .call(read(3, 2004), 200, 306, {{200}});
         },
         200.1, 200.2, kPaid},
        // Behind the host's callbacks: what may wait unread is read out
        // first, one receive time. Call 0's request is lost and paid for by
        // call 1; no receive found the hand quiet since its window ended
        // (10 receive times after it), so call 3 may first read out.
        {"host: the read-out of what may wait unread, one receive time", kGrantReadOut.can,
         [](double written) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(read(3, 2000), 400, 711, {{400}, {705}})
                 .call(read(3, 2004), 720, 726, {{720}})
                 .call(read(3, 2008), 1500, written + 5 + 1, {{written}});
         },
         1500 + 100 + 1, 1500 + 100 + 2, kPaid},
        // One receive time for the read-out, with the call's other costs,
        // counted again from a reply past its bound that comes during it:
        // call 2 reads out from 750 ms, request #1's reply (bound 400 ms)
        // comes at 800 ms, the read-out ends at 900 ms, and the call pays
        // for call 0's lost request.
        {"host: the read-out counts again from a reply past its bound", kGrantReadOut.can,
         [](double to) {
             return Script(host_fd())
                 .call(read(3, 2000), 0, 100, {{0, Fate::Unreached}}, false)
                 .call(read(3, 2004), 100, 200, {{100, Fate::Late, 700}}, false)
                 .call(read(3, 2008), 750, to, {{900}, {1205}});
         },
         // 900 + bound 300 + the round trips 5 + 5 + slack 1 + a receive 100
         1311, 1312, kPaidMore},
        // A reply past the bound (request #0, whole at 600 ms) makes a call
        // of its slave, whatever the function, pay as for a lost reply, while
        // fewer than 3 calls of the slave that it answered at once came after
        // it: here 2 before the one that pays, 3 beyond.
        {"past the bound: a call pays while the run lasts", kGrantRunEnds.rtu,
         [](double answered_before) {
             auto s = Script(rtu()).call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false);
             double t = 700;
             for (int i = 0; i < answered_before; ++i, t += 10)
                 s.call(write6(1, 2100, 7), t, t + 5 + 2, {{t}});
             return s.call(write6(1, 2101, 8), t, t + 512, {{t}, {t + 405}});
         },
         2, 3, kLongRunPaid},
        // A refusal at once is an answer at once: it counts in the run.
        {"past the bound: a refusal at once counts in the run", kGrantRunEnds.rtu,
         [](double refused_at_once) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                 .call(write6(1, 2100, 7), 700, 707, {{700}})
                 .call(write6(1, 2100, 7), 710, 717, {{710}})
                 .call(write6(1, 2100, 7), 720, refused_at_once != 0 ? 727 : 820,
                       {{720, refused_at_once != 0 ? Fate::Refused : Fate::Unreached}},
                       refused_at_once != 0)
                 .call(write6(1, 2101, 8), 830, 1342, {{830}, {1235}});
         },
         0, 1, kLongRunPaid},
        // It makes one call pay, not each call of its run.
        {"past the bound: one call pays", kGrantLateReplyCosts.rtu,
         [](double second_pays) {
             auto s = Script(rtu())
                          .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                          .call(write6(1, 2100, 7), 700, 1212, {{700}, {1105}});
             if (second_pays != 0) return s.call(write6(1, 2101, 8), 1300, 1812, {{1300}, {1705}});
             return s.call(write6(1, 2101, 8), 1300, 1307, {{1300}});
         },
         0, 1, kPaid},
        // Past the run's end (a clean point: the hand answered a later
        // request at once and a read found the line quiet) the measured
        // sentence counts the calls, not the payments: a second call may pay
        // for the reply there, and is counted as a long run (x = 1); inside
        // the run (x = 0: no quiet read) it may not.
        {"past the run's end: a second call may pay (measured)", kGrantLongRuns.rtu,
         [](double clean) {
             auto s = Script(rtu())
                          .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                          .call(write6(1, 2100, 7), 700, 1212, {{700}, {1105}})
                          .call(write6(1, 2101, 8), 1300, 1307, {{1300}});
             if (clean != 0) s.quiet(1350);
             return s.call(write6(1, 2101, 9), 1400, 1912, {{1400}, {1805}});
         },
         1, 0, kPaid, true},
        // Only a call of that slave (x = 2: a call of the other slave).
        {"past the bound: a call of that slave", kGrantLateReplyCosts.rtu,
         [](double slave) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                 .call(write6(static_cast<uint8_t>(slave), 2100, 7), 700, 1212, {{700}, {1105}});
         },
         1, 2, kPaid},
        // Its costs end once the hand answered a later request at once and a
        // read then found the line quiet (the edge: the quiet read came just
        // before that answer).
        {"past the bound: costs end after an answer at once and a quiet read", kGrantRunEnds.rtu,
         [](double quiet_at) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                 .call(write6(1, 2100, 7), 700, 707, {{700}})
                 .quiet(quiet_at)
                 .call(write6(1, 2101, 8), 800, 1312, {{800}, {1205}});
         },
         704.9, 705, kLongRunPaid},
        {"past the bound: a call of that hand pays (CAN)", kGrantRunEnds.can,
         [](double answered_before) { return paid_run_can(static_cast<int>(answered_before), false); }, 2, 3,
         kLongRunPaid},
        {"past the bound: one call of that hand pays (CAN)", kGrantLateReplyCosts.can,
         [](double second_pays) {
             auto s = Script(host_fd())
                          .call(read(3, 2000), 0, 100, {{0, Fate::Late, 450}}, false)
                          .quiet(100, 3)
                          .call(read(3, 2004), 500, 911, {{500}, {805}})
                          .call(read(3, 2008), 1000, 1411, {{1000}, {1305}});
             if (second_pays != 0) return s.call(read(3, 2004), 1500, 1911, {{1500}, {1805}});
             return s.call(read(3, 2004), 1500, 1506, {{1500}});
         },
         0, 1, kPaid},
        // Wrong results: a reply past the bound can make calls of its slave
        // return another request's values while its run lasts.
        {"past the bound: wrong results while the run lasts", kGrantLateReplyCosts.rtu,
         [](double answered_before) { return long_run_rtu(static_cast<int>(answered_before), false); }, 2, 3,
         kLongRunWrong},
        {"past the bound: no wrong result after an answer at once and a quiet read", kGrantRunEnds.rtu,
         [](double quiet_at) {
             return Script(rtu())
                 .call(read(1, 2000), 0, 100, {{0, Fate::Late, 600}}, false)
                 .call(write6(1, 2100, 7), 700, 707, {{700}})
                 .quiet(quiet_at)
                 .call(read(1, 2000), 800, 807, {{800}}, true, size_t{0});
         },
         704.9, 705, kLongRunWrong},
        // The measured figures: past the run's end, up to kStatedLongestRun
        // calls answered at once after the reply, quiet reads between them
        // or not, a call may still be wrong (counted as a long run, at the
        // stated rate); once that many came, none is.
        {"past the bound: the longest run measured", kGrantLongRuns.rtu,
         [](double answered_before) { return long_run_rtu(static_cast<int>(answered_before), false); },
         kStatedLongestRun - 1, kStatedLongestRun, kRunLonger, true},
        {"past the bound: the longest run measured, with quiet reads", kGrantLongRuns.rtu,
         [](double answered_before) { return long_run_rtu(static_cast<int>(answered_before), true); },
         kStatedLongestRun - 1, kStatedLongestRun, kAfterClean, true},
        {"past the bound: the longest run measured (CAN)", kGrantLongRuns.can,
         [](double answered_before) { return paid_run_can(static_cast<int>(answered_before), true); },
         kStatedLongestRun - 1, kStatedLongestRun, kPaid, true},
    };
}

std::string kinds_of(const std::vector<Objection> &objections) {
    std::string out;
    for (const auto &o : objections)
        out += "  " + o.kind + ": " + o.text + "\n";
    return out;
}

void check_pair(const Pair &p) {
    SCOPED_TRACE(p.allowance);
    ASSERT_NE(p.sentence, nullptr);
    {
        const Script edge = p.make(p.edge);
        std::vector<Objection> edge_runs;
        const auto at_edge = edge.judge(&edge_runs);
        EXPECT_TRUE(at_edge.empty()) << "the sentence allows it: \"" << p.sentence << "\"\n"
                                     << kinds_of(at_edge) << edge.text();
        EXPECT_EQ(edge_runs.empty(), !p.long_run_at_edge) << kinds_of(edge_runs) << edge.text();
        const Script beyond = p.make(p.beyond);
        std::vector<Objection> beyond_runs;
        auto past_edge = beyond.judge(&beyond_runs);
        const bool long_run = p.beyond_objects == kLongRunWrong || p.beyond_objects == kLongRunPaid;
        if (long_run) {
            // Counted, not objected to: a long run allowed by the measured figures.
            EXPECT_TRUE(past_edge.empty()) << kinds_of(past_edge) << beyond.text();
            past_edge = beyond_runs;
        }
        ASSERT_FALSE(past_edge.empty()) << "beyond the sentence: \"" << p.sentence << "\"\n" << beyond.text();
        bool named = false;
        for (const auto &o : past_edge)
            named = named || o.kind == p.beyond_objects;
        EXPECT_TRUE(named) << "expected \"" << p.beyond_objects << "\", got\n" << kinds_of(past_edge) << beyond.text();
    }
}

TEST(AllowancePairs, EachAllowanceIsAsWideAsItsSentenceAndNoWider) {
    for (const Pair &p : pairs())
        check_pair(p);
}

// Every sentence that grants a cost or a wrong result has a pair on each way
// it grants it on.
TEST(AllowancePairs, EverySentenceHasAPair) {
    const auto all = pairs();
    for (const Grant &g : kGrants)
        for (const char *sentence : {g.can, g.rtu}) {
            if (sentence == nullptr) continue;
            const bool paired =
                std::any_of(all.begin(), all.end(), [&](const Pair &p) { return p.sentence == sentence; });
            EXPECT_TRUE(paired) << "no pair for \"" << sentence << "\"";
        }
}

} // namespace torva::wide_world::allowance_pairs
