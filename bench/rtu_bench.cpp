// A read of 24 input registers over Modbus RTU on a pseudo-terminal, against
// a responder that costs nothing (zero_cost_rtu.h), so the library's share is
// not hidden by a simulator's. In interleaved rounds: the floor (a bare write,
// poll, read client on the same line, with the termios settings the library
// set), the library's register read export and torva_get_motor_status (the
// same 24 registers, scaled into the status record); libmodbus's client, on a
// line of its own, is a reference row.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "interleaved.h"
#include "libmodbus_reader.h"
#include "qv_torva_sdk.h"
#include "zero_cost_rtu.h"

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint16_t kAddress = 2000; // the motor status registers
constexpr uint16_t kCount = 24;
constexpr uint32_t kBaud = 460800;
using Bank = bench::ZeroCostRtu::Bank;

void fill(bench::ZeroCostRtu &hand) {
    std::vector<uint16_t> values(kCount);
    for (uint16_t i = 0; i < kCount; ++i) values[i] = i < 18 ? static_cast<uint16_t>(100 + i) : 1; // states last
    hand.set_registers(kSlave, Bank::Input, kAddress, values);
    hand.prepare_read(kSlave, Bank::Input, kAddress, kCount);
}

// The floor: the request written, then poll and read until the reply is in.
class FloorClient {
  public:
    explicit FloorClient(const std::string &path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          request_(bench::ZeroCostRtu::read_request(kSlave, Bank::Input, kAddress, kCount)) {}
    ~FloorClient() { close(fd_); }
    bool exchange() {
        if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
        size_t have = 0;
        while (have < kReplyBytes) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            ssize_t n = read(fd_, buffer_ + have, sizeof buffer_ - have);
            if (n > 0) have += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    static constexpr size_t kReplyBytes = 5 + 2 * kCount;
    int fd_;
    std::vector<uint8_t> request_;
    uint8_t buffer_[256];
};

void BM_RtuReadAgainstTheFloor(benchmark::State &state) {
    bench::ZeroCostRtu hand;
    fill(hand);
    DeviceHandler *h = modbus_open(hand.path().c_str(), kBaud); // sets the line up first
    if (h == nullptr) {
        state.SkipWithError("modbus_open failed");
        return;
    }
    FloorClient floor(hand.path());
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
