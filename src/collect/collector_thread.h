// The thread of a data collector and the C handle that starts, stops, waits
// for and releases it.
//
// Each start from idle runs the collection loop once on a new, unnamed
// thread, inside the collector pool's context. A thread that fails
// unexpectedly catches the failure at its top, keeps its text for the wait
// that joins it (which logs it) and clears `running`. The handle's slot for
// the join handle is shared, so a free that runs beside another thread's wait
// lets that wait finish first; a wait or free made on the collector's own
// thread (from a host callback) never joins that thread. One made on a thread
// that holds a handler's or a CAN exchange's lock (from a host callback of
// another call) waits for the thread at most kNestedDeviceWait: the collector
// may be waiting for that very lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collect/collector.h"

namespace torva::collect {

// The timer slack of a collector thread, in nanoseconds: its sleeps end as
// close to their time as the system can manage.
inline constexpr unsigned long kCollectorTimerSlackNs = 1;

// What a collector thread leaves for the wait that joins it.
struct ThreadOutcome {
    std::optional<std::string> fault; // set when the loop failed unexpectedly

    // Called by the thread as it ends, however it ends.
    void mark_ended();
    // Blocks until the thread has called mark_ended (a cancellation point).
    void wait_ended();
    // As wait_ended, until `deadline` at most: false when the thread has not ended by then.
    bool wait_ended_until(std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

struct CollectorThread {
    std::thread thread;
    std::shared_ptr<ThreadOutcome> outcome;
};

// The join handle of a started thread, until a wait takes it. A start, wait
// or free works with it only while holding it (SlotHold), one at a time.
struct ThreadSlot {
    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;
    // A thread still in the slot (its collector was freed from that very
    // thread, or a wait inside a host callback gave up on it) is detached:
    // it holds its own share and ends on its own.
    ~ThreadSlot();

    // Whether a start, wait or free holds the slot now.
    bool held() const;

    std::optional<CollectorThread> started; // used by the slot's holder only

  private:
    friend class SlotHold;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Holds a slot until destroyed: waits for it as long as it takes, or with a
// deadline only until then (then it holds nothing: false). The wait is a
// cancellation point.
class SlotHold {
  public:
    SlotHold(ThreadSlot &slot, std::optional<std::chrono::steady_clock::time_point> deadline);
    ~SlotHold();
    SlotHold(const SlotHold &) = delete;
    SlotHold &operator=(const SlotHold &) = delete;
    explicit operator bool() const { return held_; }

  private:
    ThreadSlot &slot_;
    bool held_ = false;
};

// True on the thread that runs `c`'s loop (inside a host callback of a step).
bool on_collector_thread(const DataCollector &c);

// The calls on a collector's thread that may be bounded inside a host callback.
enum class CollectorCall : uint8_t { Start, Wait, Free };

// 0 when a thread was started, or nothing was to be started (a thread not
// yet waited for, or `running` already set: Warn line); -1 when the system
// refuses the thread (`running` is clear again then), or when, on a thread
// inside a host callback of another call, another thread's wait kept the
// slot for kNestedDeviceWait (Error line). Works on its own shares: the new
// thread may free the handle (from a host callback) before this returns.
int start_collector(std::shared_ptr<DataCollector> c, std::shared_ptr<ThreadSlot> slot);
// Clears `running` (Info line when it was set) and wakes a step waiting for
// the device lock, which gives its turn up; the thread ends on its own.
void stop_collector(DataCollector &c);
// Joins the started thread, if any, logging a fault it ended by. Does not
// stop the collector. On the collector's own thread: returns at once (true).
// On a thread that holds a library
// lock (thread_holds_library_lock: inside a host callback of another call)
// it waits at most kNestedDeviceWait, since the collector may be waiting for
// that lock, then gives up with an Error line naming `call` and returns
// false: the thread stays in the slot and ends on its own once the lock is
// let go. A host that cancels the calling thread during the join leaves the
// thread in the slot for a later wait or free.
bool wait_collector(const DataCollector &c, std::shared_ptr<ThreadSlot> slot,
                    CollectorCall call = CollectorCall::Wait);

} // namespace torva::collect

// The C handle (opaque to the host).
struct DataCollectorHandle {
    std::shared_ptr<torva::collect::DataCollector> collector;
    std::shared_ptr<torva::collect::ThreadSlot> slot;
};

namespace torva::collect {
// Stops, waits for (unless called on the collector's own thread, or given
// up inside a host callback: the thread then ends on its own) and releases
// the handle. A cancelled wait leaves the handle as it was.
void free_collector(DataCollectorHandle *h);
} // namespace torva::collect
