// Finding one hand on a serial line without knowing its rate or slave id:
// the Modbus scan of one port, the protobuf probe of one port, and the three
// searches behind auto_detect_device, auto_detect_modbus_vorn1 and
// auto_detect_modbus_vorn2.
//
// Every port is opened exclusively on a temporary connection and closed
// again before the next step opens it. A port that this process owns (an
// open handler's, or a firmware update's through its reopen: see
// serial/port_claims.h) or that another program holds is busy and skipped; no
// handler is touched.
//
//   auto found = detect_vorn2_on_serial("/dev/ttyUSB0", true);
//   if (found) modbus_open(found->port_name.c_str(), baudrate_to_bps(found->baudrate));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/result.h"

namespace torva {

// One hand found on a serial line.
struct DeviceConfig {
    std::string port_name;
    ProtocolType protocol = ProtocolType::Modbus; // Modbus or Protobuf
    Baudrate baudrate = Baudrate::Baud115200;     // the rate it answered at
    uint8_t slave_id = 0;
};

// The names of the listed USB serial ports of known USB-serial bridges, in
// the lister's order.
std::vector<std::string> known_serial_adapter_ports();

// An open error that makes retrying the port at another rate pointless
// (the port is held elsewhere or not ours to open).
bool port_inaccessible(const Error &open_error);

// Modbus scan of one port: each rate of the family, each slave id of its
// quick or full list, one 100 ms serial-number read per id. The first id
// that answers is the result (its firmware version is read and logged too).
// Fails with "Failed to detect {family} device on port: {port}".
Result<DeviceConfig> detect_modbus_device(std::string_view port, HandFamily family, bool quick);

// Protobuf probe of one port: one hand-information request to slave 10 at
// 115200 bit/s; a reply that begins with the frame magic is a protobuf hand.
// Takes about 0.3 to 0.4 s.
Result<DeviceConfig> get_motorboard_info(std::string_view port);

// The searches of the three C functions; no port = every listed port of a
// known USB-serial bridge. The first hand found is the result.
// Any hand: Vorn2 and Vorn1 quick scans, the protobuf probe, then (quick
// false) the Vorn2 and Vorn1 full scans.
Result<DeviceConfig> detect_device_on_serial(const std::optional<std::string> &port, bool quick);
// Vorn1: the Vorn1 scan, then the protobuf probe.
Result<DeviceConfig> detect_vorn1_on_serial(const std::optional<std::string> &port, bool quick);
// Vorn2: the Vorn2 scan.
Result<DeviceConfig> detect_vorn2_on_serial(const std::optional<std::string> &port, bool quick);

} // namespace torva
