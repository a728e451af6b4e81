#include "dfu/start_dfu.h"

#include "core/log.h"
#include "dfu/dfu_session.h"
#include "dfu/firmware_file.h"
#include "dfu/vorn1_update.h"
#include "dfu/vorn2_update.h"
#include "serial/port_claims.h"

namespace torva {
namespace {
constexpr auto T = kDfuTarget;
} // namespace

Result<void> start_dfu_operation(DeviceContext &ctx, DfuStartCall &call, std::string_view path, uint64_t wait_secs,
                                 std::chrono::steady_clock::time_point started_at) {
    const uint8_t slave = call.slave();
    // Stopped while it waited for the handler: nothing is touched.
    if (call.stopped()) return fail("Stopped by stop_dfu");
    // A serial update owns its port through the close and reopen that switch
    // it to the bootloader, so no scan takes it in between; the reopened port
    // is owned for as long as the update holds it. A hand that reboots on a
    // USB link comes back on a new device node before its link does: the
    // claim covers such a node meanwhile.
    const PortClaim port_claim =
        ctx.port_name.empty() ? PortClaim() : PortClaim(ctx.port_name, ClaimReach::NodesAppearingWhileAway);
    auto state_hook = make_dfu_state_hook(started_at, slave);
    auto progress_hook = make_dfu_progress_hook(slave);
    if (ctx.protobuf) {
        TLOG_DEBUG(T, "start_dfu, but is protobuf device, close context and use protobuf dfu");
        return start_dfu_protobuf_device(ctx, call, path, wait_secs, std::move(state_hook), std::move(progress_hook));
    }
    auto info = ctx.slave_info(slave);
    if (!info) {
        TLOG_ERROR(T, "start_dfu: slave id {} is out of range (0-{})", slave, kSlaveCount - 1);
        return std::unexpected(info.error());
    }
    const HardwareType hw = (*info)->hardware_type;
    TLOG_DEBUG(T, "start_dfu, hw_type: {}", to_text(hw));
    if (static_cast<uint8_t>(hw) > 2) {
        TLOG_DEBUG(T, "start_dfu_vorn2");
        return start_dfu_vorn2(ctx, call, path, std::move(state_hook), std::move(progress_hook));
    }
    TLOG_DEBUG(T, "start_dfu_vorn1");
    auto image = load_vorn1_image(path);
    if (!image) return std::unexpected(image.error());
    return start_dfu_vorn1(call, Vorn1Start{ctx.port_name, std::move(*image), std::move(state_hook),
                                            std::move(progress_hook), &ctx, {}, {}, wait_secs, slave});
}

} // namespace torva
