// What each kind of call costs a control loop, call by call, when the hand
// has stopped answering, answers every request late (inside the bound), is
// late once (inside the bound) or loses one reply, on Modbus RTU and on every
// CAN way. The guide's table of worst cases is measured here: each run makes
// the same call again and again, as a control loop does, and prints every
// call's time and whether it got its answer.
//
// Modbus RTU (a pseudo-terminal at 460800 bit/s, the simulated hand answering
// at once unless faulted): a one-try register read (24 input registers, the
// motor status's), the motor status, a getter of two tries read again and
// again (get_led_enabled) and six of them read in turn (the fingers' speed
// limits), a queued position command (one try) and a queued setting of two
// tries (set_led_enabled), each timed from its export until a blocking no-op
// behind it on the handler returns.
// CAN (the host's callbacks that wait 40 ms and keep what their bus delivered
// or drop it before each send, the ZQWL adapter, the maker's USB adapter; CAN
// FD and CAN 2.0): a getter read again and again, getters read in turn (CAN
// FD), the motor status, a queued position command, a queued setting, and
// over CAN 2.0 a touch command that reports its acknowledgement.
//
// Faults: silent (no reply ever); late (every reply, just inside the bound:
// 390 ms on Modbus RTU, 2.9 receive times on CAN); once late (one reply,
// that late, the others at once); lost (one reply never comes). A line per
// run: how many calls failed and took how long, how many succeeded and took
// how long, and the calls in order (F: failed, S: succeeded, -: a queued
// call, which reports nothing).
//
// BM_RtuPortCallingItselfUart: a pseudo-terminal that reports itself as a
// USB-serial bridge (ttyUSB), so the library judges replies by their time on
// the line, though the port hands bytes over at once: a prompt hand's
// replies come sooner than the line could carry them. 200 one-try reads and
// 200 getters of two tries in a row, at 460800 bit/s.
//
// The library remembers, per hand, the requests whose replies may still come,
// for the whole process: each run takes a process of its own. Run one way,
// fault and kind at a time: CALL_COSTS_FAULT=silent|late|once_late|lost
// CALL_COSTS_KIND=<kind, as printed> call_costs_bench --benchmark_filter=BM_Rtu/
// (or BM_HostKeepsCanFd/, ...); unset, every fault and kind runs in turn.
// CALL_COSTS_CALLS sets how many calls a run makes (25 or 12 for a silent or
// late hand, 9 for one reply late or lost: 3 before it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "can/can_ways.h"
#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"

namespace {

// The library takes a port for a UART by its device number (fstat). While
// `uart_pty` holds a pseudo-terminal's number, that one reports the major
// number of a USB-serial bridge (ttyUSB, 188) instead.
std::atomic<dev_t> uart_pty{0};

} // namespace

