#include "core/reply_readings.h"

#include <algorithm>

namespace torva {

ReplyReadings::Key &ReplyReadings::key_of(uint64_t key) {
    for (Key &k : keys_)
        if (k.key == key) return k;
    Key &k = keys_.emplace_back();
    k.key = key;
    return k;
}

const ReplyReadings::Key *ReplyReadings::find_key(uint64_t key) const {
    for (const Key &k : keys_)
        if (k.key == key) return &k;
    return nullptr;
}

bool ReplyReadings::live_in(const Request &r, const Reading &s, const Key &k, bool *in_time) {
    if (r.seq <= s.frontier) return false;
    if (k.quiet < r.asked.bound) {
        if (in_time != nullptr) *in_time = true;
        return true;
    }
    return r.late_ok && s.lates < kReadingLates && k.quiet < r.asked.horizon;
}

uint64_t ReplyReadings::note(AskedRequest r) {
    if (r.writes.count != 0)
        for (Request &o : requests_)
            if (o.asked.writes.overlaps(r.writes) && !std::ranges::equal(o.asked.bytes, r.bytes)) o.overwritten = true;
    Key &k = key_of(r.key);
    add_group(k.groups, r.shape.group);
    const uint64_t seq = next_seq_++;
    k.last_seq = seq;
    requests_.push_back(Request{seq, std::move(r), true, false});
    return seq;
}

void ReplyReadings::set_window(uint64_t seq, Clock::time_point bound, Clock::time_point horizon) {
    for (Request &r : requests_)
        if (r.seq == seq) {
            r.asked.bound = bound;
            r.asked.horizon = std::max(bound, horizon);
        }
}

ReplyReadings::Judged ReplyReadings::account(const ReplyForm &form, Clock::time_point lo, Clock::time_point hi,
                                             const Asker &asker, uint64_t reply) {
    Key &k = key_of(form.key);
    lo = std::max(lo, k.quiet);
    // What a reply's bytes say of the request it answers, as far as a
    // damaged one leaves them saying it. A reply whose bytes failed their
    // check or have no form a reply of their function has (`damaged`), or
    // of a group no request of its key ever asked, is the damaged answer of
    // any request of its key. An echo names its request: it answers a
    // request it echoes, or, where it echoes none still waited for, it is a
    // damaged answer to any of its group; a reply with values answers any
    // request of its group (exactly, or damaged), an exception or
    // acknowledgement any of its group.
    const bool group_asked = std::ranges::find(k.groups, form.group) != k.groups.end();
    const bool any_of_key = form.damaged || !group_asked;
    const bool echoes_one = form.echo && !any_of_key && std::ranges::any_of(requests_, [&](const Request &r) {
                                return r.asked.key == form.key && r.asked.shape.exact == form.exact;
                            });
    auto fits = [&](const Request &r) {
        if (any_of_key) return true;
        if (r.asked.shape.group != form.group) return false;
        return !echoes_one || r.asked.shape.exact == form.exact;
    };
    // Whether the asker may take the reply as the answer to `r` (and
    // whether to another call's request of the very same bytes). A damaged
    // one it takes only for its own, to fail on it.
    auto mine = [&](const Request &r, bool &via_other) {
        via_other = false;
        if (reply == 0) return false;
        if (r.asked.call == asker.call) return true;
        if (form.damaged) return false;
        // Another call's request of the very same bytes: its exact echo, or
        // an acknowledgement, says the hand holds those values too.
        const bool says_held = form.whole_group ? form.acknowledges : r.asked.shape.exact == form.exact;
        via_other = asker.same_bytes && says_held && !r.overwritten && std::ranges::equal(r.asked.bytes, asker.bytes);
        return via_other;
    };

    // The readings after this reply, built in a vector kept for it (no
    // allocation a reply once it has grown).
    std::vector<Reading> &next = scratch_;
    next.clear();
    bool any_mine = false, any_other = false, any_exact = false;
    Clock::time_point arrived = Clock::time_point::max(); // the earliest the reply can have arrived
    for (const Reading &s : k.readings) {
        for (const Request &r : requests_) {
            if (r.asked.key != form.key || r.seq <= s.frontier || !fits(r)) continue;
            any_exact = any_exact || form.whole_group || any_of_key || r.asked.shape.exact == form.exact;
            if (hi < r.asked.earliest_for(form.bytes)) continue; // whole before it could have been answered
            // The bound counts the reply's own time on the line.
            const Clock::duration longer =
                form.bytes > r.asked.reply_bytes ? r.asked.byte_time * (form.bytes - r.asked.reply_bytes)
                                                 : Clock::duration::zero();
            Reading moved = s;
            moved.frontier = r.seq;
            passed_over(moved, k, s.frontier, r.seq);
            if (lo >= r.asked.bound + longer) {
                // Only as a reply past its bound.
                if (!r.late_ok || lo >= r.asked.horizon + longer) continue;
                if (s.lates >= kReadingLates || r.asked.bound > late_cutoff_) {
                    // A reading the readings do not keep (one late reply at a
                    // time, of a request whose window had passed when the
                    // call began): the call under way checks.
                    if (r.asked.call != asker.call) {
                        add_group(k.excluded, scope(r.asked.shape.group));
                        watch(k.watched_late, scope(r.asked.shape.group), r.asked.horizon);
                    }
                    continue;
                }
                add_group(k.late_taken, scope(r.asked.shape.group));
                ++moved.lates;
            }
            bool via_other = false;
            if (mine(r, via_other)) {
                any_mine = true;
                moved.mine = reply;
                moved.mine_via_other = via_other;
            } else {
                any_other = true;
            }
            add_reading(next, std::move(moved));
            arrived = std::min(arrived, std::max(lo, r.asked.earliest_for(form.bytes)));
        }
    }
    // A reply of its group that fits no request still waited for exactly,
    // and that only the asker's own could be as a damaged answer, may also
    // be the late reply of a request no longer waited for: the readings
    // that take it for that (one reply past its bound) stay where they were,
    // so that it is not taken for the call's own damaged reply while its own
    // may still come.
    // Only where such a request was made: one of another call whose bound had
    // passed and whose reply past it may still come.
    const bool late_one_may_come =
        k.late_until > lo || std::ranges::any_of(requests_, [&](const Request &r) {
            return r.asked.key == form.key && r.asked.call != asker.call && r.late_ok && r.asked.bound <= hi &&
                   lo < r.asked.horizon;
        });
    if (!next.empty() && !any_exact && !any_other && reply != 0 && late_one_may_come)
        for (const Reading &s : k.readings)
            if (s.lates < kReadingLates) {
                Reading unmoved = s;
                ++unmoved.lates;
                add_reading(next, std::move(unmoved));
                any_other = true;
            }
    // A longer reply (a damaged one) that may have come in time (`by`: was
    // whole by then) to a request forgotten once a reply of the length its
    // bound was counted for could no longer come (`of_group`: one it fits).
    auto longer_in_time = [&](Clock::time_point by, bool of_group) {
        return std::ranges::any_of(k.forgotten, [&](const Key::Forgotten &g) {
            return form.bytes > g.reply_bytes && (!of_group || !group_asked || g.group == form.group) &&
                   by < g.bound + g.byte_time * (form.bytes - g.reply_bytes);
        });
    };
    // Where it was surely whole in that time (it was read then), it may be
    // that request's: the readings that take it for that stay where they
    // were (once each). Where it may only have been, the readings already
    // waiting for another request keep to those.
    if (!next.empty() && longer_in_time(hi, true))
        for (const Reading &s : k.readings)
            if (!s.took_forgotten) {
                Reading unmoved = s;
                unmoved.took_forgotten = true;
                add_reading(next, std::move(unmoved));
                any_other = true;
            }
    if (next.empty()) {
        // Nobody's reply as far as the readings go (or a longer one of a
        // forgotten request: someone else's); what arrived before it was
        // read before it.
        const bool longer = longer_in_time(lo, false);
        k.quiet = std::max(k.quiet, lo);
        settle(k);
        return longer ? Judged::Other : Judged::Unexplained;
    }
    k.readings.swap(next);
    // Frames of a key come out in the order they arrived: what arrived
    // before this reply has been read.
    k.quiet = std::max(k.quiet, arrived);
    settle(k);
    return !any_other ? Judged::Own : any_mine ? Judged::Doubtful : Judged::Other;
}

void ReplyReadings::quiet(uint64_t key, Clock::time_point t) {
    Key &k = key_of(key);
    if (t <= k.quiet) return;
    k.quiet = t;
    settle(k);
}

void ReplyReadings::quiet_all(Clock::time_point t) {
    for (Key &k : keys_)
        if (t > k.quiet) {
            k.quiet = t;
            settle(k);
        }
}

ReplyReadings::Clock::time_point ReplyReadings::quiet_since(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr ? k->quiet : Clock::time_point::min();
}

void ReplyReadings::begin_call(Clock::time_point t, uint64_t call) {
    late_cutoff_ = t;
    call_ = call;
    for (Key &k : keys_) {
        k.excluded.clear();
        for (Reading &s : k.readings) {
            s.mine = 0;
            s.mine_via_other = false;
            s.paid_in_call.clear();
        }
        settle(k);
    }
}

void ReplyReadings::end_call(uint64_t call) {
    // The call is over: its requests are kept only while a reading waits.
    bool changed = call == call_;
    if (call == call_) call_ = 0;
    for (Request &r : requests_)
        if (r.asked.call == call && r.late_ok) {
            r.late_ok = false;
            changed = true;
        }
    if (changed)
        for (Key &k : keys_) settle(k);
}

std::optional<uint64_t> ReplyReadings::agreed_among(uint64_t key, bool in_time_only) const {
    const Key *k = find_key(key);
    if (k == nullptr) return std::nullopt;
    std::optional<uint64_t> chosen;
    for (const Reading &s : k->readings) {
        if (in_time_only && s.lates > 0) continue;
        if (s.mine == 0 || (chosen && *chosen != s.mine)) return std::nullopt;
        chosen = s.mine;
    }
    return chosen;
}

void ReplyReadings::add_reading(std::vector<Reading> &readings, Reading r) {
    for (Reading &s : readings)
        if (s.same_place(r)) {
            // A group went unanswered in the one only where it did in both.
            std::erase_if(s.unpaid, [&](uint64_t g) { return !std::ranges::binary_search(r.unpaid, g); });
            std::erase_if(s.paid_in_call, [&](uint64_t g) { return !std::ranges::binary_search(r.paid_in_call, g); });
            return;
        }
    readings.push_back(std::move(r));
}

void ReplyReadings::add_group(std::vector<uint64_t> &groups, uint64_t group) {
    if (std::ranges::find(groups, group) == groups.end()) groups.push_back(group);
}

void ReplyReadings::watch(std::vector<std::pair<uint64_t, Clock::time_point>> &watched, uint64_t group,
                          Clock::time_point until) {
    for (auto &[g, t] : watched)
        if (g == group) {
            t = std::max(t, until);
            return;
        }
    watched.emplace_back(group, until);
}

bool ReplyReadings::watching(const Key &k, const std::vector<std::pair<uint64_t, Clock::time_point>> &watched,
                             uint64_t group) {
    return std::ranges::any_of(watched, [&](const auto &w) { return w.first == group && k.quiet < w.second; });
}

bool ReplyReadings::unsettled(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::find(k->unsettled, scope(group)) != k->unsettled.end();
}

void ReplyReadings::mark_unsettled(uint64_t key, uint64_t group) { add_group(key_of(key).unsettled, scope(group)); }

bool ReplyReadings::late_taken(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::find(k->late_taken, scope(group)) != k->late_taken.end();
}

bool ReplyReadings::may_pay(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    if (k == nullptr) return false;
    return std::ranges::all_of(k->readings, [&](const Reading &s) {
        return s.lates > 0 || std::ranges::binary_search(s.unpaid, scope(group));
    });
}

void ReplyReadings::paid(uint64_t key, uint64_t group) {
    Key &k = key_of(key);
    const uint64_t g = scope(group);
    for (Reading &s : k.readings)
        if (std::erase(s.unpaid, g) != 0) insert_sorted(s.paid_in_call, g);
    settle(k);
}

bool ReplyReadings::took_no_reply(uint64_t key) {
    Key &k = key_of(key);
    bool any = false;
    for (Reading &s : k.readings) {
        for (uint64_t g : s.paid_in_call) insert_sorted(s.unpaid, g);
        any = any || !s.paid_in_call.empty();
        s.paid_in_call.clear();
    }
    settle(k);
    return any;
}

void ReplyReadings::insert_sorted(std::vector<uint64_t> &groups, uint64_t g) {
    const auto at = std::ranges::lower_bound(groups, g);
    if (at == groups.end() || *at != g) groups.insert(at, g);
}

void ReplyReadings::settle_in_time(uint64_t key) {
    Key &k = key_of(key);
    if (std::ranges::none_of(k.readings, [](const Reading &s) { return s.lates > 0; }) ||
        std::ranges::none_of(k.readings, [](const Reading &s) { return s.lates == 0; }))
        return;
    if (std::ranges::any_of(k.groups, [&](uint64_t g) { return may_pay(key, g); })) return;
    std::erase_if(k.readings, [](const Reading &s) { return s.lates > 0; });
    k.late_taken.clear();
    k.watched_late.clear();
    settle(k);
}

void ReplyReadings::passed_over(Reading &s, const Key &k, uint64_t from, uint64_t to) const {
    for (const Request &r : requests_) {
        if (r.seq >= to) break;
        if (r.asked.key != k.key || r.seq <= from) continue;
        insert_sorted(s.unpaid, scope(r.asked.shape.group));
    }
}

void ReplyReadings::held(uint64_t key, uint64_t group) {
    Key &k = key_of(key);
    std::erase(k.unsettled, scope(group));
    std::erase(k.late_taken, scope(group));
    watch(k.watched, scope(group), Clock::time_point::max());
}

void ReplyReadings::asked_again(uint64_t key, uint64_t group) {
    Key &k = key_of(key);
    watch(k.watched, scope(group), Clock::time_point::max());
}

void ReplyReadings::asked_again_late(uint64_t key, uint64_t group, Clock::time_point horizon) {
    Key &k = key_of(key);
    watch(k.watched_late, scope(group), horizon);
}

bool ReplyReadings::watched(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    return k != nullptr && watching(*k, k->watched, scope(group));
}

bool ReplyReadings::watched_late(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    return k != nullptr && watching(*k, k->watched_late, scope(group));
}

void ReplyReadings::unwatch(uint64_t key, uint64_t group) {
    Key &k = key_of(key);
    auto of_group = [&](const auto &w) { return w.first == scope(group); };
    std::erase_if(k.watched, of_group);
    std::erase_if(k.watched_late, of_group);
}

bool ReplyReadings::excluded(uint64_t key, uint64_t group) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::find(k->excluded, scope(group)) != k->excluded.end();
}

