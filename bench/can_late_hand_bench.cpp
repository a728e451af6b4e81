// What a getter costs on each CAN way (behind the host's callbacks, the ZQWL
// adapter, the maker's USB adapter; Modbus in CAN FD frames) when the hand
// answers in time, has stopped answering, or answers every request 1.5 times
// the way's receive time late, in interleaved rounds against a bare receive
// on the same way that gets nothing (the receive time a request to a silent
// hand cannot do without):
//   - prompt: one getter, answered at once;
//   - silent: the six fingers' speed limits read in turn (one reply shape),
//     each unanswered: each should cost its own receive, as before the
//     library kept track of late replies (goal: at most 1.1 times the bare
//     receive, plus the request);
//   - late: the same six getters, each answered 1.5 receive times after its
//     request: a getter either fails after its receive or, when a late reply
//     of another getter came meanwhile, lets it pass and takes its own (how
//     many failed: late_getters_in_turn_failed_share, and a line).
// Each candidate makes its calls one after another, as a control loop would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "can/can_slots.h"
#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/usb_can_sim.h"
#include "sim/zqwl_sim.h"

namespace {

using namespace std::chrono_literals;
using torva::sim::CanSim;

constexpr uint8_t kPrompt = 1, kSilent = 2, kLate = 3;
constexpr auto kHostWait = 40ms; // the simulated host's receive time-out
constexpr uint16_t kMaxSpeedBase = 957;

enum class Way : uint8_t { Host, Zqwl, Usb };

// Three hands on one CAN FD bus behind `way`.
class Bus {
  public:
    explicit Bus(Way way) {
        for (uint8_t s : {kPrompt, kSilent, kLate}) {
            model_.add_slave(s, HARDWARE_TYPE_VORN2_BASIC);
            for (uint16_t f = 1; f <= 6; ++f) model_.set(s, torva::sim::Bank::Holding, kMaxSpeedBase + f, {f});
        }
        std::optional<torva::CanBackend> backend;
        switch (way) {
        case Way::Host:
            bus_ = std::make_unique<CanSim>(model_, CanSim::Personality::CanFd);
            bus_->set_receive_timeout(kHostWait);
            bus_->install_host_callbacks();
            receive_time_ = kHostWait;
            break;
        case Way::Zqwl:
            zqwl_ = std::make_unique<torva::sim::ZqwlSim>(model_);
            if (auto b = torva::zqwl_setup(zqwl_->path(), 1'000'000, 5'000'000, true)) backend = std::move(*b);
            break;
        case Way::Usb:
            bus_ = std::make_unique<CanSim>(model_, CanSim::Personality::CanFd);
            usb_ = std::make_unique<torva::sim::UsbCanSim>();
            usb_->set_devices({torva::sim::SimUsbDevice{}});
            usb_->set_reads_wait(true);
            usb_->connect(0, *bus_);
            if (auto b = torva::quorvex_setup(0, true, 1'000'000, 5'000'000)) backend = std::move(*b);
            break;
        }
        if (backend) {
            receive_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(backend->receive_timeout(0, 1));
            torva::set_can_backend(std::move(*backend));
        }
        model_.set_faults(kSilent, torva::sim::Faults{.silent = true});
        model_.set_faults(kLate, torva::sim::Faults{.delay = receive_time_ * 3 / 2});
        h_ = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    }
    ~Bus() {
        if (h_ != nullptr) close_device_handler(h_, PROTOCOL_TYPE_CANFD);
        close_zqwl();
        torva::set_can_backend({});
    }
    DeviceHandler *h() const { return h_; }
    bool ready() const { return h_ != nullptr && receive_time_.count() > 0; }

  private:
    torva::sim::HandModel model_;
    std::unique_ptr<CanSim> bus_;
    std::unique_ptr<torva::sim::ZqwlSim> zqwl_;
    std::unique_ptr<torva::sim::UsbCanSim> usb_;
    std::chrono::milliseconds receive_time_{0};
    DeviceHandler *h_ = nullptr;
};

void per_getter(benchmark::State &state, Way way) {
    Bus bus(way);
    if (!bus.ready()) {
        state.SkipWithError("the CAN way could not be set up");
        return;
    }
    const uint32_t bare_id = uint32_t{kSilent} << 16 | 1u << 8 | 8u;
    uint8_t silent_finger = 0, late_finger = 0;
    double late = 0, late_failed = 0; // late getters made, and those that failed
    bench::Interleaved rounds;
    rounds.add("bare_receive", [&] { return torva::can_receive(kSilent, bare_id, 1).has_value(); });
    rounds.add("prompt_getter", [&] { return torva_get_finger_max_speed(bus.h(), kPrompt, FINGER_ID_INDEX) == 3; });
    rounds.add(
        "silent_getters_in_turn",
        [&] {
            silent_finger = static_cast<uint8_t>(silent_finger % 6 + 1);
            return torva_get_finger_max_speed(bus.h(), kSilent, static_cast<FingerId>(silent_finger)) == 0;
        },
        bench::ratio_at_most(1.1));
    rounds.add("late_getters_in_turn", [&] {
        late_finger = static_cast<uint8_t>(late_finger % 6 + 1);
        const uint16_t got = torva_get_finger_max_speed(bus.h(), kLate, static_cast<FingerId>(late_finger));
        ++late;
        late_failed += got == 0 ? 1 : 0;
        return got == 0 || got == late_finger; // its own value, or nothing
    });
    for (auto _ : state)
        if (!rounds.run(1, 6)) {
            state.SkipWithError(("call failed: " + rounds.failed).c_str());
            break;
        }
    rounds.report(state, "bare_receive");
    state.counters["late_getters_in_turn_failed_share"] = late > 0 ? late_failed / late : 0;
    std::printf("late_getters_in_turn           %.0f of %.0f failed\n", late_failed, late);
}

void BM_HostCallbacksCanFdGetter(benchmark::State &state) { per_getter(state, Way::Host); }
BENCHMARK(BM_HostCallbacksCanFdGetter)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ZqwlCanFdGetter(benchmark::State &state) { per_getter(state, Way::Zqwl); }
BENCHMARK(BM_ZqwlCanFdGetter)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_UsbAdapterCanFdGetter(benchmark::State &state) { per_getter(state, Way::Usb); }
BENCHMARK(BM_UsbAdapterCanFdGetter)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
