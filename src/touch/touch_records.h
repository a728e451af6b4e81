// The C records of touch data, built from the operations' results. A result
// that does not fill its record (not five fingers, a raw list shorter than
// its array) gives nullopt; longer lists are cut and `count` says how many
// entries are valid.
#pragma once

#include <optional>
#include <vector>

#include "qv_torva_sdk.h"
#include "touch/array_pressure.h"
#include "touch/capacitive.h"
#include "touch/force3d.h"

namespace torva {

CTouchFingerItem to_c_touch_item(const TouchFingerItem &item);
std::optional<CTouchFingerData> to_c_touch_data(const std::vector<TouchFingerItem> &items);
std::optional<CTouchRawData> to_c_touch_raw(const TouchRawData &raw);
CArrayPressureTouchData to_c_array_pressure(const ArrayPressureStatus &status);
CForce3dFingerArray to_c_force3d_array(const std::vector<Force3dPoint> &points);
CForce3dTouchSummary to_c_force3d_summary(const Force3dSummary &summary);

} // namespace torva
