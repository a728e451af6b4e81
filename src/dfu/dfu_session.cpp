/*
 * Carries one slave's update from state change to host notification in two steps. Changes are
 * appended to a numbered queue under the session mutex; one delivering thread, named by reporter_,
 * later pops them and calls the hooks with the mutex released. delivered_ follows queued_, which
 * tells wait_reported when it may return. An ending state first gives back the tokens, port and
 * CAN count, and DfuSessionGuard uses the same path for a start that leaves early.
 */
#include "dfu/dfu_session.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "can/dfu_in_progress.h"
#include "can/zqwl_adapter.h"
#include "core/forced_unwind.h"
#include "core/log.h"
#include "core/runtime.h"
#include "dfu/firmware_file.h"
#include "link/host_callbacks.h"

namespace torva {
namespace {

// Depth of firmware-update callbacks on this thread.
thread_local int callback_depth = 0;

// Marks this thread for the length of one hook call, also when the hook throws. A count rather
// than a flag, so that an inner scope ending leaves the outer one marked.
struct InCallback {
    InCallback() { ++callback_depth; }
    ~InCallback() { --callback_depth; }
    InCallback(const InCallback &) = delete;
    InCallback &operator=(const InCallback &) = delete;
};

// set_state locks this while the session mutex is held, so code holding it must not go on to lock
// a session.
std::mutex &can_update_mutex() {
    static auto *m = new std::mutex; // process-wide, never destroyed
    return *m;
}

} // namespace

bool dfu_running(DfuState state) {
    return state == DfuState::Starting || state == DfuState::Started || state == DfuState::Transfer;
}

void DfuSession::set_state(DfuState next) {
    if (next == state) return;
    state = next;
    if (next == DfuState::Completed || next == DfuState::Aborted) {
        // request_stop runs registered stop callbacks on this thread, with the session mutex held:
        // such a callback must not lock the session.
        if (abort_token) abort_token->request_stop();
        if (listen_token) listen_token->request_stop();
        // The field is emptied before the release, so a later Aborted after Completed finds no
        // port to release again.
        if (port) std::exchange(port, nullptr)->release();
        // Held through the check below, so that no update can be counted between finding none in
        // progress and closing the adapter.
        std::lock_guard counted(can_update_mutex());
        if (counted_as_can_update) {
            counted_as_can_update = false;
            dfu_can_update_ended();
        }
        // Another slave's CAN update may still need the adapter.
        if (next == DfuState::Completed && !dfu_in_progress()) zqwl_close();
    }
    // An aborted update's host hears of no progress it had not heard of.
    if (next == DfuState::Aborted)
        while (!reports_.empty() && !reports_.back().state_hook)
            reports_.pop_back();
    // The loop above stops at the first state from the back: a queue of Transfer, 0.5 becomes
    // Transfer, Aborted.
    queue_state_report(next);
}

void DfuSession::abort_unbegun_start() {
    if (state != DfuState::Aborted) {
        set_state(DfuState::Aborted);
        return;
    }
    queue_state_report(DfuState::Aborted);
}

void DfuSession::queue_state_report(DfuState reported) {
    if (!state_hook) return;
    reports_.push_back(Report{state_hook, nullptr, reported, 0, ++queued_});
    // Progress leaves this mark alone: with a state numbered 4 and progress numbered 5,
    // wait_reported waits only for 4.
    state_queued_ = queued_;
}

void DfuSession::notify_progress(float progress) {
    if (!progress_hook) return;
    // A state at the back has no progress hook, so a new value is never merged into one queued
    // ahead of that state.
    if (!reports_.empty() && reports_.back().progress_hook == progress_hook) { // not delivered yet: replaced
        reports_.back().progress = progress;
        reports_.back().number = ++queued_;
        return;
    }
    reports_.push_back(Report{nullptr, progress_hook, DfuState::Idle, progress, ++queued_});
}

void DfuSession::deliver_reports() {
    std::unique_lock lock(mutex);
    // The bound is read at entry, so a steady flow of new reports cannot keep the caller
    // delivering without end.
    deliver_locked(lock, queued_);
}

void DfuSession::deliver_locked(std::unique_lock<std::mutex> &lock, uint64_t last) {
    // Also true when a hook comes back in on the delivering thread itself: it returns instead of
    // calling hooks recursively.
    if (reporter_ != std::thread::id{}) { // that thread delivers these after its own
        lock.unlock();
        return;
    }
    reporter_ = std::this_thread::get_id();
    // Queued meanwhile by threads that found this one delivering and have
    // returned (or left when host code ends this thread): they go on on the
    // main pool, in order.
    const auto finish = [&] {
        // Done before reporter_ is cleared but under the same lock: the new task cannot look at
        // reporter_ until it is empty, or it would leave its reports behind.
        hand_reports_over_locked();
        reporter_ = std::thread::id{};
        lock.unlock();
        reported_.notify_all();
    };
    // A replaced value can pass the bound: with `last` 5, progress 5 renumbered to 6 is left for
    // the hand-over.
    while (!reports_.empty() && reports_.front().number <= last) {
        // Moved out before unlocking, since other threads may change the queue during the hook;
        // the report's shared_ptr keeps the hook alive.
        Report report = std::move(reports_.front());
        reports_.pop_front();
        lock.unlock();
        try {
            InCallback inside;
            if (report.state_hook)
                (*report.state_hook)(report.state);
            else
                (*report.progress_hook)(report.progress);
        } catch (...) { // host code ends this thread (a forced unwind): rethrown
            lock.lock();
            // Counted as delivered although the hook did not finish, or wait_reported would wait
            // for it for ever.
            delivered_ = report.number;
            finish();
            throw;
        }
        lock.lock();
        delivered_ = report.number;
        reported_.notify_all();
    }
    finish();
}

void DfuSession::hand_reports_over_locked() noexcept {
    if (reports_.empty()) return;
    try {
        // The captured shared_ptr keeps the session alive until the task has run, so the session
        // must be owned by a shared_ptr.
        spawn_detached([session = shared_from_this()] { session->deliver_reports(); });
    } catch (...) { // out of memory: the next delivery takes them
    }
}

void DfuSession::wait_reported(bool nested) {
    if (nested || callback_depth > 0) return;
    std::unique_lock lock(mutex);
    const uint64_t last = state_queued_;
    while (delivered_ < last) {
        if (reporter_ == std::thread::id{}) {
            deliver_locked(lock, last);
            // deliver_locked returns unlocked, and the loop reads delivered_ under the lock.
            lock.lock();
            continue;
        }
        // Each wake-up tests both conditions again, because a reporter may stop short of `last`
        // and leave the rest to this thread.
        reported_.wait(lock);
    }
}

void count_can_update(DfuSession &session) {
    std::lock_guard counted(can_update_mutex());
    // Keeps one session to one count, matching the single decrement in set_state.
    if (session.counted_as_can_update) return;
    session.counted_as_can_update = true;
    dfu_can_update_started();
}

bool dfu_call_refused_in_callback(uint8_t slave, std::string_view what) {
    if (callback_depth == 0) return false;
    TLOG_ERROR(kDfuTarget, "[{}] {} called from a firmware-update callback; refused", slave, what);
    return true;
}

DfuSessionGuard::~DfuSessionGuard() noexcept(false) {
    if (!armed_) return;
    {
        std::lock_guard lock(session_->mutex);
        if (dfu_running(session_->state)) session_->set_state(DfuState::Aborted);
        // Released by an exception (host code ending the thread): no host
        // code may run here now.
        if (std::uncaught_exceptions() > 0) {
            // With a reporter at work nothing is needed here: it hands over what is left when it
            // finishes.
            if (session_->reporter_ == std::thread::id{}) session_->hand_reports_over_locked();
            return;
        }
    }
    session_->deliver_reports();
}

DfuStateHook make_dfu_state_hook(std::chrono::steady_clock::time_point started_at, uint8_t slave) {
    return [started_at, slave](DfuState state) {
        TLOG_INFO(kDfuTarget, "DFU state: {}", to_text(state));
        if (state == DfuState::Completed) {
            const auto elapsed = std::chrono::steady_clock::now() - started_at;
            // The cast drops the fraction, so 1.9 seconds are logged as 1.
            const auto seconds =
                elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() : 0;
            TLOG_INFO(kDfuTarget, "DFU completed successfully, {} seconds elapsed", seconds);
        }
        notify_dfu_state(slave, static_cast<uint8_t>(state));
    };
}

DfuProgressHook make_dfu_progress_hook(uint8_t slave) {
    return [slave](float progress) { notify_dfu_progress(slave, progress); };
}

} // namespace torva
