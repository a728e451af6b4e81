/*
 * Plays the adapter's side of the driver's USB calls in memory, so that control and bulk transfers
 * end in simulated CAN buses. The libusb pointers handed out are addresses of the object's own
 * devices, handles and contexts, and later calls cast or look them up again. Bulk OUT bytes gather
 * in out_partial_ until an 80-byte record is whole; take_record then logs it, queues its echo in
 * waiting_ and transmits it on the channel's bus. A bulk IN read serves scripted reads first, then
 * gathers bus replies behind the echoes in waiting_ and returns whole records. One non-recursive
 * mutex guards this state, so the private helpers expect it to be held and must not lock it again.
 */
#include "sim/usb_can_sim.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "can/canfd_dlc.h"
#include "can/quorvex_adapter.h"
#include "core/bytes.h"

namespace torva::sim {
namespace {

// Bytes 0 to 75 hold the header and the 64 data bytes, and the last four the timestamp. parse,
// bytes and both directions of bulk_transfer depend on this size.
constexpr size_t kRecord = 80;
constexpr uint8_t kRequestMode = 2;
constexpr uint8_t kRequestDeviceConfig = 5;
constexpr uint8_t kRequestDataBitTiming = 7;
constexpr uint32_t kAdapterClock = 80'000'000;
// Tested in the second 32-bit word of a mode request, at byte offset 4.
constexpr uint32_t kModeFlagFd = 0x100;

// Turns an opaque libusb pointer back into the object whose address was handed out. This holds
// because devices_ keeps detached devices too, so such a pointer does not dangle while the
// simulator lives.
template <typename T> T *token(void *p) { return static_cast<T *>(p); }

} // namespace

// ---- BulkRecord -----------------------------------------------------------

BulkRecord BulkRecord::parse(std::span<const uint8_t> b) {
    // Needs at least 80 bytes, as the offsets are read unchecked. Multi-byte fields are
    // little-endian, and byte 11 is skipped.
    BulkRecord r;
    r.echo_id = load_le32(&b[0]);
    r.id_word = load_le32(&b[4]);
    r.dlc = b[8];
    r.channel = b[9];
    r.flags = b[10];
    r.data.assign(b.begin() + 12, b.begin() + 76);
    r.timestamp = load_le32(&b[76]);
    return r;
}

std::vector<uint8_t> BulkRecord::bytes() const {
    // Starting from zeros gives byte 11 and the space after short data a defined value; data
    // beyond 64 bytes is cut, so the timestamp stays at offset 76.
    std::vector<uint8_t> b(kRecord, 0);
    store_le32(&b[0], echo_id);
    store_le32(&b[4], id_word);
    b[8] = dlc;
    b[9] = channel;
    b[10] = flags;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 64), b.begin() + 12);
    store_le32(&b[76], timestamp);
    return b;
}

BulkRecord BulkRecord::received(uint8_t channel, uint32_t id_word, std::vector<uint8_t> data, uint8_t flags) {
    BulkRecord r;
    r.echo_id = 0xFFFFFFFF;
    r.id_word = id_word;
    // The length must be taken before the data is moved and padded to 64 bytes below, or the dlc
    // would describe the padding. The timestamp stays 0 until collect_replies sets it.
    r.dlc = canfd_dlc(data.size());
    r.channel = channel;
    r.flags = flags;
    r.data = std::move(data);
    r.data.resize(64, 0);
    return r;
}

// ---- The configuration descriptor ------------------------------------------

struct UsbCanSim::Config {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;

