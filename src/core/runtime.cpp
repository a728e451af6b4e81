#include "core/runtime.h"

#include <cstdlib>
#include <limits>
#include <pthread.h>
#include <thread>

namespace torva {
namespace {
thread_local ThreadPool *t_current_pool = nullptr;
} // namespace

ThreadPool::ThreadPool(std::string name, uint64_t core_threads, uint64_t max_extra,
                       std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), core_threads_(core_threads == 0 ? 1 : core_threads), max_extra_(max_extra),
      idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    exited_cv_.wait(lock, [&] { return permanent_ + extra_ == 0; });
}

ThreadPool *ThreadPool::current() { return t_current_pool; }

InRuntime::InRuntime(ThreadPool &pool) : previous_(t_current_pool) { t_current_pool = &pool; }
InRuntime::~InRuntime() { t_current_pool = previous_; }

size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return permanent_ + extra_;
}

void ThreadPool::post(Task task) {
    bool wake = true;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // Every worker is busy: add one (at the limit the task waits for a worker).
        if (queue_.size() > idle_ && permanent_ < core_threads_) {
            start_thread_locked(true);
            wake = false;
        } else if (queue_.size() > idle_ && extra_ < max_extra_) {
            start_thread_locked(false);
            wake = false;
        }
    }
    // Woken after the unlock, a sleeping worker does not wait for our mutex.
    if (wake) cv_.notify_one();
}

void ThreadPool::start_thread_locked(bool permanent) {
    try {
        std::thread t([this, permanent] { worker_loop(permanent); });
        t.detach();
        (permanent ? permanent_ : extra_) += 1;
    } catch (const std::system_error &) {
        // The system refused a thread: the task waits for a running worker.
        cv_.notify_one();
    }
}

void ThreadPool::worker_loop(bool permanent) {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    t_current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            bool timed_out = false;
            if (permanent) {
                cv_.wait(lock);
            } else {
                timed_out = cv_.wait_for(lock, idle_timeout_) == std::cv_status::timeout;
            }
            --idle_;
            if (timed_out && queue_.empty()) {
                --extra_;
                exited_cv_.notify_all();
                return;
            }
        }
        if (queue_.empty() && stopping_) break;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // A failing task ends alone; the pool goes on. Host code that ends
        // this thread takes it out of the pool.
        guarded(
            [&] {
                task();
                return 0;
            },
            0,
            [&] {
                task = nullptr;
                worker_ended(permanent);
            });
        task = nullptr; // release captures before taking the lock again
        lock.lock();
    }
    (permanent ? permanent_ : extra_) -= 1;
    exited_cv_.notify_all();
}

void ThreadPool::worker_ended(bool permanent) {
    std::lock_guard lock(mutex_);
    (permanent ? permanent_ : extra_) -= 1;
    exited_cv_.notify_all();
    // Tasks queued behind the one that ended the thread need a worker. Nothing
    // may escape here: the unwind that called us must go on.
    guarded(
        [&] {
            if (!stopping_ && queue_.size() > idle_) start_thread_locked(permanent);
            return 0;
        },
        0);
}

uint64_t parse_collector_threads(std::optional<std::string_view> value) {
    constexpr uint64_t kDefault = 4;
    if (!value) return kDefault;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return kDefault;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefault;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
        n = n * 10 + d;
    }
    return n == 0 ? kDefault : n;
}

ThreadPool &main_runtime() {
    static ThreadPool *pool = [] {
        unsigned cpus = std::thread::hardware_concurrency();
        return new ThreadPool("main-worker", cpus == 0 ? 1 : cpus, 512, std::chrono::seconds(10));
    }();
    return *pool;
}

ThreadPool &collector_runtime() {
    static ThreadPool *pool = [] {
        const char *env = std::getenv("COLLECTOR_THREADS");
        auto workers = parse_collector_threads(env ? std::optional<std::string_view>(env) : std::nullopt);
        return new ThreadPool("collector-worke", workers, 4, std::chrono::seconds(10));
    }();
    return *pool;
}

void spawn_detached(Task op) {
    ThreadPool *pool = ThreadPool::current();
    if (pool == nullptr) pool = &main_runtime();
    pool->post(std::move(op));
}

} // namespace torva
