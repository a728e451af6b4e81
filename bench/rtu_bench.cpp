// A read of 24 input registers over Modbus RTU on a pseudo-terminal:
// the library's export against (a) the bare round trip of the same bytes on
// a pseudo-terminal pair and (b) libmodbus's client reading the same
// registers from the same simulated hand.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/crc.h"
#include "libmodbus_reader.h"
#include "qv_torva_sdk.h"
#include "ratios.h"
#include "raw_round_trip.h"
#include "sim/rtu_server.h"

namespace {

constexpr uint16_t kAddress = 100;
constexpr uint16_t kCount = 24;

void fill(torva::sim::HandModel &model) {
    model.add_slave(1, 10);
    for (uint16_t i = 0; i < kCount; ++i) model.set(1, torva::sim::Bank::Input, kAddress + i, i);
}

void BM_LibraryRead(benchmark::State &state) {
    torva::sim::HandModel model;
    fill(model);
    torva::sim::RtuServer line(model);
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    if (h == nullptr) {
        state.SkipWithError("modbus_open failed");
        return;
    }
    uint16_t out[kCount];
    for (auto _ : state)
        if (torva_read_input_registers(h, 1, kAddress, kCount, out) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    modbus_close(h);
}
BENCHMARK(BM_LibraryRead)->UseRealTime();

void BM_LibmodbusRead(benchmark::State &state) {
    torva::sim::HandModel model;
    fill(model);
    torva::sim::RtuServer line(model);
    bench::LibmodbusReader reader(line.path(), 460800, 1);
    if (!reader.ok()) {
        state.SkipWithError("libmodbus could not open the line");
        return;
    }
    uint16_t out[kCount];
    for (auto _ : state)
        if (!reader.read_input(kAddress, kCount, out)) {
            state.SkipWithError("libmodbus read failed");
            break;
        }
}
BENCHMARK(BM_LibmodbusRead)->UseRealTime();

// The floor: the request's 8 bytes one way and the reply's 53 bytes back.
void BM_RawRoundTrip(benchmark::State &state) {
    bench::raw_round_trip(state, {1, 4, 0, kAddress, 0, kCount}, 5 + 2 * kCount);
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

// The same request bytes written straight to the simulated hand's line and
// its reply read back, with no client at all: the hand's own share of every
// read above, so the library's share can be told apart from it.
void BM_SimulatedHandRawExchange(benchmark::State &state) {
    torva::sim::HandModel model;
    fill(model);
    torva::sim::RtuServer line(model);
    int fd = open(line.path().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B460800);
    tcsetattr(fd, TCSANOW, &t);
    std::vector<uint8_t> request = {1, 4, 0, kAddress, 0, kCount};
    uint16_t c = torva::crc16_modbus(request);
    request.push_back(static_cast<uint8_t>(c & 0xFF));
    request.push_back(static_cast<uint8_t>(c >> 8));
    const size_t reply_len = 5 + 2 * kCount;
    uint8_t in[256];
    for (auto _ : state) {
        (void)!write(fd, request.data(), request.size());
        size_t have = 0;
        while (have < reply_len) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                state.SkipWithError("the simulated hand did not answer");
                break;
            }
            ssize_t n = read(fd, in, sizeof in);
            if (n > 0) have += static_cast<size_t>(n);
        }
    }
    close(fd);
}
BENCHMARK(BM_SimulatedHandRawExchange)->UseRealTime();

bench::RegisterRatio vs_raw("BM_LibraryRead/real_time", "BM_RawRoundTrip/real_time", 1.2);
bench::RegisterRatio vs_libmodbus("BM_LibraryRead/real_time", "BM_LibmodbusRead/real_time", 1.0);
bench::RegisterRatio vs_hand("BM_LibraryRead/real_time", "BM_SimulatedHandRawExchange/real_time");

} // namespace
