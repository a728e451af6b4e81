// The firmware-update state of one slave id, shared by the start flows, the
// reply handling of a running transfer and stop_dfu.
//
// Every field sits behind the session's own short lock. Every state change
// goes through set_state and every progress value through notify_progress,
// which queue it for the host under that lock; the queue is delivered to the
// hooks (which log and call the host's callbacks) once the lock is released,
// by one thread at a time, in order: one slave's notifications never overlap
// and never change places, and no host code runs under the session lock, so a
// call made from another host callback never waits for host code here.
// `locked` takes the lock, runs its function and then delivers.
//
// A host slower than the transfer never falls behind it: of the progress
// values not yet delivered only the newest is kept (a newer one replaces it
// in the queue), so the host gets at most one stale value after the callback
// under way. Every state is delivered, in order; a progress value still
// waiting when the update reaches Completed goes first (the last chunk's 1.0
// before Completed), one still waiting at Aborted is dropped (the update has
// ended short of it, and the stop that set Aborted waits for no progress).
//
// A firmware-update callback may run while an update holds its locks (on CAN
// the slave record's and the handler's for the whole transfer), so start_dfu
// and stop_dfu called from inside one, for any slave, are refused with an
// Error line (dfu_call_refused_in_callback): two callbacks that stop each
// other's update would otherwise wait for each other for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/enums.h"
#include "core/result.h"
#include "dfu/transfer_port.h"

namespace torva {

using DfuStateHook = std::function<void(DfuState)>;
using DfuProgressHook = std::function<void(float)>;

// True for Starting, Started and Transfer.
bool dfu_running(DfuState state);

// The progress reported after a chunk: the fraction of the image sent once
// `length` bytes at `offset` are, in 32-bit floating point.
inline float dfu_progress(uint64_t offset, size_t length, size_t size) {
    return (static_cast<float>(offset) + static_cast<float>(length)) / static_cast<float>(size);
}

class DfuSession : public std::enable_shared_from_this<DfuSession> {
  public:
    // Guards every field below; set_state and notify_progress need it held.
    std::mutex mutex;

    std::shared_ptr<const DfuStateHook> state_hook;
    std::shared_ptr<const DfuProgressHook> progress_hook;
    // Ends the reply handling of a protobuf OTA transfer.
    std::optional<std::stop_source> abort_token;
    // Ends the serial reader task of a running transfer.
    std::optional<std::stop_source> listen_token;
    // Offset of the OTA chunk being prepared, -1 for none.
    int32_t last_offset = -1;
    DfuState state = DfuState::Idle;
    // Whether the Vorn1 start has finished waiting for the bootloader.
    bool triggered = false;
    // This update is counted among the running CAN updates (dfu_in_progress.h)
    // until it reaches Completed or Aborted.
    bool counted_as_can_update = false;
    // The port a serial transfer opened for the bootloader, released when the
    // update ends.
    std::shared_ptr<TransferPort> port;
    // Made by each begin; stop_dfu requests it so that the start flow still
    // running ends at its next step (a CAN transfer within one exchange).
    std::stop_source start_stop;
    // start_dfu calls of this slave that have neither begun nor been stopped
    // yet (DfuStartCall), and the stop_dfu calls so far: a start that finds
    // the stops changed since its call, when it comes to begin, was stopped
    // before it began.
    int starts_waiting = 0;
    uint64_t stops = 0;
    // Requested (and replaced) by each stop_dfu: the start_dfu calls made
    // before it end their waits before the begin at once.
    std::stop_source unbegun_stop;

    // Stores a new state and queues its report. Completed and Aborted end the
    // update: its CAN count, its tokens and its port are released before the
    // report is queued, and Completed closes the ZQWL adapter unless another
    // CAN update is still running. Aborted drops a progress value that still
    // waits to be delivered. A state equal to the current one changes nothing
    // and reports nothing.
    void set_state(DfuState next);
    // Aborted for a start_dfu that a stop_dfu ended before it began: every
    // such start reports its own end, also when the state is Aborted already
    // (the update before it was aborted, or a stop found the slave idle),
    // where set_state would report nothing.
    void abort_unbegun_start();
    // Queues a progress value for the progress hook, in place of one that
    // still waits to be delivered.
    void notify_progress(float progress);

