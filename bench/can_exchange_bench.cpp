// Motor status reads over CAN FD from N host threads at once, each thread
// with its own handler and its own slave, through the host's CAN callbacks.
// The callbacks are answered at once by an in-process responder that keeps
// one mailbox per slave, so the responder itself shares nothing between the
// threads: what limits the aggregate rate is the library's exchange path.
//
// N = 1, 2, 4 and 8 run in interleaved rounds: each round runs every N for
// one window, in a rotating order, so a drift of the machine hits them all
// alike; threads that are not in the window sleep. Reported per N: the
// aggregate exchanges per second (median over the rounds) and the efficiency
// agg(N) / (N x agg(1)), each round's agg(N) taken against the agg(1) of the
// same round (median over the rounds). Goal: efficiency 0.8 or more at N = 8.
// Also reported: the CPU time the reading threads spent per exchange, and how
// often they slept (voluntary context switches, e.g. waiting for a lock) and
// were preempted per 1000 exchanges. A machine loaded by other work lowers
// the aggregate of many threads by preempting them, without changing the CPU
// time; contention inside the library (a cache line every exchange writes)
// raises the CPU time with N, and a lock every exchange waits for makes them
// sleep.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crc.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"
#include "ratios.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kMasterId = 1;
constexpr uint8_t kFirstSlave = 1;
constexpr size_t kMaxThreads = 8;
constexpr std::array<size_t, 4> kThreadCounts = {1, 2, 4, 8};
constexpr auto kWindow = 100ms;
constexpr int kRounds = 15;
constexpr double kGoalEfficiency = 0.8;

// The responder's state for one slave; only the thread that talks to that
// slave touches it.
struct alignas(64) Mailbox {
    std::array<uint8_t, 64> request{};
    size_t request_len = 0;
    std::array<uint8_t, 64> reply{};
    size_t reply_len = 0;
    uint32_t reply_id = 0;
    bool pending = false;
    uint64_t exchanges = 0;
};
std::array<Mailbox, 256> g_boxes;

// The Modbus read reply (function 3 or 4) to a request in a CAN FD frame:
// register i holds 100 + i. Built once per distinct request.
bool prepare_reply(Mailbox &box, uint8_t slave, const uint8_t *frame, size_t n) {
    if (n == box.request_len && std::memcmp(frame, box.request.data(), n) == 0) return true;
    if (n != 8 || (frame[1] != 3 && frame[1] != 4)) return false;
    const size_t count = static_cast<size_t>(frame[4] << 8 | frame[5]);
    if (count == 0 || count > 29) return false;
    auto &r = box.reply;
    r[0] = slave;
    r[1] = frame[1];
    r[2] = static_cast<uint8_t>(2 * count);
    for (size_t i = 0; i < count; ++i) {
        const auto value = static_cast<uint16_t>(100 + i);
        r[3 + 2 * i] = static_cast<uint8_t>(value >> 8);
        r[4 + 2 * i] = static_cast<uint8_t>(value);
    }
    const size_t end = 3 + 2 * count;
    const uint16_t crc = torva::crc16_modbus(std::span<const uint8_t>(r.data(), end));
    r[end] = static_cast<uint8_t>(crc);
    r[end + 1] = static_cast<uint8_t>(crc >> 8);
    box.reply_len = end + 2;
    std::memcpy(box.request.data(), frame, n);
    box.request_len = n;
    return true;
}

int responder_tx(uint8_t, uint32_t can_id, const uint8_t *data, size_t len) {
    const auto slave = static_cast<uint8_t>(can_id >> 16);
    const size_t n = can_id & 0xFF; // the request's length before padding
    if (n == 0 || n > len) return -1;
    Mailbox &box = g_boxes[slave];
    if (!prepare_reply(box, slave, data, n)) return -1;
    box.reply_id = uint32_t{slave} << 16 | (can_id & 0xFF00) | static_cast<uint32_t>(box.reply_len);
    box.pending = true;
    ++box.exchanges;
    return 0;
}

