/*
 * Drives a USB to CAN FD adapter through libusb and offers each of its channels as a CanBackend.
 * One process-wide Adapter holds the USB handle and a buffer of received frames, both guarded by
 * its mutex. Set-up opens the adapter if needed, sends the bit timings, starts the channel and
 * then returns the backend. A receive looks in the buffer first, then does one bulk read and
 * buffers what it did not ask for, so exchanges on different channels can share the single IN
 * endpoint. Before a new request, stale replies are taken out through the backend's discard
 * function.
 */
#include "can/quorvex_adapter.h"

#include <algorithm>
#include <iterator>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "can/adapter_clock.h"
#include "can/can_slots.h"
#include "can/dfu_in_progress.h"
#include "can/usb_api.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/text.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kVendorIn = 0xC1;  // vendor request to the interface, device to host
constexpr uint8_t kVendorOut = 0x41; // vendor request to the interface, host to device
constexpr uint8_t kRequestBitTiming = 1;
constexpr uint8_t kRequestMode = 2;
constexpr uint8_t kRequestDeviceConfig = 5;
constexpr uint8_t kRequestDataBitTiming = 7;
constexpr unsigned kControlTimeoutMs = 1000;
constexpr unsigned kWriteTimeoutMs = 100;
// The longest one receive attempt waits on the bus. receive_time counts the same constant for each
// attempt, so the real wait and the announced one change together.
constexpr unsigned kReadTimeoutMs = 10;
constexpr unsigned kDrainTimeoutMs = 1; // the least a bulk read takes (0 would wait for ever)
constexpr size_t kDeviceConfigBytes = 12;
constexpr size_t kReadBufferBytes = 4096;
constexpr uint32_t kModeStart = 1;
constexpr uint32_t kModeFlagTimestamps = 0x10;
constexpr uint32_t kModeFlagFd = 0x100;
// Frames nobody asked for are kept up to this many; the oldest go first.
constexpr size_t kFrameBufferCap = 1024;

// Both commands are compared with bits 3 to 6 of a CAN 2.0 identifier: 0x58 >> 3 & 0xF is 11, and
// 0x68 gives 13.
constexpr uint8_t kCommandMultiRead = 11;
constexpr uint8_t kCommandTouchSensorRead = 13;

using BitTiming = std::array<uint8_t, 20>;

// prop_seg, phase_seg1, phase_seg2, sjw, brp on the adapter's 80 MHz clock.
BitTiming bit_timing(uint32_t prop, uint32_t phase1, uint32_t phase2, uint32_t sjw, uint32_t brp) {
    BitTiming t{};
    const uint32_t fields[] = {prop, phase1, phase2, sjw, brp};
    // Each field becomes a little-endian 32-bit word, at offsets 0, 4, 8, 12 and 16, which fills
    // the 20 bytes exactly.
    for (size_t f = 0; f < 5; ++f) store_le32(&t[f * 4], fields[f]);
    return t;
}

// The endpoint values are full addresses with the direction bit left in, as the bulk transfers
// take them.
struct BulkEndpoints {
    uint8_t interface = 0;
    uint8_t in = 0;
    uint8_t out = 0;
};

// The first alternate setting with a bulk IN and a bulk OUT endpoint (the
// last of each kind in it).
UsbResult<BulkEndpoints> find_bulk_endpoints(UsbApi &api, libusb_device *device) {
    libusb_config_descriptor *config = nullptr;
    if (int rc = api.get_active_config_descriptor(device, &config); rc < 0)
        return std::unexpected(UsbCanFdError::usb(rc));
    std::optional<BulkEndpoints> found;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor &alt = itf.altsetting[a];
            // Reset for each alternate setting, so an IN endpoint of one setting is never paired
            // with an OUT endpoint of another.
            std::optional<uint8_t> in, out;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type; the higher bits have
                // other uses and must be masked off before the comparison.
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN ? in : out) = ep.bEndpointAddress;
            }
            if (in && out) found = BulkEndpoints{alt.bInterfaceNumber, *in, *out};
        }
    }
    // The numbers were copied into found, so the descriptor can be freed here, ahead of both the
    // error and the success return.
    api.free_config_descriptor(config);
    if (!found) return std::unexpected(UsbCanFdError::usb(std::string("No bulk endpoints found")));
    return *found;
}

// Short pauses first, since most of the gain is in catching a prompt reply early. With limits 3
// and 6, attempts 0 to 2 pause 1 ms, 3 to 5 pause 2 ms and later ones 3 ms.
std::chrono::milliseconds pause_after(int attempt, int short_until, int medium_until) {
    return attempt < short_until ? 1ms : attempt < medium_until ? 2ms : 3ms;
}

// Whether a frame read from the adapter is one received from the bus: not the
// adapter's echo of a frame we sent, nor an error frame (Debug line).
bool received_data(const UsbCanFdFrame &f) {
    if (f.echo_id != kUsbCanFdReceivedEchoId) return false;
    if (f.can_id & kUsbCanFdErrorFlag) {
        TLOG_DEBUG(kQuorvexTarget, "CAN RX: skipping error frame can_id=0x{:X}, data={}", f.can_id,
                   hex_byte_list(f.data));
        return false;
    }
    return true;
}

// The one adapter of the process. Every member runs with `mutex` held.
class Adapter {
  public:
    // Public because callers lock it around a whole sequence, such as open, configure and start in
    // quorvex_setup. The members do not lock it themselves; as it is not recursive, doing so would
    // deadlock.
    std::mutex mutex;

    // The handle doubles as the open flag: open() sets it after its last step that can fail, and
    // close() clears it.
    bool is_open() const { return handle_ != nullptr; }
    uint8_t channels() const { return channels_; }

