/*
 * Holds the host's transmit and receive callbacks in two process-wide slots and wraps each call to
 * them in a Result. An empty slot or a non-zero return from the callback becomes an error text.
 */
#include "can/host_can_callbacks.h"

#include "core/callback_slot.h"

namespace torva {
namespace {

CallbackSlot<CanRxCallback> &rx_slot() {
    static auto *s = new CallbackSlot<CanRxCallback>; // process-wide, never destroyed
    return *s;
}

CallbackSlot<CanTxCallback> &tx_slot() {
    static auto *s = new CallbackSlot<CanTxCallback>;
    return *s;
}

} // namespace

void set_can_rx_callback_slot(CanRxCallback cb) { rx_slot().set(cb); }
void set_can_tx_callback_slot(CanTxCallback cb) { tx_slot().set(cb); }

Result<void> invoke_can_tx_callback(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    auto fn = tx_slot().get();
    if (fn == nullptr) return fail("CAN TX callback not set");
    if (fn(slave, can_id, data.data(), data.size()) != 0) return fail("CAN TX callback error");
    return {};
}

Result<HostCanFrame> invoke_can_rx_callback(uint8_t slave, uint32_t expected_id, uint8_t expected_frames) {
    // The slot is read once into fn, so the null check and the call use the same callback even if
    // another one is set in between.
    auto fn = rx_slot().get();
    if (fn == nullptr) return fail("CAN FD read callback not set");
    uint8_t buffer[512] = {};
    uint32_t id = 0;
    size_t len = 0;
    if (fn(slave, expected_id, expected_frames, &id, buffer, &len) != 0) return fail("CAN FD read callback error");
    // Checked before the buffer is copied out: a length of exactly 512 passes, 513 is an error.
    if (len > sizeof buffer)
        return failf("CAN FD read callback reported {} bytes, more than its 512-byte buffer", len);
    return HostCanFrame{id, std::vector<uint8_t>(buffer, buffer + len)};
}

} // namespace torva
