// The protobuf hand on a pseudo-terminal: the motor board of a Vorn1
// protobuf hand, answering the library's framed requests from a HandModel
// (identity) and a small state of its own (voltage, button, force level,
// finger status, RS-485 settings).
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN1_PROTOBUF);
//   sim::ProtoServer hand(model, 1);
//   auto *handle = protobuf_open(hand.path().c_str(), 1, 115200);
//
// Queries (a present GenericReq) get one reply frame; commands (finger
// targets, force level, RS-485 settings) change the state and get none.
// Frames addressed to another slave id are ignored.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/hand_model.h"
#include "sim/pty_line.h"

namespace torva::sim {

// What the hand does wrong when it answers; applies until changed.
struct ProtoFaults {
    bool silent = false;                       // never answers
    std::chrono::milliseconds delay{0};        // answers after this delay
    bool split = false;                        // writes the reply in two halves ...
    std::chrono::milliseconds split_gap{40};   // ... this far apart
    bool bad_crc = false;                      // reply CRC damaged
    std::vector<uint8_t> garbage{};            // bytes sent before the reply frame
    std::optional<std::vector<uint8_t>> payload{}; // answers every query with this payload
};

struct ProtoHandState {
    float voltage = 7.4f;
    int32_t press_status = 2; // PressStatus: NOT_PRESSING
    uint32_t button_timestamp = 0;
    int32_t force_level = 2;  // ForceControlLevel: NORMAL
    std::array<uint8_t, 6> positions{}, speeds{}, currents{}, pwms{};
    uint32_t rs485_id = 10;
    uint32_t rs485_baudrate = 115200;
};

// One request frame as the hand received it.
struct ProtoRequest {
    uint8_t source = 0;
    uint8_t destination = 0;
    std::vector<uint8_t> payload;
};

class ProtoServer {
  public:
    // Opens a pseudo-terminal and serves the hand `slave` of `model` (which
    // must outlive the server and hold that slave).
    ProtoServer(HandModel &model, uint8_t slave);
    ~ProtoServer();
    ProtoServer(const ProtoServer &) = delete;
    ProtoServer &operator=(const ProtoServer &) = delete;

    // The slave side for the library to open.
    const std::string &path() const { return line_.path(); }
    // The rate in bit/s the line is set to now (by whoever opened the slave side).
    uint32_t line_rate() const { return line_.line_rate(); }

    void set_faults(ProtoFaults faults);
    ProtoHandState state() const;
    void set_state(const ProtoHandState &state);

    // Requests received, in order, and replies written (whole, after any delay).
    std::vector<ProtoRequest> requests() const;
    size_t replies_sent() const;
    // Waits until `n` requests arrived / `n` replies went out, or `timeout` passes.
    bool wait_for_requests(size_t n, Clock::duration timeout) const;
    bool wait_for_replies(size_t n, Clock::duration timeout) const;

  private:
    void run(std::stop_token stop);
    // `asked`: when the library wrote the request; delays count from then.
    // `serving`: held while the request is taken in and answered.
    struct Turn {
        Clock::time_point asked;
        PtyLine::Serving &serving;
        std::stop_token stop;
    };
    void serve(const ProtoRequest &request, Turn &turn);
    void reply(const ProtoRequest &request, std::span<const uint8_t> payload, Turn &turn);
    bool pause_until(Clock::time_point at, Turn &turn); // false when stopping
    void put(std::span<const uint8_t> bytes);

    HandModel &model_;
    uint8_t slave_;
    PtyLine line_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ProtoFaults faults_;
    ProtoHandState state_;
    std::vector<ProtoRequest> requests_;
    size_t replies_ = 0;

    std::jthread thread_;
};

} // namespace torva::sim
