// The quick scans of a serial port on which no hand answers, against the
// bare floor of the same work: opening the pseudo-terminal at each rate,
// writing each request and waiting out each time-out and pause the scan is
// specified to make, with plain system calls. Library and floor run in
// interleaved rounds; the counters give the medians, their ratio, and the
// specified upper bound of the scan.
//
// Each round takes seconds (the scans are made of 100 ms time-outs), so a
// run makes a few rounds only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asm/termbits.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "can/quorvex_adapter.h"
#include "can/usb_api.h"
#include "interleaved.h"
#include "qv_torva_sdk.h"
#include "serial/port_list.h"
#include "sim/pty_line.h"
#include "sim/usb_can_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One port opening of a scan: the rate, a pause after opening, the requests
// each followed by a wait for a reply that never comes, a pause before that
// wait (the protobuf probe's), and the pause after closing.
struct BareStep {
    uint32_t rate;
    std::chrono::milliseconds settle;
    int requests;
    std::chrono::milliseconds before_read;
    std::chrono::milliseconds after_close;
};

// What a scan of a silent port must do at the least, with plain system calls.
void bare_floor(const std::string &path, const std::vector<BareStep> &steps) {
    const uint8_t request[8] = {126, 4, 0x0B, 0xC2, 0, 10, 0, 0};
    for (const auto &s : steps) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        (void)flock(fd, LOCK_EX | LOCK_NB);
        struct termios2 tio {};
        ioctl(fd, TCGETS2, &tio);
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | BOTHER;
        tio.c_ispeed = tio.c_ospeed = s.rate;
        ioctl(fd, TCSETS2, &tio);
        std::this_thread::sleep_for(s.settle);
        for (int i = 0; i < s.requests; ++i) {
            (void)!::write(fd, request, sizeof request);
            std::this_thread::sleep_for(s.before_read);
            pollfd p{fd, POLLIN, 0};
            (void)poll(&p, 1, 100);
        }
        ::close(fd);
        std::this_thread::sleep_for(s.after_close);
    }
}

// The three Vorn2 rates with ids 126 and 127, the two Vorn1 rates with five
// ids, the protobuf probe; each Modbus opening ends with a 100 ms pause.
std::vector<BareStep> serial_auto_detect_steps() {
    std::vector<BareStep> steps;
    for (uint32_t r : {460800u, 1000000u, 2000000u}) steps.push_back({r, 0ms, 2, 0ms, 100ms});
    for (uint32_t r : {115200u, 460800u}) steps.push_back({r, 0ms, 5, 0ms, 100ms});
    steps.push_back({115200, 0ms, 1, 200ms, 0ms});
    return steps;
}

// The Modbus plan (five openings, 150 ms settling, two ids each), then the
// protobuf probe.
std::vector<BareStep> modbus_and_protobuf_scan_steps() {
    std::vector<BareStep> steps;
    for (uint32_t r : {460800u, 115200u, 460800u, 1000000u, 2000000u}) steps.push_back({r, 150ms, 2, 0ms, 100ms});
    steps.push_back({115200, 0ms, 1, 200ms, 0ms});
    return steps;
}

