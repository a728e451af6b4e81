#include "discovery/open_detected.h"

#include "core/log.h"
#include "serial/serial_port.h"

namespace torva {
namespace {

constexpr auto T = kDeviceScannerTarget;
constexpr uint32_t kProtobufDefaultRate = 115200;

// Common ending of an open: records the hand's known hardware type (and the
// touch vendor it implies) for its slave id.
Result<DeviceContext> with_hardware_type(Result<DeviceContext> ctx, const DetectedDevice &device) {
    if (!ctx || !device.hardware_type) return ctx;
    auto entry = ctx->slave_info(device.slave_id);
    if (!entry) return failf("Invalid slave ID {} for a {} device", device.slave_id, *device.hardware_type);
    (*entry)->hardware_type = *device.hardware_type;
    if (*device.hardware_type == HardwareType::Vorn2Touch)
        (*entry)->touch_vendor = static_cast<uint8_t>(TouchVendor::Capacitive);
    else if (*device.hardware_type == HardwareType::Vorn2TouchPressure)
        (*entry)->touch_vendor = static_cast<uint8_t>(TouchVendor::Pressure);
    TLOG_INFO(T, "Initialized context for {} device (slave 0x{:02X})", *device.hardware_type, device.slave_id);
    return ctx;
}

Result<DeviceContext> open_modbus_record(const DetectedDevice &device) {
    // Rate 0 is refused by the port layer: it would hang up the line.
    auto port = SerialPort::open_low_latency(device.port_name, device.baudrate);
    if (!port) return std::unexpected(port.error());
    return DeviceContext::from_modbus_stream(std::move(*port), device.port_name, device.baudrate, 1);
}

// A CAN record names the maker's adapter ("quorvex", "quorvex:<channel>") or
// the serial port of a ZQWL adapter. Opening one initialises that adapter,
// which installs its frames into the CAN slots; a ZQWL context then takes the
// common ending, a context on the maker's adapter records the hardware type
// alone.
Result<DeviceContext> open_can_record(const DetectedDevice &device) {
    return failf("No CAN adapter driver is available to open {} ({})", device.port_name, device.protocol);
}

} // namespace

Result<DeviceContext> open_detected_device(const DetectedDevice &device) {
    switch (device.protocol) {
    case ProtocolType::Modbus: return with_hardware_type(open_modbus_record(device), device);
    case ProtocolType::Protobuf:
        return with_hardware_type(
            DeviceContext::open_protobuf_with_slave_and_baudrate(
                device.port_name, device.slave_id, device.baudrate == 0 ? kProtobufDefaultRate : device.baudrate),
            device);
    case ProtocolType::Can:
    case ProtocolType::CanFd: return open_can_record(device);
    default: return failf("Unsupported protocol: {}", device.protocol);
    }
}

} // namespace torva
