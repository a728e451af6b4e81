// A 1 MiB firmware image through the simulated bootloader: on a
// pseudo-terminal (Modbus RTU hand, at 460800 and 1,000,000 bit/s) and
// through the CAN FD host callbacks.
//
// Each round runs the library's transfer and the reference: the same
// chunk exchanges with the same simulated bootloader, driven by a bare loop
// that writes prepared frames and reads the replies, so it costs the
// bootloader's time and nothing else. Both pay the same harness: nothing
// waits on the bootloader while it works (the library's end is learnt from
// its own Completed state, one wake-up per transfer), so the bootloader's
// per-command signalling finds no waiter on either side. The transfer is
// timed from the library's Started state to Completed (every chunk and
// TransferDone). Reported: the library's bytes per second, the share of its
// transfer time spent outside waiting for the bootloader, (library -
// reference) / library, the time per chunk of both, and beside them the
// time a chunk and its reply take on a real line at that rate (10 bits a
// byte), which the pseudo-terminal does not impose.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "can/canfd_modbus.h"
#include "dfu/dfu_frames.h"
#include "qv_torva_sdk.h"
#include "ratios.h"
#include "sim/can_sim.h"
#include "sim/dfu_bootloader.h"
#include "sim/rtu_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t kSlave = 1;
constexpr size_t kImageSize = 1 << 20;

std::atomic<int64_t> g_started{0}, g_completed{0};
// Set when the transfer ended, either way; one wake-up per transfer.
std::mutex g_end_mutex;
std::condition_variable g_end;
bool g_ended = false;

void on_state(uint8_t, uint8_t state) {
    const int64_t now = Clock::now().time_since_epoch().count();
    if (state == DFU_STATE_STARTED) g_started = now;
    if (state == DFU_STATE_COMPLETED) g_completed = now;
    if (state == DFU_STATE_COMPLETED || state == DFU_STATE_ABORTED) {
        {
            std::lock_guard lock(g_end_mutex);
            g_ended = true;
        }
        g_end.notify_all();
    }
}

void reset_transfer() {
    g_started = g_completed = 0;
    std::lock_guard lock(g_end_mutex);
    g_ended = false;
}

bool wait_transfer_end(Clock::duration timeout) {
    std::unique_lock lock(g_end_mutex);
    return g_end.wait_for(lock, timeout, [] { return g_ended; });
}

double transfer_seconds() {
    return std::chrono::duration<double>(Clock::duration(g_completed.load() - g_started.load())).count();
}

struct ImageFile {
    ImageFile() {
        std::mt19937 gen(11);
        image.resize(kImageSize);
        for (auto &b : image)
            b = static_cast<uint8_t>(gen());
        path = "/tmp/qv_dfu_bench_" + std::to_string(getpid()) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ~ImageFile() { unlink(path.c_str()); }
    Bytes image;
    std::string path;
};

// The commands of the transfer after StartUpgrade, as the link carries them.
std::vector<Bytes> transfer_commands(const Bytes &image, torva::ProtocolType protocol) {
    std::vector<Bytes> out;
    const size_t chunk = torva::dfu_chunk_size(protocol);
    for (size_t at = 0; at < image.size(); at += chunk) {
        const size_t n = std::min(chunk, image.size() - at);
        out.push_back(*torva::build_transfer_data_cmd(kSlave, static_cast<uint32_t>(at),
                                                      std::span(image).subspan(at, n), protocol));
    }
    out.push_back(*torva::build_transfer_done_cmd(kSlave, torva::dfu_image_crc32(image), protocol));
    return out;
}

// One Vorn2 hand and its bootloader.
struct BootHand {
    BootHand() { model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC); }
    torva::sim::HandModel model;
    torva::sim::DfuBootloader boot{model};
};

// The hand on a Modbus RTU line.
struct SerialBootHand : BootHand {
    SerialBootHand() { line.set_bootloader(&boot); }
    torva::sim::RtuServer line{model};
};

// The hand on a CAN FD bus.
struct CanFdBootHand : BootHand {
    CanFdBootHand() { can.set_bootloader(&boot); }
    torva::sim::CanSim can{model, torva::sim::CanSim::Personality::CanFd};
};

// ---- serial line -----------------------------------------------------------

void read_exactly(int fd, size_t n) {
    uint8_t buf[64];
    for (size_t have = 0; have < n;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return;
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - have));
        if (k > 0) have += static_cast<size_t>(k);
    }
}

speed_t speed_of(uint32_t baud) { return baud == 1000000 ? B1000000 : B460800; }

// The reference on the line: the bootloader is entered directly and a bare
// client sends the prepared frames one reply at a time.
double serial_reference(const ImageFile &file, uint32_t baud) {
    SerialBootHand hand;
    hand.boot.enter(kSlave);
    int fd = open(hand.line.path().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed_of(baud));
    tcsetattr(fd, TCSANOW, &t);
    const auto start = *torva::build_start_upgrade_cmd(kSlave, kImageSize, torva::ProtocolType::Modbus);
    const auto commands = transfer_commands(file.image, torva::ProtocolType::Modbus);
    (void)!write(fd, start.data(), start.size());
    read_exactly(fd, 6);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < commands.size(); ++i) {
        (void)!write(fd, commands[i].data(), commands[i].size());
        read_exactly(fd, i + 1 < commands.size() ? 8 : 6);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    if (hand.boot.image(kSlave) != file.image) return -1;
    return seconds;
}

