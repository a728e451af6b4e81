/*
 * Serves Modbus RTU requests from a background thread on the master end of a pseudo-terminal.
 * Incoming bytes are gathered, cut into frames by function code and length, and each frame is
 * answered from a cache of finished replies or, for writes, by an echo. Callers preparing a read
 * and the thread go through the same lookup, so the register map and the reply cache are guarded
 * by one mutex. Registers must be set before the first matching read, since that read fixes its
 * reply.
 */
#include "zero_cost_rtu.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/crc.h"

namespace bench {
namespace {

// The CRC covers the bytes present on entry and goes out low byte first, so this must be the last
// step of building a frame.
void append_crc(std::vector<uint8_t> &frame) {
    const uint16_t c = torva::crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(c & 0xFF));
    frame.push_back(static_cast<uint8_t>(c >> 8));
}

// Slave in bits 24-31, bank in 16-23, address in 0-15: slave 1, bank 4, address 2000 gives
// 0x010407D0.
uint32_t register_key(uint8_t slave, uint8_t bank, uint16_t address) {
    return static_cast<uint32_t>(slave) << 24 | static_cast<uint32_t>(bank) << 16 | address;
}

// Packs slave, function, address and count, which together identify a read; the request needs at
// least six bytes.
uint64_t request_key(std::span<const uint8_t> request) {
    uint64_t key = 0;
    for (size_t i = 0; i < 6; ++i) key = key << 8 | request[i];
    return key;
}

// Length of the request frame at the start of `bytes`; 0 while more bytes
// are needed; SIZE_MAX for a function code this responder does not serve.
size_t frame_length(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return 0;
    switch (bytes[1]) {
    case 3:
    case 4:
    case 6: return 8;
    // Byte 6 counts the data bytes, between a 7-byte head and a 2-byte CRC: six registers make 12
    // data bytes and a 21-byte frame.
    case 16: return bytes.size() < 7 ? 0 : 9u + bytes[6];
    default: return SIZE_MAX;
    }
}

} // namespace

ZeroCostRtu::ZeroCostRtu() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("pseudo-terminal");
    path_ = name;
    hold_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Started last, because run() uses both master_ and wake_ at once.
    thread_ = std::thread([this] { run(); });
}

ZeroCostRtu::~ZeroCostRtu() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The thread must have ended before the descriptors it polls are closed.
    thread_.join();
    close(wake_);
    close(hold_);
    close(master_);
}

void ZeroCostRtu::set_registers(uint8_t slave, Bank bank, uint16_t address, std::span<const uint16_t> values) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < values.size(); ++i)
        registers_[register_key(slave, static_cast<uint8_t>(bank), static_cast<uint16_t>(address + i))] = values[i];
}

std::vector<uint8_t> ZeroCostRtu::read_request(uint8_t slave, Bank bank, uint16_t address, uint16_t count) {
    std::vector<uint8_t> r = {slave,
                              static_cast<uint8_t>(bank),
                              static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xFF),
                              static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count & 0xFF)};
    append_crc(r);
    return r;
}

void ZeroCostRtu::prepare_read(uint8_t slave, Bank bank, uint16_t address, uint16_t count) {
    (void)reply_to(read_request(slave, bank, address, count));
}

// Reads registers_ without locking; reply_to calls it with mutex_ held.
std::vector<uint8_t> ZeroCostRtu::build_read_reply(std::span<const uint8_t> request) const {
    const uint16_t address = static_cast<uint16_t>(request[2] << 8 | request[3]);
    const uint16_t count = static_cast<uint16_t>(request[4] << 8 | request[5]);
    std::vector<uint8_t> reply = {request[0], request[1], static_cast<uint8_t>(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        auto it = registers_.find(register_key(request[0], request[1], static_cast<uint16_t>(address + i)));
        const uint16_t v = it == registers_.end() ? 0 : it->second;
        reply.push_back(static_cast<uint8_t>(v >> 8));
        reply.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    append_crc(reply);
    return reply;
}

// The returned reference outlives the lock: map entries keep their address on rehashing and are
// never erased or rewritten. echo_ needs no lock, as only the thread passes writes here.
const std::vector<uint8_t> &ZeroCostRtu::reply_to(std::span<const uint8_t> request) {
    if (request[1] == 6 || request[1] == 16) { // writes: the echo of address and value or quantity
        echo_.assign(request.begin(), request.begin() + 6);
        append_crc(echo_);
        return echo_;
    }
    std::lock_guard lock(mutex_);
    auto [it, added] = replies_.try_emplace(request_key(request));
    if (added) it->second = build_read_reply(request);
    return it->second;
}

void ZeroCostRtu::run() {
    std::vector<uint8_t> in;
    uint8_t buf[512];
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        // One read a wake-up: a request comes whole, and the rest of a split
        // one wakes the poll again.
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) in.insert(in.end(), buf, buf + n);
        size_t used = 0;
        for (;;) {
            const size_t len = frame_length(std::span(in).subspan(used));
            if (len == SIZE_MAX) {
                used = in.size(); // not ours: drop what is there
                break;
            }
            if (len == 0 || in.size() - used < len) break;
            const auto &reply = reply_to(std::span(in).subspan(used, len));
            (void)!write(master_, reply.data(), reply.size());
            answered_.fetch_add(1, std::memory_order_relaxed);
            used += len;
        }
        // An incomplete frame stays for the next read: of 11 bytes, an 8-byte request is consumed
        // and three remain.
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(used));
    }
}

} // namespace bench
