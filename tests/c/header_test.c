/* Compiles the public header as C, pins the records' layout and calls a few
 * exports through the shared library. */
#include <stddef.h>
#include <stdio.h>

#include "qv_torva_sdk.h"

/* These assertions run in the compiler: a record that moves fails the build here, before any
   program reads a field at the wrong offset. They need C11. The one-byte size matters because the
   offsets below place enumerations at adjacent bytes; a four-byte enumeration would shift every
   field after it. */
_Static_assert(sizeof(HardwareType) == 1, "enumerations travel as one byte");
_Static_assert(sizeof(bool) == 1, "C bool is one byte");

/* The three leading fields take bytes 0 to 2 and serial_number starts at 8, so bytes 3 to 7 belong
   to none of the fields pinned here. The 8-byte steps from there (8, 16, 24, end at 32) fit 64-bit
   pointers; a 32-bit build would not be expected to pass. */
_Static_assert(offsetof(CDeviceInfo, sku_type) == 0, "CDeviceInfo.sku_type");
_Static_assert(offsetof(CDeviceInfo, hand_type) == 1, "CDeviceInfo.hand_type");
_Static_assert(offsetof(CDeviceInfo, hardware_type) == 2, "CDeviceInfo.hardware_type");
_Static_assert(offsetof(CDeviceInfo, serial_number) == 8, "CDeviceInfo.serial_number");
_Static_assert(offsetof(CDeviceInfo, firmware_version) == 16, "CDeviceInfo.firmware_version");
_Static_assert(offsetof(CDeviceInfo, hardware_version) == 24, "CDeviceInfo.hardware_version");
_Static_assert(sizeof(CDeviceInfo) == 32, "CDeviceInfo size");

_Static_assert(sizeof(CTouchFingerItem) == 36, "CTouchFingerItem size");
_Static_assert(offsetof(CTouchFingerItem, tangential_direction3) == 16, "CTouchFingerItem.tangential_direction3");
_Static_assert(offsetof(CTouchFingerItem, self_proximity1) == 20, "CTouchFingerItem.self_proximity1");
_Static_assert(offsetof(CTouchFingerItem, mutual_proximity) == 28, "CTouchFingerItem.mutual_proximity");
_Static_assert(offsetof(CTouchFingerItem, status) == 32, "CTouchFingerItem.status");
/* Five finger items of 36 bytes with nothing between or after them: 5 * 36 = 180. A change to the
   item's size has to be carried into this number too. */
_Static_assert(sizeof(CTouchFingerData) == 180, "CTouchFingerData size");
_Static_assert(sizeof(CTouchRawData) == 188, "CTouchRawData size");
_Static_assert(offsetof(CTouchRawData, index) == 28, "CTouchRawData.index");
_Static_assert(offsetof(CTouchRawData, pinky) == 160, "CTouchRawData.pinky");
_Static_assert(sizeof(CArrayPressureTouchData) == 56, "CArrayPressureTouchData size");
_Static_assert(offsetof(CArrayPressureTouchData, flag) == 2, "CArrayPressureTouchData.flag");
_Static_assert(offsetof(CArrayPressureTouchData, values) == 4, "CArrayPressureTouchData.values");
/* The values run from byte 4 up to the count at 54, which leaves them 50 bytes; the two bytes of
   the count then end the record at 56. */
_Static_assert(offsetof(CArrayPressureTouchData, count) == 54, "CArrayPressureTouchData.count");
_Static_assert(sizeof(CForce3dPoint) == 4, "CForce3dPoint size");
_Static_assert(offsetof(CForce3dPoint, first_low) == 1, "CForce3dPoint.first_low");
_Static_assert(offsetof(CForce3dPoint, second) == 2, "CForce3dPoint.second");
/* The points fill bytes 0 to 123, which is room for 31 points of 4 bytes (31 * 4 = 124), and the
   count takes the last two. As 126 is no multiple of 4, the record cannot hold a member that needs
   4-byte alignment. */
_Static_assert(sizeof(CForce3dFingerArray) == 126, "CForce3dFingerArray size");
_Static_assert(offsetof(CForce3dFingerArray, count) == 124, "CForce3dFingerArray.count");
_Static_assert(sizeof(CForce3dTouchSummary) == 16, "CForce3dTouchSummary size");

/* The first three arrays take 12 bytes each and states the last 6: 3 * 12 + 6 = 42, with no
   padding at the end. In an array of these records, such as the one a buffer is popped into, the
   next element therefore starts 42 bytes on. */
_Static_assert(offsetof(CMotorStatusData, positions) == 0, "CMotorStatusData.positions");
_Static_assert(offsetof(CMotorStatusData, speeds) == 12, "CMotorStatusData.speeds");
_Static_assert(offsetof(CMotorStatusData, currents) == 24, "CMotorStatusData.currents");
_Static_assert(offsetof(CMotorStatusData, states) == 36, "CMotorStatusData.states");
_Static_assert(sizeof(CMotorStatusData) == 42, "CMotorStatusData size");
/* A member with 4-byte alignment would round the size up to 44, so the alignment is pinned beside
   the size. */
