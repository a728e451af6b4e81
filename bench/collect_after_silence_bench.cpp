// A basic data collector at 200 Hz on a simulated Modbus RTU hand that stops
// answering for a while (the argument, in ms) and then answers again: how
// many reads the hand gets in the half second after it is back and in the
// second that starts 0.5 s after it is back, in interleaved rounds against a
// bare loop at 200 Hz on a line of its own (write a read request, wait at
// most one try's 100 ms for its reply, sleep the rest of the period: it
// reads at its rate again as soon as the hand answers), the reference.
// Each round gives each candidate a fresh hand and line, in a rotating
// order; the reads are counted at the hand, by when they were written.
// Reported: the median count of each window over the rounds, its ratio to
// the bare loop's, and the longest pause between reads in the second
// measured (a read that holds for a reply that can no longer come makes a
// pause of some 400 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "collect/collector.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"
#include "ratios.h"
#include "sim/rtu_server.h"
#include "zero_cost_rtu.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint8_t kSlave = 1;
constexpr uint32_t kBaud = 460800;
constexpr uint32_t kRate = 200;
constexpr auto kPeriod = 5ms;
constexpr auto kBefore = 1s;       // the loop runs this long before the silence
constexpr auto kSettled = 500ms;   // the second measured starts this long after the hand is back
constexpr auto kMeasured = 1000ms; // and lasts this long
constexpr int kRounds = 3;

