/*
 * Looks up the hardware type, then reads the status head and the pressure block in two requests;
 * the first failure ends the call with its error.
 */
#include "touch/array_pressure.h"

#include "touch/touch_common.h"

namespace torva {

Result<ArrayPressureStatus> get_array_pressure_status(DeviceContext &ctx, uint8_t slave) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    auto head = ctx.read_input_registers_once(slave, 8020, 2);
    if (!head) return std::unexpected(head.error());
    // Both head values are indexed below, so a shorter reply has to stop here.
    if (head->size() < 2) return failf("ArrayPressure status: invalid values length {}", head->size());
    ArrayPressureStatus s;
    s.status = (*head)[0];
    s.flag = (*head)[1] == 1;
    auto values = ctx.read_input_registers_once(slave, 8100, 25);
    if (!values) return std::unexpected(values.error());
    s.values = std::move(*values);
    return s;
}

} // namespace torva
