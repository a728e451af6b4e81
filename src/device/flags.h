// On/off settings kept in one register per family and in one CAN 2.0
// parameter: the LED, buzzer and vibration switches, turbo mode, automatic
// calibration.
#pragma once

#include <cstdint>

#include "can/can2_protocol.h"
#include "device/paths.h"

namespace torva {

// The register of a setting for hands recorded below hardware type 3, and
// for the others (the same register when the setting has one for all).
struct FamilyRegisters {
    uint16_t first, second;
};

// A setting with one register for all hands does not look the slave up.
inline Result<uint16_t> register_of(DeviceContext &ctx, uint8_t slave, FamilyRegisters r) {
    if (r.first == r.second) return r.first;
    return family_register(ctx, slave, r.first, r.second);
}

inline Result<void> nothing_more() { return {}; }

// Writes 1 or 0: the CAN 2.0 parameter byte, or the family's register (with
// retry), after which `after_register_write` runs.
template <typename After>
Result<void> write_flag(DeviceContext &ctx, uint8_t slave, CanParam param, FamilyRegisters regs, bool on,
                        After after_register_write) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) return set_can_param_byte(slave, param, on ? 1 : 0);
    auto reg = register_of(ctx, slave, regs);
    if (!reg) return std::unexpected(reg.error());
    if (auto ok = ctx.write_single_register(slave, *reg, on ? 1 : 0, true); !ok) return ok;
    return after_register_write();
}

// CAN 2.0: on only for a first value byte of 1 (a reply without one fails);
// registers: on when not 0. `register_read` sees the outcome of the register
// read, success or not.
template <typename OnRegisterRead>
Result<bool> read_flag(DeviceContext &ctx, uint8_t slave, CanParam param, FamilyRegisters regs,
                       OnRegisterRead register_read) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto value = get_can_params(slave, param);
        if (!value) return std::unexpected(value.error());
        auto first = first_value_byte(*value, param);
        if (!first) return std::unexpected(first.error());
        return *first == 1;
    }
    auto reg = register_of(ctx, slave, regs);
    if (!reg) return std::unexpected(reg.error());
    auto on = ctx.read_holding_register_bool(slave, *reg);
    register_read(on);
    return on;
}

} // namespace torva
