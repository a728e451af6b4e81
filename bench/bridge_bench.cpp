// Cost of the call bridge: a blocking export that does no I/O against a
// direct call, and how long a fire-and-forget export takes to return.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/runtime.h"
#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "ratios.h"

namespace {

__attribute__((noinline)) uint32_t read_rate(torva::DeviceContext &ctx) { return ctx.can_arb_baudrate; }

void BM_DirectCall(benchmark::State &state) {
    auto ctx = *torva::DeviceContext::create(torva::ProtocolType::Can, 0);
    for (auto _ : state) benchmark::DoNotOptimize(read_rate(ctx));
}
BENCHMARK(BM_DirectCall);

// What a blocking getter export does: argument check, device lock, block_on.
void BM_BlockingExport(benchmark::State &state) {
    DeviceHandler *h = init_device_handler_can(2, 0, 1000000, 5000000);
    for (auto _ : state)
        benchmark::DoNotOptimize(torva::with_device(h, 0u, [](torva::DeviceContext &c) { return read_rate(c); }));
    close_device_handler(h, 0);
}
BENCHMARK(BM_BlockingExport);

// Time until a fire-and-forget export returns (the command runs later).
void BM_SpawnExport(benchmark::State &state) {
    DeviceHandler *h = init_device_handler_can(2, 0, 1000000, 5000000);
    std::atomic<uint64_t> ran{0};
    for (auto _ : state)
        torva::spawn_on_device(h, [&ran](torva::DeviceContext &) {
            ran.fetch_add(1, std::memory_order_relaxed);
            return 0;
        });
    // Let the queued commands finish before the handler goes.
    torva::with_device(h, 0, [](torva::DeviceContext &) { return 0; });
    close_device_handler(h, 0);
    state.counters["commands_run"] = static_cast<double>(ran.load());
}
BENCHMARK(BM_SpawnExport);

bench::RegisterRatio blocking("BM_BlockingExport", "BM_DirectCall");

} // namespace
