/*
 * Forwards the libusb functions to one UsbApi object shared by the whole process. Each function
 * asks target() for it once, which also counts the call, and then passes its arguments on
 * unchanged. The object is either set by libusb_standin_set_target or obtained at the first call
 * through a weak hook. With neither, functions that return a status give
 * LIBUSB_ERROR_NOT_SUPPORTED, the two address getters give 0 and the void ones do nothing.
 */
#include "libusb_standin.h"

#include <atomic>

namespace {

// Atomic, so it may be switched while another thread calls in. It is not owned here: a call that
// has already fetched the pointer goes on using it, so the object must outlive such calls.
std::atomic<torva::UsbApi *> g_target{nullptr};
std::atomic<unsigned long> g_calls{0};

torva::UsbApi *target() {
    // Counted before the lookup, so calls that find no target count too.
    g_calls.fetch_add(1);
    torva::UsbApi *t = g_target.load();
    // The hook is a weak symbol whose address is null when nothing defines it, so it must be
    // tested before it is called.
    if (t == nullptr && libusb_standin_first_target != nullptr) {
        // Made on first use, when everything it needs is initialised.
        torva::UsbApi *expected = nullptr;
        t = libusb_standin_first_target();
        // If two threads both ask the hook, only the first store wins; the failed exchange puts
        // the winner's pointer in expected, and both go on with the same one.
        if (!g_target.compare_exchange_strong(expected, t)) t = expected;
    }
    return t;
}

} // namespace

extern "C" {

// Setting null also re-arms the hook: if it is defined, the next libusb call asks it for a target
// again.
void libusb_standin_set_target(torva::UsbApi *t) { g_target.store(t); }
unsigned long libusb_standin_call_count(void) { return g_calls.load(); }

int libusb_init(libusb_context **ctx) {
    auto *t = target();
    return t ? t->init(ctx) : LIBUSB_ERROR_NOT_SUPPORTED;
}

void libusb_exit(libusb_context *ctx) {
    if (auto *t = target()) t->exit(ctx);
}

ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    auto *t = target();
    return t ? t->get_device_list(ctx, list) : ssize_t{LIBUSB_ERROR_NOT_SUPPORTED};
}

void libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (auto *t = target()) t->free_device_list(list, unref_devices);
}

int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    auto *t = target();
    return t ? t->get_device_descriptor(dev, desc) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config) {
    auto *t = target();
    return t ? t->get_active_config_descriptor(dev, config) : LIBUSB_ERROR_NOT_SUPPORTED;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    if (auto *t = target()) t->free_config_descriptor(config);
}

uint8_t libusb_get_bus_number(libusb_device *dev) {
    auto *t = target();
    // A bus number is a uint8_t with no room for a negative error code, so 0 is returned when
    // there is no target.
    return t ? t->get_bus_number(dev) : 0;
}

uint8_t libusb_get_device_address(libusb_device *dev) {
    auto *t = target();
    return t ? t->get_device_address(dev) : 0;
}

int libusb_open(libusb_device *dev, libusb_device_handle **handle) {
    auto *t = target();
    return t ? t->open(dev, handle) : LIBUSB_ERROR_NOT_SUPPORTED;
}

void libusb_close(libusb_device_handle *handle) {
    if (auto *t = target()) t->close(handle);
}

int libusb_reset_device(libusb_device_handle *handle) {
    auto *t = target();
    return t ? t->reset_device(handle) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle *handle, int enable) {
    auto *t = target();
    return t ? t->set_auto_detach_kernel_driver(handle, enable) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_claim_interface(libusb_device_handle *handle, int interface_number) {
    auto *t = target();
    return t ? t->claim_interface(handle, interface_number) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_release_interface(libusb_device_handle *handle, int interface_number) {
    auto *t = target();
    return t ? t->release_interface(handle, interface_number) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout) {
    auto *t = target();
    return t ? t->control_transfer(handle, request_type, request, value, index, data, length, timeout)
             : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned int timeout) {
    auto *t = target();
    return t ? t->bulk_transfer(handle, endpoint, data, length, transferred, timeout) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data, int length) {
    auto *t = target();
    return t ? t->get_string_descriptor_ascii(handle, index, data, length) : LIBUSB_ERROR_NOT_SUPPORTED;
}

} // extern "C"
