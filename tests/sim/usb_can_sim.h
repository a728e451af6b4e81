// The maker's USB-to-CAN FD adapter, simulated behind the driver's UsbApi.
//
// It plays the USB devices attached (by default one adapter with two
// channels), answers the control requests and records them, takes bulk OUT
// records (echoing each one, as the adapter does) and hands the frames of a
// channel to the CanSim connected to it; bulk IN reads return the records
// waiting: scripted reads first, then echoes and the bus's replies. Nothing
// waits: a read with nothing waiting reports a time-out at once. A channel's
// data bit timing sets the data rate of the CAN FD bus connected to it, so a
// hand with an own rate (HandModel::set_own_rate) answers only at that rate.
//
//   HandModel model;  model.add_slave(1, 10);
//   CanSim bus(model, CanSim::Personality::CanFd);
//   UsbCanSim usb;                // installed as the driver's UsbApi
//   usb.connect(0, bus);
//   quorvex_init(0, true, 1'000'000, 5'000'000);
//
// Every libusb call is recorded by name, and the fake counts what is still
// open (contexts, handles, device lists, configuration descriptors).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "can/usb_api.h"
#include "sim/can_sim.h"

namespace torva::sim {

struct SimEndpoint {
    uint8_t address = 0;
    uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
};

struct SimAltSetting {
    uint8_t interface_number = 0;
    std::vector<SimEndpoint> endpoints;
};

using SimInterface = std::vector<SimAltSetting>; // the alternate settings of one interface

struct SimUsbDevice {
    uint16_t vendor_id = 0x1D50;
    uint16_t product_id = 0x606F;
    uint8_t bus = 1;
    uint8_t address = 4;
    std::string manufacturer = "Quorvex"; // empty: no string descriptor
    std::string product = "USB2CANFD";
    std::string serial_number = "QV2CFD0001";
    bool descriptor_readable = true;
    int config_result = 0; // libusb code of reading the active configuration (0: it reads)
    int open_result = 0;   // libusb code of opening (0: it opens)
    std::vector<SimInterface> interfaces{{SimAltSetting{0, {{0x81}, {0x02}}}}};
    // The reply to the device configuration request; byte 3 is the channel count minus one.
    std::vector<uint8_t> device_config{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
};

// A record of the gs_usb CAN FD host frame as the simulated adapter reads and writes it.
struct BulkRecord {
    uint32_t echo_id = 0;
    uint32_t id_word = 0; // identifier with its flag bits
    uint8_t dlc = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data; // all 64 data bytes of the record
    uint32_t timestamp = 0;

    static BulkRecord parse(std::span<const uint8_t> bytes); // 80 bytes
    std::vector<uint8_t> bytes() const;                      // 80 bytes
    // A frame from the bus: echo_id 0xFFFFFFFF, dlc from the data length.
    static BulkRecord received(uint8_t channel, uint32_t id_word, std::vector<uint8_t> data, uint8_t flags = 0);
};

struct ControlRequest {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    unsigned timeout_ms = 0;
    std::vector<uint8_t> data; // what the host wrote (host-to-device requests)
};

struct BulkCall {
    uint8_t endpoint = 0;
    int length = 0;
    unsigned timeout_ms = 0;
};

class UsbCanSim final : public UsbApi {
  public:
    enum class Install : uint8_t { AsUsbApi, None };

    // Installs itself as the driver's UsbApi (and drops the driver's settle
    // pause) unless told not to; the destructor closes the adapter and
    // restores the real libusb.
    explicit UsbCanSim(Install install = Install::AsUsbApi);
    ~UsbCanSim() override;
    UsbCanSim(const UsbCanSim &) = delete;
    UsbCanSim &operator=(const UsbCanSim &) = delete;

    // The USB devices attached, in the order libusb lists them.
    void set_devices(std::vector<SimUsbDevice> devices);

    // Frames sent on `channel` reach `bus`; its replies come back on `channel`.
    void connect(uint8_t channel, CanSim &bus);
    // Sent frames are echoed back (with the echo_id they were sent with); default on.
    void set_echo(bool on);
    // A bulk IN read with nothing waiting waits up to its time-out for a
    // reply of the bus to fall due, as the adapter does; default off (it
    // reports a time-out at once).
    void set_reads_wait(bool on);

