// Array-pressure touch (hardware type 14): a status word, a flag and 25
// pressure values, passed through unscaled. The caller holds the device lock.
// The sleep switch is with the other touch commands (touch_commands.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "link/device_context.h"

namespace torva {

struct ArrayPressureStatus {
    std::vector<uint16_t> values; // input registers 8100-8124, as read
    uint16_t status = 0;          // input register 8020
    bool flag = false;            // input register 8021 reads exactly 1
};

Result<ArrayPressureStatus> get_array_pressure_status(DeviceContext &ctx, uint8_t slave);

} // namespace torva
