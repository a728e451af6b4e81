#include "can/can_exchange.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace torva {

using Clock = CanExchangeIo::Clock;

void KeyedUntil::extend(uint64_t key, Clock::time_point t) {
    for (auto &[k, u] : until)
        if (k == key) {
            u = std::max(u, t);
            return;
        }
    until.emplace_back(key, t);
}

bool KeyedUntil::holds(uint64_t key, Clock::time_point now) const {
    for (const auto &[k, u] : until)
        if (k == key) return now < u;
    return false;
}

void KeyedUntil::end(uint64_t key) {
    std::erase_if(until, [&](const auto &e) { return e.first == key; });
}

Clock::time_point KeyedUntil::at(uint64_t key) const {
    for (const auto &[k, u] : until)
        if (k == key) return u;
    return Clock::time_point::min();
}

bool CanLedger::expects_stray(uint64_t key, Clock::time_point now) const {
    return stray_until.holds(key, now) || readings.anything_may_come(key);
}

void CanLedger::expect_stray(uint64_t key, Clock::time_point now) { stray_until.extend(key, now + kCanStaleInputHorizon); }

bool CanLedger::unacknowledged(uint64_t key, Clock::time_point now) const {
    return unacknowledged_until.holds(key, now);
}

void CanLedger::went_unacknowledged(uint64_t key, Clock::time_point until) { unacknowledged_until.extend(key, until); }

bool CanLedger::unanswered_unread(uint64_t key) const { return unanswered_until.holds(key, found_quiet.at(key)); }

bool CanLedger::waited_unread(uint64_t key) const { return waited_until.holds(key, found_quiet.at(key)); }

void CanLedger::went_unanswered(uint64_t key, Clock::time_point until) { unanswered_until.extend(key, until); }

size_t CanLedger::owed(uint64_t key, Clock::time_point now) {
    std::erase_if(unacknowledged_requests, [&](const auto &r) { return r.second <= now; });
    return static_cast<size_t>(
        std::ranges::count_if(unacknowledged_requests, [&](const auto &r) { return r.first == key; }));
}

void CanLedger::acknowledgements_seen(uint64_t key, size_t seen) {
    std::erase_if(unacknowledged_requests, [&](const auto &r) {
        if (r.first != key || seen == 0) return false;
        --seen;
        return true;
    });
}

// A thread remembers the last few ledgers it used, so that exchanges on
// different locks do not meet at the table's mutex on every request.
CanLedger &ledger_of(const FifoMutex *lock) {
    struct Seen {
        const FifoMutex *lock = nullptr;
        CanLedger *ledger = nullptr;
    };
    thread_local std::array<Seen, 8> seen{};
    thread_local size_t next = 0;
    for (const Seen &s : seen)
        if (s.lock == lock) return *s.ledger;
    static auto *mutex = new std::mutex;
    static auto *ledgers = new std::unordered_map<const FifoMutex *, std::unique_ptr<CanLedger>>;
    CanLedger *ledger;
    {
        std::lock_guard guard(*mutex);
        auto &slot = (*ledgers)[lock];
        if (!slot) slot = std::make_unique<CanLedger>();
        ledger = slot.get();
    }
    seen[next] = {lock, ledger};
    next = (next + 1) % seen.size();
    return *ledger;
}

namespace {

using Judged = ReplyReadings::Judged;

// One exchange under a reply rule, with its lock held.
class RuledExchange {
  public:
    RuledExchange(CanExchangeIo &io, CanLedger &ledger, CanReplyKey key, const CanReplyRule &rule)
        : io_(io), ledger_(ledger), rule_(rule), key_(ledger_key(key)), call_(++ledger.calls) {}

