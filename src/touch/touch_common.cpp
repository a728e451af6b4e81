#include "touch/touch_common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace torva {

Result<HardwareType> touch_hardware_type(DeviceContext &ctx, uint8_t slave) {
    auto info = ctx.slave_info(slave);
    if (!info) return std::unexpected(info.error());
    const HardwareType hw = (*info)->hardware_type;
    if (!is_touch_hardware(static_cast<uint8_t>(hw))) return fail("Operation requires Tactile sensor device");
    return hw;
}

Result<Path> touch_route(const DeviceContext &ctx, TouchRequest request, HardwareType hw) {
    const bool can2 = ctx.protocol == ProtocolType::Can;
    switch (request) {
    // These go to whatever register transport the connection has (host
    // callbacks included); the register access reports when there is none.
    case TouchRequest::Command: return can2 ? Path::Can2 : Path::Registers;
    case TouchRequest::StatusRead:
        return can2 && hw == HardwareType::Vorn1AdvancedTouch ? Path::Can2 : Path::Registers;
    // These need a Modbus RTU client or CAN FD.
    case TouchRequest::Reset: return choose_path(ctx, kCan2OrRegisters);
    case TouchRequest::PressureRead: break;
    }
    return choose_path(ctx, kRegistersOnly);
}

std::string value_list(std::span<const uint16_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

} // namespace torva
