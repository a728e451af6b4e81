// Turbo mode, calibration, backlash, resets and the recorded hardware type.
#include "can/can2_protocol.h"
#include "core/log.h"
#include "device/flags.h"
#include "device/paths.h"
#include "device/settings.h"

namespace torva {

namespace {

constexpr auto T = kMotorConfigTarget;

// Each pair holds the register for hands recorded below hardware type 3, then the one for the
// others; register_of picks between them. The turbo configuration takes two consecutive registers,
// 1031-1032 or 1066-1067, so the next setting starts at 1033 or 1068.
constexpr FamilyRegisters kTurboMode{1030, 1065};
constexpr FamilyRegisters kTurboConfig{1031, 1066};
constexpr FamilyRegisters kAutoCalibration{1033, 1068};
constexpr FamilyRegisters kCalibratePosition{1034, 1069};
// The backlash and reset registers have one address for all hands, so their functions skip
// register_of.
constexpr uint16_t kBacklashRegister = 980;
constexpr uint16_t kBacklashSelfCheckRegister = 986;
constexpr uint16_t kResetGestureRegister = 902;
constexpr uint16_t kResetSettingsRegister = 903;

// Guard for operations without a CAN 2.0 form: it keeps only the error of choose_path and drops
// the chosen path.
Result<void> require_register_path(const DeviceContext &ctx) {
    auto path = choose_path(ctx, kRegistersOnly);
    if (!path) return std::unexpected(path.error());
    return {};
}

} // namespace

Result<void> set_turbo_mode_enabled(DeviceContext &ctx, uint8_t slave, bool on) {
    TLOG_DEBUG(T, "set_turbo_mode_enabled, slave_id: {}, enabled: {}", slave, on);
    return write_flag(ctx, slave, CanParam::TurboSwitch, kTurboMode, on, nothing_more);
}

// The empty callback means the register read is passed on without a log line.
Result<bool> get_turbo_mode_enabled(DeviceContext &ctx, uint8_t slave) {
    return read_flag(ctx, slave, CanParam::TurboSwitch, kTurboMode, [](const Result<bool> &) {});
}

// Both paths carry the same two values in different layouts: four bytes in one CAN parameter, or
// param1 and then param2 in two registers written together. With param1 0x0102 and param2 0x0304
// the CAN bytes are 04 03 02 01. get_turbo_config must mirror any change to this order.
Result<void> set_turbo_config(DeviceContext &ctx, uint8_t slave, TurboConfig config) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        // param1 * 65536 + param2, least significant byte first.
        const uint8_t value[] = {static_cast<uint8_t>(config.param2), static_cast<uint8_t>(config.param2 >> 8),
                                 static_cast<uint8_t>(config.param1), static_cast<uint8_t>(config.param1 >> 8)};
        return set_can_params(slave, CanParam::TurboParam, value);
    }
    auto reg = register_of(ctx, slave, kTurboConfig);
    if (!reg) return std::unexpected(reg.error());
    const uint16_t values[] = {config.param1, config.param2};
    return ctx.write_multiple_registers(slave, *reg, values, true);
}

Result<TurboConfig> get_turbo_config(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto v = get_can_params(slave, CanParam::TurboParam);
        if (!v) return std::unexpected(v.error());
        // Bytes 0-3 are indexed below, so a shorter reply has to fail here; extra bytes are
        // ignored.
        if (v->size() < 4) return failf("Invalid TurboConfig length: {}", v->size());
        const auto &b = *v;
        // Bytes 2-3 form param1 and bytes 0-1 param2, the reverse of the field order: 04 03 02 01
        // reads back as 0x0102 and 0x0304.
        return TurboConfig{static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[0] | b[1] << 8)};
    }
    auto reg = register_of(ctx, slave, kTurboConfig);
    if (!reg) return std::unexpected(reg.error());
    auto values = ctx.read_holding_registers(slave, *reg, 2);
    if (!values) return std::unexpected(values.error());
    if (values->size() < 2) return failf("Invalid TurboConfig length: {}", values->size());
    return TurboConfig{(*values)[0], (*values)[1]};
}

