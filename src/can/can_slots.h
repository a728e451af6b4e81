// The process-wide CAN send and receive slots.
//
// Every CAN 2.0 and CAN FD frame passes through these slots. An adapter driver
// installs its own send and receive functions when it sets a channel up;
// while none is installed, the slots hand the frames to the host's CAN
// callbacks.
//
// A request and its reply travel as one exchange (can_request): from before
// the send to the end of the receive it holds what keeps its reply its own.
// On an adapter that is the channel's exchange lock, so the exchanges on one
// channel take turns (a receive there may drop frames it does not want).
// Behind the host's callbacks, and behind a backend without an exchange lock,
// the library cannot tell which bus a hand is on: the exchange locks what its
// reply is matched on (the CAN 2.0 identifier, or the CAN FD slave/master
// pair), so exchanges with different hands run side by side and those whose
// replies could be taken for each other's take turns.
//
// An exchange started from inside a host callback of another exchange (its
// thread already holds an exchange lock) never waits without bound: another
// thread's exchange may be waiting, in its own callback, for the lock this
// thread holds. It takes its lock if free, or waits for it at most its own
// receive time-out (the backend's, or kHostReceiveAllowance behind the host's
// callbacks), and otherwise fails with an Error line. Exchanges started on a
// thread that holds none wait in turn as long as it takes.
//
// The slots are read without a lock that every exchange shares: the host
// path reads one atomic pointer; an installed backend is pinned by a count of
// its own, which a setter waits for before it lets the backend go (and
// reuses the object for a later backend).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fifo_mutex.h"
#include "core/reply_readings.h"
#include "core/result.h"
#include "core/text.h" // the byte-list forms of the log lines

namespace torva {

inline constexpr std::string_view kCanSlotTarget = "qv_torva_sdk::callback::can";

// One received CAN or CAN FD message. Empty data means nothing arrived.
struct CanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};

using CanSendFn = std::function<Result<void>(uint8_t slave, uint32_t can_id, std::vector<uint8_t> data)>;
// expected_id 0 accepts any identifier; expected_frames is 1 for one frame and
// 0 for a multi-frame reply that the backend recognises by the identifier.
using CanReceiveFn = std::function<Result<CanFrame>(uint8_t slave, uint32_t expected_id, uint8_t expected_frames)>;
// Drops the frames the backend holds for `can_id` (received but not yet asked
// for) and hands them back, oldest first. `waiting_too`: also what waits in
// the adapter unread, taken in without waiting.
using CanDiscardFn = std::function<std::vector<CanFrame>(uint32_t can_id, bool waiting_too)>;
// The longest a receive for these arguments may take before it reports no reply.
using CanReceiveTimeoutFn = std::function<std::chrono::milliseconds(uint32_t expected_id, uint8_t expected_frames)>;

// The longest an adapter's receive that polls `attempts` read windows of
// `window` takes, with `pause(i)` after window i (i counted from `first`).
std::chrono::milliseconds polled_receive_time(int first, int attempts, std::chrono::milliseconds window,
                                              std::chrono::milliseconds (*pause)(int));

// How long an exchange started from inside another exchange's host callback
// waits for its lock behind the host's receive callback (or a backend that
// names no receive time-out): the host times its receive itself, so the
// library allows it this long.
inline constexpr std::chrono::milliseconds kHostReceiveAllowance{1000};

// One adapter channel's functions. An empty send or receive leaves that half
// to the host's callbacks. The exchange lock belongs to the channel: the
// exchanges through it hold it from before their send to the end of their
// receive. Without one, exchanges lock what their replies are matched on.
// `receive_timeout` tells how long `receive` may wait (see can_request).
struct CanBackend {
    CanSendFn send;
    CanReceiveFn receive;
    CanDiscardFn discard;
    std::shared_ptr<FifoMutex> exchange_lock;
    CanReceiveTimeoutFn receive_timeout;
};

