// Feeds libFuzzer the coverage that g++ can emit.
//
// libFuzzer reads coverage from inline 8-bit counters, which only clang
// emits; g++ emits a call to __sanitizer_cov_trace_pc in every basic block
// instead. The linker sends those calls here (--wrap), and each block's
// address, taken relative to this program so that address-space layout
// randomisation does not change it, bumps one counter of a table that
// libFuzzer knows as an ordinary counter region. Integer comparisons reach
// libFuzzer's own trace-cmp hooks unchanged.
//
// This file itself must be built without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop);
extern "C" void __wrap___sanitizer_cov_trace_pc();

namespace {

constexpr unsigned kCounterBits = 16;
alignas(64) uint8_t counters[size_t{1} << kCounterBits];

const struct Registration {
    Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters); }
} registration;

} // namespace

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" void __wrap___sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    auto offset = static_cast<uint64_t>(pc - reinterpret_cast<uintptr_t>(&__wrap___sanitizer_cov_trace_pc));
    ++counters[(offset * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits)];
}
