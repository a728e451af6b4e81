// The Modbus RTU line of the simulated hands: a pseudo-terminal whose slave
// side the library opens like a serial port, served by a thread that answers
// from a HandModel.
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   model.set(1, sim::Bank::Input, 100, {7, 8});
//   sim::RtuServer line(model);
//   auto *handle = modbus_open(line.path().c_str(), 460800);
//
// Requests are cut from the byte stream by function code (a partial frame
// is dropped after kFrameGap of silence) and answered through ModbusEngine.
// Replies go out on a schedule, so a delayed or late reply does not keep the
// line from taking in the requests after it; as a hand does, each slave
// answers in the order it took its requests (a reply never overtakes an
// earlier one of its hand). Faults are taken from the model per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/hand_model.h"
#include "sim/modbus_engine.h"
#include "sim/pty_line.h"

namespace torva::sim {

class SerialBootloader;

// Silence after which an incomplete request is dropped (below the client's 100 ms try).
inline constexpr std::chrono::milliseconds kFrameGap{20};

class RtuServer {
  public:
    // Opens a pseudo-terminal and starts serving `model`, which must outlive the server.
    explicit RtuServer(HandModel &model);
    // Stops the thread and closes the pseudo-terminal.
    ~RtuServer();
    RtuServer(const RtuServer &) = delete;
    RtuServer &operator=(const RtuServer &) = delete;

    // The slave side for the library to open, e.g. "/dev/pts/7".
    const std::string &path() const { return line_.path(); }

    // The rate in bit/s the line is set to now (by whoever opened the slave side).
    uint32_t line_rate() const;

    // Puts bytes on the line towards the library at once, as if a hand sent them unasked.
    void send_raw(std::span<const uint8_t> bytes);

    // The hands' bootloader (nullptr: none): the line serves it instead of
    // Modbus while one of its hands is in it. It must outlive the server.
    void set_bootloader(SerialBootloader *bootloader) { bootloader_.store(bootloader); }
    // Bytes received from the library so far, frames no hand takes (such as
    // requests to slave ids above 247) included.
    size_t received_bytes() const { return received_.load(); }
    // Bytes put on the line towards the library so far (replies, also late ones).
    size_t sent_bytes() const { return sent_.load(); }
    // Bytes the library wrote while a reply was on the line: from a byte's
    // time before the reply's first byte reached the library (whole) until
    // its last one did. On a half-duplex line (RS-485) both frames are lost.
    size_t bytes_over_replies() const;

  private:
    void run(std::stop_token stop);
    // Notes a reply on the line from `first` until `end`, and bytes the
    // library wrote at `written`.
    void note_reply(Clock::time_point first, Clock::time_point end);
    void note_written(Clock::time_point written);

    HandModel &model_;
    ModbusEngine engine_;
    PtyLine line_;
    std::atomic<SerialBootloader *> bootloader_{nullptr};
    std::atomic<size_t> received_{0};
    std::atomic<size_t> sent_{0};
    // When replies were on the line, and when the library wrote its bytes.
    mutable std::mutex record_mutex_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> replies_on_line_;
    std::vector<Clock::time_point> written_;
    std::jthread thread_;
};

} // namespace torva::sim