    // Builds from the inside out, because libusb's structs hold raw pointers into these vectors.
    // An element's data() is taken once its vector has stopped growing; a later push_back could
    // reallocate and leave the pointer dangling. A copied Config would still point into its
    // source, so each one stays in place behind a unique_ptr.
    explicit Config(const std::vector<SimInterface> &spec) {
        endpoints.resize(spec.size());
        alts.resize(spec.size());
        for (size_t i = 0; i < spec.size(); ++i) {
            for (const SimAltSetting &a : spec[i]) {
                std::vector<libusb_endpoint_descriptor> eps;
                for (const SimEndpoint &e : a.endpoints) {
                    libusb_endpoint_descriptor d{};
                    d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                    d.bDescriptorType = LIBUSB_DT_ENDPOINT;
                    d.bEndpointAddress = e.address;
                    d.bmAttributes = e.attributes;
                    d.wMaxPacketSize = 64;
                    eps.push_back(d);
                }
                endpoints[i].push_back(std::move(eps));
            }
            for (size_t k = 0; k < spec[i].size(); ++k) {
                libusb_interface_descriptor d{};
                d.bLength = LIBUSB_DT_INTERFACE_SIZE;
                d.bDescriptorType = LIBUSB_DT_INTERFACE;
                d.bInterfaceNumber = spec[i][k].interface_number;
                // The alternate setting's number is its position in the list, while the interface
                // number comes from the spec.
                d.bAlternateSetting = static_cast<uint8_t>(k);
                d.bNumEndpoints = static_cast<uint8_t>(endpoints[i][k].size());
                d.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
                d.endpoint = endpoints[i][k].data();
                alts[i].push_back(d);
            }
        }
        for (auto &a : alts) {
            libusb_interface itf{};
            itf.altsetting = a.data();
            itf.num_altsetting = static_cast<int>(a.size());
            interfaces.push_back(itf);
        }
        config.bLength = LIBUSB_DT_CONFIG_SIZE;
        config.bDescriptorType = LIBUSB_DT_CONFIG;
        config.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
        config.bConfigurationValue = 1;
        config.interface = interfaces.data();
    }
};

// ---- Set-up and knobs ------------------------------------------------------

UsbCanSim::UsbCanSim(Install install) : installed_(install == Install::AsUsbApi) {
    // One default device is attached from the start, so a test that needs no special hardware can
    // skip set_devices.
    devices_.push_back(std::make_unique<Device>());
    if (installed_) {
        quorvex_set_settle_time(std::chrono::milliseconds(0));
        set_usb_api(this);
    }
}

UsbCanSim::~UsbCanSim() {
    if (installed_) {
        // The driver must close while this object is still its UsbApi: its closing calls then
        // reach the handles made here. With the order swapped they would go to another
        // implementation, holding pointers it did not create.
        quorvex_close();
        set_usb_api(nullptr);
    }
}

void UsbCanSim::set_devices(std::vector<SimUsbDevice> devices) {
    std::lock_guard lock(mutex_);
    // The new devices go in front and the detached ones behind. Moving the unique_ptrs leaves the
    // Device objects at their addresses, so the pointers inside open handles stay valid.
    for (auto &d : devices_) d->attached = false; // open handles of the old ones see them gone
    std::vector<std::unique_ptr<Device>> kept;
    for (auto &d : devices_) kept.push_back(std::move(d));
    devices_.clear();
    for (auto &spec : devices) devices_.push_back(std::make_unique<Device>(Device{std::move(spec), true}));
    // Keep the detached ones alive: handles may still point at them.
    for (auto &d : kept) devices_.push_back(std::move(d));
}

void UsbCanSim::connect(uint8_t channel, CanSim &bus) {
    std::lock_guard lock(mutex_);
    // The bus is borrowed, not owned: it must outlive its use here. Connecting a channel again
    // replaces its bus.
    buses_[channel] = &bus;
}

void UsbCanSim::set_reads_wait(bool on) {
    std::lock_guard lock(mutex_);
    reads_wait_ = on;
}

void UsbCanSim::set_echo(bool on) {
    std::lock_guard lock(mutex_);
    echo_ = on;
}

void UsbCanSim::queue_read(std::vector<uint8_t> bytes, int result) {
    std::lock_guard lock(mutex_);
    scripted_reads_.push_back({std::move(bytes), result});
}

