// A read of 24 input registers over Modbus RTU on a pseudo-terminal, against
// a responder that costs nothing (zero_cost_rtu.h), so the library's share is
// not hidden by a simulator's. In interleaved rounds: the floor (a bare write,
// poll, read client on the same line, with the termios settings the library
// set), the library's register read export and torva_get_motor_status (the
// same 24 registers, scaled into the status record); libmodbus's client, on a
// line of its own, is a reference row.
#include <benchmark/benchmark.h>

#include "interleaved.h"
#include "libmodbus_reader.h"
#include "qv_torva_sdk.h"
#include "status_line.h"
#include "zero_cost_rtu.h"

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint16_t kAddress = bench::kStatusAddress;
constexpr uint16_t kCount = bench::kStatusCount;
constexpr uint32_t kBaud = 460800;
using Bank = bench::ZeroCostRtu::Bank;

void fill(bench::ZeroCostRtu &hand) { bench::fill_motor_status(hand, kSlave); }

void BM_RtuReadAgainstTheFloor(benchmark::State &state) {
    bench::ZeroCostRtu hand;
    fill(hand);
    DeviceHandler *h = modbus_open(hand.path().c_str(), kBaud); // sets the line up first
    if (h == nullptr) {
        state.SkipWithError("modbus_open failed");
        return;
    }
    bench::FloorClient floor(hand.path(), kSlave, Bank::Input, kAddress, kCount);
    bench::ZeroCostRtu libmodbus_line;
    fill(libmodbus_line);
    bench::LibmodbusReader libmodbus(libmodbus_line.path(), static_cast<int>(kBaud), kSlave);

    uint16_t out[kCount];
    bench::Interleaved rounds;
    rounds.add("floor", [&] { return floor.exchange(); });
    rounds.add("library_read_24", [&] { return torva_read_input_registers(h, kSlave, kAddress, kCount, out) == 0; },
               bench::ratio_at_most(1.05));
    rounds.add(
        "torva_get_motor_status",
        [&] {
            CMotorStatusData *s = torva_get_motor_status(h, kSlave);
            free_motor_status_data(s);
            return s != nullptr;
        },
        bench::ratio_at_most(1.05));
    if (libmodbus.ok()) rounds.add("libmodbus_read_24", [&] { return libmodbus.read_input(kAddress, kCount, out); });
    for (auto _ : state)
        if (!rounds.run(1, 20)) {
            state.SkipWithError(("call failed: " + rounds.failed).c_str());
            break;
        }
    rounds.report(state, "floor");
    modbus_close(h);
}
BENCHMARK(BM_RtuReadAgainstTheFloor)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