// The follow-up step runs only on the register path and only once the write has succeeded. Its
// result becomes the result of the call, so an error can come back although the flag is already
// written.
Result<void> set_auto_calibration_enabled(DeviceContext &ctx, uint8_t slave, bool on) {
    return write_flag(ctx, slave, CanParam::AutoCalibration, kAutoCalibration, on,
                      [&] { return reboot_if_first_family(ctx, slave); });
}

// The callback logs the outcome of the register read only; CAN 2.0 replies and failures to choose
// a path or register return without this line.
Result<bool> get_auto_calibration_enabled(DeviceContext &ctx, uint8_t slave) {
    return read_flag(ctx, slave, CanParam::AutoCalibration, kAutoCalibration, [](const Result<bool> &r) {
        if (r) TLOG_DEBUG(T, "get_auto_calibration_enabled: Ok({})", *r);
        else TLOG_DEBUG(T, "get_auto_calibration_enabled: Err({})", r.error());
    });
}

// Writing 1 is the trigger on both paths; success means that the write was accepted, not that the
// calibration has finished.
Result<void> send_calibrate_position(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) return set_can_param_byte(slave, CanParam::ManualCalibration, 1);
    auto reg = register_of(ctx, slave, kCalibratePosition);
    if (!reg) return std::unexpected(reg.error());
    return ctx.write_single_register(slave, *reg, 1, true);
}

// The count is checked before the path, so a wrong length gives the same error on every protocol
// and nothing is sent.
Result<void> set_backlash(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> values) {
    if (values.size() != kBacklashCount) return fail("backlash values must have 6 elements");
    if (auto ok = require_register_path(ctx); !ok) return ok;
    return ctx.write_multiple_registers(slave, kBacklashRegister, values, true);
}

Result<std::vector<uint16_t>> get_backlash(DeviceContext &ctx, uint8_t slave) {
    if (auto ok = require_register_path(ctx); !ok) return std::unexpected(ok.error());
    auto values = ctx.read_holding_registers(slave, kBacklashRegister, kBacklashCount);
    if (!values) return std::unexpected(values.error());
    // Guarantees callers at least kBacklashCount values, so they can index that far without a
    // check of their own.
    if (values->size() < kBacklashCount) return failf("Invalid backlash length: {}", values->size());
    return values;
}

// The finger index itself is the value written, so 0 is a valid request and selects the first
// index. Values above 5 are refused before anything is sent.
Result<void> backlash_self_check(DeviceContext &ctx, uint8_t slave, uint8_t finger_index) {
    if (finger_index > 5) return failf("finger_id must be 0-5, got {}", finger_index);
    if (auto ok = require_register_path(ctx); !ok) return ok;
    return ctx.write_single_register(slave, kBacklashSelfCheckRegister, finger_index, true);
}

Result<void> reset_default_gesture(DeviceContext &ctx, uint8_t slave) {
    if (auto ok = require_register_path(ctx); !ok) return ok;
    return ctx.write_single_register(slave, kResetGestureRegister, kResetConfirmation, true);
}

// The CAN 2.0 parameter takes a plain 1, the register takes kResetConfirmation. The register write
// passes false as its last argument, where the other register writes here pass true to have a
// failed write retried.
Result<void> reset_default_settings(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) return set_can_param_byte(slave, CanParam::ResetSettings, 1);
    return ctx.write_single_register(slave, kResetSettingsRegister, kResetConfirmation, false);
}

// Changes only the recorded entry; nothing is sent to the device. The recorded type decides which
// register of a FamilyRegisters pair later calls use, so a different code can move turbo mode from
// register 1030 to 1065. Without an entry for the slave the call does nothing and reports nothing.
void set_hardware_type(DeviceContext &ctx, uint8_t slave, uint8_t code) {
    auto entry = ctx.slave_info(slave);
    if (!entry) return;
    (*entry)->hardware_type = hardware_type_from_c(code);
    TLOG_INFO(T, "Set hardware type for slave {}: {}", slave, (*entry)->hardware_type);
}

} // namespace torva
