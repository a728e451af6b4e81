#include "discovery/open_detected.h"

#include <charconv>

#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "core/log.h"
#include "serial/serial_port.h"

namespace torva {
namespace {

constexpr auto T = kDeviceScannerTarget;
constexpr uint32_t kProtobufDefaultRate = 115200;
constexpr uint32_t kCanDefaultRate = 1'000'000;
constexpr uint32_t kCanFdDefaultDataRate = 5'000'000;
constexpr uint8_t kCanFdMasterId = 1;
constexpr std::string_view kQuorvexName = "quorvex";

// The channel of the maker's adapter that a port name selects: "quorvex" is
// channel 0, "quorvex:<n>" channel n (decimal, an optional '+', leading
// zeros); a rest that is no such number in 0-255 also gives channel 0. Any
// other name is the serial port of a ZQWL adapter (nullopt).
std::optional<uint8_t> quorvex_channel(std::string_view name) {
    if (name == kQuorvexName) return 0;
    if (!name.starts_with(kQuorvexName) || name.size() == kQuorvexName.size() || name[kQuorvexName.size()] != ':')
        return std::nullopt;
    std::string_view rest = name.substr(kQuorvexName.size() + 1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    unsigned channel = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), channel);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || channel > 255) return 0;
    return static_cast<uint8_t>(channel);
}

// A context for frames through the CAN slots; cannot fail for Can and CanFd.
Result<DeviceContext> can_context(ProtocolType protocol) {
    return DeviceContext::create(protocol, protocol == ProtocolType::CanFd ? kCanFdMasterId : 0);
}

// A record with a known hardware type names a slave id the per-slave table has.
std::unexpected<Error> invalid_slave(const DetectedDevice &device) {
    return failf("Invalid slave ID {} for a {} device", device.slave_id, *device.hardware_type);
}

// Common ending of an open: records the hand's known hardware type (and the
// touch vendor it implies) for its slave id.
// `touch_vendor` false: the hardware type alone (a context on the maker's adapter).
Result<DeviceContext> with_hardware_type(Result<DeviceContext> ctx, const DetectedDevice &device,
                                         bool touch_vendor = true) {
    if (!ctx || !device.hardware_type) return ctx;
    auto entry = ctx->slave_info(device.slave_id);
    if (!entry) return invalid_slave(device);
    (*entry)->hardware_type = *device.hardware_type;
    if (!touch_vendor) return ctx;
    if (*device.hardware_type == HardwareType::Vorn2Touch)
        (*entry)->touch_vendor = static_cast<uint8_t>(TouchVendor::Capacitive);
    else if (*device.hardware_type == HardwareType::Vorn2TouchPressure)
        (*entry)->touch_vendor = static_cast<uint8_t>(TouchVendor::Pressure);
    TLOG_INFO(T, "Initialized context for {} device (slave 0x{:02X})", *device.hardware_type, device.slave_id);
    return ctx;
}

Result<DeviceContext> open_modbus_record(const DetectedDevice &device) {
    // Rate 0 is refused by the port layer: it would hang up the line.
    auto port = SerialPort::open_owned(device.port_name, device.baudrate);
    if (!port) return std::unexpected(port.error());
    return DeviceContext::from_modbus_stream(std::move(*port), device.port_name, device.baudrate, 1);
}

// A CAN record names the maker's adapter ("quorvex", "quorvex:<channel>") or
// the serial port of a ZQWL adapter. Opening one initialises that adapter,
// which installs its frames into the CAN slots; a ZQWL context then takes the
// common ending, a context on the maker's adapter records the hardware type
// alone.
Result<DeviceContext> open_can_record(const DetectedDevice &device) {
    const bool fd = device.protocol == ProtocolType::CanFd;
    const uint32_t arb = device.baudrate == 0 ? kCanDefaultRate : device.baudrate;
    const uint32_t data = !fd ? arb : device.data_baudrate == 0 ? kCanFdDefaultDataRate : device.data_baudrate;
    if (auto channel = quorvex_channel(device.port_name)) {
        if (auto ready = quorvex_init(*channel, fd, arb, data); !ready) return fail(ready.error().message());
        if (fd)
            TLOG_INFO(T, "Quorvex CANFD initialized: channel={}, arb_baud={}, data_baud={}", *channel, arb, data);
        else
            TLOG_INFO(T, "Quorvex CAN initialized: channel={}, baudrate={}", *channel, arb);
        return with_hardware_type(can_context(device.protocol), device, false);
    }
    if (auto ready = zqwl_init(device.port_name, arb, data, fd); !ready) return fail(ready.error().display());
    if (fd)
        TLOG_INFO(T, "ZQWL CANFD initialized: port={}, arb_baud={}, data_baud={}", device.port_name, arb, data);
    else
        TLOG_INFO(T, "ZQWL CAN initialized: port={}, baudrate={}", device.port_name, arb);
    return with_hardware_type(can_context(device.protocol), device);
}

} // namespace

Result<DeviceContext> open_detected_device(const DetectedDevice &device) {
    switch (device.protocol) {
    case ProtocolType::Modbus:
    case ProtocolType::Protobuf:
    case ProtocolType::Can:
    case ProtocolType::CanFd: break;
    default: return failf("Unsupported protocol: {}", device.protocol);
    }
    // A record that cannot be opened touches nothing: no port is opened and
    // no adapter set up (which would replace what the CAN slots hold).
    if (device.hardware_type && device.slave_id >= kSlaveCount) return invalid_slave(device);
    if (device.protocol == ProtocolType::Modbus) return with_hardware_type(open_modbus_record(device), device);
    if (device.protocol == ProtocolType::Protobuf)
        return with_hardware_type(
            DeviceContext::open_protobuf_with_slave_and_baudrate(
                device.port_name, device.slave_id, device.baudrate == 0 ? kProtobufDefaultRate : device.baudrate),
            device);
    return open_can_record(device);
}

} // namespace torva
