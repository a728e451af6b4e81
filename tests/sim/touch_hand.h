// A touch hand on a CAN 2.0 bus behind the host's CAN callbacks: it
// acknowledges parameter frames (touch switch, reset, calibration) by echoing
// them and answers TouchSensorRead requests with the frames set per finger
// channel and data type. Every frame the library sends is logged; chosen
// requests can be left unanswered.
//
//   sim::TouchCanHand hand;                       // installs the callbacks
//   hand.set_touch_payload(2, 1, force_bytes);    // index force data
//   auto *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, 4);
//
// Replies are put on the bus when the request is sent, so a receive never
// waits: an unanswered request yields empty data at once. One TouchCanHand at
// a time (C callbacks carry no user pointer).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <condition_variable>
#include <span>
#include <vector>

#include "sim/can_sim.h"

namespace torva::sim {

class TouchCanHand {
  public:
    using Frame = std::array<uint8_t, 8>;

    TouchCanHand();  // installs the host CAN callbacks
    ~TouchCanHand(); // removes them
    TouchCanHand(const TouchCanHand &) = delete;
    TouchCanHand &operator=(const TouchCanHand &) = delete;

    // The reply frames to a TouchSensorRead of `channel` and `data_type`, as given.
    void set_touch_frames(uint8_t channel, uint8_t data_type, std::vector<Frame> frames);
    // The same built from a payload: 6 bytes per frame (the last padded with
    // zeros), byte 0 = frame count << 4 | sequence from 1, byte 1 = data type.
    void set_touch_payload(uint8_t channel, uint8_t data_type, std::span<const uint8_t> payload);
    // Request number `n` (0-based, all requests counted) gets no reply.
    void silence_request(size_t n);
    // Every touch frame sent from now on carries `type` as its frame type
    // (byte 1), whatever data type was asked, as a hand may fill that byte;
    // none: the frames as set.
    void set_frame_type(std::optional<uint8_t> type);

    std::vector<CanRequest> requests() const;
    bool wait_for_requests(size_t n, Clock::duration timeout) const;

    int transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);
    int receive(uint32_t expected_id, uint32_t *out_id, uint8_t *buffer, size_t *out_len);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CanRequest> requests_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<Frame>> touch_frames_;
    std::set<size_t> silenced_;
    std::optional<uint8_t> frame_type_;
    std::multimap<uint32_t, std::vector<uint8_t>> bus_; // replies by identifier, in order
};

} // namespace torva::sim