    UsbResult<void> open();
    void close();

    UsbResult<void> set_bittiming(uint8_t channel, const BitTiming &timing) {
        if (auto r = control_out(kRequestBitTiming, channel, timing); !r) return r;
        TLOG_DEBUG(kQuorvexTarget, "Quorvex set_bittiming: channel={}, timing={}", channel, hex_byte_list(timing));
        return {};
    }
    UsbResult<void> set_data_bittiming(uint8_t channel, const BitTiming &timing) {
        if (auto r = control_out(kRequestDataBitTiming, channel, timing); !r) return r;
        TLOG_DEBUG(kQuorvexTarget, "Quorvex set_data_bittiming: channel={}, timing={}", channel,
                   hex_byte_list(timing));
        return {};
    }
    UsbResult<void> configure_baudrates(uint8_t channel, uint32_t arbitration, uint32_t data);
    UsbResult<void> start_channel(uint8_t channel, bool fd, bool timestamps);

    UsbResult<void> send_frame(const UsbCanFdFrame &frame);
    UsbResult<std::vector<UsbCanFdFrame>> read_frames(unsigned timeout_ms = kReadTimeoutMs);
    UsbResult<std::optional<UsbCanFdFrame>> receive_frame(std::optional<uint8_t> channel,
                                                          std::optional<uint32_t> can_id);

    // The frame buffer: frames received but not yet asked for, by (channel, identifier).
    size_t buffered() const { return buffered_; }
    void clear_buffer() {
        for (const auto &[key, frames] : buffer_)
            for (const Buffered &b : frames) dropped(b.frame);
        buffer_.clear();
        buffered_ = 0;
    }
    // Takes the frames buffered under the keys that pass `take`, oldest first.
    template <typename Pred> std::vector<UsbCanFdFrame> take_buffered_if(Pred take) {
        // The map runs in key order, not in order of arrival, so the frames are gathered with
        // their sequence numbers first and sorted afterwards. Frames 5 and 9 of one key and 7 of
        // another come out as 5, 7, 9.
        std::vector<Buffered> taken;
        for (auto it = buffer_.begin(); it != buffer_.end();) {
            if (!take(it->first)) {
                ++it;
                continue;
            }
            // Subtracted before the erase, while the deque still has its size; moving the elements
            // out does not change that size.
            buffered_ -= it->second.size();
            std::move(it->second.begin(), it->second.end(), std::back_inserter(taken));
            it = buffer_.erase(it);
        }
        std::ranges::sort(taken, {}, &Buffered::seq);
        std::vector<UsbCanFdFrame> frames;
        frames.reserve(taken.size());
        for (auto &b : taken) frames.push_back(std::move(b.frame));
        return frames;
    }
    // Takes in what waits in the adapter now, without waiting: every frame
    // goes to the buffer. A failed read ends it (the next receive reports it).
    void take_in_waiting() {
        // The limit of 16 reads keeps a busy bus from holding the mutex without end. A batch of
        // nothing but echoes or error frames does not stop the loop; only an empty or failed read
        // does.
        for (int i = 0; i < 16; ++i) {
            auto batch = read_frames(kDrainTimeoutMs);
            if (!batch || batch->empty()) return;
            for (UsbCanFdFrame &f : *batch)
                if (received_data(f)) buffer_frame(std::move(f));
        }
    }
    // Drops what is buffered for one channel; the frames other channels' exchanges wait for stay.
    void clear_channel(uint8_t channel) {
        for (const UsbCanFdFrame &f :
             take_buffered_if([&](const std::pair<uint8_t, uint32_t> &key) { return key.first == channel; }))
            dropped(f);
    }
    // How many frames are buffered for `channel` with an identifier that passes `which`.
    size_t buffered_if(uint8_t channel, const std::function<bool(uint32_t)> &which) const {
        size_t n = 0;
        for (const auto &[key, frames] : buffer_)
            if (key.first == channel && which(key.second)) n += frames.size();
        return n;
    }
    // A frame received from the bus that nobody will read.
    static void dropped(const UsbCanFdFrame &f) { adapter_dropped_frame(f.can_id, f.data); }

  private:
    using Key = std::pair<uint8_t, uint32_t>;
    // The sequence number gives the order of arrival across all keys, which the separate deques
    // alone cannot tell.
    struct Buffered {
        uint64_t seq = 0;
        UsbCanFdFrame frame;
    };

    UsbResult<void> control_out(uint8_t request, uint8_t channel, std::span<const uint8_t> payload);
    // The error of a failed transfer. A vanished adapter is closed on the spot,
    // so that the next set-up opens it afresh once it is back.
    UsbCanFdError transfer_failed(int code);
    void buffer_frame(UsbCanFdFrame frame);
    std::optional<UsbCanFdFrame> take_buffered(std::optional<uint8_t> channel, std::optional<uint32_t> can_id);

    UsbApi *api_ = nullptr; // the API the open adapter was opened through
    libusb_context *context_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
    // The values from here to channels_ describe the adapter only while handle_ is set; open()
    // writes them just before it sets the handle.
    uint8_t interface_ = 0;
    uint8_t ep_in_ = 0x81;
    uint8_t ep_out_ = 0x02;
    uint8_t channels_ = 2;
    // Each deque is in order of arrival, so its front is the oldest frame of its key. A key whose
    // deque runs empty is erased, and buffered_ stays equal to the sum of all deque sizes.
    std::map<Key, std::deque<Buffered>> buffer_;
    size_t buffered_ = 0;
    // Not reset when the buffer is cleared; only the order of the numbers matters, not their
    // values.
    uint64_t next_seq_ = 0;
    std::array<uint8_t, kReadBufferBytes> read_buffer_{}; // one bulk IN read's records, reused
};