    Result<CanFrame> run(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data, uint32_t expected_id,
                         uint8_t expected_frames, std::chrono::milliseconds pause) {
        slave_ = slave;
        expected_id_ = expected_id;
        expected_frames_ = expected_frames;
        asker_ = Asker{call_, data, !rule_.values};
        readings().begin_call(io_.now(), call_);
        all_late_before_ = readings().all_took_late(key_);
        drop_pending(can_id);
        read_out_unread(std::erase(ledger_.payment_given_back, key_) == 0);
        // While the key is watched, this call also reads what waits of it
        // after its reply until a receive finds it quiet (where the watch is
        // kept only for a reply past its bound, only where it may pay).
        const uint64_t group = rule_.shape.group;
        watched_ = readings().watched(key_, group) ||
                   (readings().watched_late(key_, group) && readings().may_pay(key_, group));
        // Acknowledgements name no request: while one that a call did not
        // get may still come, each call also reads what waits after its own
        // until a receive finds the key quiet, so that one taken for the
        // next request's shows as one more than the requests owed.
        watched_ = watched_ || (rule_.group_acknowledges && ledger_.unacknowledged(key_, io_.now()));
        // After acknowledgements past their bound that may have left a call's
        // own to come (CanLedger::late_owed_until), the write after the
        // first one that took an acknowledgement checks too.
        if (rule_.group_acknowledges) {
            late_owed_before_ = ledger_.late_owed_until.holds(key_, io_.now());
            owed_before_ = ledger_.owed(key_, io_.now());
            if (ledger_.late_check_until.holds(key_, io_.now())) {
                watched_ = true;
                ledger_.late_check_until.end(key_);
            }
        }
        // Behind the host's callbacks, which keep what nobody received:
        // whether a reply found waiting may be an earlier request's the
        // readings took as answered. So it may from a call that took no reply
        // (or held, asked again or chose) until a receive finds the key quiet
        // after its request's late window ended; for an acknowledgement
        // (which names no request) also while a reply of an earlier request
        // may still come. So too after a call that held for a reply found
        // waiting and took it while that doubt held: the reply may have been
        // an earlier one's, its own come past its bound since.
        unanswered_before_ = ledger_.unanswered_unread(key_);
        waited_before_ = ledger_.waited_unread(key_);
        waiting_in_doubt_ = !io_.discards() && (unanswered_before_ || waited_before_ ||
                                                (rule_.group_acknowledges &&
                                                 (watched_ || readings().anything_may_come(key_))));
        // A reply that may be another request's: the try received on until
        // this call's own reply could no longer come in time; ask again,
        // once, in a try of its own.
        auto tried = attempt(can_id, data, pause, false);
        if (tried && tried->doubtful) tried = attempt(can_id, data, pause, true);
        // A reply that only this call's tries could be, taken with the key
        // in step, settled them: their late windows end.
        if (took_ && took_cleanly_) ledger_.readings.end_call(call_);
        // A call that took no reply paid for nothing: the next call that
        // takes one may still pay for what went unanswered.
        if (!took_ && readings().took_no_reply(key_)) ledger_.payment_given_back.push_back(key_);
        // Acknowledgements: what this call saw settles as many of the
        // requests that went unacknowledged; where it took none, its own
        // went unacknowledged. Where every one it saw came past its bound
        // and may have been owed to those (its own then still to come), the
        // first write after it that takes one may have taken that one, its
        // own come later still: the write after that one checks. Only once:
        // the doubt is not passed on.
        if (rule_.group_acknowledges) {
            ledger_.acknowledgements_seen(key_, acks_seen_);
            if (!took_)
                for (size_t i = 0; i < requests_sent_; ++i)
                    ledger_.unacknowledged_requests.emplace_back(key_, horizon_);
            if (late_owed_) {
                ledger_.late_owed_until.extend(key_, horizon_);
            } else if (took_ && late_owed_before_) {
                ledger_.late_check_until.extend(key_, horizon_);
                ledger_.late_owed_until.end(key_);
            }
        }
        // A call that got no reply, held or asked again: a reply may yet come
        // that the readings took for another's. So too where a call took an
        // acknowledgement while one a call did not get might still come (it
        // may have been that one, this call's own still to come), and where
        // it took the reply the readings in time agree on while a reading
        // that took one past its bound still owed its own. A call that held
        // for a reply found waiting and took it, in that doubt, starts a
        // doubt of its own that a later such call does not renew: behind a
        // hand that answers within the hundred microseconds every call finds
        // its own reply waiting.
        if (!took_ || troubled_) {
            ledger_.went_unanswered(key_, horizon_);
            if (rule_.group_acknowledges) ledger_.went_unacknowledged(key_, horizon_);
        } else if ((rule_.group_acknowledges && watched_) || behind_) {
            ledger_.went_unanswered(key_, horizon_);
        } else if (took_waiting_ && unanswered_before_ && !waited_before_) {
            ledger_.waited_until.extend(key_, horizon_);
        }
        if (!tried) return std::unexpected(tried.error());
        if (tried->doubtful || tried->frame.data.empty()) {
            // No reply: where the host's receive failed, its failure says so.
            if (host_failure_) return std::unexpected(std::move(*host_failure_));
            return CanFrame{};
        }
        return std::move(tried->frame);
    }

