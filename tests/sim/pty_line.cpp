#include "sim/pty_line.h"

// termios2 (any rate) comes from the kernel headers; <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace torva::sim {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

PtyLine::PtyLine() {
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) fail("posix_openpt");
    char name[64];
    if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0 || ptsname_r(master_fd_, name, sizeof name) != 0)
        fail("pseudo-terminal set-up");
    path_ = name;
    hold_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold_fd_ < 0) fail("open pseudo-terminal slave");
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) fail("eventfd");
}

PtyLine::~PtyLine() {
    close(wake_fd_);
    close(hold_fd_);
    close(master_fd_);
}

size_t PtyLine::unread() const {
    int n = 0;
    return ioctl(hold_fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyLine::wake() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

uint32_t PtyLine::line_rate() const {
    // On the master side the terminal ioctls reach the slave side's settings.
    struct termios2 tio {};
    if (ioctl(master_fd_, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

void PtyLine::make_raw() {
    struct termios2 tio {};
    if (ioctl(hold_fd_, TCGETS2, &tio) != 0) fail("TCGETS2");
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tio.c_cflag |= CS8;
    if (ioctl(hold_fd_, TCSETS2, &tio) != 0) fail("TCSETS2");
}

PtyLine::Ready PtyLine::wait(std::chrono::steady_clock::time_point until) const {
    timespec ts{}, *timeout = nullptr;
    if (until != std::chrono::steady_clock::time_point::max()) {
        auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &ts;
    }
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    Ready r;
    if (ppoll(fds, 2, timeout, nullptr) < 0) {
        r.failed = errno != EINTR;
        return r;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd_, &v, sizeof v);
        r.woken = true;
    }
    r.input = (fds[0].revents & POLLIN) != 0;
    return r;
}

} // namespace torva::sim
