/*
 * Forwards UsbApi calls to libusb's C functions and decides which UsbApi callers get.
 * current_usb_api() consults one shared pointer: null, its initial value, selects the Libusb
 * object, and anything else is returned as it stands. Libusb keeps no state, so contexts, device
 * lists and handles belong to the caller, who must pair each acquiring call with its releasing
 * one.
 */
#include "can/usb_api.h"

#include <atomic>

namespace torva {
namespace {

class Libusb final : public UsbApi {
  public:
    int init(libusb_context **context) override { return ::libusb_init(context); }
    void exit(libusb_context *context) override { ::libusb_exit(context); }
    ssize_t get_device_list(libusb_context *context, libusb_device ***list) override {
        return ::libusb_get_device_list(context, list);
    }
    // A nonzero unref_devices also drops one reference per device, so a device needed later must
    // be opened or referenced first.
    void free_device_list(libusb_device **list, int unref_devices) override {
        ::libusb_free_device_list(list, unref_devices);
    }
    int get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) override {
        return ::libusb_get_device_descriptor(device, descriptor);
    }
    int get_active_config_descriptor(libusb_device *device, libusb_config_descriptor **config) override {
        return ::libusb_get_active_config_descriptor(device, config);
    }
    void free_config_descriptor(libusb_config_descriptor *config) override { ::libusb_free_config_descriptor(config); }
    uint8_t get_bus_number(libusb_device *device) override { return ::libusb_get_bus_number(device); }
    uint8_t get_device_address(libusb_device *device) override { return ::libusb_get_device_address(device); }
    int open(libusb_device *device, libusb_device_handle **handle) override { return ::libusb_open(device, handle); }
    void close(libusb_device_handle *handle) override { ::libusb_close(handle); }
    int reset_device(libusb_device_handle *handle) override { return ::libusb_reset_device(handle); }
    int set_auto_detach_kernel_driver(libusb_device_handle *handle, int enable) override {
        return ::libusb_set_auto_detach_kernel_driver(handle, enable);
    }
    int claim_interface(libusb_device_handle *handle, int interface_number) override {
        return ::libusb_claim_interface(handle, interface_number);
    }
    int release_interface(libusb_device_handle *handle, int interface_number) override {
        return ::libusb_release_interface(handle, interface_number);
    }
    int control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout_ms) override {
        return ::libusb_control_transfer(handle, request_type, request, value, index, data, length, timeout_ms);
    }
    // Returns 0 on success, with the byte count in `transferred`, whereas control_transfer returns
    // the count itself. A timeout may still have moved some bytes, so `transferred` matters then
    // too.
    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeout_ms) override {
        return ::libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
    }
    int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                    int length) override {
        return ::libusb_get_string_descriptor_ascii(handle, index, data, length);
    }
};

// Not owned: replacing the pointer deletes nothing. The atomic covers the pointer alone, so
// references handed out earlier still name the old object.
std::atomic<UsbApi *> g_api{nullptr};

} // namespace

UsbApi &libusb_api() {
    // Built once on first use, even with concurrent callers; the reference stays valid for
    // destructors running at exit.
    static Libusb *api = new Libusb; // process-wide, never destroyed
    return *api;
}

void set_usb_api(UsbApi *api) { g_api.store(api); }

UsbApi &current_usb_api() {
    // Loaded once, so the null test and the dereference see the same pointer even if
    // set_usb_api(nullptr) runs in between.
    UsbApi *api = g_api.load();
    return api != nullptr ? *api : libusb_api();
}

} // namespace torva