  private:
    struct Try {
        CanFrame frame; // empty: no reply
        bool doubtful = false;
    };

    // Whether the way names its receive time; otherwise (the host's
    // callbacks) the receive is timed as it runs.
    bool timed_by_way() const { return io_.receive_timeout(expected_id_, expected_frames_).has_value(); }
    Clock::duration wait_estimate() const {
        return io_.receive_timeout(expected_id_, expected_frames_).value_or(ledger_.host_wait);
    }
    ReplyReadings &readings() { return ledger_.readings; }

    // Counts a reply seen (a frame of the key) among the readings: how it
    // stands for this call (`reply` 0: it is only being read out).
    Judged account(ReplyForm form, uint64_t reply) {
        form.key = key_;
        const Clock::time_point now = io_.now();
        const Judged j = readings().account(form, readings().quiet_since(key_), now, asker_, reply);
        if (j == Judged::Unexplained) {
            ledger_.expect_stray(key_, now);
            readings().mark_unsettled(key_, form.group);
        }
        return j;
    }

    // Before a request: what the way holds of its key is dropped, and each
    // reply in it counted. While a reply may still come, also what waits in
    // an adapter unread; and so until it was once taken in after the late
    // window of a request whose call took no reply (or held, asked again or
    // chose): one that came late while nobody read waits there still.
    void drop_pending(uint32_t can_id) {
        if (!io_.discards()) return; // the host keeps its own
        const Clock::time_point now = io_.now();
        const bool waiting_too = ledger_.expects_stray(key_, now) || ledger_.unanswered_unread(key_);
        for (const CanFrame &f : io_.discard(can_id, waiting_too)) {
            if (f.data.empty()) continue;
            if (auto form = rule_.form(f.data, false)) account(*form, 0);
        }
        if (waiting_too) key_quiet(now);
    }

    // Nothing of the key that arrived before `t` is unread: for the
    // readings, and for the ledger's record of replies that may wait unread.
    void key_quiet(Clock::time_point t) {
        readings().quiet(key_, t);
        ledger_.found_quiet.extend(key_, t);
    }

    // Behind the host's callbacks nothing waiting can be read out before a
    // request without a receive that waits. Where the window of a reply
    // still to come passed while nobody received, it may wait unread:
    // receives take in what waits (each reply counted) until one gets
    // nothing. Where the call may pay, also what the readings that took a
    // reply past its bound wait for (`late_too`: not after a call that gave
    // its payment back, see CanLedger::payment_given_back).
    void read_out_unread(bool late_too) {
        if (io_.discards() ||
            !readings().unread_may_wait(key_, io_.now(), ledger_.host_wait,
                                        late_too && readings().may_pay(key_, rule_.shape.group)))
            return;
        for (int seen = 0; seen < 64; ++seen) {
            mark_ = io_.now();
            auto got = receive();
            if (!got || got->data.empty()) break;
            if (auto form = rule_.form(got->data, true)) account(*form, 0);
        }
    }

    // A receive (starting about `mark_`, the last time taken). The host's
    // receive that failed counts as one that got nothing (it waited for
    // nothing): the call reports its failure if no reply comes after all.
    Result<CanFrame> receive() {
        auto frame = io_.receive(slave_, expected_id_, expected_frames_);
        if (!frame) {
            if (timed_by_way()) return std::unexpected(frame.error());
            host_failure_ = frame.error();
            frame = CanFrame{};
        }
        const Clock::time_point now = io_.now();
        if (frame->can_id == 0 || frame->data.empty()) {
            // Nothing arrived while it waited: nothing is left unread (on an
            // adapter, but for what came in its last pause).
            key_quiet(timed_by_way() ? now - kCanPollPauseMax : now);
            if (!timed_by_way()) ledger_.host_wait = now - mark_;
            mark_ = now;
            return CanFrame{};
        }
        // The next receive starts now: its wait, where nothing comes, is
        // timed from here.
        mark_ = now;
        return frame;
    }

