// Capacitive touch: the status of all five sensing fingers, of one finger,
// and the raw channel values.
//
// Lists run thumb, index, middle, ring, pinky. Hardware types 2 and 4 use
// one register map, the touch types 11-14 another; a type-4 hand on a CAN 2.0
// connection answers the all-fingers read through its touch frames. The
// decoders check the number of registers before they touch any of them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva {

// One finger's touch status. Fields the finger or hand does not have are 0.
struct TouchFingerItem {
    uint16_t normal_force1 = 0;
    uint16_t normal_force2 = 0;
    uint16_t normal_force3 = 0;
    uint16_t tangential_force1 = 0;
    uint16_t tangential_force2 = 0;
    uint16_t tangential_force3 = 0;
    uint16_t tangential_direction1 = 0;
    uint16_t tangential_direction2 = 0;
    uint16_t tangential_direction3 = 0;
    uint32_t self_proximity1 = 0;
    uint32_t self_proximity2 = 0;
    uint32_t mutual_proximity = 0;
    uint16_t status = 0;

    bool operator==(const TouchFingerItem &) const = default;
};

// Raw 24-bit channel values per finger: 7, 11, 11, 11, 7 on hardware types 2
// and 4, six per finger on the others.
struct TouchRawData {
    std::vector<uint32_t> thumb, index, middle, ring, pinky;
};

// ---- operations (the caller holds the device lock) --------------------------

Result<std::vector<TouchFingerItem>> get_touch_sensor_status(DeviceContext &ctx, uint8_t slave);
// index 0-4: thumb, index, middle, ring, pinky (not a FingerId).
Result<TouchFingerItem> get_single_touch_sensor_status(DeviceContext &ctx, uint8_t slave, uint8_t index);
Result<TouchRawData> get_touch_sensor_raw_data(DeviceContext &ctx, uint8_t slave);

// ---- decoding ----------------------------------------------------------------

// The uint32 whose low half is values[address - base] and high half the next
// value. Positions outside `values` read as 0; callers check the length first.
uint32_t read_register_u32(std::span<const uint16_t> values, uint16_t address, uint16_t base);

// The first 11 values of a finger's list; fails when it holds fewer.
Result<std::array<uint32_t, 11>> touch_raw_values_to_array(std::vector<uint32_t> values);

// Five items from the all-fingers registers (68 from 4000 on types 2 and 4,
// 30 from 4200 otherwise); fewer fail, more are ignored.
Result<std::vector<TouchFingerItem>> decode_touch_status(HardwareType hw, std::span<const uint16_t> values);
// One finger's item from its own block (types 2 and 4) or its 6 registers
// from 4250 + 6 x index (the others).
Result<TouchFingerItem> decode_single_touch_status(HardwareType hw, uint8_t index, std::span<const uint16_t> values);
// The five lists from the raw registers from 4300 (94 or 60).
Result<TouchRawData> decode_touch_raw_data(HardwareType hw, std::span<const uint16_t> values);

} // namespace torva
