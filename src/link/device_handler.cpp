#include "link/device_handler.h"

#include <pthread.h>

#include <new>

#include "can/dfu_in_progress.h"
#include "can/zqwl_adapter.h"
#include "core/forced_unwind.h"

namespace torva {
namespace {

// Device locks this thread holds.
thread_local int t_device_locks_held = 0;

// CAN and CAN FD handlers not closed yet.
std::atomic<int> g_open_can_handlers{0};

// The ZQWL adapter is process-wide: it is closed once nothing uses it any
// more; while something does, an Info line names it.
void close_zqwl_unless_used() {
    if (!zqwl_is_open()) return;
    const char *user = nullptr;
    if (g_open_can_handlers.load() > 0)
        user = "another CAN handler";
    else if (can_handler_open())
        user = "the data collector of a closed CAN handler";
    else if (dfu_in_progress())
        user = "a CAN firmware update";
    if (user != nullptr) {
        TLOG_INFO(log::kConnectionTarget, "ZQWL adapter left open: {} still uses it", user);
        return;
    }
    zqwl_close();
}

// Host cancellation stays pending while the calling thread closes the
// adapter where no exception may leave (its pause is a cancellation point).
class CancellationHeld {
  public:
    CancellationHeld() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~CancellationHeld() { (void)pthread_setcancelstate(old_, &old_); }
    CancellationHeld(const CancellationHeld &) = delete;
    CancellationHeld &operator=(const CancellationHeld &) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace

CanHandlerUse::CanHandlerUse() : counted_(std::in_place) { g_open_can_handlers.fetch_add(1); }

void CanHandlerUse::handler_closed(bool close_zqwl) {
    if (close_zqwl) close_zqwl_.store(true);
    if (handler_open_.exchange(false)) g_open_can_handlers.fetch_sub(1);
}

CanHandlerUse::~CanHandlerUse() {
    if (handler_open_.exchange(false)) g_open_can_handlers.fetch_sub(1);
    counted_.reset();
    if (!close_zqwl_.load()) return;
    // The last of the handler and its collectors to go: the handler's close
    // left the adapter to it. (Nothing here runs host code, and cancellation
    // is held: no forced unwind can come.)
    CancellationHeld held;
    guarded_void([] { close_zqwl_unless_used(); });
}

template <typename Wanted>
bool DeviceLock::wait_for_turn(uint64_t ticket, Wanted wanted, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mutex_);
    try {
        const auto turn_or_not_wanted = [&] { return serving_ == ticket || !wanted(); };
        if (deadline == std::chrono::steady_clock::time_point::max())
            cv_.wait(l, turn_or_not_wanted);
        else
            cv_.wait_until(l, deadline, turn_or_not_wanted);
    } catch (...) { // rethrown below: a forced unwind goes on
        // The host cancelled this thread while it waited (the mutex is held
        // again here). Its turn is passed on, now if it has come, else when
        // it comes; otherwise every later caller would wait for it for ever.
        if (give_up_locked(ticket)) {
            l.unlock();
            cv_.notify_all();
        }
        throw;
    }
    if (serving_ != ticket || !wanted()) { // not wanted any more, or the deadline passed
        if (give_up_locked(ticket)) {
            l.unlock();
            cv_.notify_all();
        }
        return false;
    }
    owner_ = std::this_thread::get_id();
    ++t_device_locks_held;
    return true;
}

void DeviceLock::wait_turn(uint64_t ticket) {
    wait_for_turn(ticket, [] { return true; });
}

bool DeviceLock::wait_turn_while(uint64_t ticket, const std::atomic<bool> &wanted) {
    return wait_for_turn(ticket, [&] { return wanted.load(); });
}

bool DeviceLock::wait_turn_until(uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
    return wait_for_turn(ticket, [] { return true; }, deadline);
}

bool DeviceLock::wait_turn_nested_bounded(uint64_t ticket) {
    return wait_turn_nested_bounded(ticket, thread_holds_library_lock());
}

bool DeviceLock::wait_turn_nested_bounded(uint64_t ticket, bool nested) {
    if (!nested) {
        wait_turn(ticket);
        return true;
    }
    return wait_turn_until(ticket, std::chrono::steady_clock::now() + kNestedDeviceWait);
}

void DeviceLock::wake_waiters() {
    // Taking the mutex orders this after a waiter's look at its flag: one
    // that looked before the flag was cleared is asleep in the wait by now.
    { std::lock_guard l(mutex_); }
    cv_.notify_all();
}

void DeviceLock::advance() {
    ++serving_;
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
        abandoned_.erase(abandoned_.begin());
        ++serving_;
    }
}

bool DeviceLock::give_up_locked(uint64_t ticket) {
    if (serving_ != ticket) {
        abandoned_.insert(ticket);
        return false;
    }
    advance();
    return true;
}

void DeviceLock::give_up(uint64_t ticket) {
    bool moved;
    {
        std::lock_guard l(mutex_);
        moved = give_up_locked(ticket);
    }
    if (moved) cv_.notify_all();
}

void DeviceLock::release() {
    --t_device_locks_held;
    {
        std::lock_guard l(mutex_);
        owner_ = std::thread::id{};
        advance();
    }
    cv_.notify_all(); // after the unlock: the next in turn does not wait for our mutex
}

bool DeviceLock::held_by_this_thread() const {
    std::lock_guard l(mutex_);
    return owner_ == std::this_thread::get_id();
}

bool thread_holds_library_lock() { return t_device_locks_held > 0 || can_exchange_held_on_this_thread(); }

DeviceHandler *wrap_context(DeviceContext ctx) {
    const bool can = ctx.protocol == ProtocolType::Can || ctx.protocol == ProtocolType::CanFd;
    auto *h = new DeviceHandler;
    h->box.shared = std::make_shared<LockedContext>(std::move(ctx));
    if (can) h->box.can_use = std::make_shared<CanHandlerUse>();
    return h;
}

void release_handler(DeviceHandler *h) { delete h; }

namespace {

// Hands the drain of `lc`'s queue to the pool; false when the pool cannot take it.
bool post_drain(const std::shared_ptr<LockedContext> &lc) {
    return guarded(
        [&] {
            spawn_detached([lc]() mutable { drain_commands(std::move(lc)); });
            return true;
        },
        false);
}

// The thread draining `lc` is being ended by host code: the commands behind
// the one that ended it go on on another thread. When none is left, or the
// pool cannot take the drain, the next queued command starts a new one.
void hand_over_drain(const std::shared_ptr<LockedContext> &lc) noexcept {
    {
        std::lock_guard q(lc->queue_mutex);
        if (lc->queued.empty()) {
            lc->draining = false;
            return;
        }
    }
    if (!post_drain(lc)) {
        std::lock_guard q(lc->queue_mutex);
        lc->draining = false;
    }
}

} // namespace

void enqueue_command(LockedContext &lc, uint64_t ticket, CommandWrites writes,
                     std::move_only_function<void(DeviceContext &)> command) {
    // Another user of the lock took its turn since the previous command: it
    // must see every command before it, so nothing before it is dropped.
    const uint64_t run = ticket == lc.last_queued_ticket + 1 ? lc.run : lc.run + 1;
    lc.queued.push_back({ticket, run, writes, std::move(command)});
    lc.last_queued_ticket = ticket;
    lc.run = writes.barrier() ? run + 1 : run;
    if (writes.barrier()) return;
    // The run's commands are the last ones queued; the newest keeps its place.
    for (size_t i = lc.queued.size() - 1; i-- > 0 && lc.queued[i].run == run;) {
        if (!writes.covers(lc.queued[i].writes)) continue;
        try {
            lc.lock.give_up(lc.queued[i].ticket);
        } catch (const std::bad_alloc &) {
            continue; // its turn is still owed: it stays and runs
        }
        lc.queued.erase(lc.queued.begin() + static_cast<ptrdiff_t>(i));
    }
}

namespace {

// Whether a command still queued in the run of `next` (taken from the queue's
// front) covers it.
bool superseded_in_queue(LockedContext &lc, const QueuedCommand &next) {
    if (next.writes.barrier()) return false;
    std::lock_guard q(lc.queue_mutex);
    for (const auto &e : lc.queued) {
        if (e.run != next.run) break; // the run's commands come first
        if (e.writes.covers(next.writes)) return true;
    }
    return false;
}

} // namespace

void drain_commands(std::shared_ptr<LockedContext> lc) {
    for (;;) {
        QueuedCommand next;
        {
            std::lock_guard q(lc->queue_mutex);
            if (lc->queued.empty()) {
                lc->draining = false;
                return;
            }
            next = std::move(lc->queued.front());
            lc->queued.pop_front();
        }
        TicketGuard guard(*lc, next.ticket);
        // Taken from the queue, it waited for its turn where no newer command
        // could see it: it starts only if none queued since covers it.
        if (superseded_in_queue(*lc, next)) continue;
        // A failing command ends alone; the ones after it still run. Host code
        // that ends this thread hands them to another (the guard serves this
        // command's ticket as the unwind goes on).
        guarded(
            [&] {
                next.op(lc->ctx);
                return 0;
            },
            0, [&] { hand_over_drain(lc); });
    }
}

void start_draining(const std::shared_ptr<LockedContext> &lc) {
    // When the pool cannot take the task, run the queue on this thread so no
    // ticket is left unserved.
    if (!post_drain(lc)) drain_commands(lc);
}

namespace {

// The ZQWL step of a close: the handler's use ends, and the adapter closes
// once its collectors are gone too (at once when it has none).
void close_zqwl_after(std::shared_ptr<CanHandlerUse> use) {
    if (!use) { // not a CAN handler, closed as one
        close_zqwl_unless_used();
        return;
    }
    use->handler_closed(true);
    if (use.use_count() > 1 && zqwl_is_open())
        TLOG_INFO(log::kConnectionTarget, "ZQWL adapter left open: a data collector of this handler still uses it; "
                                          "it is closed once the handler's last collector is freed");
    use.reset(); // the last share, this one or a collector's, closes it
}

} // namespace

void close_handler(DeviceHandler *h, CloseStep step) {
    if (h == nullptr) return;
    std::shared_ptr<LockedContext> lc = h->box.shared;
    auto run_step = [step](DeviceContext &ctx) {
        if (step == CloseStep::SerialLinks) (void)ctx.close_modbus(); // a failed disconnect still releases
        return 0;
    };
    // The close steps queued behind the commands already queued, which run
    // after the close returns; the handler is released at once.
    auto close_later = [&] {
        if (step == CloseStep::SerialLinks) spawn_on_device(h, run_step);
        if (step == CloseStep::ZqwlAdapter) {
            // The handler's use of the adapter ends behind its queued commands.
            spawn_on_device(h, [use = std::move(h->box.can_use)](DeviceContext &) mutable {
                close_zqwl_after(std::move(use));
                return 0;
            });
        }
        release_handler(h);
    };
    if (lc && lc->lock.held_by_this_thread()) {
        // Called from a host callback of one of this handler's own operations:
        // waiting here would wait for itself.
        TLOG_WARN(log::kConnectionTarget, "Device handler closed from inside one of its own operations: the "
                                          "commands queued on it run after the close returns");
        close_later();
        return;
    }
    if (lc && thread_holds_library_lock()) {
        // Called from a host callback of another operation: the handler's
        // holder may be waiting for this thread, so the close waits a while
        // only, then leaves the steps to the handler's queue.
        if (!lc->lock.wait_turn_nested_bounded(lc->lock.take_ticket())) {
            TLOG_WARN(log::kConnectionTarget,
                      "Device handler closed from inside a host callback of another operation while it was busy "
                      "for {} ms: the commands queued on it run after the close returns",
                      kNestedDeviceWait.count());
            close_later();
            return;
        }
        TicketGuard held(*lc, TicketGuard::TurnTaken{});
        guarded([&] { return run_step(lc->ctx); }, 0);
    } else {
        // The ticket comes after every queued command: they all run first.
        with_device(h, 0, run_step);
    }
    lc.reset();
    // The handler's use ends here unless a data collector shares it: the
    // collector still uses the adapter then. The queue's drain task may still
    // hold the context for a moment; it counts for nothing.
    std::shared_ptr<CanHandlerUse> use = std::move(h->box.can_use);
    release_handler(h);
    if (step == CloseStep::ZqwlAdapter)
        close_zqwl_after(std::move(use));
    else if (use)
        use->handler_closed(false);
}

} // namespace torva
