/*
 * Replaces fstat for the whole program, changing the answer for one chosen pseudo-terminal and
 * passing others through. UartPty publishes that terminal's device number and clears it when
 * destroyed.
 */
#include "uart_pty.h"

#include <atomic>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

std::atomic<dev_t> uart_pty{0};
std::atomic<int> uart_pty_reports{0};

} // namespace

extern "C" int fstat(int fd, struct stat *st) noexcept {
    // Asks through fstatat with an empty path, because calling fstat here would recurse.
    const int r = ::fstatat(fd, "", st, AT_EMPTY_PATH);
    const dev_t pty = uart_pty.load();
    if (r == 0 && pty != 0 && S_ISCHR(st->st_mode) && st->st_rdev == pty) {
        st->st_rdev = makedev(188, minor(pty));
        ++uart_pty_reports;
    }
    return r;
}

namespace torva::link_test {

UartPty::UartPty(const std::string &path) {
    struct stat pty {};
    if (::stat(path.c_str(), &pty) != 0) throw std::runtime_error("no such pseudo-terminal: " + path);
    uart_pty_reports = 0;
    uart_pty = pty.st_rdev;
}

UartPty::~UartPty() { uart_pty = 0; }

int UartPty::reports() const { return uart_pty_reports.load(); }

} // namespace torva::link_test
