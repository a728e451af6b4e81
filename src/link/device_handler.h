// The device handler: the host's opaque handle on one connection.
//
// A handler is a heap box holding a shared pointer to the locked context. The
// device lock is FIFO-fair (a ticket lock): operations on one handler reach the
// device in the order they were called, a fast collector cannot starve host
// calls, and a fire-and-forget command takes its ticket when the export is
// called, so a getter called after it sees its effect.
//
// A blocking call made on a thread that already holds a device lock or a CAN
// exchange lock (from inside a host callback of an operation) waits for the
// handler at most kNestedDeviceWait: the thread that holds the handler may
// itself be waiting, in a callback, for what this thread holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "can/can_slots.h"
#include "core/log.h"
#include "core/runtime.h"
#include "link/device_context.h"

namespace torva {

// How long a blocking call from inside a host callback of an operation waits
// for another handler before it fails.
inline constexpr std::chrono::milliseconds kNestedDeviceWait{1000};

class DeviceLock {
  public:
    uint64_t take_ticket() { return next_.fetch_add(1, std::memory_order_relaxed); }
    // Blocks until it is `ticket`'s turn; the caller then holds the lock. A
    // waiter whose thread is cancelled gives its turn up.
    void wait_turn(uint64_t ticket);
    // As wait_turn, but only until `deadline`: then the turn is given up and
    // false returned.
    bool wait_turn_until(uint64_t ticket, std::chrono::steady_clock::time_point deadline);
    // As wait_turn, but on a thread that already holds a library lock
    // (thread_holds_library_lock: inside a host callback of an operation) only
    // for kNestedDeviceWait, since the holder may be waiting for what this
    // thread holds; then the turn is given up and false returned.
    bool wait_turn_nested_bounded(uint64_t ticket);
    // As above for a call whose caller decided whether it is nested (from
    // what the thread held when the host called in).
    bool wait_turn_nested_bounded(uint64_t ticket, bool nested);
    // As wait_turn, for a waiter that may stop wanting the lock (a stopped
    // data collector): once `wanted` is found clear, the turn is given up
    // and false returned. True: the caller holds the lock. Whoever clears
    // `wanted` calls wake_waiters, so the waiter looks again at once.
    bool wait_turn_while(uint64_t ticket, const std::atomic<bool> &wanted);
    void wake_waiters();
    void release();
    bool held_by_this_thread() const;
    // Gives `ticket` up without taking its turn: the lock skips it, now if
    // its turn has come, else when it comes. May throw std::bad_alloc (the
    // ticket is then still owed).
    void give_up(uint64_t ticket);
    // Tickets taken so far.
    uint64_t tickets_taken() const { return next_.load(std::memory_order_relaxed); }

  private:
    template <typename Wanted>
    bool wait_for_turn(uint64_t ticket, Wanted wanted,
                       std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Serves the next ticket, skipping those given up. Needs mutex_.
    void advance();
    // give_up with mutex_ held; true when the turn moved on (waiters are to be woken).
    bool give_up_locked(uint64_t ticket);

    std::atomic<uint64_t> next_{0}; // first: next to the command queue (see LockedContext)
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t serving_ = 0;
    std::set<uint64_t> abandoned_; // tickets whose waiters were cancelled, not served yet
    std::thread::id owner_;
};

// What a fire-and-forget command writes, so that a newer command that writes
// all of it may take its place. Commands of one family write the same values
// (positions, speeds, ...) of one slave: `part` 0 for all of them, else one
// part (a finger). A command of family 0 acts or changes a setting: it is a
// barrier, never dropped, and nothing queued before it is dropped for
// anything queued after it.
struct CommandWrites {
    uint8_t family = 0;
    uint8_t slave = 0;
    uint8_t part = 0;

    bool barrier() const { return family == 0; }
    // Whether this command writes everything `older` writes.
    bool covers(const CommandWrites &older) const {
        return !barrier() && family == older.family && slave == older.slave && (part == 0 || part == older.part);
    }
};

struct QueuedCommand {
    uint64_t ticket = 0;
    uint64_t run = 0; // commands of one run have no barrier between them
    CommandWrites writes;
    std::move_only_function<void(DeviceContext &)> op;
};

struct LockedContext {
    explicit LockedContext(DeviceContext c) : ctx(std::move(c)) {}