    // One try; `again`: the call sent its request before.
    Result<Try> attempt(uint32_t can_id, std::span<const uint8_t> data, std::chrono::milliseconds pause,
                        bool again) {
        const Clock::time_point before = io_.now();
        if (auto sent = io_.send(slave_, can_id, data); !sent) return std::unexpected(sent.error());
        ++requests_sent_;
        // In time from the send until its receive gives up and
        // kCanDoubtReceives receive times more; late until
        // kCanLateHorizonReceives. The bytes are kept where another call's
        // identical request counts.
        const Clock::time_point sent_at = io_.now();
        mark_ = sent_at + pause;
        const auto wait = wait_estimate();
        Clock::time_point bound = sent_at + pause + wait + kCanDoubtReceives * wait;
        horizon_ = sent_at + pause + kCanLateHorizonReceives * wait;
        const uint64_t seq = readings().note({key_, rule_.shape, call_, std::vector<uint8_t>(data.begin(), data.end()),
                                              rule_.writes, before, bound, horizon_});
        last_seq_ = seq;
        if (pause.count() > 0) io_.sleep_for(pause);
        auto own = [&](const AskedRequest &o) { return o.call == call_; };
        const uint64_t group = rule_.shape.group;
        bool mine_seen = false; // this try saw a reply that some reading makes the call's own
        bool quiet_after = false; // a receive found the key quiet after the replies
        bool first_receive = true; // the receive right after the request went out
        bool found_waiting = false; // ... found a reply waiting
        bool own_shape_seen = false; // a reply that some reading makes its own had its request's shape
        uint64_t waiting_reply = 0; // ... that one
        // Replies of other requests are counted and the receive goes on, for
        // a bounded number of them.
        for (int seen = 0; seen < 64; ++seen) {
            // Once a reply came that some reading makes this call's own: on
            // while its own reply may still come in time (the try that asks
            // again: until a receive finds the key quiet). While the key is
            // out of step with the hand (more replies came than the readings
            // allow, a reply was found waiting; or, where the call may pay, a
            // reading took a reply past its bound), the call holds: on until
            // its own reply can no longer come in time and a receive finds
            // the key quiet (the hand answers in order: the last reply of its
            // group is its own).
            if (mine_seen) {
                const bool may_pay = readings().may_pay(key_, group);
                // A read whose every reply so far that may be its own has
                // another shape (a damaged answer, or an earlier request's
                // reply the readings took for answered) holds too: its own,
                // whole, then shows as one more than the requests owed.
                const bool hold = beyond_ != 0 || ((readings().unsettled(key_, group) ||
                                                    (readings().late_taken(key_, group) && may_pay) || found_waiting ||
                                                    (rule_.values && !own_shape_seen)) &&
                                                   !again);
                const bool check = hold || again || watched_ ||
                                   ((readings().excluded(key_, group) || readings().watched_late(key_, group)) && may_pay);
                const bool own_may_come = readings().may_come_until(key_, own, may_pay) && !(again && quiet_after);
                if (own_may_come) {
                } else if ((hold && io_.now() < bound) || (check && !quiet_after)) {
                    paying_ = true;
                } else {
                    break;
                }
            }
            const Clock::time_point receive_began = io_.now();
            auto got = receive();
            if (!got) return std::unexpected(got.error());
            // Behind the host's callbacks (which keep what nobody received),
            // a reply that was waiting when this request went out, and that
            // the readings may make this call's, may be an earlier one's
            // they took as answered: the call holds, so that its own, still
            // to come, shows as one more than the requests owed.
            const bool waiting = first_receive && waiting_in_doubt_ && !got->data.empty() &&
                                 io_.now() - receive_began <= kCanWaitingFrame;
            first_receive = false;
            if (got->data.empty()) {
                quiet_after = true;
                if (mine_seen) continue;
                bound = gave_up(seq, sent_at, pause);
                break;
            }
            quiet_after = false;
            const auto form = rule_.form(got->data, true);
            // Bytes that are no reply at all: handed to the caller as before.
            if (!form) {
                if (!mine_seen && !readings().any_mine(key_)) return Try{std::move(*got), false};
                continue;
            }
            const uint64_t id = ++replies_;
            const Judged j = account(*form, id);
            if (j == Judged::Own || j == Judged::Doubtful) {
                mine_seen = true;
                own_shape_seen = own_shape_seen || form->whole_group || of_own_shape(*form);
                found_waiting = found_waiting || waiting;
                if (waiting) waiting_reply = id;
            }
            const bool own_group = form->group == rule_.shape.group;
            if (own_group) ++acks_seen_;
            if (j != Judged::Other) replies_seen_.push_back({id, std::move(*got), of_own_shape(*form)});
            // More replies than the readings allow: the hand answers in
            // order, so the last reply of this call's group may be its own.
            if (j == Judged::Unexplained && own_group && readings().any_mine(key_)) beyond_ = id;
        }
        const bool held = beyond_ != 0 || readings().unsettled(key_, group) ||
                          (readings().late_taken(key_, group) && readings().may_pay(key_, group));
        const bool late_reading = readings().took_late(key_);
        // This call's replies left every reading with one past its bound,
        // and it saw no more acknowledgements than requests went
        // unacknowledged before it: they may all have been those, its own
        // still to come, and the reading that says so may not be kept (it
        // takes more than kReadingLates replies past their bound).
        late_owed_ = late_owed_ || (rule_.group_acknowledges && mine_seen && !all_late_before_ &&
                                    acks_seen_ <= owed_before_ && readings().all_took_late(key_));
        const auto chosen = choose();
        if (paying_ || again || held) readings().paid(key_, group);
        if (chosen) {
            // Its check found nothing more.
            if (watched_ && beyond_ == 0) readings().unwatch(key_, group);
            // It held until its own reply could no longer come: what may
            // still come is a reply past its bound, which the readings keep
            // (one at a time). A call that held for a reply found waiting
            // and took that one held too: where it was an earlier request's,
            // its own came past its bound and waits for the next call, which
            // checks.
            const bool took_waiting = found_waiting && (*chosen == waiting_reply || late_reading);
            if (held || took_waiting) readings().held(key_, group);
            if (again) readings().asked_again(key_, group);
            troubled_ = held || again || guessed_;
            took_waiting_ = took_waiting;
            // A reply of another shape than its request's, taken as its
            // damaged answer, may have been an earlier request's: the hand
            // may now be a reply behind (see run()).
            if (!of_own_shape(*chosen)) behind_ = true;
            took_ = true;
            took_cleanly_ = !held && !readings().via_other(key_, *chosen);
            if (readings().agreed_in_time(key_) == chosen) readings().settle_in_time(key_);
            for (SeenReply &r : replies_seen_)
                if (r.id == *chosen) return Try{std::move(r.frame), false};
        }
        // It asked again and took no reply: the reply it got may have been
        // its first request's, past its bound, and its second one's waits
        // for the next call, which checks.
        if (again) readings().asked_again(key_, group);
        ledger_.expect_stray(key_, io_.now());
        const bool doubtful = mine_seen && readings().any_mine(key_);
        // It asks again: it pays.
        if (doubtful) readings().paid(key_, group);
        return Try{{}, doubtful};
    }

