// Who a hand is: its device information record, its size and side code and
// the kind of its touch sensors.
//
// Every operation takes the DeviceContext of a handler whose device lock the
// caller holds (with_device / spawn_on_device), and the slave id of the hand.
//
//   auto info = get_device_info(ctx, slave);  // also learns the slave's HardwareType
//   HardwareType t = ctx.slaves[slave].hardware_type;
//   auto vendor = get_touch_vendor(ctx, slave); // cached after the first known answer
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva {

inline constexpr std::string_view kDeviceInfoTarget = "qv_torva_sdk::torva::api::device_info";

// Identity registers (the same addresses in both register families).
inline constexpr uint16_t kSkuTypeRegister = 901;       // holding; low byte SkuType
inline constexpr uint16_t kTouchVendorRegister = 970;   // holding; low byte TouchVendor
inline constexpr uint16_t kFirmwareVersionRegister = 3000; // input, 10 registers of text
inline constexpr uint16_t kSerialNumberRegister = 3010; // input, 10 registers of text
inline constexpr uint16_t kIdentityTextRegisters = 10;

struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;
    HandSide hand_type = HandSide::Right;
    HardwareType hardware_type = HardwareType::Vorn2Basic;
    std::string serial_number;
    std::string firmware_version;
    std::string hardware_version; // no transport reports one: always empty
};

// Right for MediumRight and SmallRight, Left for the others.
HandSide hand_side_of(SkuType sku);

// The compact JSON form of the record, keys in declaration order.
std::string device_info_json(const DeviceInfo &info);

// Reads the hand's identity over the connection's transport (protobuf link,
// CAN 2.0 or registers) and records the slave's HardwareType: from the serial
// number (refined by the touch vendor for a Vorn2Touch hand on the register
// path), or Vorn1Protobuf on the protobuf link. The type is recorded as soon
// as the serial number is known, so it stays learnt when a later step fails.
// Fails at once for a slave id of 248 or more.
Result<DeviceInfo> get_device_info(DeviceContext &ctx, uint8_t slave);

// The size and side code alone; logs nothing of its own.
Result<SkuType> get_hand_type(DeviceContext &ctx, uint8_t slave);

// The touch sensor kind. A slave whose recorded HardwareType has no touch
// sensors gives Unknown (with a Warn line) without a request; a known vendor
// (1-4) is cached per slave and returned without a request from then on.
// Always reads over the register access; fails for a slave id of 248 or more.
Result<TouchVendor> get_touch_vendor(DeviceContext &ctx, uint8_t slave);

// Silent size-code read for scanning: one 100 ms try on the RTU client (or
// the CAN 2.0 parameter read), nothing logged on failure.
Result<SkuType> get_sku_type(DeviceContext &ctx, uint8_t slave);

// Identity texts for the serial detection: one 100 ms try of input registers
// 3010 / 3000 on the RTU client only. The texts may be empty.
Result<std::string> read_serial_number(DeviceContext &ctx, uint8_t slave);
Result<std::string> read_firmware_version(DeviceContext &ctx, uint8_t slave);

} // namespace torva
