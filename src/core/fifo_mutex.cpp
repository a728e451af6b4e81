#include "core/fifo_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace torva {
namespace {

// The tickets given up, of every FifoMutex: a timed wait that runs out is
// rare (a host callback's call that would have waited for another thread),
// so one small list serves them all. Room is made for every timed waiter
// before it takes its ticket, so giving one up never allocates. Never
// destroyed.
struct GivenUp {
    std::mutex mutex;
    std::vector<std::pair<const FifoMutex *, uint32_t>> tickets;
    size_t waiting = 0; // timed waiters that may still give their tickets up
};

GivenUp &given_up() {
    static auto *g = new GivenUp;
    return *g;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// The standard atomic wait has no time-out: a timed waiter sleeps on the
// futex of the counter itself, and pass_given_up_turns wakes it.
void futex_wait_until(const std::atomic<uint32_t> &word, uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    const auto since_epoch = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the clock of steady_clock.
    (void)syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(const std::atomic<uint32_t> &word) {
    (void)syscall(SYS_futex, &word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

bool FifoMutex::lock_until(std::chrono::steady_clock::time_point deadline) {
    // A free lock (no holder, no waiter) is taken at once.
    uint32_t free_ticket = serving_.load(std::memory_order_acquire);
    if (next_.compare_exchange_strong(free_ticket, free_ticket + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;

    auto &g = given_up();
    {
        std::lock_guard lock(g.mutex);
        g.tickets.reserve(g.tickets.size() + g.waiting + 1); // may throw: nothing is taken yet
        ++g.waiting;
    }
    // Counted before the ticket is taken: an unlock that does not see the
    // count has already moved the turn on, and this waiter sees that below.
    timed_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t ticket = next_.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    for (;;) {
        const uint32_t serving = serving_.load(std::memory_order_seq_cst);
        if (serving == ticket) {
            taken = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        futex_wait_until(serving_, serving, deadline);
    }
    std::lock_guard lock(g.mutex);
    --g.waiting;
    // Given up under the list's lock, which the unlock that passes this
    // ticket takes too: either the turn has come by now (then it is taken),
    // or the ticket is listed before its turn is looked at.
    if (!taken && serving_.load(std::memory_order_seq_cst) != ticket) {
        g.tickets.emplace_back(this, ticket); // room was made; stays counted in timed_ until skipped
        return false;
    }
    timed_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

void FifoMutex::pass_given_up_turns() {
    {
        auto &g = given_up();
        std::lock_guard lock(g.mutex);
        // The turn now served belongs to no one when its ticket was given up:
        // pass it on, and again for the next one.
        for (;;) {
            const auto it = std::ranges::find(g.tickets, std::pair<const FifoMutex *, uint32_t>(
                                                             this, serving_.load(std::memory_order_seq_cst)));
            if (it == g.tickets.end()) break;
            g.tickets.erase(it);
            timed_.fetch_sub(1, std::memory_order_seq_cst);
            serving_.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    futex_wake_all(serving_);
}

} // namespace torva