Adapter &adapter() {
    static auto *a = new Adapter; // process-wide, never destroyed
    return *a;
}

// Atomic because quorvex_set_settle_time writes it without taking the adapter's mutex.
std::atomic<std::chrono::milliseconds::rep> g_settle_ms{100};

// Opens the first device with the adapter's vendor and product numbers. Each failure undoes the
// steps before it in reverse order, and the members are written only after the last step that can
// fail, so a failed call leaves is_open() false. Callers check is_open() first, because the call
// would overwrite an open handle without closing it.
UsbResult<void> Adapter::open() {
    UsbApi &api = current_usb_api();
    libusb_context *context = nullptr;
    if (int rc = api.init(&context); rc < 0) return std::unexpected(UsbCanFdError::usb(rc));
    // Every path that does not keep the context ends it.
    auto give_up = [&](UsbCanFdError e) {
        api.exit(context);
        return std::unexpected(std::move(e));
    };

    libusb_device **list = nullptr;
    const ssize_t count = api.get_device_list(context, &list);
    if (count < 0) return give_up(UsbCanFdError::usb(static_cast<int>(count)));
    libusb_device *device = nullptr;
    for (ssize_t i = 0; i < count && device == nullptr; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is passed over, so that one bad device does not
        // hide the adapter further down the list.
        if (api.get_device_descriptor(list[i], &d) < 0) continue;
        if (d.idVendor == kQuorvexVendorId && d.idProduct == kQuorvexProductId) device = list[i];
    }
    if (device == nullptr) {
        api.free_device_list(list, 1);
        return give_up({UsbCanFdError::Kind::DeviceNotFound, {}, 0});
    }
    // Has to run before the list is freed, because device is only borrowed from that list and may
    // be gone afterwards.
    auto endpoints = find_bulk_endpoints(api, device);
    if (!endpoints) {
        api.free_device_list(list, 1);
        return give_up(endpoints.error());
    }
    libusb_device_handle *handle = nullptr;
    const int opened = api.open(device, &handle);
    api.free_device_list(list, 1); // an open handle keeps its own reference to the device
    if (opened < 0) return give_up(UsbCanFdError::usb(opened));
    // For failures after the device was opened: libusb wants every handle closed before its
    // context ends, so the handle goes first and give_up ends the context.
    auto drop_handle = [&](UsbCanFdError e) {
        api.close(handle);
        return give_up(std::move(e));
    };

    // Linux binds its own gs_usb driver to the adapter; libusb detaches it
    // when the interface is claimed and attaches it again on release.
    if (int rc = api.set_auto_detach_kernel_driver(handle, 1); rc < 0)
        TLOG_WARN(kQuorvexTarget, "Kernel driver auto-detach not available: {}", usb_error_text(rc));
    if (int rc = api.reset_device(handle); rc < 0)
        TLOG_WARN(kQuorvexTarget, "Device reset failed (may be OK): {}", usb_error_text(rc));
    if (int rc = api.claim_interface(handle, endpoints->interface); rc < 0)
        return drop_handle(UsbCanFdError::usb(rc));

    std::array<uint8_t, kDeviceConfigBytes> config{};
    const int got = api.control_transfer(handle, kVendorIn, kRequestDeviceConfig, 0, 0, config.data(),
                                         static_cast<uint16_t>(config.size()), kControlTimeoutMs);
    if (got < 0) {
        // From here on the interface is claimed too, so it is released before drop_handle closes
        // the handle.
        api.release_interface(handle, endpoints->interface);
        return drop_handle(UsbCanFdError::usb(got));
    }
    // Byte 3 is the channel count minus one; a shorter reply means one channel.
    channels_ = static_cast<uint8_t>((got >= 4 ? config[3] : 0) + 1);
    interface_ = endpoints->interface;
    ep_in_ = endpoints->in;
    ep_out_ = endpoints->out;
    TLOG_INFO(kQuorvexTarget, "Quorvex USB2CANFD opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
              interface_, ep_in_, ep_out_, channels_);
    api_ = &api;
    context_ = context;
    handle_ = handle;
    return {};
}

// Undoes open() in reverse order. A second call finds both pointers null and only clears the
// buffer and logs, so it may follow a close that transfer_failed already made. Buffered frames go
// as well, and a later open starts with none of them.
void Adapter::close() {
    if (handle_ != nullptr) {
        api_->release_interface(handle_, interface_); // a failure changes nothing here
        api_->close(handle_);
        handle_ = nullptr;
    }
    if (context_ != nullptr) {
        api_->exit(context_);
        context_ = nullptr;
    }
    clear_buffer();
    TLOG_INFO(kQuorvexTarget, "Quorvex USB2CANFD closed");
}

// After LIBUSB_ERROR_NO_DEVICE handle_ is null on return, so a caller must return the error at
// once and make no further transfer. Other codes leave the adapter open, and the next transfer may
// succeed.
UsbCanFdError Adapter::transfer_failed(int code) {
    if (code == LIBUSB_ERROR_NO_DEVICE && handle_ != nullptr) {
        TLOG_WARN(kQuorvexTarget, "Quorvex USB2CANFD disconnected");
        close();
    }
    return UsbCanFdError::usb(code);
}

// The channel travels as the request's value field, and the index field is 0. The payload is
// copied because libusb takes a pointer to non-const data even for an outgoing transfer.
UsbResult<void> Adapter::control_out(uint8_t request, uint8_t channel, std::span<const uint8_t> payload) {
    if (handle_ == nullptr) return std::unexpected(UsbCanFdError{UsbCanFdError::Kind::DeviceNotOpen, {}, 0});
    std::vector<uint8_t> data(payload.begin(), payload.end());
    const int rc = api_->control_transfer(handle_, kVendorOut, request, channel, 0, data.data(),
                                          static_cast<uint16_t>(data.size()), kControlTimeoutMs);
    if (rc < 0) return std::unexpected(transfer_failed(rc));
    return {};
}