// What the reply of an exchange is recognised by.
class CanReplyKey {
  public:
    // A CAN 2.0 reply on the request's own identifier.
    static CanReplyKey identifier(uint32_t can_id) { return {Kind::Identifier, can_id & 0x7FF}; }
    // A CAN FD reply of the request's slave and master (bits 16-23 and 8-15).
    static CanReplyKey fd_pair(uint32_t can_id) { return {Kind::FdPair, can_id >> 8 & 0xFFFF}; }
    // A CAN 2.0 reply on any identifier: waits for every CAN 2.0 exchange.
    static CanReplyKey any_identifier() { return {Kind::AnyIdentifier, 0}; }

    enum class Kind : uint8_t { Identifier, FdPair, AnyIdentifier };
    Kind kind;
    uint32_t value; // the identifier, or slave << 8 | master

  private:
    CanReplyKey(Kind k, uint32_t v) : kind(k), value(v) {}
};

// Says of a received frame that it answers an earlier request, not this
// one: the exchange drops it and receives again. The caller bounds how often
// it says so.
using CanEarlierReply = std::function<bool(const CanFrame &frame)>;

// What the reply of a request looks like, as its protocol tells
// (core/reply_readings.h): a reply names no request, so the exchanges that
// could take each other's replies keep one ledger of the readings of what
// came.
struct CanReplyRule {
    // The shape of this request's reply.
    ReplyShape shape;
    // What a received reply could answer (its key left for the exchange to
    // fill in): its group and exact shape, or (an exception, an
    // acknowledgement whose bytes are not examined) the whole group.
    // `whole`: the reply as a receive delivered it; otherwise one frame
    // dropped from the backend's buffer, which counts as a reply only when
    // it closes one (none otherwise). None as well for bytes that are no
    // reply at all: a receive hands them to the caller as before.
    std::function<std::optional<ReplyForm>(std::span<const uint8_t> data, bool whole)> form;
    // The reply carries values (a read, a status): only a reply owed to this
    // very call answers it. Otherwise (a write, a setting) the reply to the
    // very same request bytes from another call answers it too: the hand
    // holds those values either way.
    bool values = true;
    // A reply of the whole group acknowledges (it is never a refusal): for a
    // write, one owed to the very same request bytes answers it too.
    bool group_acknowledges = false;
    // The registers (or parameters) the request writes: an earlier write's
    // reply to the very same bytes answers it only while no request wrote
    // other values to them in between.
    WrittenRegisters writes;
};

// One request and its reply: drops the frames held for `can_id`, sends
// `data` on it, lets `pause` pass and receives the reply as can_receive does
// (`expected_id` 0: any identifier); a frame that `earlier` finds to answer
// an earlier request is dropped and the receive made again, each with the
// backend's (or the host's) own wait. The whole exchange holds what `key`
// calls for. An exchange started from inside a host callback of an exchange
// that holds the same lock on this thread fails instead of waiting for
// itself; one that needs another lock waits for it at most the receive
// time-out of its own backend (kHostReceiveAllowance behind the host's
// callbacks), then fails. Either failure logs an Error line.
Result<CanFrame> can_request(CanReplyKey key, uint8_t slave, uint32_t can_id, std::span<const uint8_t> data,
                             uint32_t expected_id, uint8_t expected_frames,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                             const CanEarlierReply &earlier = {});

// How long after the request's receive gave up its reply may still come
// and is never taken for another request's, in receive times of the way
// (the adapter's own receive time; behind the host's callbacks, how long
// the receive that gave up waited): a reply up to kCanLateReplyBound
// receive times after its request answers nobody else.
inline constexpr int kCanDoubtReceives = 2;
inline constexpr int kCanLateReplyBound = 1 + kCanDoubtReceives;
// How late after its request, in receive times, a reply past the bound may
// still come and be kept among the readings of what came.
inline constexpr int kCanLateHorizonReceives = 10;
// How long after a reply went unseen what the backend holds is dropped
// before each request, also what still waits in an adapter.
inline constexpr std::chrono::seconds kCanStaleInputHorizon{5};
// The longest pause an adapter's receive makes after a read that got
// nothing: a receive that returns nothing shows its key quiet only until
// that long before it returned.
inline constexpr std::chrono::milliseconds kCanPollPauseMax{5};
// A receive that hands over a frame within this long of being called found
// it waiting: it came before the receive began.
inline constexpr std::chrono::microseconds kCanWaitingFrame{100};

