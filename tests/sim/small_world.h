// A small-scope check of the rule that keeps a late reply from answering
// another request: the real code (the Modbus RTU client, the CAN exchange)
// runs on a virtual clock against a scripted hand, over every case of a small
// world, and an oracle written from the hand's own record judges each call.
//
// A world is a short program: one to three calls made one after another,
// each of one or two tries, all of one reply shape (reads of different
// registers, or writes of the same and of other values to the same
// registers), with idle pauses between calls. Every request the hand gets
// has a fate: answered in time, late inside the try, inside the late window,
// overdue, just inside the bound, its reply lost, the request itself lost,
// or refused at one of those timings (exception 6). The hand answers in the
// order it took the requests (a reply never before the one before it). The
// choices (each request's fate, each pause) are enumerated depth first, each
// path run from the start.
//
// The oracle knows only what the hand did:
// - a read that succeeds returns the values the hand answered to one of the
//   call's own requests;
// - a write reported done: the hand holds its values when the call returns;
//   the hand did not refuse every one of the call's own requests it saw; and
//   where the hand carried out none of them, an echo of the same values to
//   an earlier call came with no write of other values to those registers
//   reaching the hand after that request;
// - an exception only where the hand refused one of the call's own requests
//   with that code;
// - failures are always allowed, but where every reply is in time every call
//   succeeds (or fails with its own refusal) and each try sends one request;
// - after every world the hand answers in time; after an idle pause of a
//   window past every reply and bound, a read, a write and a read each
//   succeed with exactly one request;
// - a world with one reply past the bound may cost one wrong result (one
//   for each reply the hand sent past its bound behind it), never one in
//   that tail; more only as the header states: each in the call that took
//   such a reply or a later one, until 3 calls the hand answered at once
//   came after it.
//
// TORVA_WORLD=<spec>/<choices> runs the one world a failure printed, and
// TORVA_WORLD_FAILURES sets how many failures are printed in full (3).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/world_record.h"

namespace torva::small_world {

using namespace torva::world;

// ---- the choices of one world, enumerated depth first ---------------------

class Choices {
  public:
    Choices() = default;
    // Replays one path, and that path only.
    explicit Choices(std::vector<size_t> path) : path_(std::move(path)), width_(path_.size(), 0), fixed_(true) {}
    // The paths whose first choice is `first`, `first + step`, `first + 2 *
    // step` and so on: `step` such sets, one for each `first` below `step`,
    // make up every path.
    Choices(size_t first, size_t step) : first_(first), step_(std::max<size_t>(step, 1)) {}

    // One of `n` options at the next choice point.
    size_t pick(size_t n) {
        if (at_ < path_.size()) {
            if (width_[at_] == 0) width_[at_] = n;
            if (width_[at_] != n || path_[at_] >= n) diverged_ = true;
            return std::min(path_[at_++], n - 1);
        }
        // The first choice of the first path: none of this set's when the
        // set starts past its options (the path is run, and not ours).
        const size_t choice = at_ == 0 ? std::min(first_, n - 1) : 0;
        if (at_ == 0 && first_ >= n) outside_ = true;
        path_.push_back(choice);
        width_.push_back(n);
        ++at_;
        return choice;
    }
    // On to the next path; false once every path has been run.
    bool next() {
        at_ = 0;
        if (fixed_ || outside_) return false;
        while (!path_.empty()) {
            if ((path_.back() += path_.size() == 1 ? step_ : 1) < width_.back()) return true;
            path_.pop_back();
            width_.pop_back();
        }
        return false;
    }
    // Whether the path just run is one of this set's: false for a set
    // that has none (its first choice has fewer options, or there is no
    // choice and the set is not the first).
    bool ours() const { return fixed_ || (!outside_ && (first_ == 0 || !path_.empty())); }
    // The same choices led to other choice points: the code under test is
    // not deterministic on the world's clock.
    bool diverged() const { return diverged_; }
    std::string text() const { return path_.empty() ? "-" : fmt::format("{}", fmt::join(path_, ".")); }

