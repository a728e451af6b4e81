// The serial-port scanners of the auto-detect: Modbus RTU hands (a fixed
// plan of rates and candidate slave ids per port, each hand's full identity
// read) and protobuf hands (one probe per port). They never fail: problems
// are logged and the scan goes on, or ends with the hands found so far.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/detected_device.h"

namespace torva {

// Modbus hands on `port`, or on every listed port of a known USB-serial
// bridge. scan_all false: the first hand ends the scan. Once a hand answers
// on a port, only plan entries at its rate are tried further on that port.
std::vector<DetectedDevice> scan_modbus_devices(const std::optional<std::string> &port, bool scan_all);

// The first protobuf hand on `port`, or on the listed ports in turn.
std::vector<DetectedDevice> scan_protobuf_devices(const std::optional<std::string> &port);

} // namespace torva
