// What a client knows of the replies still to come on a link whose replies
// name no request (Modbus RTU, Modbus in CAN FD frames, CAN 2.0
// acknowledgements).
//
// Every request is noted when it goes out; its reply is owed from then on.
// A reply seen is matched against the owed replies it could be by its form:
// its exact shape (a read's byte count, a write's echo, a parameter byte),
// or only the group its shape belongs to (an exception, an acknowledgement,
// which could answer any request of the group). Nothing in the reply says
// which of them it is, so:
//
// - A reply is the asker's own only when every owed reply it could be is
//   one the asker may take (its own, or one owed to the very same request):
//   it then answers the asker whichever it is. Otherwise it is doubtful and
//   answers nobody.
// - A hand answers its requests in the order it took them, so a reply seen
//   is at the latest the oldest owed reply it could be: that one counts as
//   come (it came now, or it never will), and the newer ones stay owed.
// - A write's echo says the hand holds those values, so an echo owed to
//   another call's write of the very same values answers a write too, but
//   only while no request that writes other values to any of those registers
//   went out after it: from then on it tells nothing of what the hand holds.
// - A reply the hand sent that fits no owed reply (damaged: another
//   function, a byte count that does not fit, no values) is still its answer
//   to the oldest request it owes (account_damaged). So a reply that fits an
//   owed reply may also be the damaged answer to an older request of its
//   group (the same function, with another byte count or echo) still owed:
//   it is then doubtful, and that older request, the oldest it could be,
//   counts as come.
// - An owed reply that was not seen is past the bound the client keeps
//   after its record's `end` (see each client); the record is forgotten only
//   once nothing that came before its end can still be unread.
//
// Not thread-safe: a client uses it for one exchange at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace torva {

// What a reply could answer: requests of the exact shape, or any request of
// the group (shape.group).
struct ReplyShape {
    uint64_t group = 0;
    uint64_t exact = 0;
};

struct ReplyForm {
    uint64_t key = 0;
    bool whole_group = false; // key is a group: an exception, an acknowledgement
    uint64_t group = 0;       // the group of the shape it was made from

    static ReplyForm of(const ReplyShape &s) { return {s.exact, false, s.group}; }
    static ReplyForm group_of(const ReplyShape &s) { return {s.group, true, s.group}; }
    // Whether a reply of this form could answer a request whose reply has shape `s`.
    bool fits(const ReplyShape &s) const { return whole_group ? s.group == key : s.exact == key; }
};

// The registers a request writes: `count` of them from `first`, in the
// register space `space` (a slave's holding registers, a CAN identifier's
// parameters). A count of 0 writes nothing.
struct WrittenRegisters {
    uint64_t space = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    bool overlaps(const WrittenRegisters &o) const {
        return count != 0 && o.count != 0 && space == o.space && first < o.first + o.count && o.first < first + count;
    }
};

// One request whose reply is owed.
struct OwedReply {
    using Clock = std::chrono::steady_clock;
    ReplyShape shape;
    std::vector<uint8_t> request; // the request as it went out
    uint64_t call = 0;            // the call that made it (a retry continues its call)
    Clock::time_point sent;       // when it went out
    Clock::time_point due;        // until then its reply is expected
    Clock::time_point end;        // after that a reply is no longer taken to be its
    uint64_t source = 0;          // where its reply is received from, where a client tells several apart
    WrittenRegisters writes;      // what it writes
    // A later request wrote other values to some of those registers: its
    // echo no longer says what the hand holds.
    bool overwritten = false;

    // Whether an asker (call `call`, request bytes `asked`) may take this
    // reply for its own: it is owed to the same call, or, where `any_call`,
    // to the very same request bytes from any call, written since by nobody
    // else.
    bool answers(uint64_t asker_call, std::span<const uint8_t> asked, bool any_call) const {
        return call == asker_call || (any_call && !overwritten && std::ranges::equal(request, asked));
    }
};

// Whether an owed reply is one a reply of `form` could answer.
inline auto of_form(ReplyForm form) {
    return [form](const OwedReply &o) { return form.fits(o.shape); };
}

class OwedReplies {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict : uint8_t {
        Stray,    // no owed reply could be it
        Own,      // every owed reply it could be is one the asker may take
        Doubtful, // it could be owed to another request
    };

    // What a reply seen was counted as.
    struct Counted {
        Verdict verdict = Verdict::Stray;
        uint64_t call = 0;  // unless Stray: the call the owed reply counted as come was owed to
        bool mine = false;  // one of the owed replies it could be is one the asker may take
        Clock::time_point sent; // unless Stray: when the request it counted as answered went out
    };

    // Notes a request whose reply is now owed. The owed replies of earlier
    // requests that wrote other values to some of its registers are
    // overwritten.
    void note(OwedReply r) {
        if (r.writes.count != 0)
            for (auto &o : owed_)
                if (o.writes.overlaps(r.writes) && !std::ranges::equal(o.request, r.request)) o.overwritten = true;
        owed_.push_back(std::move(r));
    }

