// What each request costs when the hand on a Modbus RTU line has stopped
// answering, or answers every request 175 or 390 ms late (past the 100 ms
// try, inside the 400 ms bound), in interleaved rounds against a bare client
// on a silent line of its own that writes a read request and waits 100 ms
// for a reply that never comes (one try's time-out, the least a request to a
// dead hand can cost):
//   - a raw register read (one try), repeated: a read sends at once; the
//     reply of the read before, which comes during its try, is let pass (it
//     may be that read's), and a read whose own reply has not come by the
//     end of its try fails;
//   - a getter of two tries (get_led_enabled), repeated: the same, try by
//     try;
//   - the six fingers' speed limits read in turn (getters of two tries, one
//     reply shape, different registers): each must give its own finger's
//     limit or fail;
//   - a queued six-finger position command, and a queued setting written
//     with two tries (set_led_enabled): writes go out at once; a late reply
//     that may be owed to another write is let pass and the write made again.
//     A command is timed from its export until a blocking no-op behind it on
//     the handler returns.
// Besides the times, how many of the reads and of the speed-limit getters
// failed (the counters *_failed_share, and a line each).
// Each candidate makes its calls one after another, as a control loop would.
//
// BM_InTimeHandAfterLostEcho: a hand that answers every request in 30 ms
// loses the echo of one position command (the command fails at its 100 ms
// try), against the same bare try: a position command in time; the command
// right after the lost one (inside the lost echo's window: its echo is
// doubtful and it is asked again once the window has passed); the ten
// commands after those two (each once, one round trip); a control loop's
// cycle (status read, then positions) in time, and the ten cycles after the
// one that lost its echo and the one after it.
//
// BM_TwoReadShapesOneLateInTen: a hand that answers one request in ten
// 150 ms late, the rest at once, polled with one-try reads of two shapes in
// turn against one shape: calls per second of two shapes against one, in
// interleaved rounds (goal: at least 0.9 times).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "interleaved.h"
#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"
#include "zero_cost_rtu.h"

