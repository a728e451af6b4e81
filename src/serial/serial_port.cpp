#include "serial/serial_port.h"

#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/text.h"

namespace torva {
namespace {

// A failed system call of the open: its text, and its errno for the host.
std::unexpected<Error> os_failure(int err, std::string_view path = {}) {
    if (path.empty()) return fail_os(err, errno_text(err));
    return fail_os(err, fmt::format("{}: {}", path, errno_text(err)));
}

// Raw 8N1, no flow control, no time-out, at any rate (BOTHER).
Result<void> configure(int fd, uint32_t baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return os_failure(errno);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) return os_failure(errno);
    return {};
}

std::atomic<const SerialPeer *> g_peer{nullptr};

// How often a wait for a peer's owed bytes looks again (it also wakes when they arrive).
constexpr int kPeerRecheckMs = 1;

// Tests only: waits while the device behind `name` owes bytes due by now.
void settle_peer(std::string_view name) {
    const SerialPeer *peer = g_peer.load(std::memory_order_acquire);
    if (peer == nullptr) return;
    const auto now = Clock::now();
    const auto limit = now + kSerialPeerLimit;
    while (Clock::now() < limit && peer->owes(name, now)) ::poll(nullptr, 0, kPeerRecheckMs);
}

} // namespace

void set_serial_peer(const SerialPeer *peer) { g_peer.store(peer, std::memory_order_release); }

// How long past `deadline` a test's peer may keep a wait going.
static Clock::time_point peer_limit_after(Deadline deadline) {
    return deadline >= Deadline::max() - kSerialPeerLimit ? Deadline::max() : deadline + kSerialPeerLimit;
}

bool SerialPort::peer_owes(Deadline deadline, Clock::time_point limit) const {
    const SerialPeer *peer = g_peer.load(std::memory_order_acquire);
    return peer != nullptr && Clock::now() < limit && peer->owes(name_, deadline);
}

SerialPort::SerialPort(std::string name, uint32_t baud, int fd)
    : name_(std::move(name)), baud_(baud), fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialPort::~SerialPort() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_); // also drops the flock
}

Result<std::shared_ptr<SerialPort>> SerialPort::open_low_latency(std::string_view name, uint32_t baud) {
    // Linux timers already have sub-millisecond resolution: there is no
    // system-wide resolution to request.
    TLOG_DEBUG(log::kSerialTarget, "timer resolution: nothing to request on Linux");
    TLOG_DEBUG(log::kSerialTarget, "opening serial_port: {}, baudrate: {}", name, baud);
    // Rate 0 would hang the line up on Linux: an invalid argument here.
    if (baud == 0) return fail_os(EINVAL, "Invalid baud rate 0: it would hang up the line");
    std::string path(name);
    settle_peer(path);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_failure(errno, path);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return fail_os(err, fmt::format("{}: port is busy (held by another connection)", path));
        return os_failure(err, path);
    }
    if (auto r = configure(fd, baud); !r) {
        ::close(fd);
        return std::unexpected(r.error().prefixed(path + ": "));
    }
    // Ask the driver to hand bytes over at once (ASYNC_LOW_LATENCY).
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
            TLOG_DEBUG(log::kSerialTarget, "Linux low latency mode set");
        else
            TLOG_WARN(log::kSerialTarget, "Linux failed to set low latency mode: {}", errno_text(errno));
    } else {
        TLOG_WARN(log::kSerialTarget, "Linux failed to set low latency mode: {}", errno_text(errno));
    }
    return adopt(fd, std::move(path), baud);
}

Result<std::shared_ptr<SerialPort>> SerialPort::open_owned(std::string_view name, uint32_t baud) {
    PortClaim claim(name); // before the open: the port is never open and unclaimed
    auto port = open_low_latency(name, baud);
    if (port) (*port)->claim_ = std::move(claim);
    return port;
}

Result<std::shared_ptr<SerialPort>> SerialPort::open_unless_owned(std::string_view name, uint32_t baud) {
    Result<std::shared_ptr<SerialPort>> port = fail("");
    if (!run_unless_owned(name, [&] { port = open_low_latency(name, baud); }))
        return fail_os(EBUSY, fmt::format("{}: port is busy (in use by this process)", name));
    return port;
}

Result<std::shared_ptr<SerialPort>> SerialPort::adopt(int fd, std::string name, uint32_t baud) {
    auto port = std::shared_ptr<SerialPort>(new SerialPort(std::move(name), baud, fd));
    if (port->wake_fd_ < 0) return os_failure(errno, port->name_);
    return port;
}

Result<void> SerialPort::write_all(std::span<const uint8_t> data, Deadline deadline) {
    size_t done = 0;
    const SerialPeer *peer = g_peer.load(std::memory_order_acquire);
    while (done < data.size()) {
        if (peer != nullptr) peer->writing(name_);
        const auto started = peer != nullptr ? Clock::now() : Clock::time_point{};
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (peer != nullptr) peer->wrote(name_, started, n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("Write incomplete: the port stopped accepting bytes");
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return fail(errno_text(errno));
    }
    return {};
}

Result<size_t> SerialPort::read_some(std::span<uint8_t> buffer, Deadline deadline, std::stop_token stop) {
    std::stop_callback wake(stop, [this] {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    });
    // In raw mode with VMIN = VTIME = 0 a tty read gives 0 when nothing is
    // there, so readiness and hang-up come from poll().
    const auto peer_limit = peer_limit_after(deadline);
    for (;;) {
        // Past the deadline a test's peer is asked before the read, so bytes
        // it put on the line before it said it owes none are read below.
        auto now = Clock::now();
        const bool owed = now >= deadline && peer_owes(deadline, peer_limit);
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
        if (stop.stop_requested()) return size_t{0};
        if (now >= deadline && !owed) return size_t{0};
        auto left = owed ? kPeerRecheckMs : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return fail(errno_text(errno));
        if (p[1].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The line hung up: hand over what is left, then report the end.
            ssize_t last = ::read(fd_, buffer.data(), buffer.size());
            if (last > 0) return static_cast<size_t>(last);
            return fail(std::string(kEndOfStream));
        }
    }
}

Result<bool> SerialPort::wait_readable(Deadline deadline) {
    const auto peer_limit = peer_limit_after(deadline);
    for (;;) {
        auto now = Clock::now();
        auto left = now >= deadline ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // A test's peer is asked before the poll: what it wrote before it
        // said it owes nothing is seen by the poll.
        const bool owed = left == 0 && peer_owes(deadline, peer_limit);
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, owed ? kPeerRecheckMs : static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return fail(errno_text(errno));
        if (r == 0 && left == 0 && !owed) return false;
    }
}

bool SerialPort::hung_up() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialPort::discard_input() {
    settle_peer(name_);
    // A terminal drops its whole input queue at once.
    if (ioctl(fd_, TCFLSH, TCIFLUSH) == 0) return;
    // Anything else: read what is there, a bounded amount.
    uint8_t buf[512];
    for (int i = 0; i < 8 && ::read(fd_, buf, sizeof buf) > 0; ++i) {
    }
}

Result<void> SerialPort::discard_input_and_output() {
    settle_peer(name_);
    if (ioctl(fd_, TCFLSH, TCIOFLUSH) != 0) return fail(errno_text(errno));
    return {};
}

} // namespace torva