UsbResult<void> Adapter::configure_baudrates(uint8_t channel, uint32_t arbitration, uint32_t data) {
    uint32_t brp = 1;
    switch (arbitration) {
    case 250'000: brp = 4; break;
    case 500'000: brp = 2; break;
    case 1'000'000: brp = 1; break;
    default: TLOG_WARN(kQuorvexTarget, "Unsupported arbitration baudrate: {}, using 1Mbps", arbitration);
    }
    // A bit is one sync quantum plus both phase segments: 1 + 63 + 16 = 80 quanta. At 80 MHz that
    // is 1 Mbit/s with brp 1, 500 kbit/s with brp 2 and 250 kbit/s with brp 4, so only the
    // prescaler changes between the rates.
    if (auto r = set_bittiming(channel, bit_timing(0, 63, 16, 16, brp)); !r) return r;

    // 1 + 12 + 3 = 16 quanta at 80 MHz make 5 Mbit/s. This is also the timing an unsupported rate
    // ends up with, after the warning. For 2 Mbit/s, brp 2 gives 40 MHz, divided by 1 + 15 + 4 =
    // 20 quanta.
    BitTiming data_timing = bit_timing(0, 12, 3, 3, 1); // 5 Mbit/s
    switch (data) {
    case 1'000'000: data_timing = bit_timing(0, 63, 16, 16, 1); break;
    case 2'000'000: data_timing = bit_timing(0, 15, 4, 4, 2); break;
    case 5'000'000: break;
    default: TLOG_WARN(kQuorvexTarget, "Unsupported data baudrate: {}, using 5Mbps", data);
    }
    if (auto r = set_data_bittiming(channel, data_timing); !r) return r;
    TLOG_INFO(kQuorvexTarget, "Quorvex baudrate configured: arb={}Mbps, data={}Mbps", arbitration / 1'000'000,
              data / 1'000'000);
    return {};
}

// Sends two little-endian 32-bit words, the mode and its flags. With fd and timestamps both set
// the flags are 0x110, so the payload is 01 00 00 00 10 01 00 00. The bit timings are sent before
// this call, as quorvex_setup does.
UsbResult<void> Adapter::start_channel(uint8_t channel, bool fd, bool timestamps) {
    const uint32_t flags = (timestamps ? kModeFlagTimestamps : 0) | (fd ? kModeFlagFd : 0);
    std::array<uint8_t, 8> mode{};
    store_le32(&mode[0], kModeStart);
    store_le32(&mode[4], flags);
    if (auto r = control_out(kRequestMode, channel, mode); !r) return r;
    TLOG_INFO(kQuorvexTarget, "Quorvex channel {} started (fd={}, hw_ts={})", channel, fd, timestamps);
    return {};
}

// Sends one encoded record, in several bulk transfers if need be. Success means that the adapter
// took all its bytes, not that the frame reached the bus.
UsbResult<void> Adapter::send_frame(const UsbCanFdFrame &frame) {
    if (handle_ == nullptr) return std::unexpected(UsbCanFdError{UsbCanFdError::Kind::DeviceNotOpen, {}, 0});
    auto record = encode_usb_canfd_frame(frame);
    if (!record) return std::unexpected(record.error());
    TLOG_DEBUG(kQuorvexTarget, "Quorvex TX: can_id=0x{:08X}, channel={}, data={}", frame.can_id, frame.channel,
               hex_byte_list(frame.data));
    size_t done = 0;
    while (done < record->size()) {
        const int want = static_cast<int>(record->size() - done);
        int moved = 0;
        const int rc = api_->bulk_transfer(handle_, ep_out_, record->data() + done, want, &moved, kWriteTimeoutMs);
        // Keeps the reported count between 0 and what was asked for, so done can never run past
        // the end of the record.
        moved = std::clamp(moved, 0, want);
        const bool partial = rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED;
        // A time-out or interruption that still moved bytes counts as progress: with 80 bytes to
        // send and 64 moved, the next turn sends the remaining 16. Starting over would put a
        // second, broken record into the stream. Each turn has its own 100 ms.
        if (rc < 0 && !(partial && moved > 0)) return std::unexpected(transfer_failed(rc));
        // A transfer that claims success without moving a byte would repeat forever.
        if (moved == 0) return std::unexpected(UsbCanFdError::usb(std::string("Bulk write transferred no data")));
        done += static_cast<size_t>(moved);
    }
    return {};
}

// Does one bulk read and splits it into records. An empty list means that nothing came in time; an
// error means that the transfer itself failed. Echoes and error frames are still in the list, and
// callers sort them out with received_data.
UsbResult<std::vector<UsbCanFdFrame>> Adapter::read_frames(unsigned timeout_ms) {
    if (handle_ == nullptr) return std::unexpected(UsbCanFdError{UsbCanFdError::Kind::DeviceNotOpen, {}, 0});
    std::span<uint8_t> bytes = read_buffer_;
    int got = 0;
    const int rc =
        api_->bulk_transfer(handle_, ep_in_, bytes.data(), static_cast<int>(bytes.size()), &got, timeout_ms);
    got = std::clamp(got, 0, static_cast<int>(bytes.size()));
    const bool partial = rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED;
    // Bytes that arrived before a time-out or interruption are already out of the adapter and
    // would be lost if this counted as a failure, so they are decoded as usual.
    if (rc < 0 && !(partial && got > 0)) {
        if (rc == LIBUSB_ERROR_TIMEOUT) return std::vector<UsbCanFdFrame>{};
        return std::unexpected(transfer_failed(rc));
    }
    std::vector<UsbCanFdFrame> frames;
    std::span<const uint8_t> rest(bytes.data(), static_cast<size_t>(got));
    while (rest.size() >= 12) { // a cut-off last record of 12 bytes or more still counts
        const size_t n = std::min(rest.size(), kUsbCanFdRecordBytes);
        // A record that does not decode is skipped, and the step to the next one stays the same,
        // so the records after it are still read at their right places. A tail of fewer than 12
        // bytes is dropped, not joined to the next read.
        if (auto f = decode_usb_canfd_frame(rest.first(n))) frames.push_back(std::move(*f));
        rest = rest.subspan(n);
    }
    return frames;
}

