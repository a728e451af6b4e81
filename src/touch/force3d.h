// Three-axis force touch (hardware type 13): four sensors, each with a
// summary sample and 31 point samples. A sample is a pair of input registers:
// the high and low byte of the first, and the second whole. Values are passed
// through unscaled. The caller holds the device lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "link/device_context.h"

namespace torva {

struct Force3dPoint {
    uint8_t hi_byte = 0;
    uint8_t lo_byte = 0;
    uint16_t word = 0;

    bool operator==(const Force3dPoint &) const = default;
};

struct Force3dFinger {
    std::vector<Force3dPoint> points;
    Force3dPoint summary;
};

// Sensors 0-3; as the summary read builds it every `points` list is empty.
struct Force3dSummary {
    std::array<Force3dFinger, 4> fingers;
};

inline constexpr size_t kForce3dPoints = 31;

Result<Force3dSummary> get_force3d_summary(DeviceContext &ctx, uint8_t slave);
// The 31 points of sensor `finger_index` (0-3).
Result<std::vector<Force3dPoint>> get_force3d_finger_points(DeviceContext &ctx, uint8_t slave, uint8_t finger_index);

// Point i from values 2i and 2i + 1 for i in [first, end); points the values
// do not cover are left out.
std::vector<Force3dPoint> collect_force3d_values(std::span<const uint16_t> values, size_t first, size_t end);

} // namespace torva
