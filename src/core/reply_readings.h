// What a client knows of the replies still to come on a link whose replies
// name no request (Modbus RTU, Modbus in CAN FD frames, CAN 2.0 replies and
// acknowledgements): the readings of what came that are still possible.
//
// The hand answers the requests of one key (a Modbus slave, a CAN FD slave
// and master, a CAN 2.0 identifier) in the order it took them: each reply
// answers a request later than the one the reply before it answered, the
// requests skipped lost their replies (or never reached the hand). A reply
// says only its group (a function of its slave, an identifier) and, unless
// it answers the whole group (an exception, an acknowledgement), the shape
// it has (a byte count, an echo, a parameter). A damaged reply keeps its
// group or carries one that no request of its key ever asked: so a reply
// that carries values may answer, exactly or damaged, any request of its
// group, and a reply of a group never asked any request of its key. An echo
// names its request: it answers a request it echoes, or, where it echoes
// none still waited for, it is a damaged answer to any of its group.
//
// Time narrows it: a request's reply is whole no sooner than `earliest`
// (the request and the reply take their time on the line) and, in time, no
// later than `bound`; a reply past its bound (late) comes by `horizon` at
// the latest. A reply is known to have arrived after the key's quiet point
// (the last moment the key was seen to hold nothing unread) and before it
// was read.
//
// A reading is where the hand stands: the last request of the key it
// answered, how many replies past their bound the reading took (at most
// kReadingLates), and which reply of the call under way it made the
// asker's own. Every reply seen moves each reading on to every request it
// could answer; a reading no reply can be is gone. A reply is an asker's
// own when every reading left makes it the answer to a request the asker
// may take (its own call's; for an echo or an acknowledgement also another
// call's request of the very same bytes, unless other values were written
// to those registers since). A request no reading can still see answered is
// forgotten; once no reading has anything left to come, the readings are
// one again.
//
// Past the bound the readings keep one late reply at a time, and only for a
// request whose window had passed when the call under way began: a
// request left unanswered in some reading may then still be answered up to
// its horizon. A call that took a reply only its own tries could be ends
// their late windows (`end_call`).
//
// Not thread-safe: a client uses it for one exchange at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace torva {

// What a reply could answer: requests of its group, and among them those of
// its exact shape.
struct ReplyShape {
    uint64_t group = 0;
    uint64_t exact = 0;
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

// A reply seen, as its bytes tell it.
struct ReplyForm {
    uint64_t key = 0;          // where it came from
    uint64_t group = 0;        // its group
    uint64_t exact = 0;        // its shape (unless whole_group)
    bool whole_group = false;  // an exception or an acknowledgement: it answers any request of its group
    bool acknowledges = false; // whole_group: it acknowledges (never a refusal)
    bool echo = false;         // it echoes its request: it answers only a request of its exact shape
    uint32_t bytes = 0;        // its length, where a request's bound counts the reply's time on the line
    // Its bytes fail their check (a CRC) or have a form no reply of its
    // function has: any byte may be wrong, so it may be the damaged answer
    // of any request its key still owes. No call takes its values.
    bool damaged = false;

    // Of its exact shape (an echo: of that request only); of the whole
    // group (an exception, an acknowledgement).
    static ReplyForm of(const ReplyShape &s, bool echo = false) { return {0, s.group, s.exact, false, false, echo}; }
    static ReplyForm group_of(const ReplyShape &s, bool acknowledges = false) {
        return {0, s.group, 0, true, acknowledges, false};
    }
    // A damaged reply of `key`'s group `group` (the function its bytes name,
    // which may be wrong too).
    static ReplyForm damaged_of(uint64_t group) {
        ReplyForm f;
        f.group = group;
        f.damaged = true;
        return f;
    }
};

// One request whose reply is owed.
struct AskedRequest {
    using Clock = std::chrono::steady_clock;
    uint64_t key = 0;
    ReplyShape shape;
    uint64_t call = 0;            // the call that made it (a retry continues its call)
    std::vector<uint8_t> bytes;   // the request as it went out, where another call's same bytes may count
    WrittenRegisters writes;      // what it writes
    Clock::time_point earliest;   // its reply is whole no sooner
    Clock::time_point bound;      // its reply in time is whole by then
    Clock::time_point horizon;    // its reply past the bound is whole by then
    // Where the bound counts the reply's own time on the line: the time a
    // byte takes, the length of the reply the bound was counted for and the
    // longest reply the link carries. A longer reply (a damaged one, say of
    // another read's byte count) is in time until as much later as its extra
    // bytes take.
    Clock::duration byte_time{};
    uint32_t reply_bytes = 0;
    uint32_t longest_reply = 0;
    // On a paced line `earliest` is counted for a reply of `earliest_bytes`;
    // a longer frame takes its extra bytes on the line too, each no sooner
    // than `earliest_per_byte` (a byte's time less the line's margin).
    uint32_t earliest_bytes = 0;
    Clock::duration earliest_per_byte{};
    // The soonest a reply of `bytes` bytes can be whole.
    Clock::time_point earliest_for(uint32_t bytes) const {
        return bytes > earliest_bytes ? earliest + earliest_per_byte * (bytes - earliest_bytes) : earliest;
    }
};

// Who asks: its call, and its request's bytes where the reply to the very
// same bytes from another call answers it too (`same_bytes`: a write, a
// setting).
struct Asker {
    uint64_t call = 0;
    std::span<const uint8_t> bytes;
    bool same_bytes = false;
};

// How many replies past their bound one reading may take.
inline constexpr int kReadingLates = 1;

class ReplyReadings {
  public:
    using Clock = std::chrono::steady_clock;

