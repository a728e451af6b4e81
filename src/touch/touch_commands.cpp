#include "touch/touch_commands.h"

#include <array>
#include <vector>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "touch/touch_common.h"

namespace torva {
namespace {

constexpr auto T = kTouchTarget;

// The array-pressure hand's registers.
constexpr uint16_t kArraySwitchRegister = 8000;
constexpr uint16_t kArrayZeroAllRegister = 8010;
constexpr uint16_t kArraySleepRegister = 8016;

// A register block: one register per finger channel from `start`.
struct Block {
    uint16_t start;
    uint16_t count;
};

// The switch, reset and calibration blocks of each touch hardware type. The
// array-pressure hand switches with one register and resets or calibrates all
// five fingers through another; these are its per-finger blocks.
struct TypeBlocks {
    HardwareType hw;
    Block enable, reset, calibrate;
};
constexpr TypeBlocks kTypeBlocks[] = {
    {HardwareType::Vorn1Touch, {4110, 5}, {4100, 5}, {4105, 5}},
    {HardwareType::Vorn1AdvancedTouch, {4110, 5}, {4100, 5}, {4105, 5}},
    {HardwareType::Vorn2Touch, {4000, 5}, {4005, 5}, {4010, 5}},
    {HardwareType::Vorn2TouchPressure, {6200, 6}, {4005, 6}, {6310, 6}},
    {HardwareType::Vorn2TouchForce3D, {7001, 4}, {7006, 4}, {7006, 4}},
    {HardwareType::Vorn2TouchArrayPressure, {kArraySwitchRegister, 1}, {8011, 5}, {8011, 5}},
};

// The blocks of a touch type (the caller checked that it is one).
const TypeBlocks &blocks_of(HardwareType hw) {
    for (const auto &b : kTypeBlocks)
        if (b.hw == hw) return b;
    return kTypeBlocks[0];
}

Result<void> write_one(DeviceContext &ctx, uint8_t slave, uint16_t address, uint16_t value) {
    const uint16_t one[1] = {value};
    return ctx.write_multiple_registers(slave, address, one, true);
}

// Reset and calibration share their shape: the array-pressure hand zeroes
// all fingers through one register when all five are masked, every other
// hand writes its block (the array-pressure hand its per-finger block).
Result<void> masked_block_command(DeviceContext &ctx, uint8_t slave, uint8_t mask, HardwareType hw,
                                  std::string_view operation, std::string_view function, Block block) {
    if (hw == HardwareType::Vorn2TouchArrayPressure && (mask & kAllTouchFingers) == kAllTouchFingers) {
        TLOG_INFO(T, "ArrayPressure {}: using global ZeroAll (8010)", function);
        return write_one(ctx, slave, kArrayZeroAllRegister, 1);
    }
    return touch_sensor_command(ctx, slave, mask, operation, block.start, block.count);
}

// ---- CAN 2.0 ------------------------------------------------------------

// One touch parameter frame: its channel (a finger's or kCanChannelAll) and value.
struct CanTouchFrame {
    uint8_t channel;
    uint8_t value;
    std::string_view name; // finger name, or "All"
};

enum class CanTouchKind : uint8_t { Switch, Reset, Calibrate };

// The CAN 2.0 parameter a touch command writes, and its name in the log.
struct CanTouchParam {
    CanParam param;
    std::string_view label; // in "can_touch_sensor_{}" and "CAN touch sensor {}"
};

CanTouchParam param_of(CanTouchKind kind) {
    switch (kind) {
    case CanTouchKind::Switch: return {CanParam::TouchSwitch, "switch"};
    case CanTouchKind::Reset: return {CanParam::TouchReset, "reset"};
    case CanTouchKind::Calibrate: break;
    }
    return {CanParam::TouchCalibration, "calibrate"};
}

// The frames a command sends for `mask`, in sending order.
std::vector<CanTouchFrame> can_touch_frames(CanTouchKind kind, uint8_t mask) {
    const uint8_t m = mask & kAllTouchFingers;
    std::vector<CanTouchFrame> frames;
    if (m == kAllTouchFingers) return {{kCanChannelAll, 1, "All"}};
    if (kind == CanTouchKind::Switch) {
        // The switch states every finger: off too.
        if (m == 0) return {{kCanChannelAll, 0, "All"}};
        for (const auto &f : kTouchFingers)
            frames.push_back({static_cast<uint8_t>(f.channel), static_cast<uint8_t>(m >> f.bit & 1), f.name});
        return frames;
    }
    for (const auto &f : kTouchFingers)
        if (m >> f.bit & 1) frames.push_back({static_cast<uint8_t>(f.channel), 1, f.name});
    return frames;
}

// Sends the frames one after another, each after the hand acknowledged the
// one before. The first missing acknowledgement ends the command; what was
// acknowledged stays in force.
Result<void> run_can_touch_command(uint8_t slave, CanTouchKind kind, uint8_t mask) {
    const CanTouchParam command = param_of(kind);
    for (const CanTouchFrame &f : can_touch_frames(kind, mask)) {
        auto id = can2_identifier(slave, CanCommand::ParamConfig, f.channel);
        if (!id) return std::unexpected(id.error());
        const std::array<uint8_t, 8> data{static_cast<uint8_t>(command.param), f.value, 0, 0, 0, 0, 0, 0};
        auto reply = can2_request(Can2Reply::Acknowledge, slave, *id, data, 1);
        if (!reply) return std::unexpected(reply.error());
        if (reply->data.empty())
            return failf("can_touch_sensor_{}: no response for {}, can_id: {:X}", command.label, f.name, reply->can_id);
        const bool all = f.channel == kCanChannelAll;
        const std::string_view shown = all ? std::string_view("All fingers") : f.name;
        if (kind == CanTouchKind::Switch)
            TLOG_DEBUG(T, "CAN touch sensor switch: {} {}", shown, f.value ? "enabled" : "disabled");
        else
            TLOG_DEBUG(T, "CAN touch sensor {}: {}", command.label, shown);
    }
    return {};
}

} // namespace

Result<void> touch_sensor_command(DeviceContext &ctx, uint8_t slave, uint8_t mask, std::string_view operation,
                                  uint16_t start, uint16_t count) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    std::vector<uint16_t> values(count);
    for (uint16_t i = 0; i < count; ++i) values[i] = i < 8 ? (mask >> i & 1) : 0;
    TLOG_INFO(T, "touch_sensor_{}: slave_id={}, address=0x{:04X}, bits=0b{:05b}, values={}", operation, slave, start,
              mask, value_list(values));
    return ctx.write_multiple_registers(slave, start, values, true);
}

