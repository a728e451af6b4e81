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

// The floor: the request's 8 bytes one way and the reply's 53 bytes back,
// answered by a thread that does nothing else.
void BM_RawRoundTrip(benchmark::State &state) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::vector<uint8_t> request = {1, 4, 0, kAddress, 0, kCount};
    uint16_t c = torva::crc16_modbus(request);
    request.push_back(static_cast<uint8_t>(c & 0xFF));
    request.push_back(static_cast<uint8_t>(c >> 8));
    std::vector<uint8_t> reply(5 + 2 * kCount, 0);
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        uint8_t buf[64];
        size_t got = 0;
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) continue;
            got += static_cast<size_t>(n);
            if (got >= request.size()) {
                got = 0;
                (void)!write(master, reply.data(), reply.size());
            }
        }
    });
    uint8_t in[128];
    for (auto _ : state) {
        (void)!write(slave, request.data(), request.size());
        size_t have = 0;
        while (have < reply.size()) {
            pollfd p{slave, POLLIN, 0};
            poll(&p, 1, 1000);
            ssize_t n = read(slave, in, sizeof in);
            if (n > 0) have += static_cast<size_t>(n);
        }
    }
    stop = true;
    responder.join();
    close(slave);
    close(master);
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

bench::RegisterRatio vs_raw("BM_LibraryRead/real_time", "BM_RawRoundTrip/real_time", 1.2);
bench::RegisterRatio vs_libmodbus("BM_LibraryRead/real_time", "BM_LibmodbusRead/real_time", 1.0);

} // namespace