_Static_assert(_Alignof(CMotorStatusData) == 2, "CMotorStatusData alignment");

_Static_assert(offsetof(CLedInfo, color) == 0, "CLedInfo.color");
_Static_assert(offsetof(CLedInfo, mode) == 1, "CLedInfo.mode");
_Static_assert(sizeof(CLedInfo) == 2, "CLedInfo size");
_Static_assert(offsetof(CButtonEvent, timestamp) == 0, "CButtonEvent.timestamp");
_Static_assert(offsetof(CButtonEvent, reserved) == 4, "CButtonEvent.reserved");
_Static_assert(offsetof(CButtonEvent, press_status) == 8, "CButtonEvent.press_status");
_Static_assert(sizeof(CButtonEvent) == 12, "CButtonEvent size");
_Static_assert(offsetof(CTurboConfig, param1) == 0, "CTurboConfig.param1");
_Static_assert(offsetof(CTurboConfig, param2) == 2, "CTurboConfig.param2");
_Static_assert(sizeof(CTurboConfig) == 4, "CTurboConfig size");

_Static_assert(offsetof(CDeviceConfig, protocol) == 0, "CDeviceConfig.protocol");
_Static_assert(offsetof(CDeviceConfig, port_name) == 8, "CDeviceConfig.port_name");
_Static_assert(offsetof(CDeviceConfig, baudrate) == 16, "CDeviceConfig.baudrate");
_Static_assert(offsetof(CDeviceConfig, slave_id) == 20, "CDeviceConfig.slave_id");
_Static_assert(sizeof(CDeviceConfig) == 24, "CDeviceConfig size");
_Static_assert(offsetof(CDetectedDevice, protocol) == 0, "CDetectedDevice.protocol");
_Static_assert(offsetof(CDetectedDevice, port_name) == 8, "CDetectedDevice.port_name");
_Static_assert(offsetof(CDetectedDevice, slave_id) == 16, "CDetectedDevice.slave_id");
_Static_assert(offsetof(CDetectedDevice, baudrate) == 20, "CDetectedDevice.baudrate");
_Static_assert(offsetof(CDetectedDevice, data_baudrate) == 24, "CDetectedDevice.data_baudrate");
/* Two one-byte fields at 28 and 29 are followed by a field at 32; bytes 30 and 31 only bring it to
   a multiple of 8. */
_Static_assert(offsetof(CDetectedDevice, hardware_type) == 28, "CDetectedDevice.hardware_type");
_Static_assert(offsetof(CDetectedDevice, sku_type) == 29, "CDetectedDevice.sku_type");
_Static_assert(offsetof(CDetectedDevice, serial_number) == 32, "CDetectedDevice.serial_number");
_Static_assert(offsetof(CDetectedDevice, firmware_version) == 40, "CDetectedDevice.firmware_version");
_Static_assert(sizeof(CDetectedDevice) == 48, "CDetectedDevice size");
_Static_assert(_Alignof(CDetectedDevice) == 8, "CDetectedDevice alignment");
_Static_assert(offsetof(CDetectedDeviceList, items) == 0, "CDetectedDeviceList.items");
_Static_assert(offsetof(CDetectedDeviceList, count) == 8, "CDetectedDeviceList.count");
_Static_assert(sizeof(CDetectedDeviceList) == 16, "CDetectedDeviceList size");
_Static_assert(offsetof(PressureDetailedItem, count) == 0, "PressureDetailedItem.count");
_Static_assert(offsetof(PressureDetailedItem, values) == 2, "PressureDetailedItem.values");
/* The values begin at byte 2 and take the remaining 92 bytes. */
_Static_assert(sizeof(PressureDetailedItem) == 94, "PressureDetailedItem size");
_Static_assert(_Alignof(PressureDetailedItem) == 2, "PressureDetailedItem alignment");
_Static_assert(offsetof(CZqwlDeviceInfo, device_type) == 0, "CZqwlDeviceInfo.device_type");
_Static_assert(offsetof(CZqwlDeviceInfo, port_name) == 8, "CZqwlDeviceInfo.port_name");
_Static_assert(offsetof(CZqwlDeviceInfo, vendor_id) == 16, "CZqwlDeviceInfo.vendor_id");
_Static_assert(offsetof(CZqwlDeviceInfo, product_id) == 18, "CZqwlDeviceInfo.product_id");
_Static_assert(offsetof(CZqwlDeviceInfo, supports_canfd) == 20, "CZqwlDeviceInfo.supports_canfd");
_Static_assert(offsetof(CZqwlDeviceInfo, channel_count) == 21, "CZqwlDeviceInfo.channel_count");
/* The channel count sits at byte 21, yet the size is 24: the record is rounded up to a multiple of
   its 8-byte alignment, so that elements of a list stay aligned. */
