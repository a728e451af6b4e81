// The host's CAN transmit and receive callbacks: the backend the CAN slots use
// while no adapter driver has installed its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "qv_torva_sdk.h"

namespace torva {

void set_can_rx_callback_slot(CanRxCallback cb);
void set_can_tx_callback_slot(CanTxCallback cb);

Result<void> invoke_can_tx_callback(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);

struct HostCanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};
// The receive call hands a zeroed 512-byte buffer; a reported length above it
// is an error.
Result<HostCanFrame> invoke_can_rx_callback(uint8_t slave, uint32_t expected_id, uint8_t expected_frames);

} // namespace torva
