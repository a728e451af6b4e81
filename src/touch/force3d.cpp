/*
 * Reads three-axis touch samples from input registers, either one summary sample for each of the
 * four sensors or the 31 point samples of one sensor. Both reads check the slave's hardware type,
 * fetch one block, reject a short reply and only then decode it through collect_force3d_values.
 */
#include "touch/force3d.h"

#include <algorithm>

#include "touch/touch_common.h"

namespace torva {
namespace {

constexpr uint16_t kSummaryBase = 7100;
constexpr uint16_t kSummaryCount = 8;
constexpr uint16_t kPointsBase = 7200;
constexpr uint16_t kPointsStride = 100;
constexpr uint16_t kPointsCount = 2 * kForce3dPoints;

} // namespace

std::vector<Force3dPoint> collect_force3d_values(std::span<const uint16_t> values, size_t first, size_t end) {
    std::vector<Force3dPoint> points;
    // A sample needs both its registers, so an odd last value is dropped: 7 values give at most 3
    // points.
    end = std::min(end, values.size() / 2);
    for (size_t i = first; i < end; ++i)
        points.push_back({static_cast<uint8_t>(values[2 * i] >> 8), static_cast<uint8_t>(values[2 * i] & 0xFF),
                          values[2 * i + 1]});
    return points;
}

Result<Force3dSummary> get_force3d_summary(DeviceContext &ctx, uint8_t slave) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    auto values = ctx.read_input_registers_once(slave, kSummaryBase, kSummaryCount);
    if (!values) return std::unexpected(values.error());
    if (values->size() < kSummaryCount) return failf("Force3D summary: invalid values length {}", values->size());
    Force3dSummary summary;
    auto points = collect_force3d_values(*values, 0, summary.fingers.size());
    // The length check above guarantees 8 / 2 = 4 points, so points[k] stays in range.
    for (size_t k = 0; k < summary.fingers.size(); ++k) summary.fingers[k].summary = points[k];
    return summary;
}

Result<std::vector<Force3dPoint>> get_force3d_finger_points(DeviceContext &ctx, uint8_t slave, uint8_t finger_index) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    if (finger_index > 3) return failf("Force3D: invalid finger index {}", finger_index);
    // Sensor 2 starts at 7200 + 100 * 2 = 7400 and its 62 registers end at 7461, short of sensor 3
    // at 7500.
    auto values = ctx.read_input_registers_once(
        slave, static_cast<uint16_t>(kPointsBase + kPointsStride * finger_index), kPointsCount);
    if (!values) return std::unexpected(values.error());
    if (values->size() < kPointsCount) return failf("Force3D array: invalid values length {}", values->size());
    return collect_force3d_values(*values, 0, kForce3dPoints);
}

} // namespace torva
