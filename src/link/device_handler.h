// The device handler: the host's opaque handle on one connection.
//
// A handler is a heap box holding a shared pointer to the locked context. The
// device lock is FIFO-fair (a ticket lock): operations on one handler reach the
// device in the order they were called, a fast collector cannot starve host
// calls, and a fire-and-forget command takes its ticket when the export is
// called, so a getter called after it sees its effect.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "link/device_context.h"

namespace torva {

class DeviceLock {
  public:
    uint64_t take_ticket();
    // Blocks until it is `ticket`'s turn; the caller then holds the lock.
    void wait_turn(uint64_t ticket);
    void release();
    bool held_by_this_thread() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
    std::thread::id owner_;
};

struct LockedContext {
    explicit LockedContext(DeviceContext c) : ctx(std::move(c)) {}
    DeviceLock lock;
    DeviceContext ctx;

    // Fire-and-forget commands waiting for their turn, in ticket order. One
    // drain task per handler runs them, so queued commands occupy one worker
    // thread, not one each.
    std::mutex queue_mutex;
    std::deque<std::pair<uint64_t, std::move_only_function<void(DeviceContext &)>>> queued;
    bool draining = false;
};

// What a DeviceHandler* points to.
struct HandlerBox {
    std::shared_ptr<LockedContext> shared;
};

} // namespace torva

// The C handle type (opaque to the host).
struct DeviceHandler {
    torva::HandlerBox box;
};

namespace torva {

DeviceHandler *wrap_context(DeviceContext ctx);
void release_handler(DeviceHandler *h);

// Holds the device lock for one operation on a held ticket.
class TicketGuard {
  public:
    TicketGuard(LockedContext &lc, uint64_t ticket) : lc_(lc) { lc_.lock.wait_turn(ticket); }
    ~TicketGuard() { lc_.lock.release(); }
    TicketGuard(const TicketGuard &) = delete;
    TicketGuard &operator=(const TicketGuard &) = delete;

  private:
    LockedContext &lc_;
};

// Runs `op(DeviceContext&)` under the device lock on the calling thread and
// returns its value, or `failure` for a NULL handler, an exception, or a call
// made from a host callback of an operation that holds this handler's lock
// (it would wait for itself).
template <typename Op, typename R> R with_device(DeviceHandler *h, R failure, Op &&op) noexcept {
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
            TicketGuard guard(*lc, lc->lock.take_ticket());
            return op(lc->ctx);
        },
        failure);
}

// Runs queued commands of one handler in ticket order until none is left.
void drain_commands(std::shared_ptr<LockedContext> lc);
// Queues drain_commands on the pool; if that is impossible, drains here.
void start_draining(std::shared_ptr<LockedContext> lc);

// Queues `op(DeviceContext&)` as a fire-and-forget command. The ticket is
// taken now, so commands on one handler run in call order and a later
// blocking call sees their effect; the queue holds its own share of the
// context, so closing the handler right after is safe.
template <typename Op> void spawn_on_device(DeviceHandler *h, Op &&op) noexcept {
    if (h == nullptr) return;
    std::shared_ptr<LockedContext> lc = h->box.shared;
    if (!lc) return;
    try {
        std::move_only_function<void(DeviceContext &)> command(
            [op = std::forward<Op>(op)](DeviceContext &ctx) mutable { (void)op(ctx); });
        bool start = false;
        {
            std::unique_lock q(lc->queue_mutex);
            const uint64_t ticket = lc->lock.take_ticket();
            try {
                lc->queued.emplace_back(ticket, std::move(command));
            } catch (...) {
                // Serve the ticket anyway, or every later call would wait for it.
                q.unlock();
                TicketGuard served(*lc, ticket);
                throw;
            }
            start = !lc->draining;
            lc->draining = true;
        }
        if (start) start_draining(std::move(lc));
    } catch (...) {
        // Out of memory: the command is dropped, as a failed command would be.
    }
}

} // namespace torva
