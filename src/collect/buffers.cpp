/*
 * Turns internal sensor and motor values into fixed-size C records. A flat run of 91 pressure
 * values is cut into one item per finger and a last one for the palm, while a motor status is
 * copied array by array.
 */
#include "collect/buffers.h"

#include <cstring>

namespace torva::collect {
namespace {

constexpr size_t kFingerValues = 9;
constexpr size_t kPalmValues = 46;
constexpr size_t kDetailedValues = kFingerValues * kTouchFingers + kPalmValues; // 91

// The palm is the longest part, so an item that holds it also holds a finger's 9 values.
static_assert(std::size(PressureDetailedItem{}.values) == kPalmValues);

PressureDetailedItem detailed_item(std::span<const uint16_t> values) {
    PressureDetailedItem item;
    // Clears unused slots: a finger fills 9 of 46 and the other 37 stay 0.
    std::memset(&item, 0, sizeof item);
    item.count = static_cast<uint8_t>(values.size());
    std::copy(values.begin(), values.end(), item.values);
    return item;
}

} // namespace

std::optional<std::array<PressureDetailedItem, kPressureParts>> detailed_items(std::span<const uint16_t> values) {
    if (values.size() != kDetailedValues) return std::nullopt;
    std::array<PressureDetailedItem, kPressureParts> items;
    // Finger 2, for example, takes values 18 to 26.
    for (size_t f = 0; f < kTouchFingers; ++f) items[f] = detailed_item(values.subspan(f * kFingerValues, kFingerValues));
    // The palm takes the rest, values 45 to 90.
    items[kTouchFingers] = detailed_item(values.subspan(kTouchFingers * kFingerValues));
    return items;
}

CMotorStatusData motor_status_to_c(const motion::MotorStatus &s) {
    CMotorStatusData c;
    std::copy(s.positions.begin(), s.positions.end(), c.positions);
    std::copy(s.speeds.begin(), s.speeds.end(), c.speeds);
    std::copy(s.currents.begin(), s.currents.end(), c.currents);
    std::copy(s.states.begin(), s.states.end(), c.states);
    return c;
}

} // namespace torva::collect
