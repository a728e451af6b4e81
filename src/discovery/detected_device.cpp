/*
 * Converts a found hand to its C record and back, copying every string so that neither side points
 * into the other. The trip loses detail: an unknown SKU goes out as MediumRight, which the C side
 * cannot tell from a real one.
 */
#include "discovery/detected_device.h"

#include <cstdlib>

#include "core/text.h"

namespace torva {
namespace {

// A new C string of the text; NULL when it holds a NUL byte (or memory runs out).
char *exact_c_string(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    return to_c_string(text);
}

std::optional<std::string> optional_text(const char *s) {
    if (s == nullptr) return std::nullopt;
    return utf8_lossy(s);
}

} // namespace

bool detected_device_to_c(const DetectedDevice &device, CDetectedDevice &out) noexcept {
    // Clearing first lets the failure path free all three pointers, set or not. Strings already
    // held by the record would leak, so it must own none on entry.
    out = CDetectedDevice{};
    out.protocol = static_cast<uint8_t>(device.protocol);
    out.slave_id = device.slave_id;
    out.baudrate = device.baudrate;
    out.data_baudrate = device.data_baudrate;
    out.hardware_type = device.hardware_type ? hardware_type_to_c(*device.hardware_type) : 0;
    out.sku_type = device.sku_type ? static_cast<uint8_t>(*device.sku_type) : static_cast<uint8_t>(SkuType::MediumRight);
    const bool nul_in_name = device.port_name.find('\0') != std::string::npos;
    // An empty name instead of NULL keeps the record readable, since detected_device_from_c
    // refuses a NULL port name.
    out.port_name = to_c_string(nul_in_name ? std::string_view() : std::string_view(device.port_name));
    bool ok = out.port_name != nullptr;
    if (device.serial_number) {
        out.serial_number = exact_c_string(*device.serial_number);
        // NULL has two causes here: a serial number containing a NUL byte is accepted as NULL, but
        // NULL for plain "ABC" means the allocation failed.
        ok = ok && (out.serial_number != nullptr || device.serial_number->find('\0') != std::string::npos);
    }
    if (device.firmware_version) {
        out.firmware_version = exact_c_string(*device.firmware_version);
        ok = ok && (out.firmware_version != nullptr || device.firmware_version->find('\0') != std::string::npos);
    }
    if (!ok) free_detected_device_strings(out);
    return ok;
}

std::optional<DetectedDevice> detected_device_from_c(const CDetectedDevice &record) {
    if (record.port_name == nullptr) return std::nullopt;
    DetectedDevice d;
    // The byte is not range-checked; open_detected_device refuses protocols it does not handle.
    d.protocol = static_cast<ProtocolType>(record.protocol);
    d.port_name = utf8_lossy(record.port_name);
    d.slave_id = record.slave_id;
    d.baudrate = record.baudrate;
    d.data_baudrate = record.data_baudrate;
    const uint8_t hw = record.hardware_type;
    if (hw >= 1 && hw <= 14) d.hardware_type = hardware_type_from_c(hw); // 5-9 read as Vorn2Basic
    if (record.sku_type != 0) d.sku_type = static_cast<SkuType>(record.sku_type);
    d.serial_number = optional_text(record.serial_number);
    d.firmware_version = optional_text(record.firmware_version);
    return d;
}

void free_detected_device_strings(CDetectedDevice &record) noexcept {
    std::free(record.port_name);
    std::free(record.serial_number);
    std::free(record.firmware_version);
    // Resetting the pointers makes a second call harmless, as free ignores NULL.
    record.port_name = record.serial_number = record.firmware_version = nullptr;
}

} // namespace torva