namespace {

using namespace std::chrono_literals;
constexpr uint8_t kSlave = 1;
constexpr uint32_t kBaud = 460800;

// A client that writes a read request and waits out one try's 100 ms.
class BareClient {
  public:
    explicit BareClient(const std::string &path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          request_(bench::ZeroCostRtu::read_request(kSlave, bench::ZeroCostRtu::Bank::Holding, 904, 1)) {}
    ~BareClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool wait_one_try() {
        if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
        const auto deadline = std::chrono::steady_clock::now() + 100ms;
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (poll(&p, 1, static_cast<int>(left)) > 0) {
                uint8_t buf[64];
                (void)!read(fd_, buf, sizeof buf);
            }
        }
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> request_;
};

// The hand under test on a line of its own, with a handler open on it, and
// the bare client on a silent line of its own.
struct Rig {
    explicit Rig(const std::function<void(torva::sim::HandModel &)> &arm) {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        arm(model);
        silent.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        silent.set_faults(kSlave, torva::sim::Faults{.silent = true});
        line.emplace(model);
        bare_line.emplace(silent);
        h = modbus_open(line->path().c_str(), kBaud);
        bare.emplace(bare_line->path());
    }
    ~Rig() {
        if (h != nullptr) modbus_close(h);
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
    // Blocks until every command queued on the handler has run.
    void settle() const { torva::with_device(h, 0, [](torva::DeviceContext &) { return 0; }); }
    // Whether the handler is open; the benchmark is skipped when not.
    bool ready(benchmark::State &state) const {
        if (h == nullptr) state.SkipWithError("modbus_open failed");
        return h != nullptr;
    }

    torva::sim::HandModel model, silent;
    std::optional<torva::sim::RtuServer> line, bare_line;
    DeviceHandler *h = nullptr;
    std::optional<BareClient> bare;
};

// Each finger's speed limit as the hand holds it (holding 957 + finger).
constexpr uint16_t kMaxSpeedBase = 957;
uint16_t speed_limit(uint8_t finger) { return static_cast<uint16_t>(400 + finger); }

void per_request(benchmark::State &state, torva::sim::Faults faults) {
    Rig rig([&](torva::sim::HandModel &m) {
        m.set_faults(kSlave, faults);
        for (uint8_t f = 1; f <= 6; ++f)
            m.set(kSlave, torva::sim::Bank::Holding, static_cast<uint16_t>(kMaxSpeedBase + f), speed_limit(f));
    });
    if (!rig.ready(state)) return;
    DeviceHandler *h = rig.h;
    uint16_t value = 0;
    uint8_t finger = 0;
    // How many reads and getters failed (a getter gives 0), of how many.
    double reads = 0, reads_failed = 0, getters = 0, getters_failed = 0;

    bench::Interleaved rounds;
    rounds.add("bare_100ms_try", [&] { return rig.bare->wait_one_try(); });
    rounds.add("read_registers_one_try", [&] {
        uint16_t v[24];
        const int rc = torva_read_input_registers(h, kSlave, 2000, 24, v);
        ++reads;
        reads_failed += rc == -1 ? 1 : 0;
        return !faults.silent || rc == -1; // a late hand's reply may come in time or not
    });
    rounds.add("getter_two_tries", [&] {
        const bool on = get_led_enabled(h, kSlave);
        return !faults.silent || !on;
    });
    rounds.add("finger_limits_in_turn", [&] {
        finger = static_cast<uint8_t>(finger % 6 + 1);
        const uint16_t got = torva_get_finger_max_speed(h, kSlave, static_cast<::FingerId>(finger));
        ++getters;
        getters_failed += got == 0 ? 1 : 0;
        // A getter gives its own finger's limit or fails, never another's.
        return got == 0 || got == speed_limit(finger);
    });
    rounds.add(
        "queued_positions",
        [&] {
            value = static_cast<uint16_t>((value + 10) % 1000);
            const uint16_t p[6] = {value, value, value, value, value, value};
            torva_set_finger_positions(h, kSlave, p, 6);
            rig.settle();
            return true;
        },
        faults.silent ? bench::ratio_at_most(1.1) : bench::Goal{});
    rounds.add("queued_setting_two_tries", [&] {
        set_led_enabled(h, kSlave, value % 20 == 0);
        rig.settle();
        return true;
    });
    for (auto _ : state)
        if (!rounds.run(1, 5)) {
            state.SkipWithError(("call failed: " + rounds.failed).c_str());
            break;
        }
    rounds.report(state, "bare_100ms_try");
    state.counters["read_registers_one_try_failed_share"] = reads > 0 ? reads_failed / reads : 0;
    state.counters["finger_limits_in_turn_failed_share"] = getters > 0 ? getters_failed / getters : 0;
    std::printf("read_registers_one_try         %.0f of %.0f failed\nfinger_limits_in_turn          %.0f of %.0f failed\n",
                reads_failed, reads, getters_failed, getters);
}

void BM_InTimeHandAfterLostEcho(benchmark::State &state) {
    std::atomic<bool> lose_next{false};
    Rig rig([&lose_next](torva::sim::HandModel &m) {
        m.set_fault_source(kSlave, [&lose_next](const torva::sim::LoggedRequest &) {
            return torva::sim::Faults{.silent = lose_next.exchange(false), .delay = 30ms};
        });
    });
    if (!rig.ready(state)) return;
    DeviceHandler *h = rig.h;
    uint16_t value = 0;
    auto positions = [&] {
        value = static_cast<uint16_t>((value + 10) % 1000);
        const uint16_t p[6] = {value, value, value, value, value, value};
        torva_set_finger_positions(h, kSlave, p, 6);
        rig.settle();
        return true;
    };
    auto cycle = [&] {
        free_motor_status_data(torva_get_motor_status(h, kSlave));
        return positions();
    };
    // The command whose echo the hand loses.
    auto lost = [&](const std::function<bool()> &command) {
        return [&lose_next, command] {
            lose_next = true;
            command();
        };
    };

    bench::Interleaved rounds;
    rounds.add("bare_100ms_try", [&] { return rig.bare->wait_one_try(); });
    rounds.add("positions_in_time", positions);
    rounds.add("positions_next_to_lost_echo", positions, {}, 1, lost(positions));
    rounds.add("positions_after_those", positions, {}, 10, [&, lose = lost(positions)] {
        lose();
        positions();
    });
    rounds.add("loop_cycle_in_time", cycle);
    rounds.add("loop_cycles_after_those", cycle, {}, 10, [&, lose = lost(cycle)] {
        lose();
        cycle();
    });
    for (auto _ : state)
        if (!rounds.run(1, 5)) {
            state.SkipWithError(("call failed: " + rounds.failed).c_str());
            break;
        }
    rounds.report(state, "bare_100ms_try");
}
BENCHMARK(BM_InTimeHandAfterLostEcho)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A program that polls with one-try register reads a hand that answers one
// request in ten 150 ms late (inside its window, past the read's 100 ms
// try), every other at once: two read shapes of one slave and function in
// turn (one register at 2000, two at 3000) against one shape (2000 alone),
// ten calls a sample. Reported as calls per second of two shapes against
// one; a late reply seen while the other shape was read costs nothing more
// than it costs one shape.
void BM_TwoReadShapesOneLateInTen(benchmark::State &state) {
    std::atomic<unsigned> requests{0};
    Rig rig([&requests](torva::sim::HandModel &m) {
        m.set_fault_source(kSlave, [&requests](const torva::sim::LoggedRequest &) {
            return torva::sim::Faults{.delay = ++requests % 10 == 0 ? 150ms : 0ms};
        });
    });
    if (!rig.ready(state)) return;
    DeviceHandler *h = rig.h;
    auto read = [h](uint16_t address, uint16_t count) {
        uint16_t v[2];
        (void)torva_read_holding_registers(h, kSlave, address, count, v); // a late reply fails its call
        return true;
    };
    bool other = false;
    bench::Interleaved rounds;
    rounds.add("one_shape", [&] { return read(2000, 1); }, {}, 10);
    rounds.add("two_shapes", [&] { return (other = !other) ? read(3000, 2) : read(2000, 1); }, {}, 10);
    for (auto _ : state)
        if (!rounds.run(1, 4)) {
            state.SkipWithError(("call failed: " + rounds.failed).c_str());
            break;
        }
    rounds.report(state, "one_shape");
    const double one = state.counters["one_shape_median_us"], two = state.counters["two_shapes_median_us"];
    if (two > 0) {
        const double ratio = one / two;
        state.counters["two_shapes_calls_per_second_ratio"] = ratio;
        bench::notes().push_back(fmt::format("two_shapes calls per second / one_shape: {:.3f}x  (goal: at least 0.90x: {})",
                                             ratio, ratio >= 0.9 ? "met" : "NOT met"));
    }
}
BENCHMARK(BM_TwoReadShapesOneLateInTen)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeadHandPerRequest(benchmark::State &state) { per_request(state, torva::sim::Faults{.silent = true}); }
BENCHMARK(BM_DeadHandPerRequest)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The argument: how late the hand answers every request, in ms (390: just
// inside the bound, what a call costs at most against a steadily late hand).
void BM_LateHandPerRequest(benchmark::State &state) {
    per_request(state, torva::sim::Faults{.delay = std::chrono::milliseconds(state.range(0))});
}
BENCHMARK(BM_LateHandPerRequest)->Arg(175)->Arg(390)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