double serial_library(const ImageFile &file, uint32_t baud) {
    SerialBootHand hand;
    DeviceHandler *h = modbus_open(hand.line.path().c_str(), baud);
    reset_transfer();
    start_dfu(h, kSlave, file.path.c_str(), 0);
    const bool ended = wait_transfer_end(std::chrono::seconds(60));
    modbus_close(h);
    if (!ended || g_completed.load() == 0 || hand.boot.image(kSlave) != file.image) return -1;
    return transfer_seconds();
}

// ---- CAN FD host callbacks -------------------------------------------------

double canfd_reference(const ImageFile &file, uint32_t) {
    CanFdBootHand hand;
    hand.boot.enter(kSlave);
    auto frame_of = [](const Bytes &data) {
        Bytes padded = data;
        padded.resize(torva::canfd_padded_length(data.size()), 0);
        return std::pair{uint32_t{kSlave} << 16 | 1u << 8 | static_cast<uint32_t>(data.size()), padded};
    };
    std::vector<std::pair<uint32_t, Bytes>> frames;
    for (auto &c : transfer_commands(file.image, torva::ProtocolType::CanFd))
        frames.push_back(frame_of(c));
    const auto start = frame_of(*torva::build_start_upgrade_cmd(kSlave, kImageSize, torva::ProtocolType::CanFd));
    uint8_t buffer[512];
    uint32_t id = 0;
    size_t len = 0;
    hand.can.transmit(kSlave, start.first, start.second);
    hand.can.receive(kSlave, start.first, 1, &id, buffer, &len);
    const auto t0 = Clock::now();
    for (auto &[can_id, data] : frames) {
        hand.can.transmit(kSlave, can_id, data);
        hand.can.receive(kSlave, can_id, 1, &id, buffer, &len);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (hand.boot.image(kSlave) != file.image) return -1;
    return seconds;
}

double canfd_library(const ImageFile &file, uint32_t) {
    CanFdBootHand hand;
    hand.can.install_host_callbacks();
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    reset_transfer();
    start_dfu(h, kSlave, file.path.c_str(), 0); // returns at the end of the transfer
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
    if (g_completed.load() == 0 || hand.boot.image(kSlave) != file.image) return -1;
    return transfer_seconds();
}

// ---- the rounds ------------------------------------------------------------

using Transfer = double (*)(const ImageFile &, uint32_t);

// `baud` 0: a CAN FD bus (no serial line time is reported).
void run_rounds(benchmark::State &state, Transfer library, Transfer reference, torva::ProtocolType protocol,
                uint32_t baud) {
    set_dfu_state_callback(&on_state);
    set_dfu_progress_callback(nullptr);
    ImageFile file;
    const auto commands = transfer_commands(file.image, protocol);
    double lib_total = 0, ref_total = 0;
    bool library_first = true;
    for (auto _ : state) {
        // The order alternates, so a drift in the machine's load falls on both alike.
        double lib = 0, ref = 0;
        if (library_first) {
            lib = library(file, baud);
            ref = reference(file, baud);
        } else {
            ref = reference(file, baud);
            lib = library(file, baud);
        }
        library_first = !library_first;
        if (lib <= 0 || ref <= 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        lib_total += lib;
        ref_total += ref;
        state.SetIterationTime(lib);
    }
    set_dfu_state_callback(nullptr);
    if (lib_total <= 0) return;
    const double rounds = static_cast<double>(state.iterations());
    const double chunks = static_cast<double>(commands.size()) * rounds;
    const double lib_us = 1e6 * lib_total / chunks, ref_us = 1e6 * ref_total / chunks;
    state.counters["bytes_per_second"] = kImageSize * rounds / lib_total;
    state.counters["reference_bytes_per_second"] = kImageSize * rounds / ref_total;
    state.counters["library_share"] = (lib_total - ref_total) / lib_total;
    state.counters["library_us_per_chunk"] = lib_us;
    state.counters["reference_us_per_chunk"] = ref_us;
    std::string line = fmt::format("{}: library share of the transfer time {:.1f}% (goal under 5%); per chunk of "
                                   "{} bytes: library {:.1f} us, reference {:.1f} us, library adds {:.2f} us",
                                   baud == 0 ? std::string("CAN FD") : fmt::format("serial at {} bit/s", baud),
                                   100.0 * (lib_total - ref_total) / lib_total, torva::dfu_chunk_size(protocol),
                                   lib_us, ref_us, lib_us - ref_us);
    if (baud != 0) {
        // A chunk's command and its reply (8 bytes; 6 for TransferDone) at 10 bits a byte.
        size_t bytes = 0;
        for (size_t i = 0; i < commands.size(); ++i) bytes += commands[i].size() + (i + 1 < commands.size() ? 8 : 6);
        const double wire_us = 1e6 * 10.0 * static_cast<double>(bytes) / static_cast<double>(commands.size()) / baud;
        state.counters["wire_us_per_chunk"] = wire_us;
        line += fmt::format("; on a real line a chunk takes {:.0f} us, the library's addition is {:.2f}% of it",
                            wire_us, 100.0 * (lib_us - ref_us) / wire_us);
    }
    bench::notes().push_back(line);
}

void BM_DfuSerial1MiB(benchmark::State &state) {
    run_rounds(state, serial_library, serial_reference, torva::ProtocolType::Modbus,
               static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_DfuSerial1MiB)
    ->Arg(460800)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

void BM_DfuCanFd1MiB(benchmark::State &state) {
    run_rounds(state, canfd_library, canfd_reference, torva::ProtocolType::CanFd, 0);
}
BENCHMARK(BM_DfuCanFd1MiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