    // The reply of this call's (among replies_seen_) it takes, if any: the
    // one every reading makes its own; where a reading took a reply past
    // its bound, the one every other reading does; where more replies came
    // than the readings allow, the last of its group.
    std::optional<uint64_t> choose() {
        std::optional<uint64_t> chosen = readings().agreed(key_);
        if (!chosen && readings().took_late(key_)) {
            chosen = readings().agreed_in_time(key_);
            // A reply of another shape than this call's request (a damaged
            // answer, as the readings that took no reply past its bound
            // have it), which a reading that took one makes another
            // request's, is let pass: taken, it fails the call and leaves
            // this call's own reply to the next call, which may do the same,
            // call after call.
            if (chosen && !of_own_shape(*chosen)) chosen.reset();
            // A reading makes it another request's, past its bound: this
            // call's own may still come. Only where the call may pay does
            // that count: otherwise every hand inside the bound sent it as
            // this call's own.
            guessed_ = chosen.has_value() && readings().may_pay(key_, rule_.shape.group);
            // Either way, the hand may now be a reply behind (see run()).
            behind_ = chosen.has_value();
        }
        if (beyond_ != 0 && (!chosen || beyond_ > *chosen)) {
            chosen = beyond_;
            readings().resync(key_, last_seq_);
        }
        return chosen;
    }

