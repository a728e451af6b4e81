// The process-wide host callback slots and the raw Modbus operation.
//
// A host can carry the bus traffic itself: register reads and writes, raw
// Modbus RTU frames (with a completion the host calls later) and
// firmware-update notifications. The CAN callbacks live with the CAN slots
// (can/host_can_callbacks.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/modbus_frame.h"
#include "core/result.h"
#include "qv_torva_sdk.h"

namespace torva {

// Setters (the exports call these).
void set_read_holding_callback(ModbusReadCallback cb);
void set_read_input_callback(ModbusReadCallback cb);
void set_write_callback(ModbusWriteCallback cb);
void set_operation_callback(ModbusOperationCallback cb);
void set_dfu_state_callback_slot(DfuStateCallback cb);
void set_dfu_progress_callback_slot(DfuProgressCallback cb);

// Presence tests used to pick a transport.
bool has_read_holding_callback();
bool has_read_input_callback();
bool has_write_callback();
bool has_operation_callback();

Result<std::vector<uint16_t>> invoke_modbus_read_holding_callback(uint8_t slave, uint16_t start, uint16_t count);
Result<std::vector<uint16_t>> invoke_modbus_read_input_callback(uint8_t slave, uint16_t start, uint16_t count);
Result<void> invoke_modbus_write_callback(uint8_t slave, uint16_t start, std::span<const uint16_t> values);

// Firmware-update notifications; an empty slot means no call.
void notify_dfu_state(uint8_t slave, uint8_t state);
void notify_dfu_progress(uint8_t slave, float progress);

// Hands `frame` to the host's raw-operation callback and waits, without a
// time-out, for its completion; returns the reply's registers (empty for a
// write) or the error the reply check found.
Result<std::vector<uint16_t>> callback_modbus_operation(std::vector<uint8_t> frame);

// The completion handed to the host.
extern "C" void on_modbus_operation_complete(const uint8_t *reply, int reply_len, int status, void *context);

} // namespace torva
