// RS-485 and CAN FD rates, slave id and the reboot that makes them count.
#include <utility>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "device/paths.h"
#include "device/protobuf_requests.h"
#include "device/settings.h"

namespace torva {

namespace {

constexpr auto T = kSystemConfigTarget;

constexpr uint16_t kSlaveIdRegister = 1000;
constexpr uint16_t kRs485RateRegister = 1001;
// The address has two meanings, so both CAN FD rate operations pass require_canfd_rate_register
// before they touch it. Without that gate a rate code of 2 sent to a first-family hand would land
// as its force level.
constexpr uint16_t kCanFdRateRegister = 1002; // the force level on hardware types below 3
constexpr uint16_t kRebootRegister = 1009;

// Codes are range-checked against these two limits before they are cast to their enum, so 10 is
// refused as a baud rate but still accepted as a CAN FD rate.
constexpr uint32_t kMaxBaudrateCode = static_cast<uint32_t>(Baudrate::Baud3Mbps);
constexpr uint32_t kMaxCanFdCode = static_cast<uint32_t>(CanFdBaudrate::Baud5Mbps);

// CAN identifiers carry four bits of the slave id; 15 is not a hand.
constexpr uint8_t kMaxCanSlave = 14;

// Register 1002 is a CAN FD rate only on hands of hardware type 3 and above.
Result<void> require_canfd_rate_register(DeviceContext &ctx, uint8_t slave) {
    // The decision rests on the type recorded for the slave, not on a question to the hand. A
    // slave recorded under the wrong type is therefore judged by the wrong meaning of the
    // register.
    auto hw = recorded_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    if (uses_first_register_family(*hw))
        return failf("{} has no CAN FD rate: register {} holds its force level", *hw, kCanFdRateRegister);
    return {};
}

} // namespace

// Callers run this after their register write has succeeded, so an error from here does not mean
// the setting was not sent.
Result<void> reboot_if_first_family(DeviceContext &ctx, uint8_t slave) {
    auto hw = recorded_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    if (uses_first_register_family(*hw)) return send_reboot_command(ctx, slave);
    return {};
}

Result<void> send_reboot_command(DeviceContext &ctx, uint8_t slave) {
    TLOG_WARN(T, "send reboot command");
    // The protobuf link is left out of the choice: a connection that offers nothing else gets the
    // path error, after the warning line has already been logged.
    auto path = choose_path(ctx, kCan2OrRegisters);
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto id = can2_identifier(slave, CanCommand::ParamConfig, kCanChannelAll);
        if (!id) return std::unexpected(id.error());
        // The parameter code comes first and its value 1 second; the slave id travels in the
        // identifier, not in the data.
        const uint8_t data[] = {static_cast<uint8_t>(CanParam::StoreAndReboot), 1};
        return can_send(slave, *id, data);
    }
    return ctx.write_single_register(slave, kRebootRegister, 1, false);
}

// Each transport has its own id range and its own way to make the change count. The range is
// checked before anything is sent, so a refused id leaves the hand as it was.
Result<void> set_slave_id(DeviceContext &ctx, uint8_t slave, uint8_t new_id) {
    TLOG_WARN(T, "set_slave_id: {}", new_id);
    auto path = choose_path(ctx, kAnyPath);
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: {
        if (new_id < 10 || new_id > 254) return failf("invalid slave id for Protobuf: {} (must be 10-254)", new_id);
        // The RS-485 message carries id and rate together. The current rate is read first and sent
        // back unchanged, because a message with the id alone would also overwrite the rate.
        auto current = get_serial_port_config(ctx, slave);
        if (!current) return std::unexpected(current.error());
        return set_serial_port_config(ctx, slave, {new_id, current->baudrate});
    }
    case Path::Can2: {
        // A hand moved to an id above them could not be reached over CAN 2.0.
        for (auto [what, id] : {std::pair{"slave id", slave}, std::pair{"new slave id", new_id}}) {
            // Both ids are tested before the first frame. Moving slave 3 to id 15 passes on the
            // first turn and fails on the second, while a new id of 0 is accepted.
            if (id <= kMaxCanSlave) continue;
            TLOG_ERROR(T,
                       "set_slave_id refused: over CAN 2.0 the {} must be 0-{} (the identifier holds 4 bits of the "
                       "slave id, and 15 is no hand's), got {}; nothing sent",
                       what, kMaxCanSlave, id);
            return failf("CAN {} must be {} or less: {}", what, kMaxCanSlave, id);
        }
        const uint8_t value[] = {new_id};
        if (auto ok = set_can_params(slave, CanParam::DeviceId, value); !ok) return ok;
        // The value read back is logged, not compared with new_id. A failed read returns before
        // the reboot, although the parameter write has already gone out.
        auto back = get_can_params(slave, CanParam::DeviceId);
        if (!back) return std::unexpected(back.error());
        if (!back->empty()) TLOG_INFO(T, "verify new_id from can: {}", back->front());
        // The reboot is addressed to the old id, as are the write and the read-back before it.
        return send_reboot_command(ctx, slave);
    }
    case Path::Registers:
        if (new_id < 1 || new_id > 247) return failf("invalid slave id: {}", new_id);
        if (auto ok = ctx.write_single_register(slave, kSlaveIdRegister, new_id, false); !ok) return ok;
        // A first-family hand takes the new id after a restart, so it is still addressed by the
        // old one here.
        return reboot_if_first_family(ctx, slave);
    }
    return {};
}