// Stores a frame under its channel and identifier. At the cap one frame goes for each that comes,
// so the buffer never holds more than 1024.
void Adapter::buffer_frame(UsbCanFdFrame frame) {
    if (buffered_ >= kFrameBufferCap) {
        auto oldest = buffer_.end();
        // Comparing the fronts is enough, since each deque is in order of arrival: with fronts 7,
        // 3 and 12, frame 3 is the oldest of the whole buffer, whichever channel it belongs to.
        for (auto it = buffer_.begin(); it != buffer_.end(); ++it)
            if (!it->second.empty() && (oldest == buffer_.end() || it->second.front().seq < oldest->second.front().seq))
                oldest = it;
        if (oldest != buffer_.end()) {
            TLOG_DEBUG(kQuorvexTarget, "Quorvex frame buffer full, dropping the oldest frame of can_id=0x{:X}",
                       oldest->first.second);
            dropped(oldest->second.front().frame);
            oldest->second.pop_front();
            --buffered_;
            if (oldest->second.empty()) buffer_.erase(oldest);
        }
    }
    // The key is copied out before the next line moves the frame away.
    const Key key{frame.channel, frame.can_id};
    buffer_[key].push_back({next_seq_++, std::move(frame)});
    ++buffered_;
}

// Takes one frame; a missing channel or identifier matches any. The take helper also lowers the
// count and erases a key it has emptied.
std::optional<UsbCanFdFrame> Adapter::take_buffered(std::optional<uint8_t> channel, std::optional<uint32_t> can_id) {
    auto take = [&](auto it) {
        UsbCanFdFrame f = std::move(it->second.front().frame);
        it->second.pop_front();
        --buffered_;
        if (it->second.empty()) buffer_.erase(it);
        return f;
    };
    // The oldest frame that fits: frames of one slave differ in identifier
    // by their length, and the replies must come out in the order they came in.
    auto oldest = buffer_.end();
    for (auto it = buffer_.begin(); it != buffer_.end(); ++it) {
        if (it->second.empty() || (channel && it->first.first != *channel) || (can_id && it->first.second != *can_id))
            continue;
        if (oldest == buffer_.end() || it->second.front().seq < oldest->second.front().seq) oldest = it;
    }
    if (oldest == buffer_.end()) return std::nullopt;
    return take(oldest);
}

// Returns the next fitting frame, after at most one USB read. An empty result means only that this
// attempt found none; frames for others may have been buffered meanwhile. If a read brings A for
// channel 1 and B and C for channel 0, a receive on channel 0 returns B, and A and C are buffered.
// The next call on channel 0 then returns C without touching USB.
UsbResult<std::optional<UsbCanFdFrame>> Adapter::receive_frame(std::optional<uint8_t> channel,
                                                               std::optional<uint32_t> can_id) {
    // The buffer comes first because whatever it holds arrived before anything still unread in the
    // adapter.
    if (auto f = take_buffered(channel, can_id)) return f;
    auto batch = read_frames();
    if (!batch) return std::unexpected(batch.error());
    std::optional<UsbCanFdFrame> chosen;
    for (UsbCanFdFrame &f : *batch) {
        if (!received_data(f)) continue;
        // Only the first fitting frame is chosen. Later ones join the buffer, which holds no other
        // fitting frame at this point, so they come out in their order of arrival.
        if (!chosen && (!channel || f.channel == *channel) && (!can_id || f.can_id == *can_id))
            chosen = std::move(f);
        else
            buffer_frame(std::move(f));
    }
    return chosen;
}

// ---- The functions installed in the CAN slots ---------------------------------

Result<void> send_on(uint8_t channel, uint32_t can_id, std::vector<uint8_t> data, bool fd) {
    UsbCanFdFrame frame;
    frame.can_id = can_id & 0x1FFFFFFF;
    // Decided by value: 0x7FF still goes out as a standard 11-bit identifier, 0x800 as an extended
    // one. A CAN FD request of slave 0x7F is extended, as the slave sits in bits 16 to 23.
    frame.is_extended = can_id > 0x7FF;
    frame.channel = channel;
    frame.flags = fd ? kUsbCanFdFlagsFd : 0;
    frame.data = std::move(data);
    UsbResult<void> sent;
    {
        Adapter &a = adapter();
        // Held for this one send only. The wait for the reply takes the mutex anew for each
        // attempt, so other channels can send in between.
        std::lock_guard lock(a.mutex);
        sent = a.send_frame(frame);
    }
    if (!sent) return fail((fd ? "Quorvex CANFD send error: " : "Quorvex send error: ") + sent.error().message());
    return {};
}

Result<void> quorvex_can_send(uint8_t channel, uint32_t can_id, std::vector<uint8_t> data) {
    return send_on(channel, can_id, std::move(data), false);
}

Result<void> quorvex_canfd_send(uint8_t channel, uint8_t slave, uint32_t can_id, std::vector<uint8_t> data) {
    TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave, can_id,
               hex_byte_list(data));
    return send_on(channel, can_id, std::move(data), true);
}

