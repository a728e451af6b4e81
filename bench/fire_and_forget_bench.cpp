// What a fire-and-forget export costs its caller, until it returns (the
// command runs later on a worker). The command here is one CAN 2.0 finger
// speed frame to a host transmit callback that does nothing, so the worker's
// share stays small.
//   - An isolated call with the worker asleep, beside a bare hand-off of a
//     task to a thread asleep on a condition variable (the least a hand-off
//     to another thread costs) and, for information, a task posted to the
//     library's own pool.
//   - Back-to-back calls while the worker drains them, in batches of 100.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"

namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> g_frames{0};
int count_frame(uint8_t, uint32_t, const uint8_t *, size_t) {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A thread that sleeps on a condition variable until a task is handed over.
class BareWorker {
  public:
    BareWorker() : thread_([this] { run(); }) {}
    ~BareWorker() {
        post(nullptr);
        thread_.join();
    }
    void post(std::move_only_function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            std::move_only_function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            if (!task) return;
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::thread thread_;
};

struct CanHandler {
    CanHandler() {
        set_can_tx_callback(&count_frame);
        h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN2_BASIC);
    }
    ~CanHandler() {
        close_device_handler(h, PROTOCOL_TYPE_CAN); // after every queued command
        set_can_tx_callback(nullptr);
    }
    DeviceHandler *h;
};

void BM_FireAndForgetIsolatedCall(benchmark::State &state) {
    CanHandler can;
    BareWorker bare;
    std::atomic<uint64_t> bare_ran{0};
    uint64_t commands = 0, hand_offs = 0;
    bench::Interleaved rounds;
    rounds.add("bare_hand_off", [&] {
        ++hand_offs;
        bare.post([&] { bare_ran.fetch_add(1, std::memory_order_relaxed); });
        return true;
    });
    rounds.add(
        "torva_set_finger_speed",
        [&] {
            ++commands;
            torva_set_finger_speed(can.h, 1, 1, 100);
            return true;
        },
        bench::extra_at_most_us(1.0));
    std::atomic<uint64_t> pool_ran{0};
    uint64_t pool_posts = 0;
    rounds.add("library_pool_post", [&] {
        ++pool_posts;
        torva::spawn_detached([&] { pool_ran.fetch_add(1, std::memory_order_relaxed); });
        return true;
    });
    // Untimed: everything handed over has run, and the threads are asleep again.
    rounds.between([&] {
        while (g_frames.load() < commands || bare_ran.load() < hand_offs || pool_ran.load() < pool_posts)
            std::this_thread::yield();
        std::this_thread::sleep_for(2ms);
    });
    for (auto _ : state)
        if (!rounds.run(1, 10)) break;
    rounds.report(state, "bare_hand_off");
}
BENCHMARK(BM_FireAndForgetIsolatedCall)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireAndForgetBackToBack(benchmark::State &state) {
    CanHandler can;
    BareWorker bare;
    bench::Interleaved rounds;
    rounds.add(
        "bare_hand_off", [&] {
            bare.post([] {});
            return true;
        },
        {}, 100);
    rounds.add(
        "torva_set_finger_speed",
        [&] {
            torva_set_finger_speed(can.h, 1, 1, 100);
            return true;
        },
        bench::median_under_us(0.2), 100);
    for (auto _ : state)
        if (!rounds.run(1, 50)) break;
    rounds.report(state, "bare_hand_off");
}
BENCHMARK(BM_FireAndForgetBackToBack)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
