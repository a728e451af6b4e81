/*
 * Reads and writes a hand's motor settings. Each function checks any finger or mode argument
 * first, asks choose_path for a transport, and then either exchanges a CAN 2.0 parameter or
 * accesses holding registers; the finger limits do not offer CAN 2.0 and go through registers.
 * Two-byte CAN 2.0 values pass through the little-endian helpers, while register values travel as
 * whole 16-bit words. The one piece of shared state changed here is the unit mode in the slave's
 * entry, which set_finger_unit_mode updates after a successful write.
 */
#include "motion/motor_config.h"

#include <array>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "motion/command_values.h"

namespace torva::motion {
namespace {

constexpr auto T = kMotorConfigTarget;

constexpr uint16_t kUnitModeRegister = 937;
constexpr uint16_t kLockCurrentRegister = 936;
// FingerIds 1 to 6 land on registers 930 to 935, directly below the lock current register at 936.
constexpr uint16_t kProtectedCurrentBase = 929; // + FingerId
constexpr uint16_t kLockCurrentCanLimit = 1000;

// A limit is read and written through different layouts: a read addresses one register per finger,
// while a write sends the finger index and the value to a command address that the fingers share.
struct LimitRegisters {
    std::string_view name;  // "max_speed" -> get_finger_max_speed / set_finger_max_speed
    std::string_view label; // value name in the setter's log line
    // FingerIds start at 1, so the base lies just below its own block: max_speed is read from 958
    // to 963, and 963 is in turn the base of max_current, whose block starts at 964.
    uint16_t read_base;     // + FingerId
    uint16_t command;       // finger index, value
};

// Indexed by the numeric value of FingerLimit without a bounds check, so the rows must stay in the
// order of its enumerators: MaxSpeed, MaxCurrent, MaxPosition, MinPosition.
constexpr std::array<LimitRegisters, 4> kLimits = {{
    {"max_speed", "speed", 957, 942},
    {"max_current", "current", 963, 944},
    {"max_position", "position", 951, 940},
    {"min_position", "position", 945, 938},
}};

const LimitRegisters &limit_registers(FingerLimit limit) { return kLimits[static_cast<size_t>(limit)]; }

// Two value bytes, low byte first; further bytes are ignored.
uint16_t little_endian(const std::vector<uint8_t> &b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
// Inverse of little_endian: 1000 (0x03E8) becomes the bytes 232, 3.
std::array<uint8_t, 2> little_endian_bytes(uint16_t v) {
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}

// The parameters of the fingers are numbered consecutively. One is subtracted because FingerIds
// start at 1: id 1 gives ProtectedCurrentThumbBase itself and id 6 gives that value plus 5.
CanParam protected_current_param(FingerId f) {
    return static_cast<CanParam>(static_cast<uint8_t>(CanParam::ProtectedCurrentThumbBase) - 1 +
                                 static_cast<uint8_t>(f));
}

} // namespace

Result<uint16_t> get_finger_limit(DeviceContext &ctx, uint8_t slave, FingerLimit limit, uint8_t finger) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    auto path = choose_path(ctx, {});
    if (!path) return std::unexpected(path.error());
    const auto &r = limit_registers(limit);
    TLOG_DEBUG(T, "get_finger_{}: {}", r.name, *f);
    // For example, max_position of FingerId 2 is read from 951 + 2 = 953.
    return ctx.read_holding_register(slave, r.read_base + static_cast<uint8_t>(*f));
}

Result<void> set_finger_limit(DeviceContext &ctx, uint8_t slave, FingerLimit limit, uint8_t finger, uint16_t value) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    auto path = choose_path(ctx, {});
    if (!path) return std::unexpected(path.error());
    const auto &r = limit_registers(limit);
    TLOG_DEBUG(T, "set_finger_{}: {}, {}: {}", r.name, *f, r.label, value);
    // The order matters: the finger index goes to the command register and the value to the one
    // after it, for max_speed 942 and 943.
    const std::array<uint16_t, 2> command = {finger_index(*f), value};
    return ctx.write_multiple_registers(slave, r.command, command, true);
}

Result<FingerUnitMode> get_finger_unit_mode(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    uint8_t raw = 0;
    if (*path == Path::Can2) {
        auto value = get_can_params(slave, CanParam::UnitMode);
        if (!value) return std::unexpected(value.error());
        // An empty reply has to end here, because the next step takes its first byte.
        if (value->empty()) return fail("get_finger_unit_mode: no response data");
        raw = (*value)[0];
    } else {
        auto value = ctx.read_holding_register(slave, kUnitModeRegister);
        if (!value) return std::unexpected(value.error());
        // The mode is taken from the low byte, so a register value of 0x0101 still reads as 1.
        raw = static_cast<uint8_t>(*value & 0xFF);
    }
    // Any raw value other than 1 counts as Normalized, so a reply of 2 is returned as Normalized
    // and not as an error.
    const FingerUnitMode mode = raw == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
    TLOG_DEBUG(T, "get_finger_unit_mode: {}", mode);
    return mode;
}

