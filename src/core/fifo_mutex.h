// A mutual-exclusion lock that serves its waiters in the order they came (a
// ticket lock): a thread that takes it again right after releasing it cannot
// starve the threads already waiting. Twelve bytes; an uncontended lock and
// unlock are one atomic add each (and a look whether anyone waits).
//
// A waiting thread sleeps in the kernel (atomic wait). The wait is no
// cancellation point: a host thread cancelled while it waits takes its turn
// first, so no ticket is ever left unserved.
//
// lock_until waits in the same order but only until a deadline: a waiter
// whose deadline passes gives its ticket up, and the lock skips that ticket
// when its turn comes. For a thread that already holds another lock, whose
// wait could otherwise close a circle of threads waiting for each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace torva {

class FifoMutex {
  public:
    void lock() {
        const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t serving = serving_.load(std::memory_order_acquire); serving != ticket;
             serving = serving_.load(std::memory_order_acquire))
            serving_.wait(serving, std::memory_order_acquire);
    }
    // Takes the lock if its turn comes by `deadline` (at once when it is
    // free); false when it did not, and the caller holds nothing.
    bool lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock() {
        // Ordered with a timed waiter's count and ticket (lock_until), so
        // one of the two sees the other: seq_cst on both sides.
        serving_.fetch_add(1, std::memory_order_seq_cst);
        if (timed_.load(std::memory_order_seq_cst) != 0) pass_given_up_turns();
        serving_.notify_all();
    }

    // Tickets taken and not yet served or skipped, the holder's included (for
    // tests that need to see a thread waiting before they go on).
    uint32_t tickets_out() const {
        return next_.load(std::memory_order_relaxed) - serving_.load(std::memory_order_relaxed);
    }

  private:
    // Skips the tickets given up whose turn has come and wakes the timed waiters.
    void pass_given_up_turns();

    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> serving_{0};
    // Timed waiters still waiting, plus tickets given up and not yet skipped.
    std::atomic<uint32_t> timed_{0};
};

} // namespace torva