int responder_rx(uint8_t, uint32_t expected_id, uint8_t, uint32_t *out_id, uint8_t *data, size_t *out_len) {
    Mailbox &box = g_boxes[expected_id >> 16 & 0xFF];
    *out_id = 0;
    *out_len = 0;
    if (!box.pending) return 0; // nothing on the bus for it
    std::memcpy(data, box.reply.data(), box.reply_len);
    *out_id = box.reply_id;
    *out_len = box.reply_len;
    box.pending = false;
    return 0;
}

// kMaxThreads threads, each with its own CAN FD handler on its own slave,
// asleep until a window asks for them.
class Readers {
  public:
    Readers() {
        set_can_tx_callback(&responder_tx);
        set_can_rx_callback(&responder_rx);
        for (size_t i = 0; i < kMaxThreads; ++i) {
            slots_[i].handler = init_device_handler_can(PROTOCOL_TYPE_CANFD, kMasterId, 1'000'000, 5'000'000);
            slots_[i].slave = static_cast<uint8_t>(kFirstSlave + i);
        }
        for (size_t i = 0; i < kMaxThreads; ++i) threads_.emplace_back([this, i] { run(i); });
    }
    ~Readers() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        threads_.clear(); // joins
        for (auto &s : slots_) close_device_handler(s.handler, PROTOCOL_TYPE_CANFD);
        set_can_tx_callback(nullptr);
        set_can_rx_callback(nullptr);
    }

    bool ready() const {
        return std::ranges::all_of(slots_, [](const Slot &s) { return s.handler != nullptr; });
    }

    struct Figures {
        double per_second = 0;  // exchanges per second of all threads; 0 when a read failed
        double cpu_us_each = 0; // thread CPU time per exchange
        double slept_per_k = 0; // voluntary context switches per 1000 exchanges
        double preempted_per_k = 0;
    };

    // `n` threads reading for one window.
    Figures window(size_t n) {
        {
            std::lock_guard lock(mutex_);
            active_ = n;
            done_ = 0;
            stop_.store(false);
            ++generation_;
        }
        const auto start = Clock::now();
        wake_.notify_all();
        std::this_thread::sleep_for(kWindow);
        stop_.store(true);
        const auto end = Clock::now();
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_ == n; });
        uint64_t calls = 0;
        double cpu_us = 0, slept = 0, preempted = 0;
        for (size_t i = 0; i < n; ++i) {
            if (slots_[i].failures > 0) return {};
            calls += slots_[i].calls;
            cpu_us += slots_[i].cpu_us;
            slept += static_cast<double>(slots_[i].slept);
            preempted += static_cast<double>(slots_[i].preempted);
        }
        const auto each = static_cast<double>(calls);
        return {each / std::chrono::duration<double>(end - start).count(), cpu_us / each, 1000 * slept / each,
                1000 * preempted / each};
    }

    // Exchanges the responder answered against the reads that succeeded: one each.
    bool one_exchange_per_read() const {
        for (const auto &s : slots_)
            if (g_boxes[s.slave].exchanges != s.total_calls) return false;
        return true;
    }

  private:
    struct alignas(64) Slot {
        DeviceHandler *handler = nullptr;
        uint8_t slave = 0;
        uint64_t calls = 0, failures = 0, total_calls = 0;
        double cpu_us = 0; // of the last window
        long slept = 0, preempted = 0;
    };

    static double thread_cpu_us() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    }

    void run(size_t i) {
        uint64_t seen = 0;
        Slot &slot = slots_[i];
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || (generation_ != seen && i < active_); });
                if (quit_) return;
                seen = generation_;
            }
            slot.calls = 0;
            slot.failures = 0;
            const double cpu_start = thread_cpu_us();
            rusage before{};
            getrusage(RUSAGE_THREAD, &before);
            while (!stop_.load(std::memory_order_relaxed)) {
                CMotorStatusData *status = torva_get_motor_status(slot.handler, slot.slave);
                if (status == nullptr) {
                    ++slot.failures;
                    continue;
                }
                free_motor_status_data(status);
                ++slot.calls;
            }
            slot.cpu_us = thread_cpu_us() - cpu_start;
            rusage after{};
            getrusage(RUSAGE_THREAD, &after);
            slot.slept = after.ru_nvcsw - before.ru_nvcsw;
            slot.preempted = after.ru_nivcsw - before.ru_nivcsw;
            slot.total_calls += slot.calls;
            {
                std::lock_guard lock(mutex_);
                ++done_;
            }
            finished_.notify_all();
        }
    }

    std::array<Slot, kMaxThreads> slots_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    uint64_t generation_ = 0;
    size_t active_ = 0, done_ = 0;
    bool quit_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> threads_;
};

