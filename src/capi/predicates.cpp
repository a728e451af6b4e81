// Hardware-type predicates: pure, on the caller's thread, no logging.
#include "qv_torva_sdk.h"

#include "core/enums.h"

extern "C" {

// NULL gives false in each of the record-based predicates: the test comes first, so hardware_type
// is not read through a null pointer.
QV_TORVA_API bool device_info_is_touch(const CDeviceInfo *info) {
    return info != nullptr && torva::is_touch_hardware(info->hardware_type);
}
QV_TORVA_API bool device_info_uses_vorn1_motor_api(const CDeviceInfo *info) {
    return info != nullptr && torva::uses_vorn1_motor_api(info->hardware_type);
}
QV_TORVA_API bool device_info_uses_vorn1_touch_api(const CDeviceInfo *info) {
    return info != nullptr && torva::uses_vorn1_touch_api(info->hardware_type);
}
QV_TORVA_API bool device_info_uses_vorn2_motor_api(const CDeviceInfo *info) {
    return info != nullptr && torva::uses_vorn2_motor_api(info->hardware_type);
}
QV_TORVA_API bool device_info_uses_vorn2_touch_api(const CDeviceInfo *info) {
    // Calls uses_vorn2_touch_api_open, while torva_uses_vorn2_touch_api calls
    // uses_vorn2_touch_api. They are separate tests, so don't replace one with the other without
    // comparing them.
    return info != nullptr && torva::uses_vorn2_touch_api_open(info->hardware_type);
}
// From here on the functions take the bare hardware type, so they need no NULL test.
QV_TORVA_API bool torva_is_touch_device(uint8_t hardware_type) { return torva::is_touch_hardware(hardware_type); }
QV_TORVA_API bool torva_uses_vorn1_motor_api(uint8_t hardware_type) {
    return torva::uses_vorn1_motor_api(hardware_type);
}
QV_TORVA_API bool torva_uses_vorn1_touch_api(uint8_t hardware_type) {
    return torva::uses_vorn1_touch_api(hardware_type);
}
QV_TORVA_API bool torva_uses_vorn2_touch_api(uint8_t hardware_type) {
    return torva::uses_vorn2_touch_api(hardware_type);
}
QV_TORVA_API bool torva_uses_pressure_touch_api(uint8_t hardware_type) {
    return torva::uses_pressure_touch_api(hardware_type);
}
QV_TORVA_API TouchSensorType torva_get_touch_sensor_type(uint8_t hardware_type) {
    // The internal type is cast straight to the C enum, so the numbers of both enums have to
    // agree.
    return static_cast<TouchSensorType>(torva::touch_sensor_type(hardware_type));
}

} // extern "C"