bool ReplyReadings::via_other(uint64_t key, uint64_t reply) const {
    const Key *k = find_key(key);
    return k != nullptr &&
           std::ranges::any_of(k->readings, [&](const Reading &s) { return s.mine == reply && s.mine_via_other; });
}

bool ReplyReadings::any_mine(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::any_of(k->readings, [](const Reading &s) { return s.mine != 0; });
}

bool ReplyReadings::took_late(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::any_of(k->readings, [](const Reading &s) { return s.lates > 0; });
}

bool ReplyReadings::all_took_late(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr && std::ranges::all_of(k->readings, [](const Reading &s) { return s.lates > 0; });
}

bool ReplyReadings::out_of_step(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr && (took_late(key) || !k->unsettled.empty() || !k->late_taken.empty() || !k->watched_late.empty());
}

void ReplyReadings::resync(uint64_t key, uint64_t pending) {
    Key &k = key_of(key);
    k.unsettled.clear();
    k.late_taken.clear();
    k.watched_late.clear();
    // What went unanswered in some reading stays unpaid for.
    std::vector<uint64_t> unpaid;
    for (const Reading &s : k.readings)
        for (uint64_t g : s.unpaid)
            if (!std::ranges::binary_search(unpaid, g)) unpaid.insert(std::ranges::lower_bound(unpaid, g), g);
    Reading fresh;
    fresh.frontier = k.last_seq;
    fresh.unpaid = unpaid;
    k.readings.assign(1, fresh);
    for (const Request &r : requests_)
        if (r.seq == pending && r.seq == k.last_seq) {
            // Where the call asked more than once, the reply taken may have
            // answered an earlier request of it, this one's own still to come
            // past its bound.
            const bool asked_before = std::ranges::any_of(requests_, [&](const Request &q) {
                return q.asked.key == key && q.asked.call == r.asked.call && q.seq < r.seq;
            });
            if (r.late_ok && asked_before) {
                fresh.frontier = pending - 1;
                k.readings.push_back(fresh);
            }
            watch(k.watched, scope(r.asked.shape.group), r.asked.horizon);
        }
    settle(k);
}

