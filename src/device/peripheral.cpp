// Peripheral switches, voltage, force level, button event and LED state.
#include <cmath>

#include "can/can2_protocol.h"
#include "core/log.h"
#include "device/flags.h"
#include "device/paths.h"
#include "device/protobuf_requests.h"
#include "device/settings.h"
#include "proto/requests.h"

namespace torva {

namespace pb = proto::pb;

namespace {

constexpr auto T = kPeripheralTarget;

// Where a switch lives: its register, its CAN 2.0 parameter and the getter
// that logs its state.
struct SwitchRegisters {
    // The pair holds the first-family and second-family address; both are equal for the switches.
    FamilyRegisters reg; // one register for all hands
    CanParam param;
    std::string_view getter;
};

constexpr SwitchRegisters registers_of(Switch s) {
    switch (s) {
    case Switch::Led: return {{904, 904}, CanParam::LedSwitch, "get_led_enabled"};
    case Switch::Buzzer: return {{905, 905}, CanParam::BuzzerSwitch, "get_buzzer_enabled"};
    case Switch::Vibration: break;
    }
    // Vibration leaves the switch and returns here, so the function has a result for any value of
    // the enum.
    return {{906, 906}, CanParam::VibrationSwitch, "get_vibration_enabled"};
}

constexpr uint16_t kVoltageRegister = 2024;     // input, millivolts
constexpr uint16_t kButtonRegister = 2025;      // input, press state
constexpr uint16_t kForceLevelRegister = 1002;  // holding, Vorn1 only
// Index 0 is the address for the first register family, index 1 for the second.
constexpr uint16_t kLedInfoRegister[2] = {1022, 1064};

// Unknown values fall to the lowest level instead of failing, so 0 and 9 both read as Small.
ForceLevel force_level_of(uint32_t value) {
    switch (value) {
    case 3: return ForceLevel::Full;
    case 2: return ForceLevel::Normal;
    default: return ForceLevel::Small;
    }
}

uint8_t press_state_of(uint32_t value) { return (value == 1 || value == 2) ? static_cast<uint8_t>(value) : 0; }

// Volts to millivolts, saturated into 16 bits; not-a-number gives 0.
uint16_t millivolts(float volts) {
    // The limits are tested before the cast because converting an out-of-range float to an integer
    // is undefined. Not-a-number needs its own test, since it fails both comparisons. 7.5 V gives
    // 7500, 70 V gives 65535, and fractions of a millivolt are cut off.
    float mv = volts * 1000.0f;
    if (std::isnan(mv) || mv <= 0.0f) return 0;
    if (mv >= 65535.0f) return 65535;
    return static_cast<uint16_t>(mv);
}

} // namespace

Result<void> set_switch(DeviceContext &ctx, uint8_t slave, Switch which, bool on) {
    const SwitchRegisters s = registers_of(which);
    return write_flag(ctx, slave, s.param, s.reg, on, nothing_more);
}

Result<bool> get_switch(DeviceContext &ctx, uint8_t slave, Switch which) {
    const SwitchRegisters s = registers_of(which);
    // The callback logs a state that was read and stays silent on an error. It holds s by
    // reference, so it must run before get_switch returns.
    return read_flag(ctx, slave, s.param, s.reg, [&](const Result<bool> &on) {
        if (on) TLOG_DEBUG(T, "{}: {}", s.getter, *on);
    });
}

Result<uint16_t> get_voltage(DeviceContext &ctx, uint8_t slave) {
    if (ctx.protobuf) {
        constexpr std::string_view kParseError = "Failed to parse voltage response";
        auto reply = ask_as_main_board(ctx, slave, query_message(&pb::UMainToMtr::mutable_bat_volt_req), kParseError);
        if (!reply) return std::unexpected(reply.error());
        // A reply can decode correctly and still carry another message. Without this test the
        // missing reading would come out as 0 V.
        if (!reply->has_bat_volt_resp()) return fail(std::string(kParseError));
        return millivolts(reply->bat_volt_resp().bat_volt());
    }
    // Reached without a protobuf link. The type check precedes the read, so a later hand gets a
    // clear error and no request.
    if (auto ok = require_vorn1(ctx, slave); !ok) return std::unexpected(ok.error());
    TLOG_DEBUG(T, "get_voltage");
    auto value = ctx.read_input_register(slave, kVoltageRegister);
    if (value) TLOG_DEBUG(T, "get_voltage: Ok({})", *value);
    else TLOG_DEBUG(T, "get_voltage: Err({})", value.error());
    return value;
}

Result<ForceLevel> get_force_level(DeviceContext &ctx, uint8_t slave) {
    if (ctx.protobuf) {
        constexpr std::string_view kParseError = "Failed to parse force level response";
        auto reply = ask_as_app(ctx, slave, query_message(&pb::UAppToMtr::mutable_hand_info_req), kParseError);
        if (!reply) return std::unexpected(reply.error());
        // Both levels of the message must be present; an absent force block would otherwise read
        // as level 0 and be reported as Small.
        if (!reply->has_hand_info_resp() || !reply->hand_info_resp().has_force_control_paras())
            return fail(std::string(kParseError));
        return force_level_of(reply->hand_info_resp().force_control_paras().force_level());
    }
    if (auto ok = require_vorn1(ctx, slave); !ok) return std::unexpected(ok.error());
    auto value = ctx.read_holding_register(slave, kForceLevelRegister);
    if (!value) return std::unexpected(value.error());
    // Just the low byte counts: 0x0103 gives 3, which is Full.
    return force_level_of(*value & 0xFF);
}

Result<void> set_force_level(DeviceContext &ctx, uint8_t slave, uint8_t level) {
    // The range is checked before the transport is looked at, so 0 and 4 are refused alike on
    // both.
    if (level < 1 || level > 3) {
        TLOG_ERROR(T, "set_force_level: invalid force level {} (valid levels are 1-3)", level);
        return failf("invalid force level: {}", level);
    }
    if (ctx.protobuf) {
        auto frame = proto::build_force_level_frame(slave, level);
        if (!frame) return std::unexpected(frame.error());
        // The hand sends no answer to this frame, so success means that it was sent, not that the
        // level was taken.
        return send_to_hand(ctx, *frame);
    }
    if (auto ok = require_vorn1(ctx, slave); !ok) return std::unexpected(ok.error());
    TLOG_INFO(T, "set_force_level: {}", static_cast<ForceLevel>(level));
    return ctx.write_single_register(slave, kForceLevelRegister, level, true);
}

Result<ButtonEvent> get_button_event(DeviceContext &ctx, uint8_t slave) {
    // CAN 2.0 is not among the known paths, so such a connection needs register access or fails
    // here.
    auto path = choose_path(ctx, {.protobuf = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Protobuf) {
        constexpr std::string_view kParseError = "Failed to parse button event response";
        auto reply = ask_as_main_board(ctx, slave, query_message(&pb::UMainToMtr::mutable_button_req), kParseError);
        if (!reply) return std::unexpected(reply.error());
        if (!reply->has_button_event()) return fail(std::string(kParseError));
        const auto &e = reply->button_event();
        return ButtonEvent{static_cast<int32_t>(e.timestamp()),
                           press_state_of(static_cast<uint32_t>(e.press_status()))};
    }
    auto value = ctx.read_input_register(slave, kButtonRegister);
    if (!value) return std::unexpected(value.error());
    // The whole register is compared, not its low byte: 2 gives 2, but 0x0102 gives 0.
    return ButtonEvent{0, press_state_of(*value)};
}

Result<LedInfo> get_led_info(DeviceContext &ctx, uint8_t slave) {
    // Refused ahead of the path choice, which would otherwise look for registers on a connection
    // that has a protobuf link.
    if (ctx.protobuf) return fail("get_led_info is not supported for Protobuf protocol. Use set_led_info instead.");
    auto path = choose_path(ctx, kRegistersOnly);
    if (!path) return std::unexpected(path.error());
    auto reg = family_register(ctx, slave, kLedInfoRegister[0], kLedInfoRegister[1]);
    if (!reg) return std::unexpected(reg.error());
    auto value = ctx.read_holding_register(slave, *reg);
    if (!value) return std::unexpected(value.error());
    uint8_t low = static_cast<uint8_t>(*value & 0xFF), high = static_cast<uint8_t>(*value >> 8);
    TLOG_DEBUG(T, "get_led_info color: {}, mode: {}", low, high);
    // Each byte is checked by itself and replaced by 0 when out of range: 0x0305 gives color 5 and
    // mode 3, 0x0702 keeps color 2 but gives mode 0. The log line above shows the bytes as they
    // were read.
    return LedInfo{low < 8 ? low : uint8_t{0}, high < 7 ? high : uint8_t{0}};
}

} // namespace torva