Result<void> set_serialport_baudrate(DeviceContext &ctx, uint8_t slave, uint32_t code) {
    // The code is checked ahead of the cast and of the path choice, so a bad code gives the same
    // error on every connection.
    if (code > kMaxBaudrateCode) {
        TLOG_ERROR(T, "set_serialport_baudrate: invalid baud rate code {} (valid codes are 0-{})", code,
                   kMaxBaudrateCode);
        return failf("invalid baud rate code: {}", code);
    }
    const auto rate = static_cast<Baudrate>(code);
    TLOG_WARN(T, "set_serialport_baudrate: {}", rate);
    auto path = choose_path(ctx, {.protobuf = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Protobuf) {
        auto current = get_serial_port_config(ctx, slave);
        if (!current) return std::unexpected(current.error());
        // The mirror of set_slave_id: here the id is kept and the rate replaced. This message
        // takes bits per second, whereas the register below takes the code itself.
        return set_serial_port_config(ctx, slave, {current->id, baudrate_to_bps(rate)});
    }
    // The general limit lets this rate through for the protobuf link. The register path refuses it
    // here, before the write, so no reboot follows either.
    if (rate == Baudrate::Baud3Mbps) return fail("Baudrate 3Mbps not supported by Vorn1/2");
    if (auto ok = ctx.write_single_register(slave, kRs485RateRegister, static_cast<uint16_t>(code), true); !ok)
        return ok;
    return reboot_if_first_family(ctx, slave);
}

Result<Baudrate> get_serial_port_baudrate(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kRegistersOnly);
    if (!path) return std::unexpected(path.error());
    TLOG_DEBUG(T, "get_serial_port_baudrate");
    auto value = ctx.read_holding_register(slave, kRs485RateRegister);
    if (!value) return std::unexpected(value.error());
    // A register value up to Baud4Mbps is returned as the code it is. Anything larger is not an
    // error: it falls through to a rate chosen by register family, 115200 for the first and 460800
    // for the second.
    if (*value <= static_cast<uint16_t>(Baudrate::Baud4Mbps)) return static_cast<Baudrate>(*value);
    auto hw = recorded_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    return uses_first_register_family(*hw) ? Baudrate::Baud115200 : Baudrate::Baud460800;
}

Result<void> set_canfd_baudrate(DeviceContext &ctx, uint8_t slave, uint32_t code) {
    // The path is settled before the code is checked, so code 11 on a connection without register
    // access reports the path error and logs no Error line.
    auto path = choose_path(ctx, kRegistersOnly);
    if (!path) return std::unexpected(path.error());
    if (code > kMaxCanFdCode) {
        TLOG_ERROR(T, "set_canfd_baudrate: invalid CAN FD baud rate code {} (valid codes are 0-{})", code,
                   kMaxCanFdCode);
        return failf("invalid CAN FD baud rate code: {}", code);
    }
    if (auto ok = require_canfd_rate_register(ctx, slave); !ok) return ok;
    TLOG_WARN(T, "set_canfd_baudrate: {}", static_cast<CanFdBaudrate>(code));
    // Only hands of hardware type 3 and above get here: none of them reboots.
    return ctx.write_single_register(slave, kCanFdRateRegister, static_cast<uint16_t>(code), true);
}

Result<CanFdBaudrate> get_canfd_baudrate(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, kRegistersOnly);
    if (!path) return std::unexpected(path.error());
    if (auto ok = require_canfd_rate_register(ctx, slave); !ok) return std::unexpected(ok.error());
    auto value = ctx.read_holding_register(slave, kCanFdRateRegister);
    if (!value) return std::unexpected(value.error());
    uint8_t low = static_cast<uint8_t>(*value & 0xFF);
    // The high byte is ignored and a low byte outside 1-10 reads as 100 kbps: 0x0305 gives code 5,
    // while 0x0100 and 11 both give Baud100Kbps.
    return (low >= 1 && low <= kMaxCanFdCode) ? static_cast<CanFdBaudrate>(low) : CanFdBaudrate::Baud100Kbps;
}

} // namespace torva