    static std::vector<size_t> parse(const std::string &s) {
        std::vector<size_t> out;
        if (s == "-") return out;
        size_t at = 0;
        while (at < s.size()) {
            const size_t dot = s.find('.', at);
            out.push_back(std::strtoull(s.substr(at, dot - at).c_str(), nullptr, 10));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        return out;
    }

  private:
    std::vector<size_t> path_, width_;
    size_t at_ = 0;
    size_t first_ = 0, step_ = 1;
    bool fixed_ = false;
    bool outside_ = false;
    bool diverged_ = false;
};

// ---- what happens to a request --------------------------------------------

enum class Fate : uint8_t {
    InTime,
    LateInTry,
    LateWindow,
    Overdue,
    AtBound,
    ReplyLost,
    RequestLost,
    RefusedInTime,
    RefusedLateInTry,
    RefusedLateWindow,
    RefusedOverdue,
    RefusedAtBound,
    PastBound,
};

inline const char *fate_name(Fate f) {
    static const char *const kNames[] = {"in time",
                                         "late in the try",
                                         "in the late window",
                                         "overdue",
                                         "just inside the bound",
                                         "reply lost",
                                         "request lost",
                                         "refused in time",
                                         "refused late in the try",
                                         "refused in the late window",
                                         "refused overdue",
                                         "refused just inside the bound",
                                         "past the bound"};
    return kNames[static_cast<int>(f)];
}

inline bool refused(Fate f) { return f >= Fate::RefusedInTime && f <= Fate::RefusedAtBound; }
// Answered inside its try.
inline bool in_try(Fate f) {
    return f == Fate::InTime || f == Fate::LateInTry || f == Fate::RefusedInTime || f == Fate::RefusedLateInTry;
}

inline const std::vector<Fate> kEveryFate = {
    Fate::InTime,           Fate::LateInTry,         Fate::LateWindow,     Fate::Overdue,
    Fate::AtBound,          Fate::ReplyLost,         Fate::RequestLost,    Fate::RefusedInTime,
    Fate::RefusedLateInTry, Fate::RefusedLateWindow, Fate::RefusedOverdue, Fate::RefusedAtBound};

// How late a hand answers, by fate: the delay from the request's arrival to
// the start of its reply. `bound` is the stated bound, counted from the
// request's writing, besides the line times of request and reply.
struct Timings {
    Duration in_time, try_time, late_window, overdue, bound;
    double past_factor = 1.5;

    Duration delay(Fate f, Duration request_line, Duration reply_line) const {
        switch (f) {
        case Fate::InTime:
        case Fate::RefusedInTime: return in_time;
        case Fate::LateInTry:
        case Fate::RefusedLateInTry: return try_time - request_line - reply_line - milliseconds(1);
        case Fate::LateWindow:
        case Fate::RefusedLateWindow: return late_window;
        case Fate::Overdue:
        case Fate::RefusedOverdue: return overdue;
        case Fate::AtBound:
        case Fate::RefusedAtBound: return bound - microseconds(500);
        case Fate::PastBound: return std::chrono::duration_cast<Duration>(bound * past_factor);
        case Fate::ReplyLost: return in_time;
        case Fate::RequestLost: break;
        }
        return Duration::zero();
    }
    // What the hand does with a request of fate `f`.
    Answer answer(Fate f, Duration request_line, Duration reply_line, Duration refusal_line) const {
        Answer a;
        a.reaches = f != Fate::RequestLost;
        a.refused = refused(f);
        a.reply_lost = f == Fate::ReplyLost;
        a.delay = delay(f, request_line, a.refused ? refusal_line : reply_line);
        a.in_try = in_try(f);
        a.in_time = f == Fate::InTime || f == Fate::RefusedInTime;
        a.label = fate_name(f);
        return a;
    }
};

// ---- the world -------------------------------------------------------------

struct WorldSpec {
    std::string name;            // the family
    std::vector<CallSpec> calls; // one to three
    std::vector<CallSpec> tail;  // a read, a write, a read
    std::vector<Fate> fates;     // what a scripted request's fate may be
    size_t scripted = 4;         // requests with a scripted fate; later ones are answered in time
    bool past_bound = false;     // one of them (chosen) is answered past the bound instead
    bool pause_before = true;    // pauses also just before a request's bound
    Duration window{};           // the idle pause before the tail, past every reply and bound
    Timings timings;             // how late the hand answers, by fate
    // The registers whose reads return what they hold (none: every read
    // returns a value of its own request).
    bool (*held)(uint8_t space, uint16_t address) = nullptr;
};

inline std::string spec_text(const WorldSpec &s) {
    std::vector<std::string> calls;
    for (const auto &c : s.calls)
        calls.push_back(call_text(c));
    return fmt::format("{}: {}", s.name, fmt::join(calls, "; "));
}

struct Pause {
    int before_call;
    Duration length;
    // Until just past (or, `before`, just before) the bound of request
    // `request`; none: the idle pause before the tail.
    std::optional<size_t> request;
    bool before = false;
};

inline std::string pause_text(const Pause &p) {
    if (!p.request) return "idle, a window past every reply and bound";
    return fmt::format("just {} #{}'s bound", p.before ? "before" : "past", *p.request);
}

// One run of a world: its clock, the hand, the calls and pauses.
struct World : WorldLog {
    std::vector<Pause> pauses;
    bool in_tail = false;
    size_t past_index = SIZE_MAX;
    const WorldSpec *spec = nullptr;
    Choices *choices = nullptr;

