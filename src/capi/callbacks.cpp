// Host callback setters: run on the caller's thread, never fail, log nothing.
#include "qv_torva_sdk.h"

#include "can/host_can_callbacks.h"
#include "link/host_callbacks.h"

extern "C" {

// These setters pass the pointer on as it comes, NULL included, without any check here. Reading
// holding registers, reading input registers, writing and the general operation each have their
// own setter, so setting one leaves the others to their own calls.
QV_TORVA_API void set_modbus_read_holding_callback(ModbusReadCallback cb) { torva::set_read_holding_callback(cb); }
QV_TORVA_API void set_modbus_read_input_callback(ModbusReadCallback cb) { torva::set_read_input_callback(cb); }
QV_TORVA_API void set_modbus_write_callback(ModbusWriteCallback cb) { torva::set_write_callback(cb); }
QV_TORVA_API void set_modbus_operation_callback(ModbusOperationCallback cb) { torva::set_operation_callback(cb); }
// Receive and transmit are set separately; a host that serves both directions must make both
// calls.
QV_TORVA_API void set_can_rx_callback(CanRxCallback cb) { torva::set_can_rx_callback_slot(cb); }
QV_TORVA_API void set_can_tx_callback(CanTxCallback cb) { torva::set_can_tx_callback_slot(cb); }
QV_TORVA_API void set_dfu_state_callback(DfuStateCallback cb) { torva::set_dfu_state_callback_slot(cb); }
QV_TORVA_API void set_dfu_progress_callback(DfuProgressCallback cb) { torva::set_dfu_progress_callback_slot(cb); }

} // extern "C"