    // A reply of `form` whose last bytes arrived at `since` at the earliest:
    // which owed replies it could be (those of its form not over by then,
    // and, damaged, those of its group older than the oldest of them), and
    // whether `mine` takes each of them. Unless Stray (it fits none), the
    // oldest of them counts as come. `mine(const OwedReply &)`.
    template <typename Mine> Counted account(ReplyForm form, Clock::time_point since, Mine &&mine) {
        auto oldest_fit = owed_.end();
        for (auto it = owed_.begin(); it != owed_.end(); ++it)
            if (could_be(*it, form, since) && (oldest_fit == owed_.end() || it->sent < oldest_fit->sent))
                oldest_fit = it;
        if (oldest_fit == owed_.end()) return {};
        auto oldest = owed_.end();
        bool doubtful = false, any_mine = false;
        for (auto it = owed_.begin(); it != owed_.end(); ++it) {
            const bool older_of_group = it->shape.group == form.group && it->end > since && it->sent < oldest_fit->sent;
            if (!could_be(*it, form, since) && !older_of_group) continue;
            (mine(*it) ? any_mine : doubtful) = true;
            if (oldest == owed_.end() || it->sent < oldest->sent) oldest = it;
        }
        return retire(oldest, doubtful ? Verdict::Doubtful : Verdict::Own, any_mine);
    }

    // A reply from `source` that fits no owed reply (damaged) arrived at
    // `since` at the earliest: the hand answered the oldest request from
    // `source` it owes, whatever that asked; that one counts as come. Own
    // when `mine` takes it.
    template <typename Mine> Counted account_damaged(uint64_t source, Clock::time_point since, Mine &&mine) {
        auto oldest = owed_.end();
        for (auto it = owed_.begin(); it != owed_.end(); ++it)
            if (it->source == source && it->end > since && (oldest == owed_.end() || it->sent < oldest->sent))
                oldest = it;
        const bool is_mine = oldest != owed_.end() && mine(*oldest);
        return retire(oldest, is_mine ? Verdict::Own : Verdict::Doubtful, is_mine);
    }

    // When the oldest request went out whose reply a reply of `form`
    // arriving after `since` could be: it arrived after that.
    std::optional<Clock::time_point> earliest_sent(ReplyForm form, Clock::time_point since) const {
        return extreme(since, of_form(form), &OwedReply::sent, std::less{});
    }
    // The latest `end` of the owed replies not over by `since` that pass
    // `pred`: none when none does.
    template <typename Pred> std::optional<Clock::time_point> latest_end_where(Clock::time_point since, Pred &&pred) const {
        return extreme(since, pred, &OwedReply::end, std::greater{});
    }
    // The latest `due` (or `end`) of the owed replies of `form` not over by
    // `since`: none when nothing of that form is owed.
    std::optional<Clock::time_point> latest_due(ReplyForm form, Clock::time_point since) const {
        return extreme(since, of_form(form), &OwedReply::due, std::greater{});
    }
    std::optional<Clock::time_point> latest_end(ReplyForm form, Clock::time_point since) const {
        return latest_end_where(since, of_form(form));
    }

    // Runs `fn(OwedReply &)` on each owed reply (it may change its times).
    template <typename Fn> void for_each(Fn &&fn) {
        for (auto &o : owed_) fn(o);
    }
    // Counts every owed reply from `source` sent before `before` as come
    // (the hand answers in order: a later request of it was answered).
    void settle_older(uint64_t source, Clock::time_point before) {
        std::erase_if(owed_, [&](const OwedReply &o) { return o.source == source && o.sent < before; });
    }
    // Forgets the owed replies that pass `pred`; true when there was one.
    template <typename Pred> bool forget_where(Pred &&pred) { return std::erase_if(owed_, pred) > 0; }

    size_t size() const { return owed_.size(); }
    bool empty() const { return owed_.empty(); }

  private:
    Counted retire(std::vector<OwedReply>::iterator it, Verdict verdict, bool mine) {
        if (it == owed_.end()) return {};
        Counted c{verdict, it->call, mine, it->sent};
        owed_.erase(it);
        return c;
    }
    static bool could_be(const OwedReply &o, ReplyForm form, Clock::time_point since) {
        return o.end > since && form.fits(o.shape);
    }
    // The first by `better` of the times `field` of the owed replies not over
    // by `since` that pass `pred`: none when none does.
    template <typename Pred, typename Better>
    std::optional<Clock::time_point> extreme(Clock::time_point since, Pred &&pred,
                                             Clock::time_point OwedReply::*field, Better better) const {
        std::optional<Clock::time_point> best;
        for (const auto &o : owed_)
            if (o.end > since && pred(o) && (!best || better(o.*field, *best))) best = o.*field;
        return best;
    }

    std::vector<OwedReply> owed_; // in the order they went out
};

} // namespace torva