extern "C" int fstat(int fd, struct stat *st) noexcept {
    const int r = ::fstatat(fd, "", st, AT_EMPTY_PATH);
    const dev_t pty = uart_pty.load();
    if (r == 0 && pty != 0 && S_ISCHR(st->st_mode) && st->st_rdev == pty) st->st_rdev = makedev(188, minor(pty));
    return r;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Fault : uint8_t { Silent, Late, OnceLate, Lost, Prompt };
const char *fault_name(Fault f) {
    switch (f) {
    case Fault::Silent: return "silent";
    case Fault::Late: return "late";
    case Fault::OnceLate: return "once_late";
    case Fault::Lost: return "lost";
    case Fault::Prompt: return "prompt";
    }
    return "";
}

// One call: whether it got its answer (nullopt: a queued call) and its time.
struct Took {
    std::optional<bool> ok;
    double ms = 0;
};

// A call of one kind; `arm` is set before the call whose reply is faulted.
struct Kind {
    std::string name;
    std::function<std::optional<bool>()> call;
};

// The calls' times, grouped by outcome, and the calls in order.
std::string summary(const std::vector<Took> &calls) {
    auto range = [](const std::vector<double> &v) {
        if (v.empty()) return std::string("-");
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return *lo + 1 >= *hi ? fmt::format("{:.0f}", *lo) : fmt::format("{:.0f}-{:.0f}", *lo, *hi);
    };
    std::vector<double> failed, ok, queued;
    std::string order;
    for (const auto &c : calls) {
        (c.ok ? (*c.ok ? ok : failed) : queued).push_back(c.ms);
        order += fmt::format(" {}{:.0f}", c.ok ? (*c.ok ? "S" : "F") : "-", c.ms);
    }
    std::string s;
    if (!failed.empty()) s += fmt::format("{} failed {} ms; ", failed.size(), range(failed));
    if (!ok.empty()) s += fmt::format("{} ok {} ms; ", ok.size(), range(ok));
    if (!queued.empty()) s += fmt::format("{} queued {} ms; ", queued.size(), range(queued));
    return s + "calls:" + order;
}

// Makes `before` calls in time, then the faulted ones: every call (Silent,
// Late) or the call after `arm()` (OnceLate, Lost), then `after` calls.
std::vector<Took> run(const Kind &k, Fault f, const std::function<void()> &arm, int calls, int before) {
    if (const char *n = std::getenv("CALL_COSTS_CALLS")) calls = std::max(before + 1, std::atoi(n));
    std::vector<Took> out;
    for (int i = 0; i < calls; ++i) {
        if ((f == Fault::OnceLate || f == Fault::Lost) && i == before) arm();
        const auto start = Clock::now();
        const auto ok = k.call();
        out.push_back({ok, std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
    }
    return out;
}

void print(const std::string &way, Fault f, const std::string &kind, const std::vector<Took> &calls) {
    std::printf("%-18s %-9s %-22s %s\n", way.c_str(), fault_name(f), kind.c_str(), summary(calls).c_str());
    std::fflush(stdout);
}

// A fault source: every reply faulted (Silent, Late), or only the reply to the
// first request after arm() (OnceLate, Lost).
struct Injector {
    Fault fault;
    std::chrono::milliseconds late;
    // How long the hand takes to answer in time (CALL_COSTS_PROMPT_MS, default 0).
    std::chrono::milliseconds prompt{[] {
        const char *ms = std::getenv("CALL_COSTS_PROMPT_MS");
        return ms == nullptr ? 0 : std::atoi(ms);
    }()};
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
    torva::sim::Faults next() const {
        switch (fault) {
        case Fault::Silent: return {.silent = true};
        case Fault::Late: return {.delay = late};
        case Fault::OnceLate: return {.delay = armed->exchange(false) ? late : prompt};
        case Fault::Lost: return {.silent = armed->exchange(false), .delay = prompt};
        case Fault::Prompt: return {.delay = prompt};
        }
        return {};
    }
};

// Whether the run of fault `f` and kind `kind` is asked for (CALL_COSTS_FAULT,
// CALL_COSTS_KIND: unset asks for every one).
bool asked(Fault f, const std::string &kind) {
    const char *fault = std::getenv("CALL_COSTS_FAULT");
    const char *k = std::getenv("CALL_COSTS_KIND");
    return (fault == nullptr || fault_name(f) == std::string(fault)) && (k == nullptr || kind == k);
}

void settle(DeviceHandler *h) {
    torva::with_device(h, 0, [](torva::DeviceContext &) { return 0; });
}

// ---- Modbus RTU ----------------------------------------------------------------

constexpr uint8_t kSlave = 1;
constexpr uint16_t kMaxSpeedBase = 957;

void BM_Rtu(benchmark::State &state) {
    for (auto _ : state)
        for (Fault f : {Fault::Silent, Fault::Late, Fault::OnceLate, Fault::Lost}) {
            for (int kind = 0; kind < 6; ++kind) {
                torva::sim::HandModel model;
                model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
                for (uint16_t finger = 1; finger <= 6; ++finger)
                    model.set(kSlave, torva::sim::Bank::Holding, kMaxSpeedBase + finger, {uint16_t(400 + finger)});
                model.set(kSlave, torva::sim::Bank::Holding, 904, {1});
                Injector inject{f, 390ms};
                model.set_fault_source(kSlave, [inject](const torva::sim::LoggedRequest &) { return inject.next(); });
                torva::sim::RtuServer line(model);
                DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
                if (h == nullptr) {
                    state.SkipWithError("modbus_open failed");
                    return;
                }
                uint16_t value = 0;
                uint8_t finger = 0;
                const Kind kinds[] = {
                    {"read_one_try", [&]() -> std::optional<bool> {
                         uint16_t v[24];
                         return torva_read_input_registers(h, kSlave, 2000, 24, v) == 0;
                     }},
                    {"motor_status_one_try", [&]() -> std::optional<bool> {
                         CMotorStatusData *s = torva_get_motor_status(h, kSlave);
                         free_motor_status_data(s);
                         return s != nullptr;
                     }},
                    {"getter_two_tries_again", [&]() -> std::optional<bool> { return get_led_enabled(h, kSlave); }},
                    {"getters_two_tries_turn", [&]() -> std::optional<bool> {
                         finger = static_cast<uint8_t>(finger % 6 + 1);
                         return torva_get_finger_max_speed(h, kSlave, static_cast<FingerId>(finger)) == 400 + finger;
                     }},
                    {"command_one_try", [&]() -> std::optional<bool> {
                         value = static_cast<uint16_t>((value + 10) % 1000);
                         const uint16_t p[6] = {value, value, value, value, value, value};
                         torva_set_finger_positions(h, kSlave, p, 6);
                         settle(h);
                         return std::nullopt;
                     }},
                    {"setting_two_tries", [&]() -> std::optional<bool> {
                         set_led_enabled(h, kSlave, (++value & 1) != 0);
                         settle(h);
                         return std::nullopt;
                     }},
                };
                const bool steady = f == Fault::Silent || f == Fault::Late;
                if (!asked(f, kinds[kind].name)) {
                    modbus_close(h);
                    continue;
                }
                print("modbus_rtu", f, kinds[kind].name,
                      run(kinds[kind], f, [&] { *inject.armed = true; }, steady ? 25 : 9, steady ? 0 : 3));
                modbus_close(h);
            }
        }
}
BENCHMARK(BM_Rtu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RtuPortCallingItselfUart(benchmark::State &state) {
    for (auto _ : state) {
        torva::sim::HandModel model;
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        model.set(kSlave, torva::sim::Bank::Holding, 904, {1});
        torva::sim::RtuServer line(model);
        struct stat pty {};
        if (::stat(line.path().c_str(), &pty) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        uart_pty = pty.st_rdev;
        DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
        if (h == nullptr) {
            state.SkipWithError("modbus_open failed");
            return;
        }
        const Kind kinds[] = {
            {"read_one_try", [&]() -> std::optional<bool> {
                 uint16_t v[24];
                 return torva_read_input_registers(h, kSlave, 2000, 24, v) == 0;
             }},
            {"getter_two_tries_again", [&]() -> std::optional<bool> { return get_led_enabled(h, kSlave); }},
        };
        for (const Kind &k : kinds) print("modbus_rtu_as_uart", Fault::Prompt, k.name, run(k, Fault::Prompt, {}, 200, 0));
        modbus_close(h);
        uart_pty = 0;
    }
}
BENCHMARK(BM_RtuPortCallingItselfUart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- CAN ---------------------------------------------------------------------------

using torva::can_ways::kHand;
using torva::can_ways::Way;
using torva::can_ways::WayRig;
using torva::can_ways::WayRow;

void can_way(benchmark::State &state, Way way, bool fd) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state)
        for (Fault f : {Fault::Silent, Fault::Late, Fault::OnceLate, Fault::Lost}) {
            for (int kind = 0; kind < 6; ++kind) {
                WayRig rig(WayRow{way, fd, 0});
                if (!rig.ready()) {
                    state.SkipWithError("the CAN way could not be set up");
                    return;
                }
                DeviceHandler *h = rig.h();
                auto &model = rig.model();
                for (uint16_t finger = 1; finger <= 6; ++finger)
                    model.set(kHand, torva::sim::Bank::Holding, kMaxSpeedBase + finger, {uint16_t(400 + finger)});
                model.set(kHand, torva::sim::Bank::Holding, 904, {1});
                constexpr uint8_t kProtectedCurrentThumb =
                    static_cast<uint8_t>(torva::CanParam::ProtectedCurrentThumbBase);
                if (!fd) rig.can2().set_param(kHand, kProtectedCurrentThumb, torva::can_ways::le16(301));
                const auto late = std::chrono::milliseconds(rig.receive_time().count() * 29 / 10);
                Injector inject{f, late};
                model.set_fault_source(kHand, [inject](const torva::sim::LoggedRequest &) { return inject.next(); });
                uint16_t value = 0;
                uint8_t finger = 0;
                std::vector<Kind> kinds;
                if (fd) {
                    kinds.push_back({"getter_again", [&]() -> std::optional<bool> {
                                         return torva_get_finger_max_speed(h, kHand, FINGER_ID_THUMB) == 401;
                                     }});
                    kinds.push_back({"getters_turn", [&]() -> std::optional<bool> {
                                         finger = static_cast<uint8_t>(finger % 6 + 1);
                                         return torva_get_finger_max_speed(h, kHand, static_cast<FingerId>(finger)) ==
                                                400 + finger;
                                     }});
                } else {
                    kinds.push_back({"getter_again", [&]() -> std::optional<bool> {
                                         return torva_get_finger_protected_current(h, kHand, FINGER_ID_THUMB) == 301;
                                     }});
                    kinds.push_back({"touch_command_acked", [&]() -> std::optional<bool> {
                                         return torva_enable_touch_sensor_with_status(h, kHand, 0x1F) == 0;
                                     }});
                }
                kinds.push_back({"motor_status", [&]() -> std::optional<bool> {
                                     CMotorStatusData *s = torva_get_motor_status(h, kHand);
                                     free_motor_status_data(s);
                                     return s != nullptr;
                                 }});
                kinds.push_back({"command", [&]() -> std::optional<bool> {
                                     value = static_cast<uint16_t>((value + 10) % 1000);
                                     const uint16_t p[6] = {value, value, value, value, value, value};
                                     torva_set_finger_positions(h, kHand, p, 6);
                                     settle(h);
                                     return std::nullopt;
                                 }});
                kinds.push_back({"setting", [&]() -> std::optional<bool> {
                                     value = static_cast<uint16_t>(value % 500 + 1);
                                     torva_set_finger_protected_current(h, kHand, FINGER_ID_THUMB, value);
                                     settle(h);
                                     return std::nullopt;
                                 }});
                if (kind >= static_cast<int>(kinds.size())) break;
                static const char *const kWays[] = {"host_keeps", "host_drops", "zqwl", "usb", "host_fails_empty"};
                const std::string name = fmt::format("{}_{}({}ms)", kWays[static_cast<int>(way)], fd ? "canfd" : "can2",
                                                     rig.receive_time().count());
                const bool steady = f == Fault::Silent || f == Fault::Late;
                if (!asked(f, kinds[static_cast<size_t>(kind)].name)) continue;
                print(name, f, kinds[static_cast<size_t>(kind)].name,
                      run(kinds[static_cast<size_t>(kind)], f, [&] { *inject.armed = true; }, steady ? calls : 9,
                          steady ? 0 : 3));
            }
        }
}

void BM_HostKeepsCanFd(benchmark::State &s) { can_way(s, Way::HostKeeps, true); }
void BM_HostKeepsCan2(benchmark::State &s) { can_way(s, Way::HostKeeps, false); }
void BM_HostDropsCanFd(benchmark::State &s) { can_way(s, Way::HostDrops, true); }
void BM_HostDropsCan2(benchmark::State &s) { can_way(s, Way::HostDrops, false); }
void BM_ZqwlCanFd(benchmark::State &s) { can_way(s, Way::Zqwl, true); }
void BM_ZqwlCan2(benchmark::State &s) { can_way(s, Way::Zqwl, false); }
void BM_UsbCanFd(benchmark::State &s) { can_way(s, Way::Usb, true); }
void BM_UsbCan2(benchmark::State &s) { can_way(s, Way::Usb, false); }
BENCHMARK(BM_HostKeepsCanFd)->Arg(25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostKeepsCan2)->Arg(25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostDropsCanFd)->Arg(25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostDropsCan2)->Arg(25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZqwlCanFd)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZqwlCan2)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCanFd)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbCan2)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
