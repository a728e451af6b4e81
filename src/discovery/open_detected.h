// Opening a connection from a detected hand's record.
#pragma once

#include "core/result.h"
#include "discovery/detected_device.h"
#include "link/device_context.h"

namespace torva {

// Opens the record's port (or adapter) for its protocol and records a known
// hardware type for its slave id. A Modbus record needs its baud rate: 0 is
// refused (it would hang up the line). A protobuf record with rate 0 opens
// at 115200. A CAN or CAN FD record sets up the maker's adapter (port
// "quorvex" or "quorvex:<channel>") or the ZQWL adapter on its serial port,
// at 1 Mbit/s (and a 5 Mbit/s data phase) where its rates are 0. Other
// protocols fail with "Unsupported protocol: {name}". A known hardware type
// with a slave id above 247 is refused before any port or adapter is touched.
Result<DeviceContext> open_detected_device(const DetectedDevice &device);

} // namespace torva
