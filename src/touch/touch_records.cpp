/*
 * Converts decoded touch results into C structs with fixed-size arrays. Status and raw data are
 * all or nothing and give nullopt when a list is too short, while array-pressure values and
 * Force3D points are cut to the array and carry a count of the entries filled. Each function
 * builds its own struct and returns it by value.
 */
#include "touch/touch_records.h"

#include <algorithm>
#include <cstring>

namespace torva {
namespace {

CForce3dPoint to_c_point(const Force3dPoint &p) { return {p.hi_byte, p.lo_byte, p.word}; }

// Copies the first N values of `list` into `out`; false when it holds fewer.
template <size_t N> bool copy_first(const std::vector<uint32_t> &list, uint32_t (&out)[N]) {
    // N is deduced from the destination array, so this check follows the C struct's own size.
    if (list.size() < N) return false;
    std::copy_n(list.begin(), N, out);
    return true;
}

} // namespace

CTouchFingerItem to_c_touch_item(const TouchFingerItem &i) {
    CTouchFingerItem c;
    std::memset(&c, 0, sizeof c);
    c.normal_force1 = i.normal_force1;
    c.normal_force2 = i.normal_force2;
    c.normal_force3 = i.normal_force3;
    c.tangential_force1 = i.tangential_force1;
    c.tangential_force2 = i.tangential_force2;
    c.tangential_force3 = i.tangential_force3;
    c.tangential_direction1 = i.tangential_direction1;
    c.tangential_direction2 = i.tangential_direction2;
    c.tangential_direction3 = i.tangential_direction3;
    c.self_proximity1 = i.self_proximity1;
    c.self_proximity2 = i.self_proximity2;
    c.mutual_proximity = i.mutual_proximity;
    c.status = i.status;
    return c;
}

std::optional<CTouchFingerData> to_c_touch_data(const std::vector<TouchFingerItem> &items) {
    CTouchFingerData c;
    // Too many items fail as well as too few, so the loop below fills every entry of c.fingers and
    // writes none past its end.
    if (items.size() != std::size(c.fingers)) return std::nullopt;
    for (size_t j = 0; j < items.size(); ++j) c.fingers[j] = to_c_touch_item(items[j]);
    return c;
}

std::optional<CTouchRawData> to_c_touch_raw(const TouchRawData &raw) {
    CTouchRawData c;
    if (!copy_first(raw.thumb, c.thumb) || !copy_first(raw.pinky, c.pinky)) return std::nullopt;
    // These point at the arrays inside c, so the loop writes straight into the result. A list
    // under 11 values, such as one with six per finger, gives nullopt and the partly filled c is
    // dropped.
    uint32_t(*long_lists[3])[11] = {&c.index, &c.middle, &c.ring};
    const std::vector<uint32_t> *sources[3] = {&raw.index, &raw.middle, &raw.ring};
    for (size_t k = 0; k < 3; ++k) {
        auto a = touch_raw_values_to_array(*sources[k]);
        if (!a) return std::nullopt;
        std::copy(a->begin(), a->end(), *long_lists[k]);
    }
    return c;
}

CArrayPressureTouchData to_c_array_pressure(const ArrayPressureStatus &s) {
    CArrayPressureTouchData c;
    std::memset(&c, 0, sizeof c);
    c.status = s.status;
    c.flag = s.flag ? 1 : 0;
    // Values beyond the array are dropped; with fewer, the remaining entries stay zero from the
    // memset and count tells where the copied ones end.
    const size_t n = std::min(s.values.size(), std::size(c.values));
    std::copy_n(s.values.begin(), n, c.values);
    c.count = static_cast<uint16_t>(n);
    return c;
}

CForce3dFingerArray to_c_force3d_array(const std::vector<Force3dPoint> &points) {
    CForce3dFingerArray c;
    std::memset(&c, 0, sizeof c);
    const size_t n = std::min(points.size(), std::size(c.points));
    for (size_t i = 0; i < n; ++i) c.points[i] = to_c_point(points[i]);
    c.count = static_cast<uint16_t>(n);
    return c;
}

CForce3dTouchSummary to_c_force3d_summary(const Force3dSummary &s) {
    CForce3dTouchSummary c;
    // Only the summary samples are carried over; the points lists are not looked at.
    for (size_t k = 0; k < s.fingers.size(); ++k) c.sensors[k] = to_c_point(s.fingers[k].summary);
    return c;
}

} // namespace torva
