// A mutual-exclusion lock that serves its waiters in the order they came (a
// ticket lock): a thread that takes it again right after releasing it cannot
// starve the threads already waiting. Eight bytes; an uncontended lock and
// unlock are one atomic add each (and a look whether anyone waits).
//
// A waiting thread sleeps in the kernel (atomic wait). The wait is no
// cancellation point: a host thread cancelled while it waits takes its turn
// first, so no ticket is ever left unserved.
#pragma once

#include <atomic>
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
    void unlock() {
        serving_.fetch_add(1, std::memory_order_release);
        serving_.notify_all();
    }

  private:
    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> serving_{0};
};

} // namespace torva