    // `by_group`: a key's doubts (unsettled(), watched(), excluded()) are
    // kept for each group of it (a Modbus RTU slave's functions); otherwise
    // for the whole key.
    explicit ReplyReadings(bool by_group = true) : by_group_(by_group) {}

    // How a reply seen stands for the asker.
    enum class Judged : uint8_t {
        Own,         // every reading makes it the asker's
        Doubtful,    // some reading makes it the asker's, another someone else's
        Other,       // every reading makes it another request's
        Unexplained, // no reading can be it: a reply later than every window, or one nobody asked
    };

    // Notes a request whose reply is now owed. The earlier requests that
    // wrote other values to some of its registers are overwritten: their
    // echoes no longer say what the hand holds. Returns its number.
    uint64_t note(AskedRequest r);
    // Request `seq` may be answered in time until `bound`, late until
    // `horizon`: its window as measured once its receive gave up.
    void set_window(uint64_t seq, Clock::time_point bound, Clock::time_point horizon);

    // A reply of `form` arrived after `lo` and was read by `hi`: each
    // reading moves on to every request it could answer. `reply` names it
    // among the replies the asker saw (0: the input is only being read out,
    // and nothing is the reader's own).
    Judged account(const ReplyForm &form, Clock::time_point lo, Clock::time_point hi, const Asker &asker,
                   uint64_t reply);

    // Nothing of `key` that arrived before `t` is unread.
    void quiet(uint64_t key, Clock::time_point t);
    // Every key: the line is one.
    void quiet_all(Clock::time_point t);
    // Since when nothing of `key` is unread.
    Clock::time_point quiet_since(uint64_t key) const;

    // A call begins at `t`: its replies may be the late ones of requests
    // whose window had passed by then (not of those whose window passes
    // while it runs: they wait for the next call).
    void begin_call(Clock::time_point t, uint64_t call);
    // The call took a reply that only its own tries could be: their late
    // windows end.
    void end_call(uint64_t call);

