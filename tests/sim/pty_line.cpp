#include "sim/pty_line.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

} // namespace torva::sim
