// The handler's FIFO device lock when a waiting thread is cancelled by its
// host: the turn it waited for is passed on, so the handler keeps serving.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "link/device_handler.h"

using namespace torva;
using namespace std::chrono_literals;

namespace {

struct Waiter {
    DeviceLock *lock;
    std::atomic<bool> has_ticket{false};
    std::atomic<bool> got_turn{false};
};

void *wait_for_turn(void *arg) {
    auto *w = static_cast<Waiter *>(arg);
    const uint64_t ticket = w->lock->take_ticket();
    w->has_ticket = true;
    w->lock->wait_turn(ticket); // cancelled here
    w->got_turn = true;
    w->lock->release();
    return nullptr;
}

// Whether `ticket` gets its turn before the deadline. The wait runs on a
// thread of its own that keeps the lock alive, so a lock that hangs fails the
// test instead of hanging it.
bool gets_turn(const std::shared_ptr<DeviceLock> &lock, uint64_t ticket) {
    auto turn = std::make_shared<std::promise<void>>();
    auto ready = turn->get_future();
    std::thread([lock, ticket, turn] {
        lock->wait_turn(ticket);
        lock->release();
        turn->set_value();
    }).detach();
    return ready.wait_for(30s) == std::future_status::ready;
}

// wait_turn_while on a thread of its own (which keeps what it uses alive):
// its result, and the lock released again when it held it.
std::future<bool> wait_while(const std::shared_ptr<DeviceLock> &lock, uint64_t ticket,
                             std::shared_ptr<std::atomic<bool>> wanted) {
    auto result = std::make_shared<std::promise<bool>>();
    auto ready = result->get_future();
    std::thread([lock, ticket, wanted, result] {
        const bool held = lock->wait_turn_while(ticket, *wanted);
        if (held) lock->release();
        result->set_value(held);
    }).detach();
    return ready;
}

} // namespace

TEST(DeviceLock, ACancelledWaiterPassesItsTurnOn) {
    // Cancelled while the lock is held (its turn comes later), and cancelled
    // with more waiters behind it.
    for (int behind : {0, 2}) {
        SCOPED_TRACE(behind);
        auto lock = std::make_shared<DeviceLock>();
        lock->wait_turn(lock->take_ticket()); // held by this thread

        Waiter w{lock.get()};
        pthread_t waiter;
        ASSERT_EQ(pthread_create(&waiter, nullptr, wait_for_turn, &w), 0);
        while (!w.has_ticket)
            std::this_thread::yield();
        // Deferred cancellation: acted on inside the wait for the turn.
        ASSERT_EQ(pthread_cancel(waiter), 0);
        void *result = nullptr;
        ASSERT_EQ(pthread_join(waiter, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_FALSE(w.got_turn);

        std::vector<uint64_t> later;
        for (int i = 0; i < behind; ++i)
            later.push_back(lock->take_ticket());
        lock->release();
        for (uint64_t t : later)
            ASSERT_TRUE(gets_turn(lock, t)) << "a waiter behind the cancelled one never got its turn";
        ASSERT_TRUE(gets_turn(lock, lock->take_ticket())) << "the lock hangs after the cancelled waiter";
    }
}

// The turn came just as the waiter was cancelled: it is passed on too.
TEST(DeviceLock, AWaiterCancelledAsItsTurnComesPassesItOn) {
    auto lock = std::make_shared<DeviceLock>();
    Waiter w{lock.get()};
    pthread_t waiter;
    lock->wait_turn(lock->take_ticket());
    ASSERT_EQ(pthread_create(&waiter, nullptr, wait_for_turn, &w), 0);
    while (!w.has_ticket)
        std::this_thread::yield();
    lock->release(); // its turn, then at once the cancellation
    ASSERT_EQ(pthread_cancel(waiter), 0);
    ASSERT_EQ(pthread_join(waiter, nullptr), 0);
    // Whether it got the turn before the cancellation hit or not, the lock is free again.
    ASSERT_TRUE(gets_turn(lock, lock->take_ticket()));
}

// A waiter that stops wanting the lock (a stopped data collector) gives its
// turn up as soon as it is woken, while the lock is still held: the holder
// may be waiting for that very waiter. Those behind it are served in order;
// a waiter still wanting the lock is not disturbed by the wake-up.
TEST(DeviceLock, AWaiterThatStopsWantingTheLockGivesItsTurnUp) {
    auto lock = std::make_shared<DeviceLock>();
    lock->wait_turn(lock->take_ticket()); // held by this thread

    auto stops = std::make_shared<std::atomic<bool>>(true);
    auto stays = std::make_shared<std::atomic<bool>>(true);
    auto stopping = wait_while(lock, lock->take_ticket(), stops);
    auto staying = wait_while(lock, lock->take_ticket(), stays);
    const uint64_t behind = lock->take_ticket();

    *stops = false;
    lock->wake_waiters();
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stopped waiter still waits";
    EXPECT_FALSE(stopping.get());
    EXPECT_EQ(staying.wait_for(0s), std::future_status::timeout) << "the lock was not held any more";

    lock->release();
    ASSERT_EQ(staying.wait_for(30s), std::future_status::ready) << "the waiter behind the stopped one was skipped";
    EXPECT_TRUE(staying.get());
    ASSERT_TRUE(gets_turn(lock, behind));
    ASSERT_TRUE(gets_turn(lock, lock->take_ticket())) << "the lock hangs after the stopped waiter";
}

// Found stopped when its turn has come (or before it waits at all): the
// turn is passed on at once.
TEST(DeviceLock, AWaiterStoppedWhenItsTurnComesPassesItOn) {
    auto lock = std::make_shared<DeviceLock>();
    std::atomic<bool> wanted{false};
    EXPECT_FALSE(lock->wait_turn_while(lock->take_ticket(), wanted));
    EXPECT_FALSE(lock->held_by_this_thread());
    ASSERT_TRUE(gets_turn(lock, lock->take_ticket()));

    wanted = true;
    ASSERT_TRUE(lock->wait_turn_while(lock->take_ticket(), wanted));
    EXPECT_TRUE(lock->held_by_this_thread());
    lock->release();
    ASSERT_TRUE(gets_turn(lock, lock->take_ticket()));
}
