// Motion exports on the simulated RTU hand against the bare pseudo-terminal
// round trip of the same bytes. (What a fire-and-forget call costs its caller:
// fire_and_forget_bench.cpp.)
#include <benchmark/benchmark.h>

#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "ratios.h"
#include "raw_round_trip.h"
#include "sim/rtu_server.h"

namespace {

constexpr uint8_t kSlave = 1;
const uint16_t kPositions[6] = {100, 200, 300, 400, 500, 600};

struct Hand {
    Hand() {
        model.add_slave(kSlave, 10);
        h = modbus_open(line.path().c_str(), 460800);
    }
    ~Hand() { modbus_close(h); }
    torva::sim::HandModel model;
    torva::sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
};

void BM_GetMotorStatus(benchmark::State &state) {
    Hand hand;
    for (auto _ : state) {
        CMotorStatusData *s = torva_get_motor_status(hand.h, kSlave);
        if (s == nullptr) {
            state.SkipWithError("no motor status");
            break;
        }
        free_motor_status_data(s);
    }
}
BENCHMARK(BM_GetMotorStatus)->UseRealTime();

// The same 24 registers through the raw register export: what the status
// adds over the register access itself.
void BM_RegisterExportStatusRead(benchmark::State &state) {
    Hand hand;
    uint16_t out[24];
    for (auto _ : state)
        if (torva_read_input_registers(hand.h, kSlave, 2000, 24, out) != 0) {
            state.SkipWithError("read failed");
            break;
        }
}
BENCHMARK(BM_RegisterExportStatusRead)->UseRealTime();

// Read of 24 input registers from 2000: 8 request bytes, 53 reply bytes.
void BM_RawStatusRoundTrip(benchmark::State &state) {
    bench::raw_round_trip(state, {1, 4, 0x07, 0xD0, 0, 24}, 5 + 2 * 24);
}
BENCHMARK(BM_RawStatusRoundTrip)->UseRealTime();

// Until the write is on the wire and confirmed: the command is queued, then a
// blocking no-op on the handler waits for it (commands run in call order).
void BM_SetFingerPositions(benchmark::State &state) {
    Hand hand;
    for (auto _ : state) {
        torva_set_finger_positions(hand.h, kSlave, kPositions, 6);
        torva::with_device(hand.h, 0, [](torva::DeviceContext &) { return 0; });
    }
    if (hand.model.log().size() != static_cast<size_t>(state.iterations())) state.SkipWithError("writes missing");
}
BENCHMARK(BM_SetFingerPositions)->UseRealTime();

// Write of 3 registers at 1070: 15 request bytes, 8 reply bytes.
void BM_RawPositionsRoundTrip(benchmark::State &state) {
    bench::raw_round_trip(state, {1, 16, 0x04, 0x2E, 0, 3, 6, 0, 10, 0x28, 0x1E, 0x3C, 0x32}, 8);
}
BENCHMARK(BM_RawPositionsRoundTrip)->UseRealTime();

bench::RegisterRatio status_vs_raw("BM_GetMotorStatus/real_time", "BM_RawStatusRoundTrip/real_time", 1.2);
bench::RegisterRatio status_vs_export("BM_GetMotorStatus/real_time", "BM_RegisterExportStatusRead/real_time");
bench::RegisterRatio positions_vs_raw("BM_SetFingerPositions/real_time", "BM_RawPositionsRoundTrip/real_time", 1.2);

} // namespace
