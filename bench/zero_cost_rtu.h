// A Modbus RTU responder that costs nothing, for benchmarks: a thread on the
// master side of a pseudo-terminal that answers each request at once with a
// reply computed before (reads: from the registers set here; writes: their
// echo), so a client's exchange costs only its own work and the line's.
//
//   bench::ZeroCostRtu hand;
//   hand.set_registers(1, bench::ZeroCostRtu::Bank::Input, 2000, values);
//   hand.prepare_read(1, bench::ZeroCostRtu::Bank::Input, 2000, 24);
//   auto *h = modbus_open(hand.path().c_str(), 460800);
//
// A read that was not prepared is answered too, its reply built on first
// sight and kept. Requests that are not Modbus reads or writes are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

class ZeroCostRtu {
  public:
    enum class Bank : uint8_t { Holding = 3, Input = 4 }; // the read function codes

    // Opens the pseudo-terminal and starts answering.
    ZeroCostRtu();
    ~ZeroCostRtu();
    ZeroCostRtu(const ZeroCostRtu &) = delete;
    ZeroCostRtu &operator=(const ZeroCostRtu &) = delete;

    // The side a client opens like a serial port, e.g. "/dev/pts/7".
    const std::string &path() const { return path_; }

    // Register values of one slave (all others read 0). Replies already built
    // keep the values they were built with.
    void set_registers(uint8_t slave, Bank bank, uint16_t address, std::span<const uint16_t> values);
    // Builds the reply to a read now, so even its first request costs nothing.
    void prepare_read(uint8_t slave, Bank bank, uint16_t address, uint16_t count);

    // Requests answered so far.
    uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

    // The request frame of a read, CRC included (for clients that bring their own).
    static std::vector<uint8_t> read_request(uint8_t slave, Bank bank, uint16_t address, uint16_t count);

  private:
    void run();
    const std::vector<uint8_t> &reply_to(std::span<const uint8_t> request);
    std::vector<uint8_t> build_read_reply(std::span<const uint8_t> request) const;

    std::string path_;
    int master_ = -1;
    int hold_ = -1; // our own open slave side: the line stays up between clients
    int wake_ = -1; // eventfd that ends the thread
    std::mutex mutex_;
    std::map<uint32_t, uint16_t> registers_; // (slave, bank, address) -> value
    std::unordered_map<uint64_t, std::vector<uint8_t>> replies_; // read request bytes 0-5 -> reply
    std::vector<uint8_t> echo_;
    std::atomic<uint64_t> answered_{0};
    std::thread thread_;
};

} // namespace bench
