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

bench::RegisterRatio vs_raw("BM_LibraryRead/real_time", "BM_RawRoundTrip/real_time", 1.2);
bench::RegisterRatio vs_libmodbus("BM_LibraryRead/real_time", "BM_LibmodbusRead/real_time", 1.0);

} // namespace