// Joins the records into one scripted read, so three records arrive as a single transfer of 240
// bytes. It takes no lock itself, since the overload it ends in locks the mutex.
void UsbCanSim::queue_read(const std::vector<BulkRecord> &records) {
    std::vector<uint8_t> bytes;
    for (const BulkRecord &r : records) {
        auto b = r.bytes();
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    queue_read(std::move(bytes), 0);
}

void UsbCanSim::script_writes(std::vector<WriteStep> steps) {
    std::lock_guard lock(mutex_);
    // Replaces the steps still left over, whereas queue_read appends to its queue.
    write_steps_.assign(steps.begin(), steps.end());
}

void UsbCanSim::fail_next(const std::string &call, int code) {
    std::lock_guard lock(mutex_);
    // One failure is kept per call name, so a second one set before the first is used up replaces
    // it.
    fail_next_[call] = code;
}

void UsbCanSim::fail_control(uint8_t request, int code) {
    std::lock_guard lock(mutex_);
    fail_control_[request] = code;
}

void UsbCanSim::disconnect() {
    std::lock_guard lock(mutex_);
    for (auto &d : devices_)
        if (d->attached && d->spec.vendor_id == 0x1D50 && d->spec.product_id == 0x606F) d->attached = false;
    // Echoes and replies not yet read are lost with the adapter, and so is a half-received record,
    // whose bytes would otherwise shift every record sent after reconnect(). Scripted reads and
    // pending failures stay.
    waiting_.clear();
    out_partial_.clear();
}

void UsbCanSim::reconnect() {
    std::lock_guard lock(mutex_);
    // Takes the first detached adapter in the list. As the revived one is put in front, repeated
    // unplugging continues from the newest: address 4 comes back as 5, then as 6. The old Device
    // stays detached, so handles opened on it keep failing and the driver has to open the new one.
    for (size_t i = 0, n = devices_.size(); i < n; ++i) {
        const Device &d = *devices_[i];
        if (d.attached || d.spec.vendor_id != 0x1D50 || d.spec.product_id != 0x606F) continue;
        SimUsbDevice spec = d.spec;
        ++spec.address;
        // The same adapter under a new address, first in the list as before.
        devices_.insert(devices_.begin(), std::make_unique<Device>(Device{std::move(spec), true}));
        break;
    }
}

// ---- The log -----------------------------------------------------------------

std::vector<std::string> UsbCanSim::calls() const {
    // The log getters return copies made under the lock, so a test can examine them while another
    // thread is still making calls.
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ControlRequest> UsbCanSim::control_requests() const {
    std::lock_guard lock(mutex_);
    return control_;
}

std::vector<BulkRecord> UsbCanSim::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<BulkCall> UsbCanSim::bulk_calls() const {
    std::lock_guard lock(mutex_);
    return bulk_;
}

size_t UsbCanSim::bulk_reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void UsbCanSim::clear_log() {
    // Clears the records of past calls alone: the timestamp clock, queued data, pending failures
    // and counts of open resources carry on.
    std::lock_guard lock(mutex_);
    calls_.clear();
    control_.clear();
    sent_.clear();
    bulk_.clear();
    reads_ = 0;
}

int UsbCanSim::live_contexts() const {
    std::lock_guard lock(mutex_);
    return live_contexts_;
}

int UsbCanSim::open_handles() const {
    std::lock_guard lock(mutex_);
    // Closed handles stay in handles_ with open set to false, so they have to be filtered out
    // here.
    return static_cast<int>(std::count_if(handles_.begin(), handles_.end(), [](auto &h) { return h->open; }));
}

int UsbCanSim::live_device_lists() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(lists_.size());
}

int UsbCanSim::live_config_descriptors() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(configs_.size());
}

int UsbCanSim::claimed_interfaces() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Closing a handle drops its claims from this count even where they were not released one by
    // one.
    for (auto &h : handles_) n += h->open ? h->claimed : 0;
    return n;
}

// ---- UsbApi --------------------------------------------------------------------

std::optional<int> UsbCanSim::injected(const std::string &call) {
    calls_.push_back(call);
    auto it = fail_next_.find(call);
    if (it == fail_next_.end()) return std::nullopt;
    const int code = it->second;
    fail_next_.erase(it);
    return code;
}

// Compares addresses without dereferencing the argument, so a null or unknown handle gives
// nullptr. A closed handle is still found, and gone() rejects it by its open flag.
UsbCanSim::Handle *UsbCanSim::handle_of(libusb_device_handle *handle) {
    for (auto &h : handles_)
        if (reinterpret_cast<libusb_device_handle *>(h.get()) == handle) return h.get();
    return nullptr;
}

int UsbCanSim::init(libusb_context **context) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_init")) return *code;
    // The int is a liveness mark: 1 until exit, then 0. It stays allocated afterwards, so no later
    // context can get the same address, and a second exit of the same context does not lower the
    // count again.
    contexts_.push_back(std::make_unique<int>(1));
    ++live_contexts_;
    *context = reinterpret_cast<libusb_context *>(contexts_.back().get());
    return 0;
}

void UsbCanSim::exit(libusb_context *context) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_exit");
    for (auto &c : contexts_)
        if (reinterpret_cast<libusb_context *>(c.get()) == context && *c == 1) {
            *c = 0;
            --live_contexts_;
        }
}

