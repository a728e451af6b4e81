// The maker's USB-to-CAN FD adapter (USB 1D50:606F, gs_usb host protocol).
//
// One adapter per process, driven through libusb (can/usb_api.h): vendor
// control requests on endpoint 0 set up a channel, and every CAN or CAN FD
// frame crosses the USB as an 80-byte record on one bulk OUT and one bulk IN
// endpoint. Setting up a channel installs the driver's send and receive
// functions, bound to that channel, into the CAN slots (can/can_slots.h), so
// every CAN 2.0 request and every Modbus request in CAN FD frames then
// travels through the adapter.
//
// Entry points for opening handlers and for discovery:
//   list_quorvex_adapters()   the adapters attached (opens nothing of ours)
//   quorvex_channel_count()   opens the adapter when closed, gives its channels
//   quorvex_setup(...)        (re)configures one channel, gives its functions
//   quorvex_init(...)         quorvex_setup, then installs them
//   quorvex_close()           closes the adapter; the installed functions stay
//                             and then fail with "Device not open"
// All of them block the calling thread; all but the listing serialise on the
// adapter's lock, as do the installed send and receive functions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "can/can_slots.h"

namespace torva {

inline constexpr std::string_view kQuorvexTarget = "qv_torva_sdk::can::quorvex";

inline constexpr uint16_t kQuorvexVendorId = 0x1D50;
inline constexpr uint16_t kQuorvexProductId = 0x606F;

// The driver's error. Its message() is the text the host and the log see.
struct UsbCanFdError {
    enum class Kind : uint8_t { UsbError, DeviceNotFound, DeviceNotOpen, InvalidFrame, Timeout, ChannelNotStarted };

    Kind kind = Kind::UsbError;
    std::string text; // the detail of UsbError and InvalidFrame
    int usb_code = 0; // the libusb error code behind a UsbError (0: none)

    // "USB error: {}", "Quorvex USB2CANFD device not found", "Device not open",
    // "Invalid frame: {}", "Operation timeout", "Channel not started".
    std::string message() const;

    // A UsbError with the text of a libusb error code.
    static UsbCanFdError usb(int code);
    static UsbCanFdError usb(std::string text) { return {Kind::UsbError, std::move(text), 0}; }
    static UsbCanFdError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text), 0}; }
};

template <typename T = void> using UsbResult = std::expected<T, UsbCanFdError>;

// The text of a libusb error code ("Input/Output Error" ... "Other error").
std::string_view usb_error_text(int code);

// ---- Bulk records -----------------------------------------------------------

inline constexpr size_t kUsbCanFdRecordBytes = 80;
// echo_id of a frame received from the bus; any other value marks the
// adapter's echo of a frame sent by us (we send echo_id 0).
inline constexpr uint32_t kUsbCanFdReceivedEchoId = 0xFFFFFFFF;
inline constexpr uint32_t kUsbCanFdExtendedFlag = 1u << 31;
inline constexpr uint32_t kUsbCanFdErrorFlag = 1u << 29;
inline constexpr uint8_t kUsbCanFdFlagsFd = 0x06; // CAN FD format with bit-rate switch

struct UsbCanFdFrame {
    uint32_t echo_id = 0;
    uint32_t can_id = 0; // without flag bits; an error frame keeps bit 29
    uint32_t timestamp = 0;
    bool is_extended = false;
    uint8_t dlc = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data; // 0 to 64 bytes
};

using UsbCanFdRecord = std::array<uint8_t, kUsbCanFdRecordBytes>;

// The record of a frame to send: its dlc is computed from the data length
// (the frame's own dlc is not used), the data are zero-padded. More than 64
// data bytes are refused.
UsbResult<UsbCanFdRecord> encode_usb_canfd_frame(const UsbCanFdFrame &frame);

// One record, or the 12 to 79 bytes of a cut-off one (data cut to what
// arrived, timestamp 0); fewer than 12 bytes are refused.
UsbResult<UsbCanFdFrame> decode_usb_canfd_frame(std::span<const uint8_t> bytes);

// ---- The adapter ------------------------------------------------------------

struct UsbCanFdDeviceInfo {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    uint8_t bus_number = 0;
    uint8_t address = 0;
};

// Every attached adapter in USB device order, with its strings when it can be
// opened for them. Uses a USB context of its own and leaves nothing open.
UsbResult<std::vector<UsbCanFdDeviceInfo>> list_quorvex_adapters();

// The adapter's channel count, opening the adapter (the first attached one)
// when it is closed; it stays open, and no channel is set up.
UsbResult<uint8_t> quorvex_channel_count();

// Sets up `channel` for CAN 2.0 or CAN FD at the given rates (bit/s; 250k,
// 500k and 1M arbitration, 1M, 2M and 5M data; other rates fall back to 1M
// and 5M with a warning), opening the adapter when it is closed and reusing it
// when open. Waits for the adapter to settle and empties the channel's frame
// buffer (other channels' frames stay), then returns the CAN 2.0 or CAN FD
// send and receive functions bound to the channel, with the channel's
// exchange lock. Installs nothing. The adapter stays open when it was opened,
// also after a failure.
UsbResult<CanBackend> quorvex_setup(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate);

// quorvex_setup, then installs the channel's functions into the CAN slots
// (replacing what they held). A failure installs nothing.
UsbResult<void> quorvex_init(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate);

// In use: the channel's functions are installed in the CAN slots while a CAN
// device handler is open. quorvex_in_use: some channel is.
bool quorvex_channel_in_use(uint8_t channel);
bool quorvex_in_use();

// Releases and closes the adapter (also when closed) and empties its frame
// buffer. The functions installed in the CAN slots stay installed.
void quorvex_close();

// How long quorvex_init waits after starting a channel (100 ms); simulated
// adapters need none.
void quorvex_set_settle_time(std::chrono::milliseconds settle);

// Tests only: how many frames the driver holds in its frame buffer for
// `channel` (received, not yet asked for) whose identifier passes `which`.
size_t quorvex_frames_buffered(uint8_t channel, const std::function<bool(uint32_t can_id)> &which);

} // namespace torva
