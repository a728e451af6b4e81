// A ZQWL USB-to-CAN adapter on a pseudo-terminal, with the simulated hands on
// its CAN bus.
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::ZqwlSim adapter(model);
//   init_zqwl_can(adapter.path().c_str(), 1000000);
//
// The adapter speaks its own byte protocol, written here independently of the
// library's codec: it records every configuration command and CAN frame it
// receives, answers configuration commands (or not, late, or with a wrong
// function code), and, once CAN0 is enabled, passes CAN 2.0 frames to the
// hand's CAN 2.0 personality and CAN FD frames to its Modbus-in-CAN-FD
// personality; their replies go back on the line as the adapter's CAN frames.
// The data rate of the last rate command is the CAN FD bus's data rate, so a
// hand with an own rate (HandModel::set_own_rate) answers only at that rate.
// Fault knobs of the model apply as on the other carriers; line noise
// (heartbeats, garbage, false headers, frames for other ids) and split
// writes are armed here.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/can_sim.h"
#include "sim/hand_model.h"
#include "sim/pty_line.h"

namespace torva::sim {

class ZqwlSim {
  public:
    // How the adapter answers a configuration command.
    enum class ConfigReply : uint8_t {
        Echo,         // at once, the command repeated
        Silent,       // never
        Late,         // the echo after kLateConfigReply, past the library's 10 ms wait
        WrongFunction // at once, with function code 0x45
    };
    static constexpr std::chrono::milliseconds kLateConfigReply{30};

    struct ConfigCommand {
        uint8_t func = 0;
        bool is_write = false;
        std::array<uint8_t, 16> data{};
    };

    // A CAN frame as the library put it on the line.
    struct SentFrame {
        uint32_t can_id = 0;
        std::vector<uint8_t> data;
        bool fd = false;       // bit 0 of the flag byte
        bool fd_id = false;    // bit 7 of the first identifier byte
        bool extended = false; // bit 2 of the flag byte
        uint8_t channel = 0;
    };

    // `model` must outlive the adapter.
    explicit ZqwlSim(HandModel &model);
    ~ZqwlSim();
    ZqwlSim(const ZqwlSim &) = delete;
    ZqwlSim &operator=(const ZqwlSim &) = delete;

    // The slave side for the library to open.
    const std::string &path() const { return line_.path(); }
    // The rate in bit/s the line is set to now.
    uint32_t line_rate() const;

    // The hand's two personalities (parameters, command replies, request logs).
    CanSim &can2() { return can2_; }
    CanSim &canfd() { return canfd_; }

    std::vector<ConfigCommand> config_commands() const;
    std::vector<SentFrame> can_frames() const;
    // Waits until at least `n` CAN frames arrived or `timeout` passes.
    bool wait_for_can_frames(size_t n, Clock::duration timeout) const;
    // Bytes that were neither a configuration command nor a CAN frame.
    size_t garbage_bytes() const;
    void clear_log();
    // True when nothing is on its way to the library: no bytes queued and no
    // reply of the hand still to fall due.
    bool idle() const;

    // Channel 0 as the configuration commands left it: the rate byte of the
    // last 0x42 command (nullopt before one) and whether CAN0 is enabled.
    std::optional<uint8_t> rate_byte() const;
    bool can0_enabled() const;

    void set_config_reply(ConfigReply reply);
    // Every write towards the library goes out in pieces of `chunk` bytes
    // (0: whole), `gap` apart.
    void set_split_writes(size_t chunk, std::chrono::milliseconds gap = std::chrono::milliseconds(1));
    // Bytes put on the line in front of every CAN reply.
    void set_noise_before_replies(std::vector<uint8_t> bytes);
    // Puts bytes on the line towards the library now (after what is queued).
    void inject(std::span<const uint8_t> bytes);

    // The adapter's messages, for noise and injected traffic.
    static std::vector<uint8_t> heartbeat(bool quad = false);
    static std::vector<uint8_t> can_frame(uint32_t can_id, std::span<const uint8_t> data, bool fd);

  private:
    void run(std::stop_token stop);
    void take_input(std::vector<uint8_t> &in, Clock::time_point now);
    void on_config(std::span<const uint8_t> frame, Clock::time_point now);
    void on_can(std::span<const uint8_t> frame);
    void forward_replies(Clock::time_point now);
    // Queues bytes to go out at `at` (never before what is queued already).
    void schedule_locked(Clock::time_point at, std::span<const uint8_t> bytes);

    CanSim can2_;
    CanSim canfd_;
    PtyLine line_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ConfigCommand> config_log_;
    std::vector<SentFrame> can_log_;
    size_t garbage_ = 0;
    std::optional<uint8_t> rate_byte_;
    bool can0_ = false;
    ConfigReply config_reply_ = ConfigReply::Echo;
    size_t chunk_ = 0;
    std::chrono::milliseconds chunk_gap_{1};
    std::vector<uint8_t> noise_;
    std::multimap<Clock::time_point, std::vector<uint8_t>> out_;
    Clock::time_point last_out_{};

    std::jthread thread_; // last: starts after everything it uses
};

} // namespace torva::sim