ssize_t UsbCanSim::get_device_list(libusb_context *, libusb_device ***list) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_get_device_list")) return *code;
    std::vector<libusb_device *> attached;
    for (auto &d : devices_)
        if (d->attached) attached.push_back(reinterpret_cast<libusb_device *>(d.get()));
    // The extra slot holds the null that ends a libusb device list; the returned count leaves it
    // out.
    auto array = std::make_unique<libusb_device *[]>(attached.size() + 1);
    std::copy(attached.begin(), attached.end(), array.get());
    array[attached.size()] = nullptr;
    *list = array.get();
    // Assignment evaluates its right side first, but std::move only casts; the pointer is moved
    // out after array.get() has supplied the key. The map owns the array until free_device_list
    // erases it.
    lists_[array.get()] = std::move(array);
    return static_cast<ssize_t>(attached.size());
}

void UsbCanSim::free_device_list(libusb_device **list, int) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_free_device_list");
    // The unref argument is ignored, as devices are not reference-counted: they live as long as
    // the simulator.
    lists_.erase(list);
}

int UsbCanSim::get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_get_device_descriptor")) return *code;
    const Device *d = token<Device>(device);
    if (!d->spec.descriptor_readable) return LIBUSB_ERROR_IO;
    *descriptor = {};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->idVendor = d->spec.vendor_id;
    descriptor->idProduct = d->spec.product_id;
    // Index 0 means there is no such string. The others, 1 to 3, must match the choice made in
    // get_string_descriptor_ascii.
    descriptor->iManufacturer = d->spec.manufacturer.empty() ? 0 : 1;
    descriptor->iProduct = d->spec.product.empty() ? 0 : 2;
    descriptor->iSerialNumber = d->spec.serial_number.empty() ? 0 : 3;
    descriptor->bNumConfigurations = 1;
    return 0;
}

int UsbCanSim::get_active_config_descriptor(libusb_device *device, libusb_config_descriptor **config) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_get_active_config_descriptor")) return *code;
    const Device *d = token<Device>(device);
    // Fails before anything is allocated, so a caller that gets an error has no descriptor to
    // free.
    if (d->spec.config_result != 0) return d->spec.config_result;
    auto c = std::make_unique<Config>(d->spec.interfaces);
    *config = &c->config;
    configs_[&c->config] = std::move(c);
    return 0;
}

void UsbCanSim::free_config_descriptor(libusb_config_descriptor *config) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_free_config_descriptor");
    configs_.erase(config);
}

uint8_t UsbCanSim::get_bus_number(libusb_device *device) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_get_bus_number");
    return token<Device>(device)->spec.bus;
}

uint8_t UsbCanSim::get_device_address(libusb_device *device) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_get_device_address");
    return token<Device>(device)->spec.address;
}

int UsbCanSim::open(libusb_device *device, libusb_device_handle **handle) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_open")) return *code;
    Device *d = token<Device>(device);
    if (!d->attached) return LIBUSB_ERROR_NO_DEVICE;
    if (d->spec.open_result != 0) return d->spec.open_result;
    handles_.push_back(std::make_unique<Handle>(Handle{d, true, 0}));
    *handle = reinterpret_cast<libusb_device_handle *>(handles_.back().get());
    return 0;
}

void UsbCanSim::close(libusb_device_handle *handle) {
    std::lock_guard lock(mutex_);
    calls_.push_back("libusb_close");
    // The Handle is marked and not destroyed, so a call made with it afterwards is answered with
    // an error instead of reading freed memory.
    if (Handle *h = handle_of(handle)) h->open = false;
}

int UsbCanSim::reset_device(libusb_device_handle *handle) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_reset_device")) return *code;
    return gone(handle_of(handle)) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int UsbCanSim::set_auto_detach_kernel_driver(libusb_device_handle *handle, int) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_set_auto_detach_kernel_driver")) return *code;
    return gone(handle_of(handle)) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int UsbCanSim::claim_interface(libusb_device_handle *handle, int) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_claim_interface")) return *code;
    Handle *h = handle_of(handle);
    if (gone(h)) return LIBUSB_ERROR_NO_DEVICE;
    // Claims are counted per handle whatever the interface number, so claiming the same interface
    // twice counts as two.
    ++h->claimed;
    return 0;
}

