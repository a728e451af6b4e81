// The motor status of a hand answered by the zero-cost responder
// (zero_cost_rtu.h): its registers filled and their read prepared, and the
// floor of that read, a bare client on the same line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zero_cost_rtu.h"

namespace bench {

inline constexpr uint16_t kStatusAddress = 2000; // the motor status input registers
inline constexpr uint16_t kStatusCount = 24;

// Positions, speeds and currents 100 to 117, every motor state 1; the read's
// reply is built now, so even the first request costs the responder nothing.
inline void fill_motor_status(ZeroCostRtu &hand, uint8_t slave) {
    std::vector<uint16_t> values(kStatusCount);
    for (uint16_t i = 0; i < kStatusCount; ++i)
        values[i] = i < 18 ? static_cast<uint16_t>(100 + i) : 1;
    hand.set_registers(slave, ZeroCostRtu::Bank::Input, kStatusAddress, values);
    hand.prepare_read(slave, ZeroCostRtu::Bank::Input, kStatusAddress, kStatusCount);
}

// A read's floor: the request written, then poll and read until the whole
// reply is in, nothing checked. Opened on a line the library has already set
// up, it runs with the termios settings the library chose.
class FloorClient {
  public:
    FloorClient(const std::string &path, uint8_t slave, ZeroCostRtu::Bank bank, uint16_t address, uint16_t count)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          request_(ZeroCostRtu::read_request(slave, bank, address, count)), reply_bytes_(5u + 2u * count) {}
    ~FloorClient() {
        if (fd_ >= 0) close(fd_);
    }
    FloorClient(const FloorClient &) = delete;
    FloorClient &operator=(const FloorClient &) = delete;

    // One exchange; false when the line failed or the reply did not come within a second.
    bool exchange() {
        if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
        size_t have = 0;
        while (have < reply_bytes_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            ssize_t n = read(fd_, buffer_ + have, sizeof buffer_ - have);
            if (n > 0) have += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> request_;
    size_t reply_bytes_;
    uint8_t buffer_[256];
};

} // namespace bench