Result<void> touch_sensor_setup(DeviceContext &ctx, uint8_t slave, uint8_t mask) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    TLOG_INFO(T, "touch_sensor_setup: slave_id={}, bits=0b{:05b}", slave, mask);
    auto route = touch_route(ctx, TouchRequest::Command, *hw);
    if (!route) return std::unexpected(route.error());
    if (*route == Path::Can2) return can_touch_sensor_switch(slave, mask);
    if (*hw == HardwareType::Vorn2TouchArrayPressure) {
        const uint16_t on = (mask & kAllTouchFingers) != 0 ? 1 : 0;
        TLOG_INFO(T, "touch_sensor_setup: ArrayPressure global={} (address=0x{:04X})", on, kArraySwitchRegister);
        return write_one(ctx, slave, kArraySwitchRegister, on);
    }
    const Block b = blocks_of(*hw).enable;
    return touch_sensor_command(ctx, slave, mask, "enable", b.start, b.count);
}

Result<void> touch_sensor_reset(DeviceContext &ctx, uint8_t slave, uint8_t mask) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    TLOG_INFO(T, "touch_sensor_reset: slave_id={}, bits=0b{:05b}", slave, mask);
    auto route = touch_route(ctx, TouchRequest::Reset, *hw);
    if (!route) return std::unexpected(route.error());
    if (*route == Path::Can2) return can_touch_sensor_reset(slave, mask);
    return masked_block_command(ctx, slave, mask, *hw, "reset", "touch_sensor_reset", blocks_of(*hw).reset);
}

Result<void> touch_sensor_calibrate(DeviceContext &ctx, uint8_t slave, uint8_t mask) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    TLOG_INFO(T, "touch_sensor_calibrate: slave_id={}, bits=0b{:05b}", slave, mask);
    auto route = touch_route(ctx, TouchRequest::Command, *hw);
    if (!route) return std::unexpected(route.error());
    if (*route == Path::Can2) return can_touch_sensor_calibrate(slave, mask);
    return masked_block_command(ctx, slave, mask, *hw, "calibrate", "touch_sensor_calibrate",
                                blocks_of(*hw).calibrate);
}

Result<void> set_array_pressure_sleep(DeviceContext &ctx, uint8_t slave, bool sleep) {
    auto hw = touch_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    if (auto w = write_one(ctx, slave, kArraySleepRegister, sleep ? 1 : 0); !w) return w;
    TLOG_INFO(T, "ArrayPressure sleep: {}", sleep ? "on" : "off");
    return {};
}

Result<void> can_touch_sensor_switch(uint8_t slave, uint8_t mask) {
    return run_can_touch_command(slave, CanTouchKind::Switch, mask);
}

Result<void> can_touch_sensor_reset(uint8_t slave, uint8_t mask) {
    return run_can_touch_command(slave, CanTouchKind::Reset, mask);
}

Result<void> can_touch_sensor_calibrate(uint8_t slave, uint8_t mask) {
    return run_can_touch_command(slave, CanTouchKind::Calibrate, mask);
}

} // namespace torva
