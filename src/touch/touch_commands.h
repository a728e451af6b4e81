// Touch sensor commands: switch, reset, zero calibration and the
// array-pressure sleep switch.
//
// On a CAN 2.0 connection a command is one parameter frame per finger (or one
// for all fingers), each acknowledged by the hand before the next goes out;
// on every other connection it is a block of holding registers, one per
// finger channel, chosen by the slave's hardware type. The caller holds the
// device lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "link/device_context.h"

namespace torva {

// Writes `count` registers from `start`, register i taking bit i of `mask`,
// in one request with retry. `operation` names it in the log ("enable",
// "reset", "calibrate").
Result<void> touch_sensor_command(DeviceContext &ctx, uint8_t slave, uint8_t mask, std::string_view operation,
                                  uint16_t start, uint16_t count);

// Switches the masked fingers' sensors on and all others off.
Result<void> touch_sensor_setup(DeviceContext &ctx, uint8_t slave, uint8_t mask);
// Resets the masked fingers' sensors.
Result<void> touch_sensor_reset(DeviceContext &ctx, uint8_t slave, uint8_t mask);
// Takes the masked fingers' present readings as zero.
Result<void> touch_sensor_calibrate(DeviceContext &ctx, uint8_t slave, uint8_t mask);
// Puts the array-pressure sensor to sleep (true) or wakes it.
Result<void> set_array_pressure_sleep(DeviceContext &ctx, uint8_t slave, bool sleep);

// The CAN 2.0 branches. They look at mask & 0x1F only.
Result<void> can_touch_sensor_switch(uint8_t slave, uint8_t mask);
Result<void> can_touch_sensor_reset(uint8_t slave, uint8_t mask);
Result<void> can_touch_sensor_calibrate(uint8_t slave, uint8_t mask);

} // namespace torva
