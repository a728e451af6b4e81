/*
 * Reads the pressure hand's summary and detail values from input registers. Both reads must pass
 * pressure_checks before any register access. The summary goes back as it was read, while the
 * detail goes through pressure_detail_from, which holds it to exactly 91 values.
 */
#include "touch/pressure.h"

#include "core/log.h"
#include "touch/touch_common.h"

namespace torva {
namespace {

constexpr auto T = kTouchTarget;

Result<void> pressure_checks(DeviceContext &ctx, uint8_t slave) {
    auto info = ctx.slave_info(slave);
    if (!info) return std::unexpected(info.error());
    const HardwareType hw = (*info)->hardware_type;
    if (hw != HardwareType::Vorn2TouchPressure) return fail("Operation requires Pressure Tactile sensor device");
    // The route is asked for only to learn whether this connection can carry the read; its value
    // is not needed, as a pressure read has no CAN 2.0 branch.
    auto route = touch_route(ctx, TouchRequest::PressureRead, hw);
    if (!route) return std::unexpected(route.error());
    return {};
}

} // namespace

Result<PressureSummary> get_modulus_touch_summary(DeviceContext &ctx, uint8_t slave) {
    if (auto ok = pressure_checks(ctx, slave); !ok) return std::unexpected(ok.error());
    auto values = ctx.read_input_registers_once(slave, 6001, 6);
    if (!values) return std::unexpected(values.error());
    TLOG_DEBUG(T, "get_modulus_touch_summary, values: {}", value_list(*values));
    return std::move(*values);
}

Result<PressureDetail> pressure_detail_from(std::vector<uint16_t> values) {
    if (values.size() < kPressureDetailCount) {
        TLOG_WARN(T, "get_modulus_touch_data: insufficient values, expected {}, got: {}", kPressureDetailCount,
                  values.size());
        return fail("insufficient values length");
    }
    if (values.size() > kPressureDetailCount) {
        // Logged before the resize, since the span views the elements about to be dropped: of 93
        // values the last two are logged and the first 91 kept.
        TLOG_DEBUG(T, "get_modulus_touch_data: truncating {} -> {}, extra data: {}", values.size(),
                   kPressureDetailCount, value_list(std::span(values).subspan(kPressureDetailCount)));
        values.resize(kPressureDetailCount);
    }
    TLOG_DEBUG(T, "get_modulus_touch_data, values: {}", value_list(values));
    return values;
}

Result<PressureDetail> get_modulus_touch_data(DeviceContext &ctx, uint8_t slave) {
    if (auto ok = pressure_checks(ctx, slave); !ok) return std::unexpected(ok.error());
    auto values = ctx.read_input_registers_once(slave, 6010, kPressureDetailCount);
    if (!values) return std::unexpected(values.error());
    return pressure_detail_from(std::move(*values));
}

} // namespace torva