    // Whether a reply of form `f`, undamaged, has the shape of this call's
    // own reply, or answers its whole group.
    bool of_own_shape(const ReplyForm &f) const {
        return !f.damaged && (f.whole_group || f.exact == rule_.shape.exact);
    }
    // Whether reply `id` (among replies_seen_) does.
    bool of_own_shape(uint64_t id) const {
        for (const SeenReply &r : replies_seen_)
            if (r.id == id) return r.own_shape;
        return false;
    }

    // The receive of the request `seq` sent at `sent_at` gave up: its reply
    // is in time for kCanDoubtReceives more receive times from now. An
    // adapter's receive that ended early (other frames cut its read windows
    // short) still owes the reply until a whole receive time after the
    // request. Returns the request's bound.
    Clock::time_point gave_up(uint64_t seq, Clock::time_point sent_at, std::chrono::milliseconds pause) {
        const auto wait = wait_estimate();
        const Clock::time_point now =
            timed_by_way() ? std::max(io_.now(), sent_at + pause + wait) : io_.now();
        const Clock::time_point bound = now + kCanDoubtReceives * wait;
        horizon_ = sent_at + pause + kCanLateHorizonReceives * wait;
        readings().set_window(seq, bound, horizon_);
        return bound;
    }

    CanExchangeIo &io_;
    CanLedger &ledger_;
    const CanReplyRule &rule_;
    const uint64_t key_;
    const uint64_t call_;
    uint8_t slave_ = 0;
    uint32_t expected_id_ = 0;
    uint8_t expected_frames_ = 0;
    Asker asker_;
    Clock::time_point mark_;            // the last time taken: a receive starts about then
    std::optional<Error> host_failure_; // the last failure of the host's receive
    bool took_ = false;                 // this call took a reply
    bool watched_ = false;              // see run()
    bool waiting_in_doubt_ = false;     // see run()
    bool took_cleanly_ = false;         // ... that only its own tries could be, with the key in step
    bool troubled_ = false;             // ... after it held, asked again or chose among readings
    bool took_waiting_ = false;         // ... it held for a reply found waiting
    bool unanswered_before_ = false;    // see run()
    bool waited_before_ = false;        // see run()
    bool late_owed_before_ = false;     // see run()
    bool late_owed_ = false;            // see attempt()
    size_t owed_before_ = 0;            // see run()
    bool all_late_before_ = false;      // see run()
    size_t acks_seen_ = 0;              // replies of its group this call saw
    size_t requests_sent_ = 0;          // the requests it sent
    bool guessed_ = false;              // it took the reply the readings in time agree on
    bool behind_ = false;               // ... where a reading that took one past its bound still owes its own
    bool paying_ = false;               // it held or checked beyond its own reply
    // The replies this call saw that may be its own, by number, and whether
    // each had its request's shape (of_own_shape).
    struct SeenReply {
        uint64_t id;
        CanFrame frame;
        bool own_shape;
    };
    std::vector<SeenReply> replies_seen_;
    uint64_t replies_ = 0; // numbers the replies seen
    uint64_t beyond_ = 0;  // the last reply of the call's group that no reading explains
    uint64_t last_seq_ = 0; // this call's latest request
    Clock::time_point horizon_; // ... and the end of its late window
};

} // namespace

Result<CanFrame> ruled_exchange(CanExchangeIo &io, CanLedger &ledger, CanReplyKey key, const CanReplyRule &rule,
                                uint8_t slave, uint32_t can_id, std::span<const uint8_t> data, uint32_t expected_id,
                                uint8_t expected_frames, std::chrono::milliseconds pause) {
    RuledExchange exchange(io, ledger, key, rule);
    return exchange.run(slave, can_id, data, expected_id, expected_frames, pause);
}

} // namespace torva
