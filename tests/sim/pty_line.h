// A pseudo-terminal for a simulated hand: the library opens its slave side
// like a serial port, the simulator reads and writes the master side.
//
// A device on a wire takes in a request the moment it arrives; a simulator
// thread on a loaded machine may wait for a CPU longer than the library's
// reply window. So the lines answer on the library's clock (see
// install_library_clock): the library's ports tell each line when they wrote
// its bytes, and the simulators time their answers from that moment
// (written_at); before a wait of the library ends with nothing read, it asks
// the line whether bytes due by the wait's deadline are still to come: the
// answers to input written by then that the simulator has not taken in yet
// or is working on (Serving), or queued bytes due by then (set_due). A
// silent hand or a late reply owes nothing, so time-outs keep their length,
// and traffic asked for after a deadline does not hold that wait up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torva::sim {

// Lets the library's serial ports wait for the simulated lines as described
// above. Test programs call it once (tests/library_clock.cpp does, before
// main); benchmarks and the demo's simulated hand do not.
void install_library_clock();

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

    // Lets the library's ports wait for this line's owner as described at
    // the top (see install_library_clock). For owners that serve the line
    // from a thread of their own and read everything the library writes;
    // a line a test reads by hand, or leaves unread on purpose, stays out.
    void serve_on_library_clock();

    // Reads what is there from the library (without waiting) onto the end
    // of `in`; returns the count.
    size_t read_into(std::vector<uint8_t> &in);
    // When the library wrote a byte read_into took: `back` bytes before the
    // last one taken (0: the last one). Bytes someone else wrote count as
    // written when they were read.
    std::chrono::steady_clock::time_point written_at(size_t back = 0);

    // While a Serving lives the line owes the answers to the input taken in
    // under it: its owner is taking in input and putting its immediate
    // answers on the line (or queuing them, see set_due).
    class Serving {
      public:
        explicit Serving(PtyLine &line) : line_(line) { line_.begin_serving(); }
        ~Serving() { line_.end_serving(); }
        Serving(const Serving &) = delete;
        Serving &operator=(const Serving &) = delete;
        // Waits until `at` owing nothing (an answer delayed on purpose), or
        // until `wake_fd` is readable; true when `at` was reached.
        bool idle_until(std::chrono::steady_clock::time_point at, int wake_fd);

      private:
        PtyLine &line_;
    };
    // What a Serving does, for an owner whose turns do not follow a scope.
    void begin_serving();
    void end_serving();
    // When the owner's next queued bytes fall due (time_point::max(): none
    // queued). The owner sets it whenever its queue changes, before a
    // Serving around that change ends.
    void set_due(std::chrono::steady_clock::time_point due) { due_.store(due.time_since_epoch().count()); }

    // The library's side of install_library_clock.
    void library_writing();
    void library_wrote(std::chrono::steady_clock::time_point started, size_t bytes);
    bool owes(std::chrono::steady_clock::time_point by) const;

  private:
    std::string path_;
    int master_fd_ = -1;
    int hold_fd_ = -1; // our own open slave side: the line stays up while the library has it closed
    int wake_fd_ = -1;

    // Writes of the library: the offset just past each one's bytes, and when it started.
    mutable std::mutex notes_mutex_;
    std::condition_variable noted_;
    std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> notes_;
    uint64_t noted_bytes_ = 0; // bytes the library said it wrote
    int writing_ = 0;          // writes of the library under way
    std::chrono::steady_clock::time_point writing_since_; // when the first of them began
    uint64_t taken_ = 0;       // bytes read_into took
    int serving_ = 0;                                     // Servings alive
    std::chrono::steady_clock::time_point turn_written_ = // when the first byte they took in was written
        std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point first_untaken_written_locked() const;
    std::atomic<std::chrono::steady_clock::rep> due_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

} // namespace torva::sim
