/*
 * Compares the hardware predicates with sets of type numbers written out here. All 256 byte values
 * go through the forms that take a device info and those that take the bare byte; a second test
 * passes null to the device info forms.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "qv_torva_sdk.h"

namespace {
bool in(std::initializer_list<int> set, int v) {
    for (int s : set)
        if (s == v) return true;
    return false;
}
} // namespace

// Every predicate and the touch sensor type against the reference table, for
// every byte a host could pass.
TEST(HardwarePredicates, AgreeWithTableForEveryByte) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const uint8_t t = static_cast<uint8_t>(b);
        CDeviceInfo info{};
        info.hardware_type = t;
        SCOPED_TRACE(b);
        const bool touch = in({2, 4, 11, 12, 13, 14}, b);
        EXPECT_EQ(device_info_is_touch(&info), touch);
        EXPECT_EQ(torva_is_touch_device(t), touch);
        EXPECT_EQ(device_info_uses_vorn1_motor_api(&info), b < 3);
        EXPECT_EQ(torva_uses_vorn1_motor_api(t), b < 3);
        EXPECT_EQ(device_info_uses_vorn1_touch_api(&info), in({2, 4}, b));
        EXPECT_EQ(torva_uses_vorn1_touch_api(t), in({2, 4}, b));
        EXPECT_EQ(device_info_uses_vorn2_motor_api(&info), in({3, 4, 10, 11, 12, 13, 14}, b));
        // The two forms differ on purpose in this table: the device info form is true from 11 up,
        // the byte form below only for 11, 13 and 14. For 12 or 200 they give true and false.
        EXPECT_EQ(device_info_uses_vorn2_touch_api(&info), b >= 11);
        EXPECT_EQ(torva_uses_vorn2_touch_api(t), in({11, 13, 14}, b));
        EXPECT_EQ(torva_uses_pressure_touch_api(t), b == 12);
        TouchSensorType expected = TOUCH_SENSOR_TYPE_NONE;
        if (in({2, 4, 11}, b)) expected = TOUCH_SENSOR_TYPE_CAPACITIVE;
        if (b == 12) expected = TOUCH_SENSOR_TYPE_PRESSURE;
        if (b == 13) expected = TOUCH_SENSOR_TYPE_FORCE3D;
        if (b == 14) expected = TOUCH_SENSOR_TYPE_ARRAY_PRESSURE;
        EXPECT_EQ(torva_get_touch_sensor_type(t), expected);
    }
}

TEST(HardwarePredicates, DeviceInfoFormsAnswerFalseForNull) {
    EXPECT_FALSE(device_info_is_touch(nullptr));
    EXPECT_FALSE(device_info_uses_vorn1_motor_api(nullptr));
    EXPECT_FALSE(device_info_uses_vorn1_touch_api(nullptr));
    EXPECT_FALSE(device_info_uses_vorn2_motor_api(nullptr));
    EXPECT_FALSE(device_info_uses_vorn2_touch_api(nullptr));
}

