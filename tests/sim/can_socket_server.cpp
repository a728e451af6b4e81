/*
 * Relays SocketCAN-shaped packets between one socket client and two simulated buses. A worker
 * thread accepts a client, passes its frames to the CAN 2.0 or CAN FD simulation according to
 * packet size, and sends replies back as they fall due. The destructor reaches that thread through
 * a stop request plus an eventfd, since it may be asleep in either poll. A failed send or receive
 * ends only that client's session, and accepting resumes.
 */
#include "sim/can_socket_server.h"

#include <linux/can.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace torva::sim {
namespace {

[[noreturn]] void throw_errno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// An identifier above 0x7FF does not fit the 11-bit format and gets the extended flag: 0x10203
// goes out as 0x80010203, while 0x085 stays unchanged.
uint32_t wire_id(uint32_t can_id) { return can_id > CAN_SFF_MASK ? (can_id & CAN_EFF_MASK) | CAN_EFF_FLAG : can_id; }

uint32_t bus_id(canid_t wire) { return wire & (wire & CAN_EFF_FLAG ? CAN_EFF_MASK : CAN_SFF_MASK); }

} // namespace

CanSocketServer::CanSocketServer(CanSim &can2, CanSim &canfd, std::string path)
    : can2_(can2), canfd_(canfd), path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw_errno("socket");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
        // close() may overwrite errno, so the cause is saved first. The destructor does not run
        // when a constructor throws, hence the cleanup by hand.
        const int err = errno;
        ::close(listen_fd_);
        throw std::system_error(err, std::generic_category(), path_);
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int err = errno;
        ::close(listen_fd_);
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

CanSocketServer::~CanSocketServer() {
    // Nothing reads the eventfd, so it stays readable and wakes the poll in serve() and then the
    // one in run(). The thread must be joined before the descriptors it polls are closed.
    thread_.request_stop();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

void CanSocketServer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client, stop);
        ::close(client);
    }
}

void CanSocketServer::serve(int client, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Wake for the client's frames, and when the next reply falls due.
        int timeout_ms = 100;
        // The earlier due time of the two buses shortens the 100 ms cap. Rounding up avoids waking
        // just before a frame is due: 12.3 ms left waits 13 ms, an overdue frame 0.
        for (CanSim *bus : {&can2_, &canfd_}) {
            if (auto due = bus->next_due()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
                timeout_ms = std::clamp(static_cast<int>(left), 0, timeout_ms);
            }
        }
        pollfd p[2] = {{client, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) < 0 && errno != EINTR) return;
        // Input is checked before hang-up, so frames sent just before the client disconnected are
        // still handled.
        if (p[0].revents & POLLIN) {
            // Both frame structs keep identifier, length and data at the same offsets, so the
            // larger one can receive either kind. A packet of neither size is dropped.
            canfd_frame frame{};
            const ssize_t n = ::recv(client, &frame, sizeof frame, 0);
            if (n <= 0) return; // the client went away
            const uint32_t id = bus_id(frame.can_id);
            const size_t len = std::min<size_t>(frame.len, n == CAN_MTU ? CAN_MAX_DLEN : CANFD_MAX_DLEN);
            const std::span<const uint8_t> data(frame.data, len);
            // The slave is taken from the identifier: bits 16 to 23 for CAN FD (0x00020100 gives
            // 2), bits 7 to 10 for CAN 2.0 (0x085 gives 1).
            if (n == CANFD_MTU)
                canfd_.transmit(static_cast<uint8_t>(id >> 16), id, data);
            else if (n == CAN_MTU)
                can2_.transmit(static_cast<uint8_t>(id >> 7 & 0xF), id, data);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            return;
        }
        if (!forward_due(client)) return;
    }
}

bool CanSocketServer::forward_due(int client) {
    const auto now = Clock::now();
    for (auto &[id, data] : can2_.take_due(now)) {
        can_frame frame{};
        frame.can_id = wire_id(id);
        frame.len = static_cast<uint8_t>(std::min<size_t>(data.size(), CAN_MAX_DLEN));
        std::memcpy(frame.data, data.data(), frame.len);
        if (::send(client, &frame, CAN_MTU, MSG_NOSIGNAL) != CAN_MTU) return false;
    }
    for (auto &[id, data] : canfd_.take_due(now)) {
        canfd_frame frame{};
        frame.can_id = wire_id(id);
        frame.len = static_cast<uint8_t>(std::min<size_t>(data.size(), CANFD_MAX_DLEN));
        frame.flags = CANFD_BRS;
        std::memcpy(frame.data, data.data(), frame.len);
        if (::send(client, &frame, CANFD_MTU, MSG_NOSIGNAL) != CANFD_MTU) return false;
    }
    return true;
}

} // namespace torva::sim
