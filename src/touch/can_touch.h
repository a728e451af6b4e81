// Capacitive touch data over CAN 2.0: a TouchSensorRead request per finger
// channel and data type, answered by a train of 8-byte frames whose first
// byte carries the frame count (high nibble) and sequence number (low nibble).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "touch/capacitive.h"

namespace torva {

// Data type, byte 0 of the request.
inline constexpr uint8_t kTouchForceData = 1;
inline constexpr uint8_t kTouchProximityData = 2;
inline constexpr uint8_t kTouchStatusData = 3;

// Requests one data type of one channel and returns the joined payloads.
Result<std::vector<uint8_t>> receive_can_touch_data(uint8_t slave, TouchChannel channel, uint8_t data_type);

// Joins the payloads (bytes 2-7) of the frames of one reply, checking their
// count and order; a frame with sequence number 1 after the first restarts
// the reply.
Result<std::vector<uint8_t>> reassemble_touch_frames(std::span<const uint8_t> data);

// One finger's item from its force, proximity and status bytes. Data shorter
// than a channel needs leaves those fields 0.
Result<TouchFingerItem> parse_touch_channel_data(TouchChannel channel, std::span<const uint8_t> force,
                                                 std::span<const uint8_t> proximity, std::span<const uint8_t> status);

} // namespace torva