_Static_assert(sizeof(CZqwlDeviceInfo) == 24, "CZqwlDeviceInfo size");
_Static_assert(offsetof(CZqwlDeviceList, count) == 8, "CZqwlDeviceList.count");
_Static_assert(sizeof(CZqwlDeviceList) == 16, "CZqwlDeviceList size");
_Static_assert(offsetof(CSocketCanDeviceInfo, reserved) == 8, "CSocketCanDeviceInfo.reserved");
_Static_assert(offsetof(CSocketCanDeviceInfo, reserved_flag) == 9, "CSocketCanDeviceInfo.reserved_flag");
_Static_assert(sizeof(CSocketCanDeviceInfo) == 16, "CSocketCanDeviceInfo size");
_Static_assert(offsetof(CSocketCanDeviceList, count) == 8, "CSocketCanDeviceList.count");
_Static_assert(sizeof(CSocketCanDeviceList) == 16, "CSocketCanDeviceList size");

/* Defined in header_c99.c and declared by hand, as no header carries it; the two signatures must
   be kept the same. */
int header_c99_hardware_type_size(void);

/* A buffer made, measured, popped and freed through the shared library. */
static int buffer_round_trip(void) {
    int failures = 0;
    /* The counts start at 9 and n at 7, values that an empty buffer cannot give, so a zero read
       later proves that the library wrote it. */
    size_t counts[5] = {9, 9, 9, 9, 9};
    CMotorStatusData out[2];
    size_t n = 7;
    MotorBuffer *motor = motor_buffer_new(4);
    /* A capacity of 0 must still give a usable buffer, since NULL counts as a failure below. */
    TouchBuffer *touch = touch_buffer_new(0);
    if (motor == NULL || touch == NULL) return 1;
    if (motor_buffer_len(motor) != 0 || motor_buffer_is_empty(motor) != 1) ++failures;
    /* Popping an empty buffer is a success that reports 0 entries, not an error. */
    if (motor_buffer_pop_all(motor, out, 2, &n) != 0 || n != 0) ++failures;
    if (touch_buffer_len_all(touch, counts) != 0 || counts[0] != 0 || counts[4] != 0) ++failures;
    /* Without a handler no collector may be made. The motor buffer thus stays with this function,
       which frees it next. */
    if (data_collector_new_basic(NULL, motor, 1, 100, 0) != NULL) ++failures;
    motor_buffer_free(motor);
    touch_buffer_free(touch);
    return failures;
}

int main(void) {
    CDeviceInfo info = {0};
    int failures = 0;
    info.hardware_type = HARDWARE_TYPE_VORN2_TOUCH_PRESSURE;
    /* The same hardware type must give true here and false from torva_uses_vorn2_touch_api below.
       The two functions answer differently for it, so the opposite signs of the two checks are
       intended. */
    if (!device_info_uses_vorn2_touch_api(&info)) ++failures;
    if (torva_uses_vorn2_touch_api(HARDWARE_TYPE_VORN2_TOUCH_PRESSURE)) ++failures;
    if (torva_get_touch_sensor_type(HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE) != TOUCH_SENSOR_TYPE_ARRAY_PRESSURE)
        ++failures;
    /* The size as the strict C99 unit sees it, compared at run time because the assertion above
       covers only this unit's compile settings. */
    if (header_c99_hardware_type_size() != 1) ++failures;
    /* Release functions accept NULL. */
    free_device_config(NULL);
    free_detected_device_list(NULL);
    failures += buffer_round_trip();
    /* The test expects a library that reports SocketCAN as unavailable; one that offers it would
       fail here and perhaps in the list check below. */
    if (is_socketcan_available()) ++failures;
    CSocketCanDeviceList *none = list_socketcan_devices();
    /* With no devices the caller still gets a list record, with NULL items and a count of 0, and
       has to release it. The NULL test comes first so that the fields are not read through a null
       pointer. */
    if (none == NULL || none->items != NULL || none->count != 0) ++failures;
    free_socketcan_device_list(none);
    free_zqwl_device_list(NULL);
    /* The EtherCAT entries take a NULL handle quietly. */
    ethercat_reserve_master(NULL);
    /* Nothing is checked after these calls: they pass by returning, and a crash would end the
       program with a failing status. */
    ethercat_setup_sdo(NULL);
    ethercat_start_dfu(NULL);
    ethercat_start_loop(NULL);
    ethercat_stop_loop(NULL);
    if (failures != 0) printf("header checks failed: %d\n", failures);
    /* The count is reduced to 0 or 1 because an exit status keeps only its low 8 bits: 256
       failures would otherwise read as success. */
    return failures == 0 ? 0 : 1;
}
