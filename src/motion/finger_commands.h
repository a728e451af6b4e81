// Finger commands: targets for all six fingers or one, timed moves and
// combined moves. Each picks its transport (protobuf link, CAN 2.0 or the
// register path) and sends; nothing is read back, except that a one-finger
// position on the protobuf link first reads where the other fingers are.
// Callers hold the device lock.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "link/device_context.h"

namespace torva::motion {

// ---- all six fingers (Thumb first) ----------------------------------------
Result<void> set_finger_positions(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> positions);
Result<void> set_finger_speeds(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> speeds);
Result<void> set_finger_currents(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> currents);
Result<void> set_finger_pwms(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> pwms);

// ---- one finger (a FingerId byte, 1-6) ------------------------------------
Result<void> set_finger_position(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position);
Result<void> set_finger_speed(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t speed);
Result<void> set_finger_current(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t current);
Result<void> set_finger_pwm(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t pwm);

// ---- timed and combined moves ---------------------------------------------
Result<void> set_finger_position_with_millis(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position,
                                             uint16_t milliseconds);
Result<void> set_finger_position_with_speed(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position,
                                            uint16_t speed);
Result<void> set_finger_positions_and_speeds(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> positions,
                                             std::span<const uint16_t> speeds);
Result<void> set_finger_positions_and_durations(DeviceContext &ctx, uint8_t slave,
                                                std::span<const uint16_t> positions,
                                                std::span<const uint16_t> durations);

} // namespace torva::motion