// One attempt under the mutex. The callers pause between attempts without it, which is what lets
// another channel's thread use the adapter meanwhile.
UsbResult<std::optional<UsbCanFdFrame>> receive_locked(uint8_t channel, std::optional<uint32_t> can_id,
                                                       bool report_backlog) {
    Adapter &a = adapter();
    std::lock_guard lock(a.mutex);
    if (report_backlog && a.buffered() > 10)
        TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD RX: frame_buffer has {} frames before recv", a.buffered());
    return a.receive_frame(channel, can_id);
}

bool is_multi_command(uint32_t expected) {
    const auto command = static_cast<uint8_t>(expected >> 3 & 0xF);
    return command == kCommandMultiRead || command == kCommandTouchSensorRead;
}

// With no identifier to wait for, the receive is patient: 200 attempts. Replies of several frames
// get 10 and single ones 8. Eight empty attempts take 80 ms of reads and 3 x 1 + 3 x 2 + 2 x 3 =
// 15 ms of pauses.
int can_receive_attempts(uint32_t expected, uint8_t expected_frames) {
    return expected == 0 ? 200 : (expected_frames >= 2 || is_multi_command(expected)) ? 10 : 8;
}

// The pauses after an empty read of a CAN 2.0 and of a CAN FD receive.
std::chrono::milliseconds can_pause(int attempt) { return pause_after(attempt, 3, 6); }
std::chrono::milliseconds canfd_pause(int attempt) { return pause_after(attempt, 5, 10); }

// How long `attempts` empty reads (attempt 0 first) and the pauses after them take.
std::chrono::milliseconds receive_time(int attempts, std::chrono::milliseconds (*pause)(int)) {
    // For a CAN FD receive outside an update, 20 reads of 10 ms make 200 ms and the pauses 5 x 1 +
    // 5 x 2 + 10 x 3 = 45 ms, 245 ms together. The pause function must be the one the receive loop
    // uses, or the announced time is wrong.
    return polled_receive_time(0, attempts, std::chrono::milliseconds(kReadTimeoutMs), pause);
}

// One reply to a CAN 2.0 request: the frame on `expected` (any identifier for
// 0), or the joined frames of a MultiRead or TouchSensorRead reply.
CanFrame quorvex_can_receive(uint8_t channel, uint32_t expected, uint8_t expected_frames) {
    const auto command = static_cast<uint8_t>(expected >> 3 & 0xF);
    const int attempts = can_receive_attempts(expected, expected_frames);
    const bool multi = expected != 0 && is_multi_command(expected);
    std::vector<uint8_t> collected;
    uint8_t counted = 0;
    // Every turn uses up an attempt, whether it finds nothing or a chunk, so 10 attempts join at
    // most 10 chunks.
    for (int i = 0; i < attempts; ++i) {
        auto got = receive_locked(channel, expected != 0 ? std::optional(expected) : std::nullopt, false);
        // A read error discards the chunks collected so far, while running out of attempts below
        // returns them.
        if (!got) {
            TLOG_WARN(kQuorvexTarget, "Quorvex receive error: {}", got.error().message());
            return {};
        }
        if (!*got) {
            adapter_sleep_for(can_pause(i));
            continue;
        }
        UsbCanFdFrame &f = **got;
        TLOG_DEBUG(kQuorvexTarget, "Quorvex CAN RX: got can_id=0x{:X}, expected=0x{:X}, data={}", f.can_id, expected,
                   hex_byte_list(f.data));
        const auto &d = f.data;
        // A MultiRead chunk needs its address and length bytes; a shorter
        // frame is no chunk and is returned as it came.
        const bool chunk = multi && !d.empty() && (command != kCommandMultiRead || d.size() >= 2);
        if (!chunk) return CanFrame{f.can_id, std::move(f.data)};
        // Chunks are joined whole, with their address and length bytes, in order of arrival. Bit 7
        // of the second byte marks the last one: 0x84 is a last chunk of length 4, 0x04 one with
        // more to follow. The reply ends at that mark and not at expected_frames.
        if (command == kCommandMultiRead) {
            collected.insert(collected.end(), d.begin(), d.end());
            ++counted;
            const bool last = (d[1] & 0x80) != 0;
            TLOG_DEBUG(kQuorvexTarget, "MultiRead frame {}: addr=0x{:X}, len={}, is_last={}", counted, d[0],
                       d[1] & 0x7F, last);
            if (last) return CanFrame{expected, std::move(collected)};
            continue;
        }
        // The high half of the first byte is the number of frames in the reply: 0x31 announces 3,
        // and the third frame counted completes it. If either half is zero the frame is returned
        // alone, under its own identifier, and anything collected before is dropped.
        const uint8_t total = d[0] >> 4;
        if (total == 0 || (d[0] & 0x0F) == 0) return CanFrame{f.can_id, std::move(f.data)};
        collected.insert(collected.end(), d.begin(), d.end());
        if (++counted == total) return CanFrame{expected, std::move(collected)};
    }
    // Out of attempts with part of a reply in hand: the part is returned under the expected
    // identifier, so a caller that needs the whole reply has to check its length.
    if (!collected.empty()) return CanFrame{expected, std::move(collected)};
    TLOG_DEBUG(kQuorvexTarget, "Quorvex receive timeout for CAN ID: 0x{:X}", expected);
    return {};
}

