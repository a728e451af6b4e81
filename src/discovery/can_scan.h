// The CAN scanners of the auto-detect: hands behind a ZQWL adapter and
// behind the maker's USB-to-CAN FD adapter, over CAN 2.0 (candidate ids 1, 2
// at 1 Mbit/s) and over CAN FD (candidate ids 126, 127 at 1 Mbit/s
// arbitration and a few data rates, fastest first).
//
// Each scanner sets the adapter up itself and probes it through a backend of
// its own thread (ScopedCanBackend): the CAN slots, and the handlers that use
// them, are never touched. It probes one candidate id at a time with the
// candidate-id scans of can_id_scan.h, reads the identity of every hand that
// answers and closes the adapter again. An adapter in use (installed in the
// CAN slots while a CAN handler is open) is left as it is: the ZQWL adapter is
// then not scanned, and on the maker's adapter the channel in use is skipped
// and the adapter stays open. A hand that answers its probe is always
// recorded, with an unknown identity when the identity read fails. They never
// fail: problems are logged and the scan returns what it found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/detected_device.h"

namespace torva {

// The first listed ZQWL adapter, or the listed one named `port`.
std::vector<DetectedDevice> scan_zqwl_can_devices(const std::optional<std::string> &port, bool scan_all);
// The first CAN FD capable ZQWL adapter, or the listed one named `port` if it
// is capable. Data rates 5, 4, 2 and 1 Mbit/s; the first rate at which a hand
// answers ends the scan (also with scan_all).
std::vector<DetectedDevice> scan_zqwl_canfd_devices(const std::optional<std::string> &port, bool scan_all);

// Every channel of the maker's adapter, channel by channel. Records name the
// channel as "quorvex:<channel>". CAN FD data rates 5, 2 and 1 Mbit/s; the
// first rate at which a hand answers ends that channel's rates.
std::vector<DetectedDevice> scan_quorvex_can_devices(bool scan_all);
std::vector<DetectedDevice> scan_quorvex_canfd_devices(bool scan_all);

} // namespace torva
