#include "can/can_exchange.h"

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace torva {

using Clock = CanExchangeIo::Clock;

CanLedger::Key &CanLedger::key(uint64_t k) {
    for (Key &e : keys)
        if (e.key == k) return e;
    return keys.emplace_back(Key{k});
}

void CanLedger::forget_past(Clock::time_point now) {
    owed.forget_where([&](const OwedReply &o) {
        Key &k = key(o.source);
        // Its reply may still wait unread, however long ago its window ended.
        if (o.end > k.quiet) return false;
        k.stray_until = now + kCanStaleInputHorizon;
        // Even one of an earlier try of the call under way: taken by that
        // call, the reply to its later try would be left for the next call.
        k.stray_expected = true;
        return true;
    });
}

bool CanLedger::expects_stray(uint64_t k, Clock::time_point now) {
    if (now < key(k).stray_until) return true;
    return owed.latest_end_where(Clock::time_point::min(), [&](const OwedReply &o) { return o.source == k; })
        .has_value();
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

using Verdict = OwedReplies::Verdict;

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
        if (!ledger_.owed.empty() || io_.discards()) {
            // What an adapter holds is counted before the records it may
            // answer can be forgotten.
            const Clock::time_point start = io_.now();
            drop_pending(can_id, start);
            ledger_.forget_past(start);
            read_out_unread(start);
        }
        // A reply that could be another request's: let pass whatever of the
        // group may still come, then ask again in a try of its own. Nothing
        // owed to another request can come after that; the bound on rounds
        // is only a guard.
        auto tried = attempt(can_id, data, pause);
        for (int round = 0; tried && tried->doubtful && round < 4; ++round) {
            auto settled = settle();
            if (!settled) return std::unexpected(settled.error());
            if (*settled) return std::move(**settled);
            tried = attempt(can_id, data, pause);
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
    // A receive: a reply, or nothing (an empty frame).
    struct Received {
        CanFrame frame;
        std::optional<ReplyForm> form;
    };

    // Whether the way names its receive time; otherwise (the host's
    // callbacks) the receive is timed as it runs.
    bool timed_by_way() const { return io_.receive_timeout(expected_id_, expected_frames_).has_value(); }
    Clock::duration wait_estimate() const {
        return io_.receive_timeout(expected_id_, expected_frames_).value_or(ledger_.host_wait);
    }
    CanLedger::Key &known() { return ledger_.key(key_); }
    // Until when the receives so far have seen what arrived: an adapter's
    // receive that got nothing does not see what came in its last pause.
    Clock::time_point seen_until() const {
        return io_.now() - (timed_by_way() ? Clock::duration(kCanPollPauseMax) : Clock::duration::zero());
    }
    // Whether a reply may come that was owed to a request forgotten unseen
    // (later than the bound): nothing read out before a request can rule it
    // out, since it may still be on its way.
    bool stray_expected() { return known().stray_expected; }

    // Before a request: what the way holds of its key is dropped, and
    // each reply in it counted. While a reply may still come unasked, also
    // what waits in an adapter unread.
    void drop_pending(uint32_t can_id, Clock::time_point now) {
        if (!io_.discards()) return; // the host keeps its own
        const bool waiting_too = ledger_.expects_stray(key_, now);
        for (const CanFrame &f : io_.discard(can_id, waiting_too)) {
            if (f.data.empty()) continue;
            if (auto form = rule_.form(f.data, false)) account(form);
        }
        if (waiting_too) known().quiet = now;
    }

    // Behind the host's callbacks nothing waiting can be read out before a
    // request without a receive that waits. Where an owed reply's window
    // passed while nobody received, its reply may wait unread: receives take
    // in what waits (each reply counted) until one gets nothing.
    void read_out_unread(Clock::time_point now) {
        if (io_.discards()) return;
        const Clock::time_point quiet = known().quiet;
        auto unread = [&](const OwedReply &o) { return o.source == key_ && o.end <= now && o.end > quiet; };
        if (!ledger_.owed.latest_end_where(Clock::time_point::min(), unread)) return;
        reading_out_ = true;
        for (int seen = 0; seen < 64; ++seen) {
            mark_ = io_.now();
            auto got = receive();
            if (!got || got->frame.data.empty()) break;
            account(got->form);
        }
        reading_out_ = false;
        ledger_.forget_past(io_.now());
    }

    // A receive (starting about `mark_`, the last time taken). The host's
    // receive that failed counts as one that got nothing (it waited for
    // nothing): the call reports its failure if no reply comes after all.
    Result<Received> receive() {
        auto frame = io_.receive(slave_, expected_id_, expected_frames_);
        if (!frame) {
            if (timed_by_way()) return std::unexpected(frame.error());
            host_failure_ = frame.error();
            frame = CanFrame{};
        }
        Received r{std::move(*frame), std::nullopt};
        if (r.frame.can_id == 0 || r.frame.data.empty()) {
            // Nothing arrived while it waited: nothing is left unread (on an
            // adapter, but for what came in its last pause).
            const Clock::time_point now = io_.now();
            if (timed_by_way())
                known().quiet = std::max(known().quiet, now - kCanPollPauseMax);
            else
                known().quiet = now;
            if (!timed_by_way()) ledger_.host_wait = now - mark_;
            mark_ = now;
            r.frame = CanFrame{};
            return r;
        }
        // The next receive starts now: its wait, where nothing comes, is
        // timed from here.
        mark_ = io_.now();
        r.form = rule_.form(r.frame.data, true);
        return r;
    }

    // Whether this call may take a reply of `form` owed as `o`: its own
    // call's; for a write also another call's reply to the very same
    // request bytes, unless the reply refuses (an exception).
    bool mine(const OwedReply &o, const std::optional<ReplyForm> &form) const {
        if (reading_out_) return false;
        const bool refusal = form && form->whole_group && !rule_.group_acknowledges;
        return o.answers(call_, request_, !refusal && form.has_value() && !rule_.values);
    }

    // Counts a reply seen (a frame of the key) as come. One that fits no
    // owed reply is the hand's answer to the oldest request it owes on the
    // key, damaged (unless a stray is expected: then it may be that). A
    // receive hands over a key's frames in the order they arrived, so once a
    // reply that answers one of this call's requests is seen, nothing that
    // arrived before the first of them is left unread.
    OwedReplies::Counted account(const std::optional<ReplyForm> &form) {
        CanLedger::Key &k = known();
        const Clock::time_point since = k.quiet;
        auto takes = [&](const OwedReply &o) { return mine(o, form); };
        OwedReplies::Counted c;
        std::optional<Clock::time_point> earliest;
        if (form) {
            earliest = ledger_.owed.earliest_sent(*form, since);
            c = ledger_.owed.account(*form, since, takes);
        }
        if (c.verdict == Verdict::Stray && !stray_expected()) c = ledger_.owed.account_damaged(key_, since, takes);
        if (c.verdict == Verdict::Own && earliest && *earliest > since) k.quiet = *earliest;
        return c;
    }
    bool fits_own(const std::optional<ReplyForm> &form) const { return form && form->fits(rule_.shape); }

    // While the reply to a request forgotten unseen may still come (past the
    // bound), a reply this call could take may be that one; and once a reply
    // that fits nothing owed came, it may be this call's own damaged, or the
    // reply of an earlier request whose place another reply took, with this
    // call's own still to come. Either way the hand answers in order, so the
    // last reply of the key until this call's own can no longer come and a
    // receive gets nothing is this call's own (its own damaged where it fits
    // nothing). Holds `got` where it is such a reply (taken for this call's
    // own, or owed to nobody); whether it did.
    bool hold(Received &got, const OwedReplies::Counted &counted) {
        if (!(stray_expected() || doubt_damaged_) || counted.verdict == Verdict::Doubtful) return false;
        if (!held_) held_counted_ = {Verdict::Own, call_, true, own_sent_};
        if (counted.verdict == Verdict::Own) held_counted_ = counted;
        held_ = std::move(got.frame);
        held_form_ = got.form;
        held_at_ = io_.now();
        return true;
    }
    // A receive got nothing: once this call's own reply can no longer come
    // (or `now`), the reply held is this call's.
    std::optional<Try> take_held(bool now = false) {
        if (!held_ || (io_.now() < own_end_ && !now)) return std::nullopt;
        CanFrame frame = std::move(*held_);
        held_.reset();
        // Not of this call's shape: its own reply, damaged (the caller says
        // what is wrong with it); every older request was answered before it.
        // The hand answers in order: every request of the key older than the
        // one it answered was answered before it or never will be. Where it
        // came in time, no stray is expected any more.
        const bool own = fits_own(held_form_);
        ledger_.owed.settle_older(key_, own ? held_counted_.sent : own_sent_);
        if (own && held_at_ <= own_due_) known().stray_expected = false;
        if (!own) return Try{std::move(frame), false};
        return Try{take(std::move(frame), held_counted_), false};
    }

    Result<Try> attempt(uint32_t can_id, std::span<const uint8_t> data, std::chrono::milliseconds pause) {
        if (auto sent = io_.send(slave_, can_id, data); !sent) return std::unexpected(sent.error());
        // Owed from the send: until its receive gives up, and a window after.
        // The bytes are kept where another call's identical request counts.
        const Clock::time_point sent_at = io_.now();
        mark_ = sent_at + pause;
        request_ = data;
        const auto wait = wait_estimate();
        own_sent_ = sent_at;
        own_due_ = sent_at + pause + wait;
        own_end_ = own_due_ + kCanDoubtReceives * wait;
        std::vector<uint8_t> kept = rule_.values ? std::vector<uint8_t>{} : std::vector<uint8_t>(data.begin(), data.end());
        ledger_.owed.note({rule_.shape, std::move(kept), call_, sent_at, own_due_, own_end_, key_, rule_.writes, false});
        if (pause.count() > 0) io_.sleep_for(pause);
        // Replies of other requests are counted and the receive goes on, for
        // a bounded number of them.
        for (int seen = 0; seen < 64; ++seen) {
            auto got = receive();
            if (!got) return std::unexpected(got.error());
            if (got->frame.data.empty()) {
                if (held_) {
                    if (auto taken = take_held()) return std::move(*taken);
                    continue;
                }
                gave_up(sent_at);
                return Try{};
            }
            const auto counted = account(got->form);
            if (hold(*got, counted)) continue;
            if (counted.verdict == Verdict::Stray) {
                // Owed to nobody: the stray expected, or damaged (the caller
                // says what is wrong with it).
                if (!stray_expected()) return Try{std::move(got->frame), false};
                mark_ = io_.now();
                continue;
            }
            if (fits_own(got->form)) {
                if (counted.verdict == Verdict::Doubtful) {
                    held_.reset();
                    return Try{{}, true};
                }
                return Try{take(std::move(got->frame), counted), false};
            }
            // This call's reply, damaged, or a reply owed to nobody (one an
            // earlier call took the place of): the last reply until this
            // call's own can no longer come tells (see hold()). Counted as an
            // earlier call's (the very same request, still owed), it is that
            // one's damaged answer: this call's own is still to come.
            if (counted.verdict == Verdict::Own && counted.call == call_) {
                doubt_damaged_ = true;
                if (hold(*got, counted)) continue;
                return Try{std::move(got->frame), false};
            }
            // Another request's reply (or a late one), now counted.
            mark_ = io_.now();
        }
        // A way whose receive returns at once without waiting: what it held
        // last is the call's, as when its own reply can no longer come.
        if (held_) return take_held(true).value_or(Try{});
        return Try{};
    }

    // This call takes the reply `frame`, counted as `counted`, and settles.
    CanFrame take(CanFrame frame, const OwedReplies::Counted &counted) {
        auto refusal = settle_own();
        // An echo of the same values owed to another call answers a write
        // only as long as the hand did not refuse this call's own request;
        // where the refusal may be another request's, no reply answers it
        // for sure.
        if (counted.call != call_ && refusal) return refusal->sure ? std::move(refusal->frame) : CanFrame{};
        // The other call's reply may be damaged where its form does not
        // tell (a bad CRC): this call's own reply, come meanwhile, is the
        // one it takes.
        if (counted.call != call_ && own_reply_) return std::move(*own_reply_);
        return frame;
    }

    // The receive of the request sent at `sent_at` gave up: its reply is
    // owed for kCanDoubtReceives more receive times from now. An adapter's
    // receive that ended early (other frames cut its read windows short)
    // still owes the reply until a whole receive time after the request.
    void gave_up(Clock::time_point sent_at) {
        const Clock::time_point now = timed_by_way() ? std::max(io_.now(), own_due_) : io_.now();
        const auto wait = wait_estimate();
        ledger_.owed.for_each([&](OwedReply &o) {
            if (o.call != call_ || o.sent != sent_at) return;
            o.due = now;
            o.end = now + kCanDoubtReceives * wait;
        });
        own_due_ = now;
        own_end_ = now + kCanDoubtReceives * wait;
    }

    // Receives and counts until nothing that another request could take for
    // its own can still come; the first reply meanwhile that can only be
    // this call's answers it.
    Result<std::optional<CanFrame>> settle() {
        const ReplyForm group = ReplyForm::group_of(rule_.shape);
        for (int seen = 0; seen < 256; ++seen) {
            mark_ = io_.now();
            if (!ledger_.owed.latest_end(group, mark_) && !held_) break;
            auto got = receive();
            if (!got) return std::unexpected(got.error());
            if (got->frame.data.empty()) {
                if (auto taken = take_held()) return std::optional<CanFrame>(std::move(taken->frame));
                continue;
            }
            const auto counted = account(got->form);
            if (hold(*got, counted)) continue;
            if (fits_own(got->form) && counted.verdict == Verdict::Own)
                return std::optional<CanFrame>(take(std::move(got->frame), counted));
        }
        ledger_.forget_past(io_.now());
        return std::optional<CanFrame>();
    }

    // After this call took its reply: an earlier try of it may have been
    // answered instead, and the reply still owed to it comes now (or its
    // window passes), not during a later request. A refusal of this call's
    // own request among them, if any.
    struct Refusal {
        CanFrame frame;
        bool sure = false; // it can only be this call's
    };
    std::optional<Refusal> settle_own() {
        own_reply_.reset();
        auto own = [&](const OwedReply &o) { return o.answers(call_, request_, !rule_.values); };
        std::optional<Refusal> refusal;
        for (int seen = 0; seen < 256 && !ledger_.owed.empty(); ++seen) {
            mark_ = io_.now();
            if (!ledger_.owed.latest_end_where(seen_until(), own)) break;
            auto got = receive();
            if (!got) break;
            if (got->frame.data.empty()) continue;
            const auto counted = account(got->form);
            const bool refuses = got->form && got->form->whole_group && !rule_.group_acknowledges;
            if (!refuses && fits_own(got->form) && counted.verdict == Verdict::Own && counted.call == call_ &&
                !own_reply_)
                own_reply_ = std::move(got->frame);
            // A refusal that may answer this call's own request (it answers
            // only the call it was owed to).
            if (refuses && counted.mine && (!refusal || !refusal->sure))
                refusal = Refusal{std::move(got->frame), counted.verdict == Verdict::Own};
        }
        return refusal;
    }

    CanExchangeIo &io_;
    CanLedger &ledger_;
    const CanReplyRule &rule_;
    const uint64_t key_;
    const uint64_t call_;
    uint8_t slave_ = 0;
    uint32_t expected_id_ = 0;
    uint8_t expected_frames_ = 0;
    std::span<const uint8_t> request_; // the request of this call (the caller's bytes)
    Clock::time_point mark_;           // the last time taken: a receive starts about then
    std::optional<Error> host_failure_; // the last failure of the host's receive
    // The latest try of this call: when it went out, until when its reply is
    // expected, and after when it can no longer come.
    Clock::time_point own_sent_, own_due_, own_end_;
    std::optional<CanFrame> held_; // see hold()
    std::optional<ReplyForm> held_form_;
    Clock::time_point held_at_;
    OwedReplies::Counted held_counted_;
    bool reading_out_ = false; // see read_out_unread()
    bool doubt_damaged_ = false; // see attempt(): a reply that fits nothing came
    std::optional<CanFrame> own_reply_; // see take(): settle_own() saw this call's own reply
};

} // namespace

Result<CanFrame> ruled_exchange(CanExchangeIo &io, CanLedger &ledger, CanReplyKey key, const CanReplyRule &rule,
                                uint8_t slave, uint32_t can_id, std::span<const uint8_t> data, uint32_t expected_id,
                                uint8_t expected_frames, std::chrono::milliseconds pause) {
    RuledExchange exchange(io, ledger, key, rule);
    return exchange.run(slave, can_id, data, expected_id, expected_frames, pause);
}

} // namespace torva