// The reply to a Modbus request in CAN FD frames: the first frame of the
// channel whose slave and master bytes (bits 16-23 and 8-15) are those of
// `expected`; other frames of the channel are dropped.
CanFrame quorvex_canfd_receive(uint8_t channel, uint8_t slave, uint32_t expected) {
    // For an expected identifier of 0x7F0108 the slave is 0x7F and the master 0x01. The low byte
    // is the request's length and is left out, since the reply's length may differ.
    const auto want_slave = static_cast<uint8_t>(expected >> 16);
    const auto want_master = static_cast<uint8_t>(expected >> 8);
    // Read once, so the number of attempts stays fixed even if an update starts or ends during the
    // wait.
    const bool dfu = dfu_in_progress();
    const int attempts = canfd_receive_attempts(dfu);
    TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD RX: waiting for slave=0x{:02X}, master=0x{:02X}, dfu={}", want_slave,
               want_master, dfu);
    for (int i = 0; i < attempts; ++i) {
        // Asks for any identifier of the channel, because the low byte of the reply's identifier
        // is not known beforehand; the comparison below sorts the frames.
        auto got = receive_locked(channel, std::nullopt, i == 0);
        if (!got) {
            TLOG_WARN(kQuorvexTarget, "Quorvex CANFD receive error: {}", got.error().message());
            return {};
        }
        if (!*got) {
            adapter_sleep_for(canfd_pause(i));
            continue;
        }
        UsbCanFdFrame &f = **got;
        const auto from_slave = static_cast<uint8_t>(f.can_id >> 16);
        const auto to_master = static_cast<uint8_t>(f.can_id >> 8);
        TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD RX: got can_id=0x{:08X}, slave=0x{:02X}, master=0x{:02X}", f.can_id,
                   from_slave, to_master);
        if (from_slave == want_slave && to_master == want_master) {
            TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD RX: matched for slave_id=0x{:02X}", slave);
            return CanFrame{f.can_id, std::move(f.data)};
        }
        // A frame of another pair uses up an attempt but brings no pause, so the next frame is
        // looked for at once. dropped() touches no member, so the mutex is not needed here.
        Adapter::dropped(f);
    }
    {
        Adapter &a = adapter();
        std::lock_guard lock(a.mutex);
        // Frames of this channel still in the buffer are dropped after a time-out, so that they do
        // not pile up or meet a later request. This relies on the channel's exchange lock: no
        // other exchange of the channel can be waiting for them.
        a.clear_channel(channel);
    }
    TLOG_DEBUG(kQuorvexTarget, "Quorvex CANFD timeout for slave_id=0x{:02X}, expected_can_id=0x{:08X}", slave,
               expected);
    return {};
}

// Drops frames buffered for the identifier of a new request (CAN 2.0), or for
// its slave and master (CAN FD), so that a late reply to an earlier request
// cannot answer it, and hands them back oldest first. `waiting_too`: first
// takes in what waits in the adapter unread.
std::vector<CanFrame> discard_on(uint8_t channel, uint32_t can_id, bool fd, bool waiting_too) {
    Adapter &a = adapter();
    std::lock_guard lock(a.mutex);
    // Unread frames have to reach the buffer before it is searched, or a late reply still in the
    // adapter would be missed here and read as the answer to the new request. Frames for other
    // keys stay buffered.
    if (waiting_too && a.is_open()) a.take_in_waiting();
    auto frames = a.take_buffered_if([&](const std::pair<uint8_t, uint32_t> &key) {
        if (key.first != channel) return false;
        // For CAN FD only bits 8 to 23 count: 0x7F0108 ^ 0x7F010D is 0x05, which the mask clears,
        // so both belong to slave 0x7F and master 0x01. CAN 2.0 needs the same identifier.
        return fd ? ((key.second ^ can_id) & 0xFFFF00) == 0 : key.second == can_id;
    });
    std::vector<CanFrame> dropped;
    dropped.reserve(frames.size());
    for (auto &f : frames) dropped.push_back(CanFrame{f.can_id, std::move(f.data)});
    return dropped;
}

// The exchanges on one channel take turns: a CAN FD receive drops the
// frames of its channel that it was not waiting for, and CAN 2.0 replies of
// one hand share their identifiers. Other channels' exchanges run meanwhile.
const std::shared_ptr<FifoMutex> &channel_exchange_lock(uint8_t channel) {
    // One lock for each value of a uint8_t, so the index below is always in range. The lock also
    // identifies its channel: quorvex_channel_in_use asks whether the CAN slots hold this very
    // object.
    static auto *locks = [] {
        auto *all = new std::array<std::shared_ptr<FifoMutex>, 256>; // process-wide, never destroyed
        for (auto &l : *all) l = std::make_shared<FifoMutex>();
        return all;
    }();
    return (*locks)[channel];
}

// The CAN 2.0 or CAN FD functions bound to `channel`.
CanBackend channel_backend(uint8_t channel, bool fd) {
    // The functions capture only the channel number and fetch the adapter at each call, so they go
    // on working after it was closed and set up again. The last one gives the longest receive
    // time; for CAN FD it asks about a running update at each call, as the receive itself does.
    if (fd)
        return {[channel](uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
                    return quorvex_canfd_send(channel, slave, id, std::move(data));
                },
                [channel](uint8_t slave, uint32_t id, uint8_t) -> Result<CanFrame> {
                    return quorvex_canfd_receive(channel, slave, id);
                },
                [channel](uint32_t id, bool waiting_too) { return discard_on(channel, id, true, waiting_too); },
                channel_exchange_lock(channel),
                [](uint32_t, uint8_t) { return receive_time(canfd_receive_attempts(dfu_in_progress()), canfd_pause); }};
    return {[channel](uint8_t, uint32_t id, std::vector<uint8_t> data) {
                return quorvex_can_send(channel, id, std::move(data));
            },
            [channel](uint8_t, uint32_t id, uint8_t frames) -> Result<CanFrame> {
                return quorvex_can_receive(channel, id, frames);
            },
            [channel](uint32_t id, bool waiting_too) { return discard_on(channel, id, false, waiting_too); },
            channel_exchange_lock(channel),
            [](uint32_t id, uint8_t frames) { return receive_time(can_receive_attempts(id, frames), can_pause); }};
}

} // namespace

