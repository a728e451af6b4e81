// A 1 MiB firmware image through the simulated bootloader: on a
// pseudo-terminal (Modbus RTU hand) and through the CAN FD host callbacks.
//
// Each round runs the library's transfer and the reference: the same
// chunk exchanges with the same simulated bootloader, driven by a bare loop
// that writes prepared frames and reads the replies, so it costs the
// bootloader's time and nothing else. The transfer is timed from the
// library's Started state to Completed (every chunk and TransferDone).
// Reported: the library's bytes per second and the share of its transfer time
// spent outside waiting for the bootloader, (library - reference) / library.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "can/canfd_modbus.h"
#include "dfu/dfu_frames.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/dfu_bootloader.h"
#include "sim/rtu_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t kSlave = 1;
constexpr size_t kImageSize = 1 << 20;

std::atomic<int64_t> g_started{0}, g_completed{0};

void on_state(uint8_t, uint8_t state) {
    const int64_t now = Clock::now().time_since_epoch().count();
    if (state == DFU_STATE_STARTED) g_started = now;
    if (state == DFU_STATE_COMPLETED) g_completed = now;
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

// The reference on the line: the bootloader is entered directly and a bare
// client sends the prepared frames one reply at a time.
double serial_reference(const ImageFile &file) {
    SerialBootHand hand;
    hand.boot.enter(kSlave);
    int fd = open(hand.line.path().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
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

double serial_library(const ImageFile &file) {
    SerialBootHand hand;
    DeviceHandler *h = modbus_open(hand.line.path().c_str(), 460800);
    g_started = g_completed = 0;
    start_dfu(h, kSlave, file.path.c_str(), 0);
    const bool done = hand.boot.wait_finished(kSlave, 1, std::chrono::seconds(60));
    while (done && g_completed.load() == 0)
        std::this_thread::yield();
    modbus_close(h);
    if (!done || hand.boot.image(kSlave) != file.image) return -1;
    return transfer_seconds();
}

// ---- CAN FD host callbacks -------------------------------------------------

double canfd_reference(const ImageFile &file) {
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

double canfd_library(const ImageFile &file) {
    CanFdBootHand hand;
    hand.can.install_host_callbacks();
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    g_started = g_completed = 0;
    start_dfu(h, kSlave, file.path.c_str(), 0); // returns at the end of the transfer
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
    if (g_completed.load() == 0 || hand.boot.image(kSlave) != file.image) return -1;
    return transfer_seconds();
}

// ---- the rounds ------------------------------------------------------------

void run_rounds(benchmark::State &state, double (*library)(const ImageFile &), double (*reference)(const ImageFile &)) {
    set_dfu_state_callback(&on_state);
    set_dfu_progress_callback(nullptr);
    ImageFile file;
    double lib_total = 0, ref_total = 0;
    bool library_first = true;
    for (auto _ : state) {
        // The order alternates, so a drift in the machine's load falls on both alike.
        double lib = 0, ref = 0;
        if (library_first) {
            lib = library(file);
            ref = reference(file);
        } else {
            ref = reference(file);
            lib = library(file);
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
    state.counters["bytes_per_second"] = kImageSize * rounds / lib_total;
    state.counters["reference_bytes_per_second"] = kImageSize * rounds / ref_total;
    state.counters["library_share"] = (lib_total - ref_total) / lib_total;
    std::printf("library share of the transfer time %.1f%% (goal under 5%%)\n",
                100.0 * (lib_total - ref_total) / lib_total);
}

void BM_DfuSerial1MiB(benchmark::State &state) { run_rounds(state, serial_library, serial_reference); }
BENCHMARK(BM_DfuSerial1MiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_DfuCanFd1MiB(benchmark::State &state) { run_rounds(state, canfd_library, canfd_reference); }
BENCHMARK(BM_DfuCanFd1MiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
