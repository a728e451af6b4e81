// The libusb calls of the USB-to-CAN FD adapter driver, one method per call.
//
// The driver reaches the USB only through a UsbApi: libusb_api() is the thin
// wrapper over libusb-1.0 that the library uses, and tests put a simulated
// adapter in its place with set_usb_api(). The methods keep libusb's
// arguments, results and error codes unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <libusb.h>

namespace torva {

class UsbApi {
  public:
    virtual ~UsbApi() = default;

    virtual int init(libusb_context **context) = 0;
    virtual void exit(libusb_context *context) = 0;
    virtual ssize_t get_device_list(libusb_context *context, libusb_device ***list) = 0;
    virtual void free_device_list(libusb_device **list, int unref_devices) = 0;
    virtual int get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) = 0;
    virtual int get_active_config_descriptor(libusb_device *device, libusb_config_descriptor **config) = 0;
    virtual void free_config_descriptor(libusb_config_descriptor *config) = 0;
    virtual uint8_t get_bus_number(libusb_device *device) = 0;
    virtual uint8_t get_device_address(libusb_device *device) = 0;
    virtual int open(libusb_device *device, libusb_device_handle **handle) = 0;
    virtual void close(libusb_device_handle *handle) = 0;
    virtual int reset_device(libusb_device_handle *handle) = 0;
    virtual int set_auto_detach_kernel_driver(libusb_device_handle *handle, int enable) = 0;
    virtual int claim_interface(libusb_device_handle *handle, int interface_number) = 0;
    virtual int release_interface(libusb_device_handle *handle, int interface_number) = 0;
    virtual int control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout_ms) = 0;
    virtual int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                              int *transferred, unsigned int timeout_ms) = 0;
    virtual int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                            int length) = 0;
};

// The real libusb-1.0.
UsbApi &libusb_api();

// The UsbApi the driver uses from its next open or listing on; nullptr goes
// back to libusb_api(). The caller keeps `api` alive until it is replaced and
// closes the adapter (quorvex_close) before replacing it.
void set_usb_api(UsbApi *api);
UsbApi &current_usb_api();

} // namespace torva
