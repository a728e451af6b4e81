// The FIFO ticket lock: a timed wait takes a free lock at once, takes its turn
// when it comes in time, and otherwise gives its ticket up without holding
// up the waiters behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/fifo_mutex.h"

using namespace torva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until `m` has `n` tickets out (its holder and n - 1 waiters), at most 10 s.
bool wait_for_tickets(const FifoMutex &m, uint32_t n) {
    for (auto until = Clock::now() + 10s; m.tickets_out() < n;) {
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether `f` became ready within 20 s (a hang fails the test, not the suite).
template <typename T> bool ready_in_time(std::future<T> &f) { return f.wait_for(20s) == std::future_status::ready; }

// Whether `f` became ready while `progress` kept moving: a hang is 20 s
// without a change, however long the whole takes.
template <typename T> bool ready_while_moving(std::future<T> &f, const std::atomic<int> &progress) {
    for (int seen = progress.load();;) {
        if (f.wait_for(20s) == std::future_status::ready) return true;
        const int now = progress.load();
        if (now == seen) return false;
        seen = now;
    }
}

} // namespace

TEST(FifoMutex, TimedWaitTakesAFreeLockAndGivesUpOnAHeldOne) {
    FifoMutex m;
    EXPECT_TRUE(m.lock_until(Clock::now())); // free: taken even with no time to wait
    auto other = std::async(std::launch::async, [&] { return m.lock_until(Clock::now() + 50ms); });
    ASSERT_TRUE(ready_in_time(other));
    EXPECT_FALSE(other.get()); // held all along
    m.unlock();
    // The ticket given up is skipped: the lock is free again for both kinds of wait.
    auto plain = std::async(std::launch::async, [&] {
        m.lock();
        m.unlock();
    });
    ASSERT_TRUE(ready_in_time(plain));
    EXPECT_TRUE(m.lock_until(Clock::now()));
    m.unlock();
}

// Waiters queued behind a ticket that is given up (first, last, several in a
// row) are all served in turn once the holder lets go.
TEST(FifoMutex, WaitersBehindAGivenUpTicketAreServed) {
    struct Case {
        const char *name;
        std::vector<bool> timed; // the waiters in the order they queue: true for a timed wait that runs out
    };
    const Case cases[] = {
        {"given up before a plain waiter", {true, false}},
        {"given up after a plain waiter", {false, true}},
        {"two given up between plain waiters", {false, true, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FifoMutex m;
        m.lock();
        std::vector<std::future<bool>> waiters;
        std::vector<int> order;
        std::mutex order_mutex;
        for (size_t i = 0; i < c.timed.size(); ++i) {
            if (c.timed[i]) {
                // Its deadline passes while the lock is still held.
                waiters.push_back(std::async(std::launch::async, [&] { return m.lock_until(Clock::now() + 30ms); }));
            } else {
                waiters.push_back(std::async(std::launch::async, [&, i] {
                    m.lock();
                    {
                        std::lock_guard lock(order_mutex);
                        order.push_back(static_cast<int>(i));
                    }
                    m.unlock();
                    return true;
                }));
            }
            // Queued one after the other: the next waits behind this one.
            ASSERT_TRUE(wait_for_tickets(m, static_cast<uint32_t>(i + 2)));
        }
        for (size_t i = 0; i < c.timed.size(); ++i)
            if (c.timed[i]) {
                ASSERT_TRUE(ready_in_time(waiters[i]));
                EXPECT_FALSE(waiters[i].get());
            }
        m.unlock();
        std::vector<int> plain;
        for (size_t i = 0; i < c.timed.size(); ++i)
            if (!c.timed[i]) {
                ASSERT_TRUE(ready_in_time(waiters[i])) << "waiter " << i << " was never served";
                EXPECT_TRUE(waiters[i].get());
                plain.push_back(static_cast<int>(i));
            }
        EXPECT_EQ(order, plain); // in the order they came
        EXPECT_TRUE(m.lock_until(Clock::now())) << "the lock was left held or waited for";
        m.unlock();
    }
}

// A timed waiter whose turn comes before its deadline takes the lock.
TEST(FifoMutex, TimedWaitTakesItsTurnWhenItComesInTime) {
    FifoMutex m;
    m.lock();
    auto timed = std::async(std::launch::async, [&] {
        const bool got = m.lock_until(Clock::now() + 20s);
        if (got) m.unlock();
        return got;
    });
    ASSERT_TRUE(wait_for_tickets(m, 2));
    m.unlock();
    ASSERT_TRUE(ready_in_time(timed));
    EXPECT_TRUE(timed.get());
}

// Many threads mixing plain and timed waits with short deadlines: never two
// holders at once, and every thread ends. Each turn waits for the one
// thread it belongs to to get a core: on a busy machine under a sanitizer
// the 12,000 turns took over 20 s, so a hang is a stretch with no turn
// taken or given up.
TEST(FifoMutex, PlainAndTimedWaitersSideBySide) {
    FifoMutex m;
    int inside = 0; // guarded by m
    std::atomic<int> overlaps{0}, timed_out{0}, turns{0};
    std::vector<std::future<void>> threads;
    for (int t = 0; t < 6; ++t)
        threads.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 2000; ++i, ++turns) {
                const bool timed = (t + i) % 3 == 0;
                if (timed && !m.lock_until(Clock::now() + std::chrono::microseconds(i % 50))) {
                    ++timed_out;
                    continue;
                }
                if (!timed) m.lock();
                if (++inside != 1) ++overlaps;
                --inside;
                m.unlock();
            }
        }));
    for (auto &f : threads) ASSERT_TRUE(ready_while_moving(f, turns)) << turns.load() << " of 12000 turns";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_TRUE(m.lock_until(Clock::now())) << "the lock was left held or waited for";
    m.unlock();
}
