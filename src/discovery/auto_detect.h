// The auto-detect behind torva_auto_detect: which transports are present,
// and the scanners of each run in a fixed order.
//
//   auto hands = auto_detect(false, std::nullopt, std::nullopt); // every transport, first hand
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/enums.h"
#include "discovery/detected_device.h"

namespace torva {

// What the computer offers, in the order of the "Port check" log line.
struct TransportAvailability {
    bool has_zqwl = false;      // a ZQWL adapter is plugged in
    bool has_serial = false;    // another USB serial port exists
    bool has_socketcan = false; // never on this platform
    bool has_quorvex = false;   // the maker's USB-to-CAN FD adapter is plugged in
};

// Enumerates the serial ports (every kind, no filter): USB vendor 0x3562 is a
// ZQWL adapter, any other USB port a serial line; then lists the maker's USB
// adapters. Never fails: a failed port enumeration gives no serial or ZQWL
// transport (the maker's adapter is still looked for), a failed USB listing
// no maker's adapter.
TransportAvailability check_available_transports();

// Finds hands on one transport, or on every transport present when
// `protocol` is empty. `port` restricts the scanners that take a port.
// scan_all false: the first hand found ends the scan. Never fails; an
// unsupported protocol gives an empty list (with a Warn line).
std::vector<DetectedDevice> auto_detect(bool scan_all, const std::optional<std::string> &port,
                                        std::optional<ProtocolType> protocol);

} // namespace torva
