// The SocketCAN entries: SocketCAN is not available in this library, so each
// one says so and returns its failure value or an empty list.
#include "qv_torva_sdk.h"

#include <cstdlib>

#include "core/log.h"

namespace {

constexpr std::string_view T = "qv_torva_sdk::modbus::modbus_c::socketcan";
constexpr std::string_view kUnavailable = "SocketCAN is not available in this library";

} // namespace

extern "C" {

QV_TORVA_API int init_socketcan_can(const char *, uint32_t) {
    TLOG_ERROR(T, "{}", kUnavailable);
    return -1;
}

QV_TORVA_API int init_socketcan_canfd(const char *, uint32_t, uint32_t) {
    TLOG_ERROR(T, "{}", kUnavailable);
    return -1;
}

QV_TORVA_API void close_socketcan(void) { TLOG_DEBUG(T, "{}", kUnavailable); }

QV_TORVA_API bool is_socketcan_available(void) { return false; }

QV_TORVA_API CSocketCanDeviceList *list_socketcan_devices(void) {
    TLOG_DEBUG(T, "{}", kUnavailable);
    return static_cast<CSocketCanDeviceList *>(std::calloc(1, sizeof(CSocketCanDeviceList)));
}

QV_TORVA_API void free_socketcan_device_list(CSocketCanDeviceList *list) {
    if (list == nullptr) return;
    if (list->items != nullptr && list->count != 0) {
        for (size_t i = 0; i < list->count; ++i)
            std::free(list->items[i].name);
        std::free(list->items);
    }
    std::free(list);
}

} // extern "C"
