// A hand's settings and peripherals: switches, voltage, force level, button
// and LED state, link rates and slave id, turbo mode, calibration, backlash
// and resets.
//
// Every operation takes the DeviceContext of a handler whose device lock the
// caller holds, and the slave id. Each picks its transport through
// choose_path (device/paths.h) among the ones it knows; the register family
// follows the slave's recorded HardwareType (below 3: first family).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva {

inline constexpr std::string_view kPeripheralTarget = "qv_torva_sdk::torva::api::peripheral";
inline constexpr std::string_view kSystemConfigTarget = "qv_torva_sdk::torva::api::system_config";
inline constexpr std::string_view kMotorConfigTarget = "qv_torva_sdk::torva::api::motor_config";

// ---- peripheral switches, voltage, force level, button, LED ----------------

enum class Switch : uint8_t { Led, Buzzer, Vibration };

// CAN 2.0: the switch's parameter; registers: holding 904 / 905 / 906.
Result<void> set_switch(DeviceContext &ctx, uint8_t slave, Switch which, bool on);
Result<bool> get_switch(DeviceContext &ctx, uint8_t slave, Switch which);

// Millivolts: the protobuf hand's reading, or input 2024 of a Vorn1 hand.
Result<uint16_t> get_voltage(DeviceContext &ctx, uint8_t slave);

// Protobuf hand, or holding 1002 of a Vorn1 hand. Levels outside 1-3 are
// refused with an Error line and nothing is sent.
Result<ForceLevel> get_force_level(DeviceContext &ctx, uint8_t slave);
Result<void> set_force_level(DeviceContext &ctx, uint8_t slave, uint8_t level);

struct ButtonEvent {
    int32_t timestamp = 0; // 0 when read from the register
    uint8_t press_state = 0; // 1 or 2 as the hand reports it, else 0
};
Result<ButtonEvent> get_button_event(DeviceContext &ctx, uint8_t slave);

struct LedInfo {
    uint8_t color = 0; // 0-7
    uint8_t mode = 0;  // 0-6
};
Result<LedInfo> get_led_info(DeviceContext &ctx, uint8_t slave);

// ---- link settings -----------------------------------------------------

// Protobuf: new RS-485 id 10-254; CAN 2.0: slave 0-14, then reboot;
// registers: new id 1-247, reboot for hardware types below 3.
Result<void> set_slave_id(DeviceContext &ctx, uint8_t slave, uint8_t new_id);

// `code` is a Baudrate code; codes above 9 are refused with an Error line and
// nothing is sent (no rate to write, no reboot into another rate).
Result<void> set_serialport_baudrate(DeviceContext &ctx, uint8_t slave, uint32_t code);
Result<Baudrate> get_serial_port_baudrate(DeviceContext &ctx, uint8_t slave);

// `code` is a CanFdBaudrate code; codes above 10 are refused with an Error
// line. Register 1002 holds the force level on hardware types below 3, so
// both operations refuse those hands.
Result<void> set_canfd_baudrate(DeviceContext &ctx, uint8_t slave, uint32_t code);
Result<CanFdBaudrate> get_canfd_baudrate(DeviceContext &ctx, uint8_t slave);

// Restarts the hand: the CAN 2.0 StoreAndReboot frame, or register 1009 = 1.
Result<void> send_reboot_command(DeviceContext &ctx, uint8_t slave);
// Hands recorded below hardware type 3 take a register setting only after a
// restart: sends the reboot command to those, nothing to the others.
Result<void> reboot_if_first_family(DeviceContext &ctx, uint8_t slave);

// ---- turbo, calibration, backlash, resets ------------------------------

struct TurboConfig {
    uint16_t param1 = 0;
    uint16_t param2 = 0;
};

inline constexpr size_t kBacklashCount = 6;
// Written to the reset registers (902, 903) to confirm a reset.
inline constexpr uint16_t kResetConfirmation = 0xA55A;

Result<void> set_turbo_mode_enabled(DeviceContext &ctx, uint8_t slave, bool on);
Result<bool> get_turbo_mode_enabled(DeviceContext &ctx, uint8_t slave);
Result<void> set_turbo_config(DeviceContext &ctx, uint8_t slave, TurboConfig config);
Result<TurboConfig> get_turbo_config(DeviceContext &ctx, uint8_t slave);
// Register path: reboots hardware types below 3 after the change.
Result<void> set_auto_calibration_enabled(DeviceContext &ctx, uint8_t slave, bool on);
Result<bool> get_auto_calibration_enabled(DeviceContext &ctx, uint8_t slave);
Result<void> send_calibrate_position(DeviceContext &ctx, uint8_t slave);
Result<void> set_backlash(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> values);
Result<std::vector<uint16_t>> get_backlash(DeviceContext &ctx, uint8_t slave);
Result<void> backlash_self_check(DeviceContext &ctx, uint8_t slave, uint8_t finger_index);
Result<void> reset_default_gesture(DeviceContext &ctx, uint8_t slave);
Result<void> reset_default_settings(DeviceContext &ctx, uint8_t slave);

// ---- connection ------------------------------------------------------------

// Stores the hardware type of a C code for the slave (5-10 and codes above
// 14 become Vorn2Basic); a slave id of 248 or more stores nothing.
void set_hardware_type(DeviceContext &ctx, uint8_t slave, uint8_t code);

} // namespace torva