// Uses a libusb context of its own and neither the Adapter nor its mutex, so it can run while the
// adapter is in use.
UsbResult<std::vector<UsbCanFdDeviceInfo>> list_quorvex_adapters() {
    UsbApi &api = current_usb_api();
    libusb_context *context = nullptr;
    if (int rc = api.init(&context); rc < 0) return std::unexpected(UsbCanFdError::usb(rc));
    libusb_device **list = nullptr;
    const ssize_t count = api.get_device_list(context, &list);
    if (count < 0) {
        api.exit(context);
        return std::unexpected(UsbCanFdError::usb(static_cast<int>(count)));
    }
    std::vector<UsbCanFdDeviceInfo> found;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (api.get_device_descriptor(list[i], &d) < 0) continue;
        if (d.idVendor != kQuorvexVendorId || d.idProduct != kQuorvexProductId) continue;
        UsbCanFdDeviceInfo info;
        info.bus_number = api.get_bus_number(list[i]);
        info.address = api.get_device_address(list[i]);
        libusb_device_handle *handle = nullptr;
        // A device that cannot be opened is still listed, with its bus number and address but
        // without the three texts.
        if (api.open(list[i], &handle) == 0) {
            auto text = [&](uint8_t index) -> std::optional<std::string> {
                // In a USB descriptor, string index 0 means that the device has no such string.
                if (index == 0) return std::nullopt;
                std::array<unsigned char, 256> buf{};
                const int n = api.get_string_descriptor_ascii(handle, index, buf.data(), 255);
                if (n < 0) return std::nullopt;
                std::string s(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(std::min(n, 255)));
                if (utf8_lossy(s) != s) return std::nullopt; // not valid UTF-8
                return s;
            };
            info.manufacturer = text(d.iManufacturer);
            info.product = text(d.iProduct);
            info.serial_number = text(d.iSerialNumber);
            api.close(handle);
        }
        found.push_back(std::move(info));
    }
    api.free_device_list(list, 1);
    api.exit(context);
    return found;
}

// Opens the adapter if needed and leaves it open, so a quorvex_setup that follows reuses the
// connection.
UsbResult<uint8_t> quorvex_channel_count() {
    Adapter &a = adapter();
    std::lock_guard lock(a.mutex);
    if (!a.is_open())
        if (auto r = a.open(); !r) return std::unexpected(r.error());
    return a.channels();
}

// Readies one channel and returns its backend without installing it. The order is fixed: open, bit
// timings, start, settle.
UsbResult<CanBackend> quorvex_setup(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate) {
    {
        Adapter &a = adapter();
        std::lock_guard lock(a.mutex);
        if (a.is_open()) {
            TLOG_INFO(kQuorvexTarget, "Quorvex device already open, reusing connection");
            // The other channels' frames stay, because their exchanges may be waiting for them.
            a.clear_channel(channel);
        } else if (auto r = a.open(); !r) {
            return std::unexpected(r.error());
        }
        // A failure here or in the start leaves the adapter open, unless it has vanished and was
        // closed; the next set-up then reuses the connection.
        if (auto r = a.configure_baudrates(channel, arbitration_rate, data_rate); !r) return std::unexpected(r.error());
        if (auto r = a.start_channel(channel, canfd, true); !r) return std::unexpected(r.error());
        // The mutex is held through this wait, 100 ms by default, so other channels neither send
        // nor receive until it is over.
        adapter_sleep_for(std::chrono::milliseconds(g_settle_ms.load()));
        a.clear_channel(channel);
    }
    TLOG_INFO(kQuorvexTarget, "Quorvex {} device initialized: channel={}, arb_baud={}, data_baud={}",
              canfd ? "CANFD" : "CAN", channel, arbitration_rate, data_rate);
    return channel_backend(channel, canfd);
}

// The backend is installed only after the set-up succeeded; on failure this function leaves the
// installed one in place.
UsbResult<void> quorvex_init(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate) {
    auto backend = quorvex_setup(channel, canfd, arbitration_rate, data_rate);
    if (!backend) return std::unexpected(backend.error());
    set_can_backend(std::move(*backend));
    return {};
}

// Recognises the adapter by the channel's exchange lock, which each backend made by
// channel_backend carries.
bool quorvex_channel_in_use(uint8_t channel) {
    return can_handler_open() && can_slots_hold(channel_exchange_lock(channel));
}

bool quorvex_in_use() {
    if (!can_handler_open()) return false;
    // The counter is unsigned because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (unsigned channel = 0; channel < 256; ++channel)
        if (can_slots_hold(channel_exchange_lock(static_cast<uint8_t>(channel)))) return true;
    return false;
}

// Leaves the CAN slots as they are: a backend still installed there then fails to send with a
// device-not-open error, and its receives return an empty frame, until the adapter is opened
// again.
void quorvex_close() {
    Adapter &a = adapter();
    std::lock_guard lock(a.mutex);
    a.close();
    TLOG_INFO(kQuorvexTarget, "Quorvex CAN device closed");
}

// Takes effect at the next quorvex_setup; a wait already running keeps its length.
void quorvex_set_settle_time(std::chrono::milliseconds settle) { g_settle_ms.store(settle.count()); }

// The predicate runs with the adapter's mutex held, so it must not call back into functions that
// lock it.
size_t quorvex_frames_buffered(uint8_t channel, const std::function<bool(uint32_t can_id)> &which) {
    Adapter &a = adapter();
    std::lock_guard lock(a.mutex);
    return a.buffered_if(channel, which);
}

} // namespace torva