double seconds_of(const std::function<void()> &f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs library and floor in turn on a fresh silent line each round.
void interleaved(benchmark::State &state, const std::function<bool(const std::string &)> &library,
                 const std::vector<BareStep> &floor_steps, double bound_s) {
    std::vector<double> lib, floor;
    for (auto _ : state) {
        torva::sim::PtyLine line;
        bool silent = false;
        double t = seconds_of([&] { silent = library(line.path()); });
        if (!silent) {
            state.SkipWithError("the scan found a hand on a silent line");
            return;
        }
        lib.push_back(t);
        state.SetIterationTime(t);
        torva::sim::PtyLine bare_line;
        floor.push_back(seconds_of([&] { bare_floor(bare_line.path(), floor_steps); }));
    }
    state.counters["library_s"] = median(lib);
    state.counters["floor_s"] = median(floor);
    state.counters["ratio_to_floor"] = median(lib) / median(floor);
    state.counters["bound_s"] = bound_s;
    state.counters["ratio_to_bound"] = median(lib) / bound_s;
}

// auto_detect_device with quick on: specified at about 2.4 s per port.
void BM_AutoDetectDeviceQuickSilentPort(benchmark::State &state) {
    interleaved(
        state, [](const std::string &port) { return auto_detect_device(port.c_str(), 1) == nullptr; },
        serial_auto_detect_steps(), 2.4);
}
BENCHMARK(BM_AutoDetectDeviceQuickSilentPort)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// torva_auto_detect over the serial transports of one listed port: five plan
// entries of 150 ms + 2 x 100 ms + 100 ms, then the protobuf probe (about
// 0.3 s) -- 2.55 s.
void BM_AutoDetectSerialTransportsSilentPort(benchmark::State &state) {
    interleaved(
        state,
        [](const std::string &port) {
            auto e = torva::usb_serial_port(port, 0x10C4, 0xEA60); // a CP210x bridge
            torva::set_port_enumerator([e] { return torva::Result<std::vector<torva::SerialPortEntry>>({e}); });
            CDetectedDeviceList *list = torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO);
            torva::set_port_enumerator(nullptr);
            bool none = list != nullptr && list->count == 0;
            free_detected_device_list(list);
            return none;
        },
        modbus_and_protobuf_scan_steps(), 2.55);
}
BENCHMARK(BM_AutoDetectSerialTransportsSilentPort)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// torva_auto_detect over every transport with scan_all and nothing
// attached (no USB adapter, no ZQWL adapter, no serial hand, host CAN
// callbacks that never answer), against a zero-cost reference that hands
// back an empty list. Nothing attached means no scanner runs, so no
// specified wait applies: what remains is listing the serial ports and the
// USB devices. Two environments: an empty port list and an empty simulated
// USB (the library's own share), and this machine's real port list and
// libusb (skipped when the machine has a USB serial port, which would be
// scanned). The two listings alone are timed too, to show which dominates.
int never_sends(uint8_t, uint32_t, const uint8_t *, size_t) { return -1; }
int never_answers(uint8_t, uint32_t, uint8_t, uint32_t *, uint8_t *, size_t *) { return -1; }

bool empty_scan() {
    CDetectedDeviceList *list = torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO);
    const bool empty = list != nullptr && list->count == 0;
    free_detected_device_list(list);
    return empty;
}

void BM_AutoDetectScanAllNothingAttached(benchmark::State &state) {
    set_can_tx_callback(never_sends);
    set_can_rx_callback(never_answers);
    torva::sim::UsbCanSim no_usb(torva::sim::UsbCanSim::Install::None);
    no_usb.set_devices({});
    auto real_ports = torva::enumerate_serial_ports();
    const bool machine_is_bare =
        real_ports && std::ranges::none_of(*real_ports, [](const torva::SerialPortEntry &p) {
            return p.kind == torva::SerialPortEntry::Kind::Usb;
        });

    bench::Interleaved rounds;
    rounds.add("zero_cost_empty_list", [] {
        auto *list = static_cast<CDetectedDeviceList *>(std::calloc(1, sizeof(CDetectedDeviceList)));
        benchmark::DoNotOptimize(list);
        const bool ok = list != nullptr && list->count == 0;
        free_detected_device_list(list);
        return ok;
    });
    rounds.add(
        "auto_detect_simulated_empty",
        [&] {
            torva::set_port_enumerator([] { return torva::Result<std::vector<torva::SerialPortEntry>>({}); });
            torva::set_usb_api(&no_usb);
            const bool ok = empty_scan();
            torva::set_usb_api(nullptr);
            torva::set_port_enumerator(nullptr);
            return ok;
        },
        bench::median_under_us(100'000));
    if (machine_is_bare) {
        rounds.add("auto_detect_this_machine", empty_scan, bench::median_under_us(100'000));
        rounds.add("serial_port_listing", [] { return torva::enumerate_serial_ports().has_value(); });
        rounds.add("usb_adapter_listing", [] {
            (void)torva::list_quorvex_adapters(); // a machine without USB access counts as no adapter
            return true;
        });
    } else {
        bench::notes().push_back("auto_detect_this_machine: skipped, this machine lists a USB serial port");
    }
    for (auto _ : state)
        if (!rounds.run(1, 5)) {
            state.SkipWithError(("an empty scan found something: " + rounds.failed).c_str());
            break;
        }
    // The simulated rounds really asked the (empty) USB for its adapters.
    const auto calls = no_usb.calls();
    if (std::ranges::count(calls, std::string("libusb_get_device_list")) == 0)
        state.SkipWithError("the simulated scan never listed the USB devices");
    rounds.report(state, "zero_cost_empty_list");
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}
BENCHMARK(BM_AutoDetectScanAllNothingAttached)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
