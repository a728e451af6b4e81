// The ZQWL adapter's C functions: open for CAN 2.0 or CAN FD, close, list.
// They run on the calling thread and never let an exception reach the host.
#include "qv_torva_sdk.h"

#include <cstdlib>

#include "can/zqwl_adapter.h"
#include "capi/c_lists.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"

namespace torva {
namespace {

constexpr std::string_view T = "qv_torva_sdk::modbus::modbus_c::zqwl";

int init_adapter(const char *port_name, uint32_t arb, uint32_t data, bool canfd) {
    if (port_name == nullptr) {
        TLOG_ERROR(T, "Port name is null");
        return -1;
    }
    const std::string name = utf8_lossy(port_name);
    if (auto r = zqwl_init(name, arb, data, canfd); !r) {
        TLOG_ERROR(T, "Failed to initialize ZQWL {} device: {}", canfd ? "CANFD" : "CAN", r.error().display());
        return -1;
    }
    // For CAN FD the set-up has logged "ZQWL CANFD device initialized: port=...,
    // arb_baud=..., data_baud=..." already, the very line this function would
    // log: one open, one line.
    if (!canfd) TLOG_INFO(T, "ZQWL CAN device initialized: port={}, baudrate={}", name, arb);
    return 0;
}

CZqwlDeviceList *new_device_list() { return static_cast<CZqwlDeviceList *>(std::calloc(1, sizeof(CZqwlDeviceList))); }

CZqwlDeviceList *list_devices() {
    auto ports = list_zqwl_ports();
    CZqwlDeviceList *list = new_device_list();
    if (list == nullptr) return nullptr;
    if (!ports) {
        TLOG_ERROR(T, "Failed to list ZQWL devices: {}", ports.error().display());
        return list;
    }
    if (ports->empty()) return list;
    auto *items = static_cast<CZqwlDeviceInfo *>(std::calloc(ports->size(), sizeof(CZqwlDeviceInfo)));
    if (items == nullptr) return list;
    list->items = items;
    for (const auto &p : *ports) {
        CZqwlDeviceInfo &item = items[list->count++];
        // A name with a NUL byte cannot travel as a C string whole.
        item.port_name = to_c_string(p.port_name.find('\0') == std::string::npos ? p.port_name : std::string());
        item.device_type = p.product_id;
        item.vendor_id = kZqwlVendorId;
        item.product_id = p.product_id;
        item.supports_canfd = zqwl_supports_canfd(p.product_id);
        item.channel_count = zqwl_channel_count(p.product_id);
    }
    return list;
}

} // namespace
} // namespace torva

extern "C" {

QV_TORVA_API int init_zqwl_can(const char *port_name, uint32_t baudrate) {
    return torva::guarded([&] { return torva::init_adapter(port_name, baudrate, baudrate, false); }, -1);
}

QV_TORVA_API int init_zqwl_canfd(const char *port_name, uint32_t arb_baudrate, uint32_t data_baudrate) {
    return torva::guarded([&] { return torva::init_adapter(port_name, arb_baudrate, data_baudrate, true); }, -1);
}

QV_TORVA_API void close_zqwl(void) {
    torva::guarded_void([] {
        torva::zqwl_close();
        TLOG_DEBUG(torva::T, "ZQWL device closed");
    });
}

QV_TORVA_API CZqwlDeviceList *list_zqwl_devices(void) {
    CZqwlDeviceList *list =
        torva::guarded([] { return torva::list_devices(); }, static_cast<CZqwlDeviceList *>(nullptr));
    return list != nullptr ? list : torva::new_device_list(); // empty, rather than NULL, after a failure
}

QV_TORVA_API void free_zqwl_device_list(CZqwlDeviceList *list) {
    torva::free_named_list(list, &CZqwlDeviceInfo::port_name);
}

} // extern "C"
