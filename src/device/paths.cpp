/*
 * Turns the state of a DeviceContext into two decisions: which transport carries a request, and
 * which register address suits the hand. Operations name the transports they know, and the family
 * lookups then work from the HardwareType recorded for the slave, so that record has to be right
 * before they are used.
 */
#include "device/paths.h"

namespace torva {

bool register_path_open(const DeviceContext &ctx) { return ctx.rtu.has_value() || ctx.use_canfd; }

Result<Path> choose_path(const DeviceContext &ctx, KnownPaths known) {
    // The order matters when several transports are open: a protobuf link wins over registers, but
    // an operation that does not know it goes on to the next test.
    if (known.protobuf && ctx.protobuf) return Path::Protobuf;
    if (known.can2 && ctx.protocol == ProtocolType::Can) return Path::Can2;
    if (register_path_open(ctx)) return Path::Registers;
    return fail("Operation requires Modbus or CAN FD protocol");
}

Result<HardwareType> recorded_hardware_type(DeviceContext &ctx, uint8_t slave) {
    auto info = ctx.slave_info(slave);
    if (!info) return std::unexpected(info.error());
    return (*info)->hardware_type;
}

Result<uint16_t> family_register(DeviceContext &ctx, uint8_t slave, uint16_t first, uint16_t second) {
    auto hw = recorded_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    return uses_first_register_family(*hw) ? first : second;
}

Result<void> require_vorn1(DeviceContext &ctx, uint8_t slave) {
    auto hw = recorded_hardware_type(ctx, slave);
    if (!hw) return std::unexpected(hw.error());
    if (!uses_first_register_family(*hw)) return fail("Operation requires Vorn1 device");
    return {};
}

Result<uint8_t> first_value_byte(const std::vector<uint8_t> &value, CanParam param) {
    if (value.empty()) return failf("CAN parameter {} reply carries no value byte", param);
    return value.front();
}

} // namespace torva
