// The thread of a data collector and the C handle that starts, stops, waits
// for and releases it.
//
// Each start from idle runs the collection loop once on a new, unnamed
// thread, inside the collector pool's context. A thread that fails
// unexpectedly catches the failure at its top, keeps its text for the wait
// that joins it (which logs it) and clears `running`. The handle's slot for
// the join handle is shared, so a free that runs beside another thread's wait
// lets that wait finish first; a wait or free made on the collector's own
// thread (from a host callback) never joins that thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

struct CollectorThread {
    std::thread thread;
    std::shared_ptr<ThreadOutcome> outcome;
};

// The join handle of a started thread, until a wait takes it.
struct ThreadSlot {
    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;
    // A thread still in the slot (its collector was freed from that very
    // thread) is detached: it holds its own share and ends on its own.
    ~ThreadSlot();

    std::mutex mutex;
    std::optional<CollectorThread> started;
};

// True on the thread that runs `c`'s loop (inside a host callback of a step).
bool on_collector_thread(const DataCollector &c);

// 0 when a thread was started, or nothing was to be started (a thread not
// yet waited for, or `running` already set: Warn line); -1 when the system
// refuses the thread (`running` is clear again then). Works on its own
// shares: the new thread may free the handle (from a host callback) before
// this returns.
int start_collector(std::shared_ptr<DataCollector> c, std::shared_ptr<ThreadSlot> slot);
// Clears `running` (Info line when it was set) and wakes a step waiting for
// the device lock, which gives its turn up; the thread ends on its own.
void stop_collector(DataCollector &c);
// Joins the started thread, if any, logging a fault it ended by. Does not
// stop the collector. On the collector's own thread: returns at once. A
// host that cancels the calling thread during the join leaves the thread in
// the slot for a later wait or free.
void wait_collector(const DataCollector &c, std::shared_ptr<ThreadSlot> slot);

} // namespace torva::collect

// The C handle (opaque to the host).
struct DataCollectorHandle {
    std::shared_ptr<torva::collect::DataCollector> collector;
    std::shared_ptr<torva::collect::ThreadSlot> slot;
};

namespace torva::collect {
// Stops, waits for (unless called on the collector's own thread) and
// releases the handle. A cancelled wait leaves the handle as it was.
void free_collector(DataCollectorHandle *h);
} // namespace torva::collect