Result<void> set_finger_unit_mode(DeviceContext &ctx, uint8_t slave, uint8_t mode) {
    // Compared as a raw byte before the cast, so a value above Physical reaches neither the hand
    // nor the stored entry.
    if (mode > static_cast<uint8_t>(FingerUnitMode::Physical)) {
        TLOG_ERROR(T, "set_finger_unit_mode, slave_id: {}, invalid mode: {}", slave, mode);
        return failf("Invalid unit mode: {}", mode);
    }
    const auto unit_mode = static_cast<FingerUnitMode>(mode);
    TLOG_INFO(T, "set_finger_unit_mode, slave_id: {}, mode: {}", slave, unit_mode);
    // The entry is looked up before anything is sent. If the lookup came after the write, a
    // failure there would leave the hand in the new mode with no record of it for scaling.
    auto info = ctx.slave_info(slave);
    if (!info) return std::unexpected(info.error());
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    auto written = *path == Path::Can2 ? set_can_param_byte(slave, CanParam::UnitMode, mode)
                                       : ctx.write_single_register(slave, kUnitModeRegister, mode, true);
    // Only a mode the hand accepted may change how later commands are scaled.
    if (written) (*info)->unit_mode = unit_mode;
    return written;
}

Result<uint16_t> get_finger_protected_current(DeviceContext &ctx, uint8_t slave, uint8_t finger) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto value = get_can_params(slave, protected_current_param(*f));
        if (!value) return std::unexpected(value.error());
        // little_endian reads bytes 0 and 1, so a shorter reply must be refused first. A longer
        // one is accepted: 244, 1, 7 gives 244 + 256 = 500.
        if (value->size() < 2)
            return failf("get_finger_protected_current, data length mismatch, expected: 2, got: {}",
                         dec_byte_list(*value));
        const uint16_t current = little_endian(*value);
        TLOG_DEBUG(T, "get_finger_protected_current: {}, value: {}", *f, current);
        return current;
    }
    const uint16_t address = kProtectedCurrentBase + static_cast<uint8_t>(*f);
    TLOG_DEBUG(T, "get_finger_protected_current: {}, addr: {}", *f, address);
    return ctx.read_holding_register(slave, address);
}

Result<void> set_finger_protected_current(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t current) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) return set_can_params(slave, protected_current_param(*f), little_endian_bytes(current));
    const uint16_t address = kProtectedCurrentBase + static_cast<uint8_t>(*f);
    TLOG_DEBUG(T, "set_finger_protected_current, finger: {}, addr: {}, protected_current: {}", *f, address, current);
    return ctx.write_single_register(slave, address, current, true);
}

// This is one setting per hand, so there is no finger to check. On CAN 2.0 an empty reply and a
// one-byte reply fail with different messages; both must be caught before little_endian runs.
Result<uint16_t> get_thumb_aux_lock_current(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto value = get_can_params(slave, CanParam::LockCurrentThumbAux);
        if (!value) return std::unexpected(value.error());
        if (value->empty()) return fail("get_thumb_aux_lock_current: no response data");
        TLOG_INFO(T, "get_thumb_aux_lock_current, data: {}", dec_byte_list(*value));
        if (value->size() < 2)
            return failf("get_thumb_aux_lock_current: data length mismatch, expected: 2, got: {}", value->size());
        const uint16_t current = little_endian(*value);
        TLOG_DEBUG(T, "get_thumb_aux_lock_current: {}", current);
        return current;
    }
    TLOG_DEBUG(T, "get_thumb_aux_lock_current, addr: {}", kLockCurrentRegister);
    return ctx.read_holding_register(slave, kLockCurrentRegister);
}

// The cap applies on the CAN 2.0 path alone and is not reported to the caller: 1500 goes out there
// as 1000 (bytes 232, 3), while the register path writes 1500 as given.
Result<void> set_thumb_aux_lock_current(DeviceContext &ctx, uint8_t slave, uint16_t current) {
    auto path = choose_path(ctx, {.can2 = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2)
        return set_can_params(slave, CanParam::LockCurrentThumbAux,
                              little_endian_bytes(std::min(current, kLockCurrentCanLimit)));
    TLOG_DEBUG(T, "set_thumb_aux_lock_current, addr: {}, lock_current: {}", kLockCurrentRegister, current);
    return ctx.write_single_register(slave, kLockCurrentRegister, current, true);
}

} // namespace torva::motion