bool ReplyReadings::anything_may_come(uint64_t key) const {
    bool found = false;
    for_live(key, [&](const Request &, bool) { found = true; });
    return found;
}

bool ReplyReadings::anything_may_come() const {
    return std::ranges::any_of(keys_, [&](const Key &k) { return anything_may_come(k.key); });
}

bool ReplyReadings::unread_may_wait(uint64_t key, Clock::time_point now, Clock::duration gap, bool late_too) const {
    const Key *k = find_key(key);
    if (k == nullptr) return false;
    bool found = false;
    // Its reply may have come, unread, from the quiet point until its window
    // ended: in time, until its bound; late (while a reading may still take
    // it late), until its horizon, where at least `gap` passed since the
    // quiet point.
    for_live(key, [&](const Request &r, bool) {
        if (r.asked.bound > now) return;
        const bool in_time = r.asked.bound > k->quiet;
        const bool late = r.late_ok && std::min(r.asked.horizon, now) - k->quiet >= gap;
        found = found || in_time || late;
    }, !late_too);
    return found;
}

size_t ReplyReadings::readings(uint64_t key) const {
    const Key *k = find_key(key);
    return k != nullptr ? k->readings.size() : 1;
}

void ReplyReadings::settle(Key &k) {
    // Each reading moves on past the requests it can no longer see answered:
    // to just before its first one still to come, or past the last noted.
    for (Reading &s : k.readings) {
        uint64_t frontier = k.last_seq;
        for (Request &r : requests_) {
            if (r.asked.key != k.key || r.seq <= s.frontier) continue;
            if (live_in(r, s, k)) {
                frontier = r.seq - 1;
                break;
            }
            r.timed_out = true; // passed by time, not by a reply
        }
        if (frontier > s.frontier) passed_over(s, k, s.frontier, frontier + 1);
        s.frontier = std::max(s.frontier, frontier);
        // A reading with nothing left to come took no reply past its bound
        // that still matters.
        if (s.frontier == k.last_seq && s.mine == 0) s.lates = 0;
        if (k.forgotten.empty()) s.took_forgotten = false;
    }
    // Readings that came to agree are one.
    std::vector<Reading> &merged = scratch_;
    merged.clear();
    for (Reading &s : k.readings) add_reading(merged, std::move(s));
    k.readings.swap(merged);
    // A request no reading can still see answered is forgotten.
    std::erase_if(requests_, [&](const Request &r) {
        const bool forget = r.asked.key == k.key && r.asked.call != call_ &&
                            std::ranges::none_of(k.readings, [&](const Reading &s) { return live_in(r, s, k); });
        if (forget && r.late_ok) k.late_until = std::max(k.late_until, r.asked.horizon);
        if (forget && r.timed_out && r.asked.longest_reply > r.asked.reply_bytes)
            k.forgotten.push_back({r.asked.bound, r.asked.byte_time, r.asked.reply_bytes, r.asked.longest_reply,
                                   r.asked.shape.group});
        return forget;
    });
    std::erase_if(k.forgotten, [&](const Key::Forgotten &g) {
        return k.quiet >= g.bound + g.byte_time * (g.longest_reply - g.reply_bytes);
    });
}

} // namespace torva