    // Runs `f` with the lock held, then delivers what it queued; returns
    // what `f` returns.
    template <typename F> decltype(auto) locked(F &&f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            {
                std::lock_guard lock(mutex);
                std::forward<F>(f)();
            }
            deliver_reports();
        } else {
            auto result = [&] {
                std::lock_guard lock(mutex);
                return std::forward<F>(f)();
            }();
            deliver_reports();
            return result;
        }
    }

    // Calls the hooks with the reports queued so far, in order, with the lock
    // released. Called without the lock. When another thread is delivering,
    // returns at once: that thread, or the main pool after it, delivers these
    // too. Reports queued while this call delivers, and those left when host
    // code ends the calling thread, are delivered on the main pool.
    void deliver_reports();
    // Returns once every state queued before the call has reached the hooks
    // (with a progress value queued before it), delivering them itself when
    // no other thread does; progress values queued after the last state are
    // not waited for. On a thread inside a host callback (`nested`: it held a
    // library lock when the host called in) or inside a firmware-update
    // callback it returns at once: the delivering thread's host code may be
    // waiting for this one.
    void wait_reported(bool nested);

  private:
    friend class DfuSessionGuard;
    struct Report {
        std::shared_ptr<const DfuStateHook> state_hook; // set for a state
        std::shared_ptr<const DfuProgressHook> progress_hook; // else set for a progress value
        DfuState state = DfuState::Idle;
        float progress = 0;
        uint64_t number = 0; // queued_ when it was queued (or last replaced)
    };
    // Queues the report of `state` with the state hook (none without one).
    void queue_state_report(DfuState state);
    // deliver_reports for the reports numbered up to `last`; `lock` holds the
    // lock and is left unlocked.
    void deliver_locked(std::unique_lock<std::mutex> &lock, uint64_t last);
    // What is left in the queue goes to a task on the main pool. Needs the lock.
    void hand_reports_over_locked() noexcept;

    // In order of their numbers: a replaced progress value takes a new
    // number, and it is always the last report queued.
    std::deque<Report> reports_;
    uint64_t queued_ = 0;       // number of the newest report queued
    uint64_t state_queued_ = 0; // number of the newest state queued
    uint64_t delivered_ = 0;    // number of the last report delivered; those before it are delivered or dropped
    std::thread::id reporter_;  // the thread delivering, if any
    std::condition_variable reported_;
};

// Counts this session's update among the running CAN updates. The count and
// the ZQWL close of a Completed update share one lock, so an update counted
// here never has the adapter closed under it by another update's end.
void count_can_update(DfuSession &session);

// True, with an Error line, when the calling thread is inside a
// firmware-update callback: start_dfu and stop_dfu are refused there.
bool dfu_call_refused_in_callback(uint8_t slave, std::string_view what);

// Turns an unfinished start into Aborted when released while armed, and
// reports it (on the main pool when released by an exception).
class DfuSessionGuard {
  public:
    explicit DfuSessionGuard(std::shared_ptr<DfuSession> session) : session_(std::move(session)) {}
    ~DfuSessionGuard() noexcept(false); // host code may end the thread
    DfuSessionGuard(const DfuSessionGuard &) = delete;
    DfuSessionGuard &operator=(const DfuSessionGuard &) = delete;
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<DfuSession> session_;
    bool armed_ = true;
};

// The hooks start_dfu installs: each state is logged ("DFU state: {}", and
// on Completed the whole seconds since `started_at`) and passed to the host's
// state callback; each progress value goes to the host's progress callback.
DfuStateHook make_dfu_state_hook(std::chrono::steady_clock::time_point started_at, uint8_t slave);
DfuProgressHook make_dfu_progress_hook(uint8_t slave);

} // namespace torva