void BM_CanFdStatusReadsFromNThreads(benchmark::State &state) {
    Readers readers;
    if (!readers.ready()) {
        state.SkipWithError("no CAN FD handler");
        return;
    }
    std::array<std::vector<double>, kThreadCounts.size()> rates, efficiencies, cpu_each, slept, preempted;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::array<Readers::Figures, kThreadCounts.size()> agg{};
            for (size_t k = 0; k < kThreadCounts.size(); ++k) {
                const size_t at = (k + static_cast<size_t>(round)) % kThreadCounts.size();
                agg[at] = readers.window(kThreadCounts[at]);
                if (agg[at].per_second == 0) {
                    state.SkipWithError("a motor status read failed");
                    return;
                }
            }
            for (size_t at = 0; at < kThreadCounts.size(); ++at) {
                rates[at].push_back(agg[at].per_second);
                efficiencies[at].push_back(agg[at].per_second /
                                           (static_cast<double>(kThreadCounts[at]) * agg[0].per_second));
                cpu_each[at].push_back(agg[at].cpu_us_each);
                slept[at].push_back(agg[at].slept_per_k);
                preempted[at].push_back(agg[at].preempted_per_k);
            }
        }
    }
    if (!readers.one_exchange_per_read()) {
        state.SkipWithError("the responder did not see one exchange per read");
        return;
    }
    for (size_t at = 0; at < kThreadCounts.size(); ++at) {
        const size_t n = kThreadCounts[at];
        const double rate = bench::Interleaved::quantile(rates[at], 0.5);
        const double efficiency = bench::Interleaved::quantile(efficiencies[at], 0.5);
        const double cpu = bench::Interleaved::quantile(cpu_each[at], 0.5);
        state.counters[fmt::format("agg_N{}_per_s", n)] = rate;
        state.counters[fmt::format("efficiency_N{}", n)] = efficiency;
        state.counters[fmt::format("cpu_us_N{}", n)] = cpu;
        std::string line = fmt::format(
            "N = {}: aggregate {:9.0f} exchanges/s ({:6.2f} us per exchange per thread), efficiency {:.2f}; CPU {:5.2f} "
            "us per exchange; per 1000 exchanges slept {:.2f}, preempted {:.2f}",
            n, rate, 1e6 * static_cast<double>(n) / rate, efficiency, cpu,
            bench::Interleaved::quantile(slept[at], 0.5), bench::Interleaved::quantile(preempted[at], 0.5));
        if (n == 1) line += "  (reference)";
        if (n == kMaxThreads)
            line += fmt::format("  (goal: efficiency at least {:.2f}: {})", kGoalEfficiency,
                                efficiency >= kGoalEfficiency ? "met" : "NOT met");
        bench::notes().push_back(line);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    bench::notes().push_back(
        fmt::format("machine: {} CPUs, load average {:.2f}", std::thread::hardware_concurrency(), load[0]));
}
BENCHMARK(BM_CanFdStatusReadsFromNThreads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
