// Motor settings of a hand: per-finger limits (speed, current, upper and
// lower position), the unit mode in which it takes finger values, the
// protected current of each finger and the thumb-auxiliary lock current.
// Callers hold the device lock.
#pragma once

#include <cstdint>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva::motion {

enum class FingerLimit : uint8_t { MaxSpeed, MaxCurrent, MaxPosition, MinPosition };

// Limits: holding registers only (Modbus RTU or CAN FD). `finger` is a FingerId byte.
Result<uint16_t> get_finger_limit(DeviceContext &ctx, uint8_t slave, FingerLimit limit, uint8_t finger);
Result<void> set_finger_limit(DeviceContext &ctx, uint8_t slave, FingerLimit limit, uint8_t finger, uint16_t value);

// The unit mode the hand holds (reading it leaves the stored mode alone).
Result<FingerUnitMode> get_finger_unit_mode(DeviceContext &ctx, uint8_t slave);
// Tells the hand, and once it accepted, stores the mode in the slave's entry
// for the scaling of later commands. A mode byte other than 0 or 1 is refused.
Result<void> set_finger_unit_mode(DeviceContext &ctx, uint8_t slave, uint8_t mode);

Result<uint16_t> get_finger_protected_current(DeviceContext &ctx, uint8_t slave, uint8_t finger);
Result<void> set_finger_protected_current(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t current);
Result<uint16_t> get_thumb_aux_lock_current(DeviceContext &ctx, uint8_t slave);
Result<void> set_thumb_aux_lock_current(DeviceContext &ctx, uint8_t slave, uint16_t current);

} // namespace torva::motion
