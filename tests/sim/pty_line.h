// A pseudo-terminal for a simulated hand: the library opens its slave side
// like a serial port, the simulator reads and writes the master side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torva::sim {

class PtyLine {
  public:
    // Opens the pair (master non-blocking); throws std::system_error.
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    // The slave side, e.g. "/dev/pts/7".
    const std::string &path() const { return path_; }
    int master_fd() const { return master_fd_; }
    // Bytes written towards the library that it has not read yet.
    size_t unread() const;

    // An eventfd that becomes readable once wake() was called: lets a
    // simulator thread's poll() end.
    int wake_fd() const { return wake_fd_; }
    void wake();

    // The rate in bit/s the line is set to now (by whoever opened the slave side).
    uint32_t line_rate() const;

    // Puts the slave side into raw mode now, so bytes written before anyone
    // opens it reach the reader unchanged (no echo, no line editing).
    void make_raw();

    // What ended a wait: bytes to read on the master side, a wake() (used up
    // by the wait), or a failed poll.
    struct Ready {
        bool input = false;
        bool woken = false;
        bool failed = false;
    };
    // Waits for input or a wake() until `until` (time_point::max(): no limit).
    Ready wait(std::chrono::steady_clock::time_point until) const;

  private:
    std::string path_;
    int master_fd_ = -1;
    int hold_fd_ = -1; // our own open slave side: the line stays up while the library has it closed
    int wake_fd_ = -1;
};

} // namespace torva::sim
