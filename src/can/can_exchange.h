// One CAN request and its reply under a reply rule, and the ledger the
// exchanges under one lock share: the readings of what came that are still
// possible (core/reply_readings.h) and the key's check windows.
//
// can_request (can_slots.h) takes the exchange's lock and runs it here
// through the backend it pinned, or the host's callbacks. The exchange sees
// its way only through CanExchangeIo, which also keeps its clock, so that
// tests can run it against a scripted hand on a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "can/can_slots.h"
#include "core/fifo_mutex.h"
#include "core/reply_readings.h"
#include "core/result.h"

namespace torva {

// The way one exchange sends and receives, and its clock.
class CanExchangeIo {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~CanExchangeIo() = default;
    virtual Result<void> send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) = 0;
    // A reply, or an empty frame: nothing came while it waited.
    virtual Result<CanFrame> receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames) = 0;
    // Whether the way holds received frames of its own that it can drop
    // before a request (an adapter); behind the host's callbacks the host
    // keeps its own.
    virtual bool discards() const = 0;
    // Drops what the way holds for `can_id` and hands it back, oldest first;
    // `waiting_too`: also what waits in an adapter unread.
    virtual std::vector<CanFrame> discard(uint32_t can_id, bool waiting_too) = 0;
    // How long a receive waits, where the way names it; otherwise (the
    // host's callbacks) the receive is timed as it runs.
    virtual std::optional<Clock::duration> receive_timeout(uint32_t expected_id, uint8_t expected_frames) const = 0;
    virtual Clock::time_point now() const = 0;
    virtual void sleep_for(Clock::duration d) = 0;
};

// For each key, a moment until which something holds: extended, never
// shortened.
struct KeyedUntil {
    std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> until;
    void extend(uint64_t key, std::chrono::steady_clock::time_point t);
    // Whether it holds for `key` at `now`.
    bool holds(uint64_t key, std::chrono::steady_clock::time_point now) const;
    // The moment kept for `key` (the clock's earliest if none).
    std::chrono::steady_clock::time_point at(uint64_t key) const;
    // It no longer holds for `key`.
    void end(uint64_t key);
};

// What the exchanges under one lock know of the replies still to come: the
// lock guards it. Behind the host's callbacks the lock is one key's, on an
// adapter the channel's (its keys told apart by the readings' keys).
struct CanLedger {
    using Clock = std::chrono::steady_clock;
    ReplyReadings readings{false}; // a hand's doubts are kept for the whole key
    uint64_t calls = 0;
    // How long the host's receive last waited before it gave up (until it
    // has: as long as an exchange started from a callback waits for it).
    Clock::duration host_wait = kHostReceiveAllowance;
    // By key: until then a reply may come that nobody waits for any more
    // (later than every window), and an adapter's discard also takes in what
    // waits in the adapter.
    KeyedUntil stray_until;
    // By key (acknowledged requests only): until then a request whose call
    // took no acknowledgement may still be acknowledged past its bound, and
    // each call checks after its own.
    KeyedUntil unacknowledged_until;
    // By key (every request): the end of the late window of the last request
    // whose call took no reply, held, asked again or chose among readings.
    KeyedUntil unanswered_until;
    // By key: the end of the late window of the last request whose call
    // held for a reply found waiting and took it, while unanswered_unread()
    // held.
    KeyedUntil waited_until;
    // By key: the last moment a receive found nothing of it.
    KeyedUntil found_quiet;
    // By key (acknowledged requests only): the end of the late window of the
    // last request whose call saw acknowledgements that every reading took
    // in part for replies past their bound, while a reading the readings do
    // not keep (more replies past their bound) had that call's own still to
    // come. The first write that takes an acknowledgement before then may
    // have taken that one, its own come past its bound since: the next write
    // within its late window (late_check_until) checks.
    KeyedUntil late_owed_until;
    KeyedUntil late_check_until;
    // By key (acknowledged requests only), oldest first: the late windows
    // of requests whose call took no acknowledgement and that no later call
    // may have taken one for yet. Their acknowledgements may still come.
    std::vector<std::pair<uint64_t, Clock::time_point>> unacknowledged_requests;
    // How many of those `key` has whose late window is open at `now` (those
    // of any key whose window has ended are dropped).
    size_t owed(uint64_t key, Clock::time_point now);
    // `seen` acknowledgements of `key` came in a call: as many of the
    // oldest are no longer counted.
    void acknowledgements_seen(uint64_t key, size_t seen);
    // The keys whose last call paid and took no reply: what it paid for went
    // back to the readings unpaid (ReplyReadings::took_no_reply). The next
    // call of such a key may pay for it, but reads out only what the
    // readings that took no reply past its bound may have left waiting: a
    // read-out for the others is one receive time more than its payment.
    std::vector<uint64_t> payment_given_back;

    // Whether a reply to a request on `key` may still come unasked.
    bool expects_stray(uint64_t key, Clock::time_point now) const;
    void expect_stray(uint64_t key, Clock::time_point now);
    bool unacknowledged(uint64_t key, Clock::time_point now) const;
    void went_unacknowledged(uint64_t key, Clock::time_point until);
    // Whether no receive found `key` quiet since the late window of a
    // request whose call took no reply (or held, asked again or chose among
    // readings) ended: behind the host's callbacks, which keep what nobody
    // received, a reply of it may wait there, and only a receive shows it;
    // on an adapter it may wait in the adapter until taken in.
    bool unanswered_unread(uint64_t key) const;
    void went_unanswered(uint64_t key, Clock::time_point until);
    // The same for waited_until.
    bool waited_unread(uint64_t key) const;
};

// The ledger kept with `lock` (made on first use, never freed).
CanLedger &ledger_of(const FifoMutex *lock);

// The ledger's name for what a reply is matched on.
inline uint64_t ledger_key(CanReplyKey key) {
    return uint64_t{key.kind == CanReplyKey::Kind::FdPair} << 32 | key.value;
}

// One request and its reply as `rule` describes it (see can_request), with
// the exchange's lock held: `ledger` is the one that lock guards.
Result<CanFrame> ruled_exchange(CanExchangeIo &io, CanLedger &ledger, CanReplyKey key, const CanReplyRule &rule,
                                uint8_t slave, uint32_t can_id, std::span<const uint8_t> data, uint32_t expected_id,
                                uint8_t expected_frames, std::chrono::milliseconds pause);

} // namespace torva
