/*
 * Checks how the worker count is read from the environment, how work is run on the calling thread
 * or handed to a pool, and how a pool grows, shrinks and survives a task that ends its thread.
 * Tests that depend on the first use of a process-wide runtime run in a child process, since an
 * earlier test may already have built it. The others hold tasks back with flags or condition
 * variables, and most waits for a pool end after 10 s, so that a lost task fails the test instead
 * of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime.h"

using namespace torva;
using namespace std::chrono_literals;

namespace {
std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}
} // namespace

TEST(CollectorThreads, ParserTable) {
    struct Case {
        std::optional<std::string_view> value;
        uint64_t workers;
    };
    // A value counts only if it is all digits after at most one plus sign, is not zero and fits in
    // 64 bits; anything else gives 4. The largest accepted is 2^64 - 1, and one more falls back to
    // 4.
    const Case cases[] = {
        {std::nullopt, 4}, {"", 4},   {"2", 2},   {"+2", 2},  {"0002", 2},  {"0", 4},  {"+0", 4},
        {"+", 4},          {"-", 4},  {"-2", 4},  {"++2", 4}, {" 2", 4},    {"2 ", 4}, {"2.0", 4},
        {"two", 4},        {"99999999999999999999", 4},       {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 4}, {"1 2", 4}, {"7", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_collector_threads(c.value), c.workers) << (c.value ? std::string(*c.value) : "<unset>");
}

// Each half needs its own process, because the count is taken when the runtime is first used and
// kept from then on.
TEST(CollectorThreads, DefaultAndEnvironmentInAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("COLLECTOR_THREADS");
            std::exit(collector_runtime().core_threads() == 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("COLLECTOR_THREADS", "+3", 1);
            uint64_t n = collector_runtime().core_threads();
            setenv("COLLECTOR_THREADS", "9", 1); // read once: later values are ignored
            std::exit(n == 3 && collector_runtime().core_threads() == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Bridge, BlockOnRunsOnTheCallingThread) {
    auto caller = std::this_thread::get_id();
    // The failure value is the id of no thread, so a failed call cannot pass for the caller's id.
    auto ran_on = block_on([] { return std::this_thread::get_id(); }, std::thread::id{});
    EXPECT_EQ(ran_on, caller);
}

TEST(Bridge, BlockOnTurnsAnExceptionIntoTheFailureValueAndGoesOn) {
    EXPECT_EQ(block_on([]() -> int { throw std::runtime_error("boom"); }, -1), -1);
    EXPECT_EQ(block_on([] { return 7; }, -1), 7);
}

TEST(Bridge, SpawnReturnsBeforeTheTaskRunsOnAMainWorker) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false, done = false;
    std::string name;
    spawn_detached([&] {
        std::unique_lock l(m);
        cv.wait(l, [&] { return release; });
        name = thread_name();
        done = true;
        // Notified with the mutex held: the test cannot see done, return and destroy cv while this
        // call is still using it.
        cv.notify_all();
    });
    // The export came back although the task cannot run yet.
    {
        // Holds whether or not the task has started: it either waits for release or has yet to
        // take the mutex.
        std::unique_lock l(m);
        EXPECT_FALSE(done);
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done; }));
    }
    EXPECT_EQ(name, "main-worker");
}

TEST(Bridge, FailingSpawnedTaskEndsAlone) {
    spawn_detached([] { throw std::runtime_error("boom"); });
    std::promise<int> p;
    spawn_detached([&] { p.set_value(1); });
    // Taking the future after the task may have run is fine, as the promise keeps the value.
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 1);
}

// A blocking call made from inside a spawned task completes, while tasks
// queued behind it keep running, even when every core worker is busy.
TEST(Bridge, BlockingCallInsideSpawnedTaskWhileOthersRun) {
    // On 8 cores this makes 10 tasks beside the one that spins. hardware_concurrency may return 0,
    // and there are still 2 then.
    const unsigned n = std::thread::hardware_concurrency() + 2;
    std::atomic<unsigned> others{0};
    std::promise<void> all_others;
    std::promise<int> inner;
    std::atomic<bool> gate{false};
    spawn_detached([&] {
        int v = block_on(
            [&] {
                // Hold this thread until the other tasks have run.
                while (!gate.load()) std::this_thread::yield();
                return 42;
            },
            -1);
        inner.set_value(v);
    });
    for (unsigned i = 0; i < n; ++i)
        spawn_detached([&] {
            // fetch_add returns the count before it, so with n = 10 only the task that sees 9 sets
            // the promise; setting it twice would throw.
            if (others.fetch_add(1) + 1 == n) all_others.set_value();
        });
    auto f = all_others.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Opened only after all the others have run, so they cannot have been waiting for the blocked
    // task to end.
    gate = true;
    auto g = inner.get_future();
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(g.get(), 42);
}

TEST(Bridge, ConcurrentFirstCallsBuildOneRuntime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            std::vector<ThreadPool *> seen(16);
            std::atomic<bool> go{false};
            for (int i = 0; i < 16; ++i)
                threads.emplace_back([&, i] {
                    while (!go.load()) std::this_thread::yield();
                    // The threads spin until go is set, so that their first calls overlap as far
                    // as possible. Each then writes only its own slot of the presized vector,
                    // which is read after the joins.
                    block_on([] { return 0; }, -1);
                    seen[i] = &main_runtime();
                });
            go = true;
            for (auto &t : threads) t.join();
            std::set<ThreadPool *> distinct(seen.begin(), seen.end());
            std::exit(distinct.size() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, ExtraThreadsStartWhenAllAreBusyAndEndWhenIdle) {
    // One lasting thread, up to two extra ones, and 50 ms of idling before an extra one ends.
    ThreadPool pool("test-pool", 1, 2, std::chrono::milliseconds(50));
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int started = 0;
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            std::unique_lock l(m);
            ++started;
            // Tasks and test wait on the same condition variable, so notify_one might wake another
            // task instead of the test.
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        });
    {
        std::unique_lock l(m);
        // No task can finish before release, so started reaches 3 only if three threads hold one
        // each: the lasting one and both extras.
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == 3; }));
        EXPECT_EQ(pool.thread_count(), 3u);
        release = true;
        cv.notify_all();
    }
    // The extra threads leave in their own time after idling, so the count is polled; the lasting
    // thread stays, which leaves 1.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.thread_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPool, CollectorThreadsAreNamed) {
    std::promise<std::string> p;
    collector_runtime().post([&] { p.set_value(thread_name()); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Linux keeps only 15 characters of a thread's name, which is the length of this one.
    EXPECT_EQ(f.get(), "collector-worke");
}

// Host code that ends its thread (pthread_exit inside a callback) unwinds
// through the library: the process goes on. A worker that ends so leaves the
// pool, and a new one takes the tasks queued behind it.
TEST(ThreadPool, ATaskThatEndsItsThreadLeavesThePoolWorking) {
    // With one thread and no extras, the second task can run only on a replacement for the thread
    // that ended. The final count of 1 shows that the ended thread is no longer counted.
    ThreadPool pool("exit-pool", 1, 0, 10s);
    std::promise<int> after;
    pool.post([] { pthread_exit(nullptr); });
    pool.post([&] { after.set_value(1); });
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 1);
    EXPECT_EQ(pool.thread_count(), 1u);
}

// With glibc, pthread_exit unwinds the stack much like an exception, but a catch-all that swallows
// it aborts the process. So block_on must let it pass and not turn it into the failure value -1,
// as it does with a thrown error. The last call checks that another thread can still use block_on
// afterwards.
TEST(Bridge, BlockOnLetsTheHostEndItsThread) {
    std::atomic<bool> past{false};
    std::thread host([&] {
        (void)block_on([]() -> int { pthread_exit(nullptr); }, -1);
        past = true; // never reached: the thread ends inside the call
    });
    host.join();
    EXPECT_FALSE(past.load());
    EXPECT_EQ(block_on([] { return 3; }, -1), 3);
}
