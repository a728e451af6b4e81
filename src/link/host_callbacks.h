// The eight process-wide host callback slots and the raw Modbus operation.
//
// A host can carry the bus traffic itself: register reads and writes, raw
// Modbus RTU frames (with a completion the host calls later), CAN frames and
// firmware-update notifications. Each slot is a reader-writer lock around an
// optional C function pointer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "qv_torva_sdk.h"

namespace torva {

// Setters (the exports call these).
void set_read_holding_callback(ModbusReadCallback cb);
void set_read_input_callback(ModbusReadCallback cb);
void set_write_callback(ModbusWriteCallback cb);
void set_operation_callback(ModbusOperationCallback cb);
void set_can_rx_callback_slot(CanRxCallback cb);
void set_can_tx_callback_slot(CanTxCallback cb);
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

// CAN host callbacks (used by the CAN slots while no adapter backend is set).
// The receive call hands a zeroed 512-byte buffer; a reported length above
// it is an error.
Result<void> invoke_can_tx_callback(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data);
struct HostCanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};
Result<HostCanFrame> invoke_can_rx_callback(uint8_t slave, uint32_t expected_id, uint8_t expected_frames);

// Firmware-update notifications; an empty slot means no call.
void notify_dfu_state(uint8_t slave, uint8_t state);
void notify_dfu_progress(uint8_t slave, float progress);

// A Modbus RTU request of one of the four supported kinds.
struct ModbusRequest {
    enum class Kind : uint8_t { ReadInput = 4, ReadHolding = 3, WriteSingle = 6, WriteMultiple = 16 };
    Kind kind;
    uint16_t address;
    uint16_t count = 0;            // reads
    std::vector<uint16_t> values;  // writes (one value for WriteSingle)
};

// The RTU frame of `req` for `slave`, CRC appended low byte first. A write of
// more than 127 values is refused: its byte count would not fit in one byte.
Result<std::vector<uint8_t>> encode_modbus_rtu_request(const ModbusRequest &req, uint8_t slave);

// Hands `frame` to the host's raw-operation callback and waits, without a
// time-out, for its completion; returns the reply's registers (empty for a
// write) or the error the reply check found.
Result<std::vector<uint16_t>> callback_modbus_operation(std::vector<uint8_t> frame);

// The completion handed to the host.
extern "C" void on_modbus_operation_complete(const uint8_t *reply, int reply_len, int status, void *context);

} // namespace torva