    // Fire-and-forget commands waiting for their turn, in ticket order. One
    // drain task per handler runs them, so queued commands occupy one worker
    // thread, not one each. Kept together with the ticket counter: queueing
    // a command touches little memory that the worker has touched since.
    // A command that a newer one in the same run covers is dropped from here
    // (enqueue_command), so a loop faster than the link builds no backlog.
    std::mutex queue_mutex;
    bool draining = false;
    std::deque<QueuedCommand> queued;
    uint64_t last_queued_ticket = ~uint64_t{0};
    uint64_t run = 0; // the run the next command joins, unless a barrier comes first

    DeviceLock lock;
    DeviceContext ctx;
};

// A CAN or CAN FD handler's use of the CAN transport, shared with its data
// collectors: counted among the open CAN handlers (CanHandlerOpen) until the
// handler is closed and its last collector is gone, whatever queued work
// still holds the context. While one is counted, discovery leaves the
// adapter installed in the CAN slots alone and a close leaves the ZQWL
// adapter open. A close that closes the ZQWL adapter leaves that to
// whichever goes last, the handler or a collector: the adapter is closed
// then, unless another CAN handler or a CAN firmware update still uses it.
class CanHandlerUse {
  public:
    CanHandlerUse();
    ~CanHandlerUse();
    CanHandlerUse(const CanHandlerUse &) = delete;
    CanHandlerUse &operator=(const CanHandlerUse &) = delete;

    // The handler is closed (once); `close_zqwl`: the ZQWL adapter is to be
    // closed when the last share of this goes.
    void handler_closed(bool close_zqwl);

  private:
    std::optional<CanHandlerOpen> counted_;
    std::atomic<bool> handler_open_{true};
    std::atomic<bool> close_zqwl_{false};
};

// What a DeviceHandler* points to.
struct HandlerBox {
    std::shared_ptr<LockedContext> shared;
    // A CAN or CAN FD handler's use of the CAN transport (null for others).
    std::shared_ptr<CanHandlerUse> can_use;
};

} // namespace torva

// The C handle type (opaque to the host).
struct DeviceHandler {
    torva::HandlerBox box;
};

namespace torva {

DeviceHandler *wrap_context(DeviceContext ctx);
void release_handler(DeviceHandler *h);

// Whether this thread holds a device lock (of any handler, or a firmware
// update's record) or a CAN exchange lock: it runs inside a host callback of
// an operation, and a device lock it waits for may be held by a thread that
// waits for it.
bool thread_holds_library_lock();

// Holds the device lock for one operation on a held ticket.
class TicketGuard {
  public:
    struct TurnTaken {};
    TicketGuard(LockedContext &lc, uint64_t ticket) : lc_(lc) { lc_.lock.wait_turn(ticket); }
    // For a turn the caller already waited for.
    TicketGuard(LockedContext &lc, TurnTaken) : lc_(lc) {}
    ~TicketGuard() { lc_.lock.release(); }
    TicketGuard(const TicketGuard &) = delete;
    TicketGuard &operator=(const TicketGuard &) = delete;

