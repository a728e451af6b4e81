// Firmware update: start, stop. Both block until their operation returns; the
// outcome reaches the host through the firmware-update callbacks and the log.
#include "qv_torva_sdk.h"

#include <chrono>

#include "core/runtime.h"
#include "core/text.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_session.h"
#include "dfu/start_dfu.h"
#include "link/device_handler.h"

extern "C" {

QV_TORVA_API void start_dfu(DeviceHandler *handle, uint8_t slave_id, const char *file_path, uint64_t wait_secs) {
    if (handle == nullptr || file_path == nullptr) return;
    // Refused before the handler is waited for: a callback runs under an update's locks.
    if (torva::dfu_call_refused_in_callback(slave_id, "start_dfu")) return;
    // Taken first, so the wait for the device lock counts towards the elapsed time.
    const auto started_at = std::chrono::steady_clock::now();
    torva::block_on_void([&] {
        // From here on a stop_dfu of the slave ends this start, also while it
        // waits for the handler.
        torva::DfuStartCall call(slave_id);
        const std::string path = torva::utf8_lossy(file_path);
        torva::with_device(handle, 0, [&](torva::DeviceContext &ctx) {
            (void)torva::start_dfu_operation(ctx, call, path, wait_secs, started_at);
            return 0;
        });
        // The handler and the slave's record are released: what the start
        // reported reaches the host before the call returns.
        call.wait_reported();
    });
}

QV_TORVA_API void stop_dfu(uint8_t slave_id) {
    torva::block_on_void([&] { torva::stop_dfu_operation(slave_id); });
}

} // extern "C"
