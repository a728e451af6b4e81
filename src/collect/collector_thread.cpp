#include "collect/collector_thread.h"

#include <sys/prctl.h>

#include <cxxabi.h>
#include <exception>
#include <system_error>

#include "core/log.h"
#include "core/runtime.h"

namespace torva::collect {
namespace {

// The collector whose loop this thread runs, if any.
thread_local const DataCollector *t_collector = nullptr;

// Marks the thread's end when it goes out of scope, also when host code
// ends the thread.
struct EndMark {
    ThreadOutcome &outcome;
    ~EndMark() { outcome.mark_ended(); }
};

void run_collector_thread(std::shared_ptr<DataCollector> c, std::shared_ptr<ThreadOutcome> outcome) {
    EndMark end{*outcome};
    t_collector = c.get();
    // The loop sleeps the rest of every period, and a period only ends when
    // the sleeper wakes. By default the kernel may wake a thread up to 50 us
    // late to batch wake-ups: 5% of a 1 kHz period lost on every one. Ask for
    // wake-ups on time, for this thread (threads started from it, e.g. by a
    // host callback, inherit it; the host's own threads keep theirs).
    prctl(PR_SET_TIMERSLACK, kCollectorTimerSlackNs, 0, 0, 0);
    try {
        InRuntime in_pool(collector_runtime());
        c->run();
    } catch (abi::__forced_unwind &) {
        c->running.store(false);
        throw;
    } catch (const std::exception &e) {
        outcome->fault = e.what();
        c->running.store(false);
    } catch (...) {
        outcome->fault = "unknown exception";
        c->running.store(false);
    }
}

} // namespace

void ThreadOutcome::mark_ended() {
    {
        std::lock_guard l(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

void ThreadOutcome::wait_ended() {
    std::unique_lock l(mutex_);
    // The plain wait, not the one taking a predicate: a cancellation unwinds
    // straight from the library's wait into this frame, leaving no frame of
    // ours behind whose stack poisoning AddressSanitizer would trip over.
    while (!ended_)
        cv_.wait(l);
}

bool ThreadOutcome::wait_ended_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mutex_);
    while (!ended_)
        if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return ended_;
    return true;
}

ThreadSlot::~ThreadSlot() {
    std::lock_guard l(mutex_); // orders this with the start that filled the slot
    if (started && started->thread.joinable()) started->thread.detach();
}

bool ThreadSlot::held() const {
    std::lock_guard l(mutex_);
    return held_;
}

SlotHold::SlotHold(ThreadSlot &slot, std::optional<std::chrono::steady_clock::time_point> deadline) : slot_(slot) {
    std::unique_lock l(slot_.mutex_);
    // Plain waits (see ThreadOutcome::wait_ended).
    while (slot_.held_) {
        if (!deadline)
            slot_.released_.wait(l);
        else if (slot_.released_.wait_until(l, *deadline) == std::cv_status::timeout && slot_.held_)
            return;
    }
    slot_.held_ = held_ = true;
}

SlotHold::~SlotHold() {
    if (!held_) return;
    {
        std::lock_guard l(slot_.mutex_);
        slot_.held_ = false;
    }
    slot_.released_.notify_all();
}

bool on_collector_thread(const DataCollector &c) { return t_collector == &c; }

namespace {

// How long a call waits for the slot and the thread: as long as it takes, or,
// inside a host callback of another call, kNestedDeviceWait from its start,
// since the collector (or a wait holding the slot for it) may be waiting for
// what this thread holds.
std::optional<std::chrono::steady_clock::time_point> nested_deadline() {
    if (!thread_holds_library_lock()) return std::nullopt;
    return std::chrono::steady_clock::now() + kNestedDeviceWait;
}

// A call from inside a host callback that the collector's thread outlasted.
void log_gave_up(CollectorCall call) {
    const auto ms = kNestedDeviceWait.count();
    switch (call) {
    case CollectorCall::Start:
        TLOG_ERROR(kCollectorTarget,
                   "data_collector_start from inside a host callback gave up after {} ms: another thread waits for "
                   "the collector's thread, which may be waiting for what this thread holds",
                   ms);
        break;
    case CollectorCall::Wait:
        TLOG_ERROR(kCollectorTarget,
                   "data_collector_wait from inside a host callback gave up after {} ms: the collector's thread may "
                   "be waiting for what this thread holds; it ends once the callback has returned, wait for it "
                   "again then",
                   ms);
        break;
    case CollectorCall::Free:
        TLOG_ERROR(kCollectorTarget,
                   "data_collector_free from inside a host callback gave up waiting after {} ms: the collector's "
                   "thread may be waiting for what this thread holds; it ends on its own once the callback has "
                   "returned",
                   ms);
        break;
    }
}

} // namespace

int start_collector(std::shared_ptr<DataCollector> c, std::shared_ptr<ThreadSlot> slot) {
    // The collector's own thread is started and not yet waited for; it must
    // not wait for the slot, which a wait joining it may hold.
    if (on_collector_thread(*c)) return 0;
    const SlotHold hold(*slot, nested_deadline());
    if (!hold) {
        log_gave_up(CollectorCall::Start);
        return -1;
    }
    if (slot->started) return 0;
    bool expected = false;
    if (!c->running.compare_exchange_strong(expected, true)) {
        TLOG_WARN(kCollectorTarget, "Data collector is already running");
        return 0;
    }
    try {
        auto outcome = std::make_shared<ThreadOutcome>();
        std::thread t(run_collector_thread, c, outcome);
        slot->started = CollectorThread{std::move(t), std::move(outcome)};
    } catch (const std::exception &) {
        // std::system_error from the system refusing the thread, or out of memory
        c->running.store(false);
        return -1;
    }
    return 0;
}

void stop_collector(DataCollector &c) {
    if (!c.running.exchange(false)) return;
    // A step waiting for the device lock gives its turn up now: the holder
    // may be this very thread (a host callback), about to wait for the
    // collector's thread.
    c.device->lock.wake_waiters();
    TLOG_INFO(kCollectorTarget, "Data collector stop signal sent");
}

bool wait_collector(const DataCollector &c, std::shared_ptr<ThreadSlot> slot, CollectorCall call) {
    if (on_collector_thread(c)) {
        TLOG_WARN(kCollectorTarget, "Data collector wait called on its own thread: it cannot wait for itself");
        return true;
    }
    // Inside a host callback of another call the collector may be waiting,
    // in its step, for a lock this thread holds: the wait is bounded.
    const auto deadline = nested_deadline();
    const SlotHold hold(*slot, deadline); // `slot` keeps the slot alive if the handle is freed meanwhile
    if (!hold) {
        log_gave_up(call);
        return false;
    }
    if (!slot->started) return true;
    // The thread stays in the slot until the join has returned. Waiting and
    // joining are cancellation points: a host that cancels this thread
    // meanwhile leaves the thread there, joinable, for a later wait or free.
    // The wait for the thread's end comes first, so that such a cancellation
    // lands in a condition wait rather than inside pthread_join, which
    // ThreadSanitizer cannot follow.
    if (!deadline) {
        slot->started->outcome->wait_ended();
    } else if (!slot->started->outcome->wait_ended_until(*deadline)) {
        log_gave_up(call);
        return false;
    }
    slot->started->thread.join();
    const std::shared_ptr<ThreadOutcome> outcome = std::move(slot->started->outcome);
    slot->started.reset();
    if (outcome->fault) TLOG_ERROR(kBufferTarget, "Data collector thread join failed: {}", *outcome->fault);
    return true;
}

void free_collector(DataCollectorHandle *h) {
    stop_collector(*h->collector);
    // On its own thread the collector ends once the host callback returns;
    // the thread holds its own share, and the slot detaches it. So does a
    // thread that a wait from inside a host callback gave up on.
    if (!on_collector_thread(*h->collector)) (void)wait_collector(*h->collector, h->slot, CollectorCall::Free);
    delete h;
}

} // namespace torva::collect