  private:
    LockedContext &lc_;
};

// Runs `op(DeviceContext&)` under the device lock on the calling thread and
// returns its value, or `failure` for a NULL handler, an exception, a call
// made from a host callback of an operation that holds this handler's lock
// (it would wait for itself), or a call from inside a host callback of
// another operation that found the handler busy for kNestedDeviceWait (the
// two could be waiting for each other). Not noexcept: a host callback inside
// `op` may end the thread (see core/forced_unwind.h).
template <typename Op, typename R> R with_device(DeviceHandler *h, R failure, Op &&op) {
    if (h == nullptr) return failure;
    std::shared_ptr<LockedContext> lc = h->box.shared;
    if (!lc) return failure;
    return block_on(
        [&]() -> R {
            if (lc->lock.held_by_this_thread()) {
                TLOG_ERROR(log::kConnectionTarget,
                           "Blocking call on a device handler from inside one of its own operations would deadlock");
                return failure;
            }
            if (!lc->lock.wait_turn_nested_bounded(lc->lock.take_ticket())) {
                TLOG_ERROR(log::kConnectionTarget,
                           "Blocking call on a device handler from inside a host callback of another operation gave "
                           "up after waiting {} ms for the handler: its operation may be waiting for this one",
                           kNestedDeviceWait.count());
                return failure;
            }
            TicketGuard guard(*lc, TicketGuard::TurnTaken{});
            return op(lc->ctx);
        },
        failure);
}

// Slave ids 248 to 255 are reserved on a Modbus bus and have no entry in the
// per-slave table: every export that names a slave refuses them before any
// traffic.
inline bool valid_slave(uint8_t slave) { return slave < kSlaveCount; }

// with_device for an operation on one slave: `failure` for an id above 247.
template <typename Op, typename R> R with_slave(DeviceHandler *h, uint8_t slave, R failure, Op &&op) {
    if (!valid_slave(slave)) return failure;
    return with_device(h, std::move(failure), std::forward<Op>(op));
}

// Appends `command` (holding `ticket`) to the queue of `lc`, whose
// queue_mutex the caller holds, and drops the commands it covers: those of
// its run, queued since the last barrier, whose turn has not begun. A ticket
// taken between the previous command's and this one (a blocking call, a
// collector's read, a close) is a barrier too. A dropped command's ticket is
// given up. Throws only before anything changed.
void enqueue_command(LockedContext &lc, uint64_t ticket, CommandWrites writes,
                     std::move_only_function<void(DeviceContext &)> command);

// Runs queued commands of one handler in ticket order until none is left. A
// command taken from the queue is skipped when, once its turn has come, a
// command of its run still queued covers it. A command whose host code ends
// the thread hands the rest to another thread.
void drain_commands(std::shared_ptr<LockedContext> lc);
// Queues drain_commands on the pool; if that is impossible, drains here.
void start_draining(const std::shared_ptr<LockedContext> &lc);

// What closing a handler does besides releasing it.
enum class CloseStep {
    None,
    SerialLinks, // disconnect the RTU client and release the protobuf link, under the device lock
    ZqwlAdapter, // close the ZQWL adapter after the release
};

// Closes `h`: every command queued on it before the close runs (each within
// its own time-outs) and the operation in flight ends, then `step` runs and
// the handler is released; no host callback of this handler runs after the
// return. Called from inside one of the handler's own operations (a host
// callback), the close cannot wait for itself: the steps are queued behind
// the commands already queued and the handler is released at once.
void close_handler(DeviceHandler *h, CloseStep step);

// Queues `op(DeviceContext&)` as a fire-and-forget command that writes
// `writes`. The ticket is taken now, so commands on one handler run in call
// order and a later blocking call sees their effect; the queue holds its own
// share of the context, so closing the handler right after is safe.
template <typename Op> void spawn_on_device(DeviceHandler *h, CommandWrites writes, Op &&op) {
    if (h == nullptr || !h->box.shared) return;
    LockedContext *lc = h->box.shared.get(); // the drain takes a share of its own
    // Out of memory drops the command, as a failed command would be. (When no
    // worker can take the queue it runs here, and host code may end the thread.)
    guarded(
        [&] {
            std::move_only_function<void(DeviceContext &)> command(
                [op = std::forward<Op>(op)](DeviceContext &ctx) mutable { (void)op(ctx); });
            bool start = false;
            {
                std::unique_lock q(lc->queue_mutex);
                const uint64_t ticket = lc->lock.take_ticket();
                try {
                    enqueue_command(*lc, ticket, writes, std::move(command));
                } catch (...) {
                    // Serve the ticket anyway, or every later call would wait for it.
                    q.unlock();
                    TicketGuard served(*lc, ticket);
                    throw;
                }
                start = !lc->draining;
                lc->draining = true;
            }
            if (start) start_draining(h->box.shared);
            return 0;
        },
        0);
}

// A command that acts or changes a setting: a barrier.
template <typename Op> void spawn_on_device(DeviceHandler *h, Op &&op) {
    spawn_on_device(h, CommandWrites{}, std::forward<Op>(op));
}

// spawn_on_device for a command to one slave: nothing for an id above 247.
template <typename Op> void spawn_on_slave(DeviceHandler *h, uint8_t slave, CommandWrites writes, Op &&op) {
    if (!valid_slave(slave)) return;
    spawn_on_device(h, writes, std::forward<Op>(op));
}
template <typename Op> void spawn_on_slave(DeviceHandler *h, uint8_t slave, Op &&op) {
    spawn_on_slave(h, slave, CommandWrites{}, std::forward<Op>(op));
}

} // namespace torva
