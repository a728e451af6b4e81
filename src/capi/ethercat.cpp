// The EtherCAT entries: this library has no EtherCAT master, so each one
// only says so (when given a handle) and returns.
#include "qv_torva_sdk.h"

#include "core/forced_unwind.h"
#include "core/log.h"

namespace {

constexpr std::string_view T = "qv_torva_sdk::modbus::modbus_c::ethercat";

void say_unavailable(const DeviceHandler *handle, std::string_view text) {
    if (handle == nullptr) return;
    torva::guarded_void([&] { TLOG_ERROR(T, "{}", text); });
}

constexpr std::string_view kUnavailable = "EtherCAT is only supported on Linux with the 'ethercat' feature enabled";

} // namespace

extern "C" {

QV_TORVA_API void ethercat_reserve_master(DeviceHandler *handle) { say_unavailable(handle, kUnavailable); }

QV_TORVA_API void ethercat_setup_sdo(DeviceHandler *handle) {
    say_unavailable(handle, "EtherCAT SDO setup is only supported on Linux with the 'ethercat' feature enabled");
}

QV_TORVA_API void ethercat_start_dfu(DeviceHandler *handle) {
    say_unavailable(handle, "EtherCAT DFU is only supported on Linux with the 'ethercat' feature enabled");
}

QV_TORVA_API void ethercat_start_loop(DeviceHandler *handle) { say_unavailable(handle, kUnavailable); }

QV_TORVA_API void ethercat_stop_loop(DeviceHandler *handle) { say_unavailable(handle, kUnavailable); }

} // extern "C"
