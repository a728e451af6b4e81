// Discovery: the serial auto-detect functions, the auto-detect over every
// transport and the open from a detected-device record.
#include "qv_torva_sdk.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "discovery/auto_detect.h"
#include "discovery/detected_device.h"
#include "discovery/open_detected.h"
#include "discovery/serial_detect.h"
#include "link/device_handler.h"

namespace torva {
namespace {

constexpr std::string_view T = "qv_torva_sdk::modbus::modbus_c::connection_autodetect";

// NULL means the caller named no port and becomes an empty optional. An empty string is still a
// value and is passed on as one.
std::optional<std::string> optional_port(const char *port) {
    if (port == nullptr) return std::nullopt;
    return utf8_lossy(port);
}

// Gives either a complete record or NULL: if the port name can't be copied, the record itself is
// released again. The result owns its port_name string, so it goes back through
// free_device_config, not a bare free.
CDeviceConfig *device_config_to_c(const DeviceConfig &found) noexcept {
    auto *out = static_cast<CDeviceConfig *>(std::calloc(1, sizeof(CDeviceConfig)));
    if (out == nullptr) return nullptr;
    out->port_name = to_c_string(found.port_name);
    if (out->port_name == nullptr) {
        std::free(out);
        return nullptr;
    }
    out->protocol = static_cast<uint8_t>(found.protocol);
    out->baudrate = baudrate_to_bps(found.baudrate);
    out->slave_id = found.slave_id;
    return out;
}

// Runs one serial search on the calling thread; NULL when it finds nothing.
template <typename Search> CDeviceConfig *serial_search(Search search, const char *port_name, uint8_t quick) noexcept {
    // The cast gives the fallback the same pointer type as the lambda's result.
    return block_on(
        [&]() -> CDeviceConfig * {
            auto found = search(optional_port(port_name), quick != 0);
            return found ? device_config_to_c(*found) : nullptr;
        },
        static_cast<CDeviceConfig *>(nullptr));
}

// `count` is the number of records already filled, not the capacity of the array; slots past it
// are left alone. The strings go first because they are reached through the array.
void free_records(CDetectedDevice *items, size_t count) noexcept {
    if (items == nullptr) return;
    for (size_t i = 0; i < count; ++i) free_detected_device_strings(items[i]);
    std::free(items);
}

// An empty `found` gives a real list with no items and a count of 0, so NULL from here means that
// an allocation or a conversion failed.
CDetectedDeviceList *detected_list_to_c(const std::vector<DetectedDevice> &found) noexcept {
    auto *list = static_cast<CDetectedDeviceList *>(std::calloc(1, sizeof(CDetectedDeviceList)));
    // One return serves two cases: NULL when the list could not be allocated, the zeroed list when
    // there is nothing to copy.
    if (list == nullptr || found.empty()) return list;
    list->items = static_cast<CDetectedDevice *>(std::calloc(found.size(), sizeof(CDetectedDevice)));
    if (list->items == nullptr) {
        std::free(list);
        return nullptr;
    }
    for (const auto &device : found) {
        // The count goes up only after a record converts. If the third device fails, count is 2
        // and free_records releases items 0 and 1; the failing slot is not visited, so
        // detected_device_to_c has to clean up after itself.
        if (!detected_device_to_c(device, list->items[list->count])) {
            free_records(list->items, list->count);
            std::free(list);
            return nullptr;
        }
        ++list->count;
    }
    return list;
}

} // namespace
} // namespace torva

using namespace torva;

extern "C" {

QV_TORVA_API CDeviceConfig *auto_detect_device(const char *port_name, uint8_t quick) {
    return serial_search(detect_device_on_serial, port_name, quick);
}

QV_TORVA_API CDeviceConfig *auto_detect_modbus_vorn1(const char *port_name, uint8_t quick) {
    return serial_search(detect_vorn1_on_serial, port_name, quick);
}

QV_TORVA_API CDeviceConfig *auto_detect_modbus_vorn2(const char *port_name, uint8_t quick) {
    return serial_search(detect_vorn2_on_serial, port_name, quick);
}

// The name must be freed before the record that holds its pointer.
QV_TORVA_API void free_device_config(CDeviceConfig *config) {
    if (config == nullptr) return;
    std::free(config->port_name);
    std::free(config);
}

QV_TORVA_API CDetectedDeviceList *torva_auto_detect(bool scan_all, const char *port, ::ProtocolType protocol) {
    CDetectedDeviceList *list = block_on(
        [&]() -> CDetectedDeviceList * {
            // Auto (0) and 255 both ask for every transport.
            std::optional<torva::ProtocolType> wanted;
            // `wanted` stays empty for 0 and 255, which means no filter; another value, say 2, is
            // cast to the internal enum as it is.
            if (protocol != 0 && protocol != 255) wanted = static_cast<torva::ProtocolType>(protocol);
            return detected_list_to_c(auto_detect(scan_all, optional_port(port), wanted));
        },
        static_cast<CDetectedDeviceList *>(nullptr));
    // A scan cut short by a failure still gives the host a list it can free.
    if (list == nullptr) list = static_cast<CDetectedDeviceList *>(std::calloc(1, sizeof(CDetectedDeviceList)));
    // This can still be NULL if the fallback allocation fails too; free_detected_device_list
    // accepts that.
    return list;
}

QV_TORVA_API void free_detected_device_list(CDetectedDeviceList *list) {
    if (list == nullptr) return;
    if (list->count > 0) free_records(list->items, list->count);
    std::free(list);
}

// Each way to fail logs its own message and gives NULL. The C record is first turned into the
// internal form, and only that form is used to open the device.
QV_TORVA_API DeviceHandler *init_from_detected(const CDetectedDevice *device) {
    if (device == nullptr) {
        TLOG_ERROR(T, "Device pointer is null");
        return nullptr;
    }
    return block_on(
        [&]() -> DeviceHandler * {
            auto record = detected_device_from_c(*device);
            if (!record) {
                TLOG_ERROR(T, "Failed to convert CDetectedDevice: port_name is null");
                return nullptr;
            }
            auto ctx = open_detected_device(*record);
            if (!ctx) {
                TLOG_ERROR(T, "Failed to initialize device: {}", ctx.error());
                return nullptr;
            }
            // The opened context is moved into the handler, so `ctx` must not be used after this.
            return wrap_context(std::move(*ctx));
        },
        static_cast<DeviceHandler *>(nullptr));
}

} // extern "C"
