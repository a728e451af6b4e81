// The SocketCAN entries: SocketCAN is not available in this library, so each
// one says so and returns its failure value or an empty list.
#include "qv_torva_sdk.h"

#include <cstdlib>

#include "capi/c_lists.h"
#include "core/log.h"
#include "core/runtime.h"

namespace {

constexpr std::string_view T = "qv_torva_sdk::modbus::modbus_c::socketcan";
constexpr std::string_view kUnavailable = "SocketCAN is not available in this library";

void say_unavailable(torva::log::Level level) {
    torva::guarded_void([&] { torva::log::logf(level, T, "{}", kUnavailable); });
}

} // namespace

extern "C" {

QV_TORVA_API int init_socketcan_can(const char *, uint32_t) {
    say_unavailable(torva::log::Level::Error);
    return -1;
}

QV_TORVA_API int init_socketcan_canfd(const char *, uint32_t, uint32_t) {
    say_unavailable(torva::log::Level::Error);
    return -1;
}

QV_TORVA_API void close_socketcan(void) { say_unavailable(torva::log::Level::Debug); }

QV_TORVA_API bool is_socketcan_available(void) { return false; }

QV_TORVA_API CSocketCanDeviceList *list_socketcan_devices(void) {
    say_unavailable(torva::log::Level::Debug);
    return static_cast<CSocketCanDeviceList *>(std::calloc(1, sizeof(CSocketCanDeviceList)));
}

QV_TORVA_API void free_socketcan_device_list(CSocketCanDeviceList *list) {
    torva::free_named_list(list, &CSocketCanDeviceInfo::name);
}

} // extern "C"
