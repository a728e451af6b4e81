// What discovery knows of one hand it found, and its C record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "qv_torva_sdk.h"

namespace torva {

// Log target of the scanners, the orchestration and the open from a record.
inline constexpr std::string_view kDeviceScannerTarget = "qv_torva_sdk::torva::device_scanner";

// One hand found by discovery. Owns its strings.
struct DetectedDevice {
    ProtocolType protocol = ProtocolType::Modbus;
    std::string port_name;  // serial port (Modbus, protobuf, ZQWL adapter) or "quorvex:<channel>"
    uint8_t slave_id = 0;
    uint32_t baudrate = 0;      // serial rate or CAN arbitration rate; 0 = the default when opened
    uint32_t data_baudrate = 0; // CAN FD data rate; 0 elsewhere and for the default
    std::optional<HardwareType> hardware_type;
    std::optional<SkuType> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
};

// The C record with new malloc'ed strings (released by
// free_detected_device_list). The hardware type travels in its C form: an
// unknown type and Vorn2VisionTouch become 0 and 10; an unknown SKU becomes
// MediumRight. A port name holding a NUL byte becomes "", an optional text
// holding one NULL. False (nothing left allocated) when memory runs out.
bool detected_device_to_c(const DetectedDevice &device, CDetectedDevice &out) noexcept;

// The record a host passed in, its strings copied as UTF-8 (invalid
// sequences replaced). nullopt when its port name is NULL. Hardware type 0
// and codes above 14 read as unknown, 5-9 as Vorn2Basic.
std::optional<DetectedDevice> detected_device_from_c(const CDetectedDevice &record);

// Releases the strings of a record made by detected_device_to_c.
void free_detected_device_strings(CDetectedDevice &record) noexcept;

} // namespace torva
