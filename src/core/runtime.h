// The task runtimes and the call bridge.
//
// Operations are ordinary blocking functions with deadlines. A blocking
// export runs its operation on the caller's thread (block_on); a
// fire-and-forget export queues it on the main pool and returns at once
// (spawn_detached). Both pools are built on first use and never torn down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cxxabi.h>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/forced_unwind.h"

namespace torva {

using Task = std::move_only_function<void()>;

// An elastic pool: up to `core_threads` permanent workers, started as work
// arrives, plus up to `max_extra` further threads started while every worker
// is busy; an extra thread ends after `idle_timeout` without work. A long
// task therefore never starves short ones.
class ThreadPool {
  public:
    ThreadPool(std::string name, uint64_t core_threads, uint64_t max_extra, std::chrono::milliseconds idle_timeout);
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;
    ~ThreadPool(); // only for pools owned by tests; the global pools live forever

    // Queues a task; never waits for a worker.
    void post(Task task);

    const std::string &name() const { return name_; }
    uint64_t core_threads() const { return core_threads_; }
    size_t thread_count() const;

    // The pool whose context the calling thread is in (one of its workers,
    // or a thread blocking on it, see InRuntime), or nullptr.
    static ThreadPool *current();

  private:
    void worker_loop(bool permanent);
    void start_thread_locked(bool permanent);
    void worker_ended(bool permanent);

    const std::string name_;
    const uint64_t core_threads_;
    const uint64_t max_extra_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable exited_cv_;
    std::deque<Task> queue_;
    uint64_t permanent_ = 0;
    uint64_t extra_ = 0;
    uint64_t idle_ = 0;
    bool stopping_ = false;
};

// Puts the calling thread into `pool`'s context for the object's lifetime:
// a thread that blocks on a pool for a long run (a data collector's thread)
// sends what it spawns, e.g. commands from host callbacks, to that pool.
class InRuntime {
  public:
    explicit InRuntime(ThreadPool &pool);
    ~InRuntime();
    InRuntime(const InRuntime &) = delete;
    InRuntime &operator=(const InRuntime &) = delete;

  private:
    ThreadPool *previous_;
};

// The number of collector workers for a COLLECTOR_THREADS value (nullopt =
// unset): a plain decimal (one leading '+' allowed, leading zeros allowed)
// that fits in 64 bits and is not 0; anything else gives 4.
uint64_t parse_collector_threads(std::optional<std::string_view> value);

// The main pool: threads named "main-worker", one core worker per CPU,
// up to 512 extra threads, idle extras end after 10 s.
ThreadPool &main_runtime();

// The collector pool: threads named "collector-worke" (Linux caps thread
// names at 15 characters), COLLECTOR_THREADS workers (read once), up to 4
// extra threads.
ThreadPool &collector_runtime();

// Runs `op` on the calling thread and returns its result; any exception
// becomes `failure` (a forced unwind goes on: the host ends its thread).
// Builds the main runtime on first use.
template <typename Op, typename R> R block_on(Op &&op, R failure) {
    return guarded(
        [&]() -> R {
            (void)main_runtime();
            return std::forward<Op>(op)();
        },
        std::move(failure));
}

// As block_on for operations that return nothing.
template <typename Op> void block_on_void(Op &&op) {
    block_on(
        [&] {
            std::forward<Op>(op)();
            return 0;
        },
        0);
}

// Queues `op` on the pool of the calling worker thread, else on the main
// pool, and returns before it runs. Its result and any exception are dropped.
// A task whose host code ends the worker thread (thread exit, cancellation)
// ends that worker only: the pool replaces it when work is waiting.
void spawn_detached(Task op);

} // namespace torva
