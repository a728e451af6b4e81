// The floor of a Modbus RTU exchange on a pseudo-terminal: a request frame
// one way and a reply of a given length back, answered by a thread that does
// nothing else. Benchmarks of the library compare with it.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/crc.h"

namespace bench {

// `request` without its CRC (appended here); the reply holds `reply_len` bytes.
inline void raw_round_trip(benchmark::State &state, std::vector<uint8_t> request, size_t reply_len) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    uint16_t c = torva::crc16_modbus(request);
    request.push_back(static_cast<uint8_t>(c & 0xFF));
    request.push_back(static_cast<uint8_t>(c >> 8));
    std::vector<uint8_t> reply(reply_len, 0);
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        uint8_t buf[256];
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
    uint8_t in[256];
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

} // namespace bench