    // Scripted bulk IN: each queued read is served whole, in order, before
    // anything else: the bytes (at most what the driver asked for) with the
    // libusb result code.
    void queue_read(std::vector<uint8_t> bytes, int result = 0);
    void queue_read(const std::vector<BulkRecord> &records);
    // Scripted bulk OUT: each step moves at most `moved` bytes and reports `result`.
    struct WriteStep {
        int moved = 0;
        int result = 0;
    };
    void script_writes(std::vector<WriteStep> steps);
    // The next call of the named libusb function ("libusb_claim_interface") fails with `code`.
    void fail_next(const std::string &call, int code);
    // The next control request with this bRequest fails with `code`.
    void fail_control(uint8_t request, int code);

    // The adapter is unplugged: it leaves the device list and every call on
    // its handles fails with LIBUSB_ERROR_NO_DEVICE. reconnect() plugs it in
    // again under a new address.
    void disconnect();
    void reconnect();

    std::vector<std::string> calls() const;
    std::vector<ControlRequest> control_requests() const;
    std::vector<BulkRecord> sent() const;
    std::vector<BulkCall> bulk_calls() const;
    size_t bulk_reads() const;
    void clear_log();

    // What the driver still holds open.
    int live_contexts() const;
    int open_handles() const;
    int live_device_lists() const;
    int live_config_descriptors() const;
    int claimed_interfaces() const;

    // UsbApi
    int init(libusb_context **context) override;
    void exit(libusb_context *context) override;
    ssize_t get_device_list(libusb_context *context, libusb_device ***list) override;
    void free_device_list(libusb_device **list, int unref_devices) override;
    int get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) override;
    int get_active_config_descriptor(libusb_device *device, libusb_config_descriptor **config) override;
    void free_config_descriptor(libusb_config_descriptor *config) override;
    uint8_t get_bus_number(libusb_device *device) override;
    uint8_t get_device_address(libusb_device *device) override;
    int open(libusb_device *device, libusb_device_handle **handle) override;
    void close(libusb_device_handle *handle) override;
    int reset_device(libusb_device_handle *handle) override;
    int set_auto_detach_kernel_driver(libusb_device_handle *handle, int enable) override;
    int claim_interface(libusb_device_handle *handle, int interface_number) override;
    int release_interface(libusb_device_handle *handle, int interface_number) override;
    int control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout_ms) override;
    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeout_ms) override;
    int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                    int length) override;

  private:
    struct Device {
        SimUsbDevice spec;
        bool attached = true;
    };
    struct Handle {
        Device *device = nullptr;
        bool open = true;
        int claimed = 0;
    };
    struct Config; // a configuration descriptor and the arrays it points to
    struct ScriptedRead {
        std::vector<uint8_t> bytes;
        int result = 0;
    };

    std::optional<int> injected(const std::string &call);
    bool gone(const Handle *h) const { return h == nullptr || !h->open || !h->device->attached; }
    Handle *handle_of(libusb_device_handle *handle);
    void take_record(std::span<const uint8_t> bytes);
    void collect_replies();

    const bool installed_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Handle>> handles_;
    std::map<const void *, std::unique_ptr<Config>> configs_;
    std::map<const void *, std::unique_ptr<libusb_device *[]>> lists_;
    std::vector<std::unique_ptr<int>> contexts_;
    int live_contexts_ = 0;
    std::map<uint8_t, CanSim *> buses_;
    std::map<uint8_t, bool> channel_fd_;
    bool echo_ = true;
    bool reads_wait_ = false;
    std::deque<ScriptedRead> scripted_reads_;
    std::deque<WriteStep> write_steps_;
    std::map<std::string, int> fail_next_;
    std::map<uint8_t, int> fail_control_;
    std::deque<std::vector<uint8_t>> waiting_; // records for bulk IN
    std::vector<uint8_t> out_partial_;         // bulk OUT bytes of an unfinished record
    uint32_t clock_ = 0;                       // hardware timestamps

    std::vector<std::string> calls_;
    std::vector<ControlRequest> control_;
    std::vector<BulkRecord> sent_;
    std::vector<BulkCall> bulk_;
    size_t reads_ = 0;
};

} // namespace torva::sim