int UsbCanSim::release_interface(libusb_device_handle *handle, int) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_release_interface")) return *code;
    Handle *h = handle_of(handle);
    if (h == nullptr || !h->open || h->claimed == 0) return LIBUSB_ERROR_NOT_FOUND;
    // The claim is given back even when the device is detached, and the error is reported
    // afterwards. A driver cleaning up after an unplug therefore still brings claimed_interfaces()
    // down to zero.
    --h->claimed;
    return h->device->attached ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int UsbCanSim::control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout_ms) {
    std::lock_guard lock(mutex_);
    ControlRequest logged{request_type, request, value, index, length, timeout_ms, {}};
    // Only host-to-device data is logged, because for an IN request the buffer has yet to be
    // filled. The request is recorded before any failure is decided, so refused attempts show in
    // control_requests() as well.
    if ((request_type & LIBUSB_ENDPOINT_IN) == 0) logged.data.assign(data, data + length);
    control_.push_back(logged);
    if (auto code = injected("libusb_control_transfer")) return *code;
    Handle *h = handle_of(handle);
    if (gone(h)) return LIBUSB_ERROR_NO_DEVICE;
    // Reached only with a live handle: a failure set for this request stays pending while the
    // device is gone or a failure of the whole call comes first.
    if (auto it = fail_control_.find(request); it != fail_control_.end()) {
        const int code = it->second;
        fail_control_.erase(it);
        return code;
    }
    if (request_type == 0xC1 && request == kRequestDeviceConfig) {
        const auto &reply = h->device->spec.device_config;
        // A shorter buffer gets the start of the reply, and the count returned tells the caller
        // how much was written.
        const size_t n = std::min<size_t>(length, reply.size());
        std::copy_n(reply.begin(), n, data);
        return static_cast<int>(n);
    }
    if (request_type != 0x41) return LIBUSB_ERROR_PIPE; // the adapter stalls what it does not know
    // The mode is kept per channel, numbered by the request's value, and decides the flags
    // collect_replies gives to replies. Sent records go by their own flags instead.
    if (request == kRequestMode && length >= 8) channel_fd_[static_cast<uint8_t>(value)] = load_le32(data + 4) & kModeFlagFd;
    if (request == kRequestDataBitTiming && length >= 20) {
        // prop_seg, phase_seg1, phase_seg2, sjw, brp on the adapter's 80 MHz clock.
        const uint32_t quanta = 1 + load_le32(data) + load_le32(data + 4) + load_le32(data + 8);
        const uint32_t brp = load_le32(data + 16);
        // The leading 1 in quanta is the sync segment. Segments of 5, 6 and 4 give 16 quanta,
        // which at brp 1 is 80,000,000 / 16 = 5,000,000 bit/s. A brp of 0 is skipped, as it would
        // divide by zero; the jump width at offset 12 has no part in the rate.
        if (auto bus = buses_.find(static_cast<uint8_t>(value)); bus != buses_.end() && brp != 0)
            bus->second->set_data_rate(kAdapterClock / (brp * quanta));
    }
    // Other host-to-device vendor requests, and ones too short to decode, are accepted in full
    // without effect.
    return length;
}

void UsbCanSim::take_record(std::span<const uint8_t> bytes) {
    BulkRecord r = BulkRecord::parse(bytes);
    sent_.push_back(r);
    // Queued before the frame reaches the bus, so the echo comes ahead of any reply to it. It
    // repeats the record, echo_id included, with a fresh timestamp.
    if (echo_) {
        BulkRecord echo = r;
        echo.timestamp = ++clock_;
        waiting_.push_back(echo.bytes());
    }
    auto bus = buses_.find(r.channel);
    // With no bus on the channel the frame is still logged and echoed, but nothing answers it.
    if (bus == buses_.end()) return;
    // Bit 31 marks an extended identifier of 29 bits; otherwise 11 bits count. The slave is then
    // cut from it by frame type: CAN FD identifier 0x00010203 gives 0x01 from bits 16 to 23, and
    // CAN 2.0 identifier 0x085 gives 1 from bits 7 to 10.
    const uint32_t id = r.id_word & 0x80000000u ? r.id_word & 0x1FFFFFFF : r.id_word & 0x7FF;
    const bool fd = (r.flags & 0x02) != 0;
    const auto slave = static_cast<uint8_t>(fd ? id >> 16 & 0xFF : id >> 7 & 0xF);
    const size_t n = canfd_dlc_bytes(r.dlc);
    // The record carries 64 data bytes whatever the frame's length, so only those the dlc stands
    // for go on the bus.
    bus->second->transmit(slave, id, std::span<const uint8_t>(r.data).first(n));
}