// A bare client: a read request of the motor status, then at most one try's
// 100 ms for its reply.
class BareClient {
  public:
    explicit BareClient(const std::string &path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          request_(bench::ZeroCostRtu::read_request(kSlave, bench::ZeroCostRtu::Bank::Input, 2000, 24)) {}
    ~BareClient() {
        if (fd_ >= 0) close(fd_);
    }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;
    bool ok() const { return fd_ >= 0; }

    void read_once() {
        if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return;
        const size_t want = 5 + 2 * 24;
        size_t have = 0;
        const auto deadline = Clock::now() + 100ms;
        for (auto now = Clock::now(); have < want && now < deadline; now = Clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t buf[128];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) have += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    std::vector<uint8_t> request_;
};

// What one run counted at the hand.
struct Counted {
    double before = 0;        // reads in the second before the silence
    double first_half = 0;    // reads in the half second after the hand was back
    double measured = 0;      // reads in the second from 0.5 s after it was back
    double longest_pause = 0; // ms between reads in the second measured
};

// A fresh hand on a line of its own with a handler open on it (the line set
// up as the library sets it), and a loop on it: `start` starts it, `stop`
// ends it.
struct Rig {
    Rig() {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        model.set(kSlave, torva::sim::Bank::Input, 2000,
                  {100, 200, 300, 400, 500, 600, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2, 3, 4, 5});
        line.emplace(model);
        h = modbus_open(line->path().c_str(), kBaud);
        if (h != nullptr) torva_set_hardware_type(h, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    }
    ~Rig() {
        if (h != nullptr) modbus_close(h);
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    torva::sim::HandModel model;
    std::optional<torva::sim::RtuServer> line;
    DeviceHandler *h = nullptr;
};

size_t reads_in(const torva::sim::RequestLog::Entries &log, Clock::time_point from, Clock::time_point to,
                double *longest_pause = nullptr) {
    size_t n = 0;
    Clock::time_point last = from;
    double pause = 0;
    for (const auto &e : log) {
        if ((e.function != 3 && e.function != 4) || e.written < from || e.written >= to) continue;
        ++n;
        pause = std::max(pause, Ms(e.written - last).count());
        last = std::max(last, e.written);
    }
    if (longest_pause != nullptr) *longest_pause = std::max(pause, Ms(to - last).count());
    return n;
}

// Runs a loop on a fresh rig through the silence; empty when it could not
// be set up.
std::optional<Counted> one_run(Clock::duration silence, const std::function<bool(Rig &)> &start,
                               const std::function<void(Rig &)> &stop) {
    Rig rig;
    if (rig.h == nullptr || !start(rig)) return std::nullopt;
    if (!rig.model.log().wait_for([](const auto &e) { return e.size() >= 20; }, 5s)) {
        stop(rig);
        return std::nullopt;
    }
    const auto first = Clock::now();
    std::this_thread::sleep_until(first + kBefore);
    rig.model.set_faults(kSlave, torva::sim::Faults{.silent = true});
    std::this_thread::sleep_for(silence);
    rig.model.clear_faults(kSlave);
    const auto back = Clock::now();
    std::this_thread::sleep_until(back + kSettled + kMeasured);
    stop(rig);
    const auto log = rig.model.log().entries();
    Counted c;
    c.before = static_cast<double>(reads_in(log, first, first + kBefore));
    c.first_half = static_cast<double>(reads_in(log, back, back + kSettled));
    c.measured = static_cast<double>(reads_in(log, back + kSettled, back + kSettled + kMeasured, &c.longest_pause));
    return c;
}

// The collector, through the library's exports.
std::optional<Counted> collector_run(Clock::duration silence) {
    MotorBuffer *motor = motor_buffer_new(torva::collect::kMaxRecords);
    DataCollectorHandle *c = nullptr;
    auto r = one_run(
        silence,
        [&](Rig &rig) {
            c = data_collector_new_basic(rig.h, motor, kSlave, kRate, 0);
            return c != nullptr && data_collector_start(c) == 0;
        },
        [&](Rig &) {
            data_collector_stop(c);
            data_collector_wait(c);
        });
    data_collector_free(c);
    motor_buffer_free(motor);
    return r;
}

// The bare loop, sleeping the rest of each period as the collector does.
std::optional<Counted> bare_run(Clock::duration silence) {
    std::atomic<bool> running{true};
    std::optional<BareClient> client;
    std::thread loop;
    return one_run(
        silence,
        [&](Rig &rig) {
            client.emplace(rig.line->path());
            if (!client->ok()) return false;
            loop = std::thread([&] {
                while (running.load()) {
                    const auto start = Clock::now();
                    client->read_once();
                    const auto took = Clock::now() - start;
                    if (took < kPeriod) std::this_thread::sleep_for(kPeriod - took);
                }
            });
            return true;
        },
        [&](Rig &) {
            running = false;
            if (loop.joinable()) loop.join();
        });
}

double median(std::vector<double> v) { return bench::Interleaved::quantile(std::move(v), 0.5); }

void BM_CollectorAfterSilence(benchmark::State &state) {
    const auto silence = std::chrono::milliseconds(state.range(0));
    struct Candidate {
        const char *name;
        std::function<std::optional<Counted>()> run;
        std::vector<Counted> runs;
    };
    Candidate candidates[] = {
        {"bare_200hz", [&] { return bare_run(silence); }, {}},
        {"collector_200hz", [&] { return collector_run(silence); }, {}},
    };
    constexpr size_t kCandidates = std::size(candidates);
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round)
            for (size_t k = 0; k < kCandidates; ++k) {
                Candidate &c = candidates[(k + static_cast<size_t>(round)) % kCandidates];
                auto r = c.run();
                if (!r) {
                    state.SkipWithError(fmt::format("{} run failed", c.name).c_str());
                    return;
                }
                c.runs.push_back(*r);
            }
    auto field = [](const Candidate &c, double Counted::*f) {
        std::vector<double> v;
        for (const auto &r : c.runs) v.push_back(r.*f);
        return v;
    };
    const Candidate &bare = candidates[0];
    for (const auto &c : candidates) {
        const double before = median(field(c, &Counted::before)), first = median(field(c, &Counted::first_half)),
                     measured = median(field(c, &Counted::measured)),
                     pause = median(field(c, &Counted::longest_pause));
        std::vector<double> each = field(c, &Counted::measured);
        std::string line = fmt::format("silence {:4} ms {:<16} reads before {:5.0f}  first 0.5 s {:5.0f}  "
                                       "second from 0.5 s {:5.0f} (each round: {})  longest pause {:6.1f} ms",
                                       silence.count(), c.name, before, first, measured, fmt::join(each, " "), pause);
        const std::string prefix = std::string(c.name) + "_";
        state.counters[prefix + "first_half"] = first;
        state.counters[prefix + "second_from_half"] = measured;
        state.counters[prefix + "longest_pause_ms"] = pause;
        if (&c == &bare) {
            line += "  (reference)";
        } else {
            const double bare_first = median(field(bare, &Counted::first_half)),
                         bare_measured = median(field(bare, &Counted::measured));
            line += fmt::format("  / bare_200hz: first 0.5 s {:.3f}x, second from 0.5 s {:.3f}x",
                                bare_first > 0 ? first / bare_first : 0, bare_measured > 0 ? measured / bare_measured : 0);
        }
        bench::notes().push_back(line);
    }
}
BENCHMARK(BM_CollectorAfterSilence)
    ->Arg(1200)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
