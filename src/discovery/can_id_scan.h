// Which of a few candidate slave ids answers on a CAN link that is already
// set up.
//
//   auto id = scan_can_device_ids(std::nullopt, std::nullopt);   // probes 1, 2
//   bool any = scan_canfd_device_ids(ctx, {{126}}, 150);
//
// Candidates are probed one at a time, in the given order, and the scan stops
// at the first answer. Neither scan takes a device lock or reports a failure:
// a silent or failing candidate is one Debug line and the next one follows.
//
// Every CAN probe blocks in the receive path's own attempts (the adapter's
// receive function or the host's callback) and is over before its timer is
// looked at, so the time-out never cuts a CAN probe short: a silent candidate
// costs the receive path's full attempts, whatever the time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "discovery/detected_device.h"
#include "link/device_context.h"

namespace torva {

inline constexpr uint64_t kDefaultCanScanTimeoutMs = 300;

// CAN 2.0: reads the SkuType parameter of each candidate (default 1, 2) over
// the process-wide CAN slots; any successful read counts, also an empty value.
// Gives the first id that answered.
std::optional<uint8_t> scan_can_device_ids(std::optional<std::vector<uint8_t>> candidates,
                                           std::optional<uint64_t> timeout_ms);

// CAN FD: reads the hand type of each candidate (default 126, 127) on the
// caller's CAN FD context. True when one answered.
bool scan_canfd_device_ids(DeviceContext &ctx, std::optional<std::vector<uint8_t>> candidates,
                           std::optional<uint64_t> timeout_ms);

} // namespace torva
