// Pressure touch (hardware type 12): one summary value per sensor region and
// the 91 detail values of all six regions (the five fingers, thumb to pinky,
// then the palm, which no finger bit names). Values are raw register contents.
// The data collector hands these out; the caller holds the device lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "link/device_context.h"

namespace torva {

using PressureSummary = std::vector<uint16_t>; // input registers 6001-6006, as read
using PressureDetail = std::vector<uint16_t>;  // input registers 6010-6100, always 91 values

inline constexpr uint16_t kPressureDetailCount = 91;

Result<PressureSummary> get_modulus_touch_summary(DeviceContext &ctx, uint8_t slave);
Result<PressureDetail> get_modulus_touch_data(DeviceContext &ctx, uint8_t slave);

// The detail from the registers read: fewer than 91 fail, more are cut to 91.
Result<PressureDetail> pressure_detail_from(std::vector<uint16_t> values);

} // namespace torva
