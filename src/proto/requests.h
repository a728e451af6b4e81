// The requests the library sends to the hand's motor board: a message
// encoded, logged as JSON at Debug, and framed. Towards the motor board the
// library plays the main board (motion, status, voltage, buttons, hand type,
// serial settings) or the app (hand information, force level, factory
// settings, firmware update).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "proto/schema.h"

namespace torva::proto {

inline constexpr std::string_view kRequestTarget = "qv_torva_sdk::proto::torva::msg_builder::torva_msg_builder";

using Frame = std::vector<uint8_t>;
using FingerBytes = std::array<uint8_t, 6>;

// The destination module of a frame to the hand with `slave_id`: the id
// itself from 10 on (a motor board addressed by its id), else the motor board.
uint8_t motor_board_module(uint8_t slave_id);

// The protobuf encoding of a message (fields in tag order, defaults left out,
// present sub-messages always written).
std::vector<uint8_t> encode_payload(const gpb::Message &message);

// Frames a request as the app (source 3) / the main board (source 1). The
// Debug line "encode_app_to_mtr: {json}" / "encode_mcu_to_mtr: {json}" is
// written first; a message that cannot be rendered is still sent, and the
// line says why it could not be rendered. Fails only for a payload too large
// for a frame.
Result<Frame> encode_app_to_mtr(const pb::UAppToMtr &message, uint8_t slave_id);
Result<Frame> encode_mcu_to_mtr(const pb::UMainToMtr &message, uint8_t slave_id);

// Asks the motor board to enter firmware-update mode.
Result<Frame> build_enter_ota_frame(uint8_t slave_id);

// Sets the grip force level (a ForceControlLevel number).
Result<Frame> build_force_level_frame(uint8_t slave_id, uint32_t level);

// A motion command: `mode` with one byte per finger motor, in the caller's
// order, in the byte string that mode uses (positions, speeds, currents or
// PWMs for POSITION, SPEED, CURRENT and DIRECT_PWM; other modes are refused).
Result<Frame> build_finger_command_frame(uint8_t slave_id, pb::CtrlModeEnum::CtrlMode mode, const FingerBytes &values);
Result<Frame> build_finger_positions_frame(uint8_t slave_id, const FingerBytes &positions);

} // namespace torva::proto
