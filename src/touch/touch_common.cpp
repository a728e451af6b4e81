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

Result<TouchRoute> touch_route(const DeviceContext &ctx, TouchRequest request, HardwareType hw) {
    const bool can2 = ctx.protocol == ProtocolType::Can;
    const bool register_client = ctx.rtu.has_value() || ctx.use_canfd;
    switch (request) {
    case TouchRequest::Command: return can2 ? TouchRoute::Can2 : TouchRoute::Registers;
    case TouchRequest::Reset:
        if (can2) return TouchRoute::Can2;
        break;
    case TouchRequest::StatusRead:
        return can2 && hw == HardwareType::Vorn1AdvancedTouch ? TouchRoute::Can2 : TouchRoute::Registers;
    case TouchRequest::PressureRead: break;
    case TouchRequest::RegisterRead: return TouchRoute::Registers;
    }
    if (!register_client) return fail("Operation requires Modbus or CAN FD protocol");
    return TouchRoute::Registers;
}

std::string value_list(std::span<const uint16_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

} // namespace torva