// One request and its reply, as the reply's protocol describes it (`rule`),
// under the lock of `key` (a single CAN 2.0 identifier or a CAN FD pair) or
// the adapter channel's. The exchanges under one lock share a ledger of the
// readings of what came (core/reply_readings.h). Every request is noted when
// it goes out; its reply in time comes within kCanLateReplyBound receive
// times of it, a late one within kCanLateHorizonReceives. Every reply seen
// (also those dropped before a request) moves the readings on. A reply is
// taken only when every reading makes it this request's (or, for a write or
// setting, the reply to the very same bytes from another call); one that may
// be another request's is let pass: the exchange receives on until its own
// reply can no longer come in time, then sends again in a try of its own (a
// few times at most). An empty frame: no reply.
Result<CanFrame> can_request(CanReplyKey key, uint8_t slave, uint32_t can_id, std::span<const uint8_t> data,
                             uint32_t expected_id, uint8_t expected_frames, std::chrono::milliseconds pause,
                             const CanReplyRule &rule);

// Sends one frame that awaits no reply; empty data goes out as one zero byte.
Result<void> can_send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);

// One receive outside an exchange (nothing keeps another exchange from
// taking the reply): as the installed backend or the host's callback
// decides. A single frame (expected_frames 1) longer than 64 bytes is
// refused.
Result<CanFrame> can_receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames);

// Forgets frames already buffered for `can_id`, so that a late reply to an
// earlier request cannot answer the next one. Buffers live in the adapter
// backends; with the host's callbacks the host keeps its own and nothing is
// done here.
void can_discard_pending(uint32_t can_id);

// For tests: how many replies the ledger that the exchanges of `key` share
// (behind the host's callbacks the key's, on an adapter the channel's) still
// owes; it waits for the exchange lock like an exchange.
size_t can_replies_owed(CanReplyKey key);

// Install or replace what the slots hold (all of it, or one half); an empty
// backend gives the slots back to the host's callbacks. Returns once every
// call through the replaced backend has ended.
void set_can_backend(CanBackend backend);
void set_can_send_backend(CanSendFn send);
void set_can_receive_backend(CanReceiveFn receive, CanDiscardFn discard = {},
                             std::shared_ptr<FifoMutex> exchange_lock = {}, CanReceiveTimeoutFn receive_timeout = {});

// True while the installed backend is the one with this exchange lock.
bool can_slots_hold(const std::shared_ptr<FifoMutex> &exchange_lock);

// Whether this thread holds a CAN exchange lock: it runs inside a host
// callback of an exchange (or in the exchange itself).
bool can_exchange_held_on_this_thread();

// For tests: whether an exchange with the host's callbacks waits for the lock
// of `key` (held by another), and how many backend objects the slots keep
// (installed and kept for reuse).
bool can_exchange_lock_waited_for(CanReplyKey key);
size_t can_slot_backends_kept();

// While one is alive, the CAN frames of the thread that made it go through
// `backend` instead of the slots; other threads still use the slots. A scan
// probes an adapter this way without taking the slots from the handlers that
// use them. They nest; each ends on the thread that made it.
class ScopedCanBackend {
  public:
    explicit ScopedCanBackend(CanBackend backend);
    ~ScopedCanBackend();
    ScopedCanBackend(const ScopedCanBackend &) = delete;
    ScopedCanBackend &operator=(const ScopedCanBackend &) = delete;

  private:
    const CanBackend backend_;
    const CanBackend *const outer_;
};

// Counts the open CAN and CAN FD device handlers (held by each for its
// life): an adapter installed in the slots is in use while one is open.
class CanHandlerOpen {
  public:
    CanHandlerOpen();
    ~CanHandlerOpen();
    CanHandlerOpen(const CanHandlerOpen &) = delete;
    CanHandlerOpen &operator=(const CanHandlerOpen &) = delete;
};
bool can_handler_open();
int can_handlers_open();

// "0x0a"-style texts, one per byte; callers join them with ", ".
std::vector<std::string> format_hex_bytes(std::span<const uint8_t> bytes);

} // namespace torva