    // The reply of the call under way that every reading of `key` makes its
    // own; none where they differ or none does.
    std::optional<uint64_t> agreed(uint64_t key) const { return agreed_among(key, false); }
    // The reply every reading of `key` that took no reply past its bound
    // makes the call's own: where the others did, choosing it risks only a
    // reply past the bound. None where those differ or make none its own.
    std::optional<uint64_t> agreed_in_time(uint64_t key) const { return agreed_among(key, true); }
    // Whether some reading of `key` makes `reply` the answer to another
    // call's request of the very same bytes.
    bool via_other(uint64_t key, uint64_t reply) const;
    // Whether some reading of `key` makes a reply of the call under way its own.
    bool any_mine(uint64_t key) const;
    // Whether some reading of `key` took a reply past its bound.
    bool took_late(uint64_t key) const;
    // Whether every reading of `key` did: no hand inside the bound sent what
    // came.
    bool all_took_late(uint64_t key) const;
    // Whether `key` is out of step with the hand in any way resync() ends:
    // some reading took a reply past its bound, or a group is marked
    // unsettled, as having taken one, or watched for one left out.
    bool out_of_step(uint64_t key) const;
    // Since more replies of `group` came than the readings allow (a reply
    // no reading explains), `key` is out of step with the hand for that
    // group until a call of it held. No hand inside the bound sends such a
    // reply.
    bool unsettled(uint64_t key, uint64_t group) const;
    void mark_unsettled(uint64_t key, uint64_t group);
    // Since a reading took a reply of `group` past its bound, `key` may be
    // out of step with the hand for that group until a call of it held.
    // Only a possibility: a hand inside the bound may have sent the same
    // replies, so a call acts on it only where it may pay (may_pay).
    bool late_taken(uint64_t key, uint64_t group) const;
    // Whether, in every reading of `key` that took no reply past its bound,
    // a request of `group` went without its reply since the last call of
    // that group that paid (held, asked again or checked): a call of the
    // group may then pay, whatever the hand did. Where every reading took a
    // reply past its bound, no hand inside the bound sent what came.
    bool may_pay(uint64_t key, uint64_t group) const;
    // A call of `group` paid: the requests of it left unanswered so far are
    // paid for.
    void paid(uint64_t key, uint64_t group);
    // The call under way took no reply after all: what it paid for stays
    // unpaid (a call that got nothing settled nothing, and the next call of
    // the group that takes a reply may pay for it). Whether it had paid for
    // anything.
    bool took_no_reply(uint64_t key);
    // A call took a reply every reading that took no reply past its bound
    // agrees on. Where no call of `key` may pay (may_pay() of none of its
    // groups), the readings that took one past its bound can cost nothing
    // more, and go: a hand inside the bound sent what came.
    void settle_in_time(uint64_t key);
    // A call of `group` held until its own reply could no longer come in
    // time: the next call of it that takes a reply checks.
    void held(uint64_t key, uint64_t group);
    // A call of `group` took a reply after it asked again: the reply may
    // have answered its earlier request, its later one's still to come. The
    // next call of it that takes a reply checks.
    void asked_again(uint64_t key, uint64_t group);
    // The same where no request of the call may still be answered in time:
    // its later request's reply may come only past its bound, by `horizon`.
    // A watch kept only for a reply past its bound (see watched_late()).
    void asked_again_late(uint64_t key, uint64_t group, Clock::time_point horizon);
    // After a call of `group` held or asked again, or took the last of more
    // replies than the readings allow, the group is watched until one call
    // of it checked and found nothing more, or a receive found the key quiet
    // once that reply can no longer come.
    bool watched(uint64_t key, uint64_t group) const;
    // After the readings left out a late reply of `group` they do not keep,
    // the same: only a possibility (see late_taken()).
    bool watched_late(uint64_t key, uint64_t group) const;
    void unwatch(uint64_t key, uint64_t group);
    // Whether, during the call under way, a reply of `key` could have been
    // the late one of a request of `group` the readings did not keep late
    // (its window passed while the call ran, or the reading had taken one
    // already).
    bool excluded(uint64_t key, uint64_t group) const;
    // The call saw more replies than the readings allow and took the last,
    // or took a reply every reading makes its own: every earlier request of
    // `key` is settled (no late reply of one is watched for any more), but
    // for the call's own request `pending` (its number), whose reply may
    // still come late.
    void resync(uint64_t key, uint64_t pending = 0);

    // The latest bound of a request of `key` that passes `pred` and that
    // some reading may still see answered in time; none when no such reply
    // can still come. Only the readings that took no reply past its bound
    // count, unless `late_too` (a call that may pay waits for what those
    // may still see come).
    template <typename Pred>
    std::optional<Clock::time_point> may_come_until(uint64_t key, Pred &&pred, bool late_too = false) const {
        std::optional<Clock::time_point> latest;
        for_live(
            key,
            [&](const Request &r, bool in_time) {
                if (in_time && pred(r.asked) && (!latest || r.asked.bound > *latest)) latest = r.asked.bound;
            },
            !late_too);
        return latest;
    }
    // Whether some reading of `key` still has a reply to come (in time or late).
    bool anything_may_come(uint64_t key) const;
    // Whether some reading of any key still has a reply to come.
    bool anything_may_come() const;
    // Whether some reading of `key` still waits for a request whose bound
    // passed before `now`: its reply may wait unread, where its bound passed
    // after the key's quiet point, or where it may come late and `gap` or
    // more passed from the quiet point to its horizon (or `now`). Only the
    // readings that took no reply past its bound count, unless `late_too`.
    bool unread_may_wait(uint64_t key, Clock::time_point now, Clock::duration gap, bool late_too = false) const;
    // Each request some reading still waits for, of any key.
    template <typename Fn> void for_each_live(Fn &&fn) const {
        for (const Key &k : keys_)
            for_live(k.key, [&](const Request &r, bool) { fn(r.asked); });
    }

    // Requests kept (some reading may still see them answered).
    size_t size() const { return requests_.size(); }
    bool empty() const { return requests_.empty(); }
    // How many readings `key` has (1 when all agree).
    size_t readings(uint64_t key) const;