void UsbCanSim::collect_replies() {
    // Takes what is ready channel by channel in ascending order, so timestamps follow the order of
    // collection, not the moments at which replies fell due on different buses.
    for (auto &[channel, bus] : buses_) {
        const uint8_t flags = channel_fd_[channel] ? 0x06 : 0x00;
        for (auto &[id, data] : bus->take_ready()) {
            BulkRecord r = BulkRecord::received(channel, id > 0x7FF ? id | 0x80000000u : id, std::move(data), flags);
            r.timestamp = ++clock_;
            waiting_.push_back(r.bytes());
        }
    }
}

int UsbCanSim::bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                             int *transferred, unsigned int timeout_ms) {
    std::unique_lock lock(mutex_);
    bulk_.push_back({endpoint, length, timeout_ms});
    // Counted and logged ahead of every check, so failed and timed-out reads appear in
    // bulk_reads() too. The transferred count is zeroed next, which gives a caller a defined value
    // on the error returns.
    if (endpoint & LIBUSB_ENDPOINT_IN) ++reads_;
    *transferred = 0;
    if (auto code = injected("libusb_bulk_transfer")) return *code;
    if (gone(handle_of(handle))) return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;

    if (endpoint & LIBUSB_ENDPOINT_IN) {
        if (!scripted_reads_.empty()) {
            ScriptedRead s = std::move(scripted_reads_.front());
            scripted_reads_.pop_front();
            // The read has already left the queue, so bytes that do not fit the buffer are
            // dropped, not kept for the next read. The result is reported together with the bytes,
            // which lets a script combine data with an error.
            const size_t n = std::min(s.bytes.size(), static_cast<size_t>(length));
            std::copy_n(s.bytes.begin(), n, data);
            *transferred = static_cast<int>(n);
            return s.result;
        }
        collect_replies();
        if (waiting_.empty() && reads_wait_) {
            // The reply that falls due first within the time-out, if one does.
            const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            while (waiting_.empty() && Clock::now() < deadline) {
                // The mutex is released while sleeping; otherwise another thread could not send,
                // and the reply waited for might never be caused.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
                collect_replies();
            }
        }
        if (waiting_.empty()) return LIBUSB_ERROR_TIMEOUT;
        size_t at = 0;
        // Only whole records are handed over: a 512-byte buffer takes six, 480 bytes, and the rest
        // wait for the next read.
        while (!waiting_.empty() && at + kRecord <= static_cast<size_t>(length)) {
            std::copy(waiting_.front().begin(), waiting_.front().end(), data + at);
            waiting_.pop_front();
            at += kRecord;
        }
        *transferred = static_cast<int>(at);
        return 0;
    }

    // Without a script the whole buffer is accepted with success.
    WriteStep step{length, 0};
    if (!write_steps_.empty()) {
        step = write_steps_.front();
        write_steps_.pop_front();
    }
    const int moved = std::clamp(step.moved, 0, length);
    // The accepted bytes count even if the step reports an error, as in a transfer that stops
    // halfway. Steps that move 50 and then 30 bytes leave 50 waiting after the first and complete
    // one record on the second.
    out_partial_.insert(out_partial_.end(), data, data + moved);
    while (out_partial_.size() >= kRecord) {
        take_record(std::span<const uint8_t>(out_partial_).first(kRecord));
        out_partial_.erase(out_partial_.begin(), out_partial_.begin() + kRecord);
    }
    *transferred = moved;
    return step.result;
}

int UsbCanSim::get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                           int length) {
    std::lock_guard lock(mutex_);
    if (auto code = injected("libusb_get_string_descriptor_ascii")) return *code;
    Handle *h = handle_of(handle);
    if (gone(h)) return LIBUSB_ERROR_NO_DEVICE;
    const SimUsbDevice &d = h->device->spec;
    const std::string *text = index == 1 ? &d.manufacturer : index == 2 ? &d.product : index == 3 ? &d.serial_number
                                                                                                   : nullptr;
    if (text == nullptr || text->empty() || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // One byte is reserved for the terminator, so a 5-byte buffer gets at most 4 characters. The
    // return value does not count the terminator.
    const size_t n = std::min(text->size(), static_cast<size_t>(std::max(length - 1, 0)));
    std::memcpy(data, text->data(), n);
    data[n] = 0;
    return static_cast<int>(n);
}

} // namespace torva::sim
