#include "collect/buffers.h"

#include <cstring>

namespace torva::collect {
namespace {

constexpr size_t kFingerValues = 9;
constexpr size_t kPalmValues = 46;
constexpr size_t kDetailedValues = kFingerValues * kTouchFingers + kPalmValues; // 91

static_assert(std::size(PressureDetailedItem{}.values) == kPalmValues);

PressureDetailedItem detailed_item(std::span<const uint16_t> values) {
    PressureDetailedItem item;
    std::memset(&item, 0, sizeof item);
    item.count = static_cast<uint8_t>(values.size());
    std::copy(values.begin(), values.end(), item.values);
    return item;
}

// The first six entries of `list` into `out`; missing entries are 0.
template <typename V, size_t K> void first_six(const std::vector<V> &list, V (&out)[K]) {
    static_assert(K == 6);
    std::fill(std::begin(out), std::end(out), V{0});
    std::copy_n(list.begin(), std::min(list.size(), K), out);
}

} // namespace

std::optional<std::array<PressureDetailedItem, kPressureParts>> detailed_items(std::span<const uint16_t> values) {
    if (values.size() != kDetailedValues) return std::nullopt;
    std::array<PressureDetailedItem, kPressureParts> items;
    for (size_t f = 0; f < kTouchFingers; ++f) items[f] = detailed_item(values.subspan(f * kFingerValues, kFingerValues));
    items[kTouchFingers] = detailed_item(values.subspan(kTouchFingers * kFingerValues));
    return items;
}

CMotorStatusData motor_status_to_c(const motion::MotorStatus &s) {
    CMotorStatusData c;
    first_six(s.positions, c.positions);
    first_six(s.speeds, c.speeds);
    first_six(s.currents, c.currents);
    first_six(s.states, c.states);
    return c;
}

} // namespace torva::collect
