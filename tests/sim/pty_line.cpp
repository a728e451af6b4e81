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
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <system_error>

#include "serial/serial_port.h"

namespace torva::sim {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// How long a simulator waits for the library to say when it wrote bytes the
// simulator has read already (the library notes a write right after it).
constexpr auto kNoteWait = std::chrono::seconds(2);
// Notes kept per line: far more than any request in flight needs.
constexpr size_t kNotesKept = 4096;

// Every open line by its slave side's path. The hooks hold the lock while
// they use a line, so a line (and what its owner's due function reads) is
// never used after it unregistered.
struct Registry {
    std::mutex mutex;
    std::map<std::string, PtyLine *, std::less<>> lines;
};

Registry &registry() {
    static auto *r = new Registry; // never destroyed: lines may close during exit
    return *r;
}

// The line behind a port name, also through a symbolic link to it.
PtyLine *find_locked(Registry &r, std::string_view name) {
    if (auto it = r.lines.find(name); it != r.lines.end()) return it->second;
    char real[PATH_MAX];
    if (realpath(std::string(name).c_str(), real) == nullptr) return nullptr;
    auto it = r.lines.find(std::string_view(real));
    return it == r.lines.end() ? nullptr : it->second;
}

void hook_writing(std::string_view name) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    if (PtyLine *line = find_locked(r, name)) line->library_writing();
}

void hook_wrote(std::string_view name, Clock::time_point started, size_t bytes) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    if (PtyLine *line = find_locked(r, name)) line->library_wrote(started, bytes);
}

bool hook_owes(std::string_view name, Clock::time_point by) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    PtyLine *line = find_locked(r, name);
    return line != nullptr && line->owes(by);
}

const SerialPeer kLibraryClock{hook_writing, hook_wrote, hook_owes};

} // namespace

void install_library_clock() { set_serial_peer(&kLibraryClock); }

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

void PtyLine::serve_on_library_clock() {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.lines[path_] = this;
}

PtyLine::~PtyLine() {
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.lines.find(path_); it != r.lines.end() && it->second == this) r.lines.erase(it);
    }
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

size_t PtyLine::read_into(std::vector<uint8_t> &in) {
    uint8_t buf[4096];
    size_t total = 0;
    ssize_t n;
    while ((n = read(master_fd_, buf, sizeof buf)) > 0) {
        in.insert(in.end(), buf, buf + n);
        total += static_cast<size_t>(n);
    }
    std::lock_guard lock(notes_mutex_);
    if (total > 0) turn_written_ = std::min(turn_written_, first_untaken_written_locked());
    taken_ += total;
    return total;
}

Clock::time_point PtyLine::first_untaken_written_locked() const {
    if (noted_bytes_ > taken_) {
        auto it = std::upper_bound(notes_.begin(), notes_.end(), taken_,
                                   [](uint64_t at, const auto &note) { return at < note.first; });
        if (it != notes_.end()) return it->second;
    }
    return writing_ > 0 ? writing_since_ : Clock::now();
}

void PtyLine::begin_serving() {
    std::lock_guard lock(notes_mutex_);
    ++serving_;
}

void PtyLine::end_serving() {
    std::lock_guard lock(notes_mutex_);
    if (--serving_ == 0) turn_written_ = Clock::time_point::max();
}

Clock::time_point PtyLine::written_at(size_t back) {
    std::unique_lock lock(notes_mutex_);
    if (taken_ == 0) return Clock::now();
    const uint64_t offset = taken_ - 1 - std::min<uint64_t>(back, taken_ - 1);
    noted_.wait_for(lock, kNoteWait, [&] { return noted_bytes_ > offset || writing_ == 0; });
    if (noted_bytes_ <= offset) {
        // Not the library's bytes: they count from now, and so do the notes after them.
        const auto now = Clock::now();
        noted_bytes_ = taken_;
        notes_.emplace_back(taken_, now);
        return now;
    }
    auto it = std::upper_bound(notes_.begin(), notes_.end(), offset,
                               [](uint64_t at, const auto &note) { return at < note.first; });
    return it == notes_.end() ? Clock::now() : it->second;
}

bool PtyLine::Serving::idle_until(Clock::time_point at, int wake_fd) {
    // Owed from `at` on: the owner may be slow to wake, its answer is not.
    line_.set_due(at);
    {
        std::lock_guard lock(line_.notes_mutex_);
        --line_.serving_;
    }
    bool reached = true;
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
        pollfd p{wake_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count())) > 0) {
            reached = false;
            break;
        }
    }
    {
        std::lock_guard lock(line_.notes_mutex_);
        ++line_.serving_;
    }
    line_.set_due(Clock::time_point::max());
    return reached;
}

void PtyLine::library_writing() {
    std::lock_guard lock(notes_mutex_);
    if (writing_++ == 0) writing_since_ = Clock::now();
}

void PtyLine::library_wrote(Clock::time_point started, size_t bytes) {
    {
        std::lock_guard lock(notes_mutex_);
        --writing_;
        if (bytes > 0) {
            noted_bytes_ += bytes;
            notes_.emplace_back(noted_bytes_, started);
            if (notes_.size() > kNotesKept) notes_.pop_front();
        }
    }
    noted_.notify_all();
}

bool PtyLine::owes(Clock::time_point by) const {
    std::lock_guard lock(notes_mutex_);
    const auto now = Clock::now();
    // The library's bytes written by then and not yet taken in (they may
    // also take a moment to reach the master side)...
    if (noted_bytes_ > taken_ || writing_ > 0) {
        const auto written = first_untaken_written_locked();
        if (written <= by && now - written < kNoteWait) return true;
    } else {
        int unread_input = 0; // someone else's bytes: owed until taken in
        if (ioctl(master_fd_, FIONREAD, &unread_input) == 0 && unread_input > 0) return true;
    }
    // ...the answers to those taken in, until they are on the line or queued...
    if (serving_ > 0 && turn_written_ <= by) return true;
    // ...and queued bytes due by then.
    return due_.load() <= by.time_since_epoch().count();
}

} // namespace torva::sim