  private:
    struct Request {
        uint64_t seq = 0;
        AskedRequest asked;
        bool late_ok = true;     // its reply may come past the bound
        bool overwritten = false;
        bool timed_out = false;  // some reading passed it once its reply could no longer come
    };
    struct Reading {
        uint64_t frontier = 0; // the last request answered (by seq); later ones are still to come
        int lates = 0;         // replies past their bound this reading took
        uint64_t mine = 0;     // the reply of the call under way it made the asker's (0: none)
        bool mine_via_other = false; // ... as the answer to another call's request of the same bytes
        bool took_forgotten = false;  // took a longer reply for a request forgotten at its bound
        // The groups (scoped) of which a request went without its reply
        // since a call of the group last paid, sorted.
        // Readings that differ in it alone are one, unpaid where both are.
        std::vector<uint64_t> unpaid;
        // The groups the call under way took off `unpaid` as it paid, sorted.
        std::vector<uint64_t> paid_in_call;
        bool same_place(const Reading &o) const {
            return frontier == o.frontier && lates == o.lates && mine == o.mine &&
                   mine_via_other == o.mine_via_other && took_forgotten == o.took_forgotten;
        }
    };
    struct Key {
        uint64_t key = 0;
        Clock::time_point quiet = Clock::time_point::min();
        uint64_t last_seq = 0;
        std::vector<Reading> readings{Reading{}};
        std::vector<uint64_t> groups; // every group a request of the key asked
        // The latest horizon of a forgotten request whose reply past its
        // bound was not ruled out.
        Clock::time_point late_until = Clock::time_point::min();
        // Requests forgotten once their reply of the length the bound was
        // counted for could no longer come in time: a longer one still can.
        struct Forgotten {
            Clock::time_point bound;
            Clock::duration byte_time;
            uint32_t reply_bytes;
            uint32_t longest_reply;
            uint64_t group;
        };
        std::vector<Forgotten> forgotten;
        std::vector<uint64_t> unsettled;  // groups, see unsettled()
        std::vector<uint64_t> late_taken; // groups, see late_taken()
        std::vector<uint64_t> excluded;   // groups, see excluded()
        std::vector<std::pair<uint64_t, Clock::time_point>> watched;      // groups, until; see watched()
        std::vector<std::pair<uint64_t, Clock::time_point>> watched_late; // groups, until; see watched_late()
    };

    Key &key_of(uint64_t key);
    // The reply of the call under way that every reading (with `in_time_only`,
    // every one that took no reply past its bound) makes its own.
    std::optional<uint64_t> agreed_among(uint64_t key, bool in_time_only) const;
    static void add_group(std::vector<uint64_t> &groups, uint64_t group);
    static void insert_sorted(std::vector<uint64_t> &groups, uint64_t g);
    // Adds `r` to `readings`, as one with a reading of the same place.
    static void add_reading(std::vector<Reading> &readings, Reading r);
    static void watch(std::vector<std::pair<uint64_t, Clock::time_point>> &watched, uint64_t group,
                      Clock::time_point until);
    static bool watching(const Key &k, const std::vector<std::pair<uint64_t, Clock::time_point>> &watched,
                         uint64_t group);
    // Reading `s` passed over the requests of `k` after `from` up to (not
    // with) `to`: their groups went without a reply.
    void passed_over(Reading &s, const Key &k, uint64_t from, uint64_t to) const;
    const Key *find_key(uint64_t key) const;
    // Whether `r` may still be answered in reading `s` of `k`: in time (by a
    // reply of the length its bound was counted for, `in_time`; or by a
    // longer one), or late.
    static bool live_in(const Request &r, const Reading &s, const Key &k, bool *in_time = nullptr);
    // Calls fn(request, in_time) for each request of `key` some reading
    // (`in_time_only`: some reading that took no reply past its bound)
    // still waits for.
    template <typename Fn> void for_live(uint64_t key, Fn &&fn, bool in_time_only = false) const {
        const Key *k = find_key(key);
        if (k == nullptr) return;
        for (const Request &r : requests_) {
            if (r.asked.key != key) continue;
            bool any = false, in_time = false;
            for (const Reading &s : k->readings) {
                if (in_time_only && s.lates > 0) continue;
                bool t = false;
                if (live_in(r, s, *k, &t)) {
                    any = true;
                    in_time = in_time || t;
                }
            }
            if (any) fn(r, in_time);
        }
    }
    // Moves each reading of `k` to its first request still to come, merges
    // those that agree, and forgets the requests no reading waits for.
    void settle(Key &k);

    std::deque<Request> requests_; // in the order they went out
    std::vector<Key> keys_;
    std::vector<Reading> scratch_; // account()'s next readings
    uint64_t next_seq_ = 1;
    Clock::time_point late_cutoff_ = Clock::time_point::min(); // see begin_call()
    uint64_t call_ = 0; // the call under way: its requests are kept until the next begins
    bool by_group_ = true;
    uint64_t scope(uint64_t group) const { return by_group_ ? group : 0; }
};

} // namespace torva
