// scan_can_devices: the first of the host's candidate ids that answers on
// the CAN 2.0 bus behind the CAN transport.
#include "qv_torva_sdk.h"

#include <optional>
#include <vector>

#include "core/runtime.h"
#include "discovery/can_id_scan.h"

extern "C" {

QV_TORVA_API uint8_t scan_can_devices(const uint8_t *candidate_ids, size_t len, uint64_t timeout_ms) {
    return torva::block_on(
        [&]() -> uint8_t {
            std::optional<std::vector<uint8_t>> ids;
            if (candidate_ids != nullptr && len != 0) ids.emplace(candidate_ids, candidate_ids + len);
            return torva::scan_can_device_ids(std::move(ids), timeout_ms).value_or(0);
        },
        uint8_t{0});
}

} // extern "C"