    // The fate of the next request the program sends.
    Fate next_fate() {
        const size_t index = hand.log().size();
        if (in_tail || index >= spec->scripted) return Fate::InTime;
        if (index == past_index) return Fate::PastBound;
        return spec->fates[choices->pick(spec->fates.size())];
    }
    Answer next_answer(const Op &, Duration request_line, Duration reply_line, Duration refusal_line) override {
        return spec->timings.answer(next_fate(), request_line, reply_line, refusal_line);
    }
};

inline std::string world_text(const World &w) {
    std::string out = fmt::format("  {}\n", spec_text(*w.spec));
    for (size_t k = 0; k < w.calls.size(); ++k) {
        for (const auto &p : w.pauses)
            if (p.before_call == static_cast<int>(k))
                out += fmt::format("  pause {:.1f} ms ({})\n", ms_of(p.length), pause_text(p));
        out += "  " + call_record_text(k, w.calls[k]) + "\n";
        for (const auto *s : w.requests_of(static_cast<int>(k)))
            out += "    " + sent_text(*s) + "\n";
    }
    return out;
}

// ---- the oracle ------------------------------------------------------------
//
// Each call's result is judged by world::objection (sim/world_record.h).

// Whether call `k` succeeded with one try of one request.
inline bool went_once(const World &w, size_t k) {
    const auto &c = w.calls[k];
    return c.ok() && c.tries.size() == 1 && w.requests_of(static_cast<int>(k)).size() == 1;
}

// What the liveness rules object to in a finished world.
inline std::vector<std::string> liveness_objections(const World &w) {
    std::vector<std::string> out;
    bool every_in_time = true;
    for (const auto &s : w.hand.log())
        if (!w.calls[s.call].tail && !s.plan.in_try) every_in_time = false;
    for (size_t k = 0; k < w.calls.size(); ++k) {
        const auto &c = w.calls[k];
        const size_t requests = w.requests_of(static_cast<int>(k)).size();
        if (c.tail) {
            if (!went_once(w, k))
                out.push_back(fmt::format("tail call {} after the hand answered in time for a window: {} in {} "
                                          "request(s); it must succeed with one",
                                          k, try_text(c.tries.back()), requests));
            continue;
        }
        if (!every_in_time) continue;
        if (requests != c.tries.size())
            out.push_back(fmt::format("call {}: {} tries sent {} requests with every reply in time", k, c.tries.size(),
                                      requests));
        if (!c.ok() && c.tries.back().kind != TryResult::Kind::Exception)
            out.push_back(fmt::format("call {} {} with every reply in time", k, try_text(c.tries.back())));
    }
    return out;
}

// ---- running worlds ----------------------------------------------------------

struct Tally {
    size_t worlds = 0, failed = 0;
};

// Runs one world along the path `choices` takes; returns false when the
// world is void (its past-bound request was never sent: another world has it).
inline bool run_world(Way &way, const WorldSpec &spec, Choices &choices, World &w) {
    w.spec = &spec;
    w.choices = &choices;
    w.hand.bound = spec.timings.bound;
    w.hand.held = spec.held;
    way.begin(w);
    if (spec.past_bound) w.past_index = choices.pick(spec.scripted);
    const milliseconds nudge(1);
    for (size_t k = 0; k < spec.calls.size(); ++k) {
        if (k > 0) {
            // No pause, or until just past (or just before) a request's bound.
            std::vector<Pause> options{{static_cast<int>(k), Duration::zero(), std::nullopt, false}};
            for (const auto &s : w.hand.log()) {
                if (s.bound_at + nudge > w.now)
                    options.push_back({static_cast<int>(k), s.bound_at + nudge - w.now, s.index, false});
                if (spec.pause_before && s.bound_at - nudge > w.now)
                    options.push_back({static_cast<int>(k), s.bound_at - nudge - w.now, s.index, true});
            }
            const Pause &pause = options[choices.pick(options.size())];
            if (pause.length > Duration::zero()) {
                w.pauses.push_back(pause);
                way.idle(w, pause.length);
            }
        }
        w.call = static_cast<int>(k);
        CallRecord rec{spec.calls[k], false, w.now, {}, {}};
        rec.tries = way.call(w, spec.calls[k]);
        rec.to = w.now;
        w.calls.push_back(std::move(rec));
    }
    if (spec.past_bound && w.hand.log().size() <= w.past_index) return false;
    // The hand answers in time from now on; the tail starts a window after
    // every reply and every bound.
    w.in_tail = true;
    auto settled = std::max(w.now, w.hand.quiet_at());
    for (const auto &s : w.hand.log())
        settled = std::max(settled, s.bound_at);
    const auto tail_at = settled + spec.window;
    w.pauses.push_back({static_cast<int>(spec.calls.size()), tail_at - w.now, std::nullopt, false});
    way.idle(w, tail_at - w.now);
    for (size_t t = 0; t < spec.tail.size(); ++t) {
        w.call = static_cast<int>(w.calls.size());
        CallRecord rec{spec.tail[t], true, w.now, {}, {}};
        rec.tries = way.call(w, spec.tail[t]);
        rec.to = w.now;
        w.calls.push_back(std::move(rec));
    }
    return true;
}

// Everything the oracle objects to in a finished world.
inline std::vector<std::string> judge(Way &way, const World &w) {
    std::vector<std::string> out;
    // Answered at once: as planned, not held up behind an earlier reply.
    auto answered_at_once = [](const Sent &s) {
        return s.plan.in_time && s.delivered() && !s.dropped && *s.start == s.arrives + s.plan.delay;
    };
    // Replies that came past their bound (one scripted so, and those the
    // hand sent behind such a one or behind a reply at its bound to a request
    // written just before).
    std::vector<Clock::time_point> past;
    for (const auto &s : w.hand.log())
        if (s.delivered() && *s.reply_at > s.bound_at) past.push_back(*s.reply_at);
    // Whether a reply past its bound may cost call k a wrong result: it came
    // before the call returned, and fewer than 3 calls the hand answered at
    // once came after it.
    auto run_allows = [&](size_t k) {
        if (w.calls[k].tail) return false;
        for (const auto at : past) {
            if (at > w.calls[k].to) continue;
            int prompt = 0;
            for (size_t j = 0; j < k; ++j) {
                const auto theirs = w.requests_of(static_cast<int>(j));
                if (w.calls[j].from >= at && !theirs.empty() &&
                    std::all_of(theirs.begin(), theirs.end(), [&](const Sent *s) { return answered_at_once(*s); }))
                    ++prompt;
            }
            if (prompt < 3) return true;
        }
        return false;
    };
    // Each reply past its bound may cost one wrong result anywhere but in
    // the tail; more only where each is within such a run.
    std::vector<std::string> wrongs;
    bool tail_wrong = false, all_in_runs = true;
    for (size_t k = 0; k < w.calls.size(); ++k)
        if (auto o = objection(w, static_cast<int>(k))) {
            wrongs.push_back(*o);
            if (w.calls[k].tail) tail_wrong = true;
            if (!run_allows(k)) all_in_runs = false;
        }
    if (tail_wrong || (wrongs.size() > past.size() && !all_in_runs))
        for (auto &o : wrongs)
            out.push_back(past.empty() ? o
                                       : fmt::format("{} ({} replies past their bound may cost as many wrong results, "
                                                     "more only until 3 calls answered at once came after one, none "
                                                     "in the tail; {} here)",
                                                     o, past.size(), wrongs.size()));
    for (auto &o : liveness_objections(w))
        out.push_back(std::move(o));
    // The way's own records are judged once the tail went as it must (a tail
    // call that failed may rightly leave its own record open).
    bool tail_ok = true;
    for (size_t k = 0; k < w.calls.size(); ++k)
        if (w.calls[k].tail && !went_once(w, k)) tail_ok = false;
    if (tail_ok)
        if (auto o = way.after_tail(w)) out.push_back(*o);
    return out;
}

// One of `count` parts of a set of specs' worlds, run as tests of their own
// so that each stays short under a sanitizer on a busy machine: part
// `index` runs the worlds of spec i whose first choice is index + i, modulo
// `count` (the parts of one spec take turns, so that no part gets the
// larger share of every spec).
struct Part {
    size_t index = 0, count = 1;
};

inline std::string part_text(const Part &p) {
    return p.count > 1 ? fmt::format("_Part{}of{}", p.index + 1, p.count) : std::string();
}

// Runs every world of every spec (or the one TORVA_WORLD names) in `part`,
// reports the first failures in full, counts the rest and expects none.
template <typename MakeWay>
void check_worlds(const std::vector<WorldSpec> &specs, MakeWay make_way, const Part &part = {}) {
    Tally tally;
    const size_t shown_max = env_number("TORVA_WORLD_FAILURES", 3);
    std::optional<size_t> only_spec;
    std::optional<std::vector<size_t>> only_path;
    if (const char *v = std::getenv("TORVA_WORLD"); v != nullptr && *v != '\0') {
        const std::string s(v);
        const size_t slash = s.find('/');
        only_spec = std::strtoull(s.substr(0, slash).c_str(), nullptr, 10);
        if (slash != std::string::npos) only_path = Choices::parse(s.substr(slash + 1));
    }
    std::map<std::string, size_t> by_objection;
    for (size_t i = 0; i < specs.size(); ++i) {
        if (only_spec && *only_spec != i) continue;
        Choices choices = only_path ? Choices(*only_path) : Choices((part.index + i) % part.count, part.count);
        do {
            auto way = make_way();
            World w;
            if (!run_world(*way, specs[i], choices, w) || !choices.ours()) continue;
            ++tally.worlds;
            if (choices.diverged()) {
                ADD_FAILURE() << "world " << i << "/" << choices.text()
                              << " took other choices on a second run: the code is not deterministic on the "
                                 "world's clock\n"
                              << world_text(w);
                return;
            }
            const auto objections = judge(*way, w);
            if (objections.empty() && !only_path) continue;
            if (!objections.empty()) ++tally.failed;
            for (const auto &o : objections) {
                // Counted by their text without numbers, to sum up the kinds.
                std::string kind;
                for (char ch : o)
                    if (!std::isdigit(static_cast<unsigned char>(ch))) kind += ch;
                ++by_objection[kind];
            }
            if (tally.failed <= shown_max || only_path) {
                std::string text = fmt::format("world TORVA_WORLD={}/{}\n{}", i, choices.text(), world_text(w));
                for (const auto &o : objections)
                    text += "  OBJECTION: " + o + "\n";
                if (objections.empty())
                    std::cout << text;
                else
                    ADD_FAILURE() << text;
            }
        } while (choices.next());
    }
    std::cout << "small world: " << tally.worlds << " worlds run, " << tally.failed << " failed\n";
    for (const auto &[kind, n] : by_objection)
        std::cout << "  " << n << " x " << kind << "\n";
    EXPECT_GT(tally.worlds, 0u);
    EXPECT_EQ(tally.failed, 0u) << "of " << tally.worlds << " worlds";
}

// The write values of `n` calls: the same value again, or another; of
// three calls, the same three times, or the first again after another.
inline std::vector<std::vector<uint16_t>> value_patterns(size_t n) {
    switch (n) {
    case 1: return {{7}};
    case 2: return {{7, 7}, {7, 8}};
    default: return {{7, 7, 7}, {7, 8, 7}};
    }
}

// Fewer fates where three requests multiply them (refusals at three
// timings), fewer still for four, and beside a reply past the bound.
inline const std::vector<Fate> kThreeRequestFates = {
    Fate::InTime,    Fate::LateInTry,   Fate::LateWindow,    Fate::Overdue,           Fate::AtBound,
    Fate::ReplyLost, Fate::RequestLost, Fate::RefusedInTime, Fate::RefusedLateWindow, Fate::RefusedAtBound};
inline const std::vector<Fate> kFourRequestFates = {Fate::InTime, Fate::LateWindow, Fate::Overdue, Fate::ReplyLost,
                                                    Fate::RefusedInTime};
inline const std::vector<Fate> kBesidePastBoundFates = {Fate::InTime, Fate::LateWindow, Fate::ReplyLost,
                                                        Fate::RefusedInTime};

// Scripts a world of at most `requests` requests: their fates, whether one
// of them comes past the bound, its pauses, and the idle window before its tail.
inline void script(WorldSpec &s, size_t requests, bool past_bound, Duration window) {
    s.scripted = requests;
    s.past_bound = past_bound;
    s.fates = past_bound      ? kBesidePastBoundFates
              : requests <= 2 ? kEveryFate
              : requests == 3 ? kThreeRequestFates
                              : kFourRequestFates;
    // Pauses just before a bound too, where two requests leave room.
    s.pause_before = !past_bound && requests <= 2;
    s.window = window;
}

} // namespace torva::small_world
