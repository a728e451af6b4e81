// The driver's error texts and the 80-byte bulk record of the USB-to-CAN FD
// adapter (the gs_usb CAN FD host frame with a timestamp):
//   0 echo_id, 4 identifier (bit 31 extended, bit 29 error frame), 8 dlc,
//   9 channel, 10 flags, 11 reserved, 12 data (64), 76 timestamp;
// multi-byte fields little-endian.
#include <algorithm>

#include <fmt/format.h>

#include "can/canfd_dlc.h"
#include "can/quorvex_adapter.h"
#include "core/bytes.h"

namespace torva {
namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kDataOffset = 12;
// Data starts at 12 and 12 + 64 = 76, so a full payload ends exactly where the timestamp begins.
constexpr size_t kMaxData = 64;
constexpr size_t kTimestampOffset = 76;

} // namespace

// Codes outside -1 to -12, 0 included, give "Other error". The views point at string literals, so
// they stay valid for the whole run.
std::string_view usb_error_text(int code) {
    switch (code) {
    case -1: return "Input/Output Error";
    case -2: return "Invalid parameter";
    case -3: return "Access denied (insufficient permissions)";
    case -4: return "No such device (it may have been disconnected)";
    case -5: return "Entity not found";
    case -6: return "Resource busy";
    case -7: return "Operation timed out";
    case -8: return "Overflow";
    case -9: return "Pipe error";
    case -10: return "System call interrupted (perhaps due to signal)";
    case -11: return "Insufficient memory";
    case -12: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
    }
}

UsbCanFdError UsbCanFdError::usb(int code) { return {Kind::UsbError, std::string(usb_error_text(code)), code}; }

std::string UsbCanFdError::message() const {
    switch (kind) {
    case Kind::UsbError: return fmt::format("USB error: {}", text);
    case Kind::DeviceNotFound: return "Quorvex USB2CANFD device not found";
    case Kind::DeviceNotOpen: return "Device not open";
    case Kind::InvalidFrame: return fmt::format("Invalid frame: {}", text);
    case Kind::Timeout: return "Operation timeout";
    case Kind::ChannelNotStarted: return "Channel not started";
    }
    return "Unknown error";
}

UsbResult<UsbCanFdRecord> encode_usb_canfd_frame(const UsbCanFdFrame &frame) {
    // This must come before the copy below, which has no bound of its own and would run into the
    // timestamp from the 65th byte on.
    if (frame.data.size() > kMaxData)
        return std::unexpected(
            UsbCanFdError::invalid_frame(fmt::format("Data length {} exceeds 64 bytes", frame.data.size())));
    // Zeroing the whole record also sets the reserved byte 11 and pads the data area behind a
    // short payload.
    UsbCanFdRecord r{};
    store_le32(&r[0], frame.echo_id);
    // Identifier bits that don't fit are dropped without an error: a standard 0x801 goes out as
    // 0x001. Extended 0x18FF50E5 becomes 0x98FF50E5. Both masks also clear bit 29, so an error
    // frame's mark isn't sent.
    const uint32_t id =
        frame.is_extended ? (frame.can_id & 0x1FFFFFFF) | kUsbCanFdExtendedFlag : frame.can_id & 0x7FF;
    store_le32(&r[4], id);
    r[8] = canfd_dlc(frame.data.size());
    r[9] = frame.channel;
    r[10] = frame.flags;
    std::copy(frame.data.begin(), frame.data.end(), r.begin() + kDataOffset);
    store_le32(&r[kTimestampOffset], frame.timestamp);
    return r;
}

UsbResult<UsbCanFdFrame> decode_usb_canfd_frame(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    // Guards the fixed-offset reads below and keeps the start of the data range within the input.
    if (n < kHeaderBytes)
        return std::unexpected(UsbCanFdError::invalid_frame(fmt::format("Frame too short: {} bytes", n)));
    UsbCanFdFrame f;
    f.echo_id = load_le32(&bytes[0]);
    const uint32_t word = load_le32(&bytes[4]);
    // Error frames are tested first because either mask below would strip bit 29: 0x20000004 stays
    // as it is here, but would turn into 0x004 as a standard identifier.
    if (word & kUsbCanFdErrorFlag)
        f.can_id = word & ~(kUsbCanFdExtendedFlag | 1u << 30);
    else if (word & kUsbCanFdExtendedFlag)
        f.can_id = word & 0x1FFFFFFF;
    else
        f.can_id = word & 0x7FF;
    // Read from the raw word, since can_id has lost bit 31 by now.
    f.is_extended = (word & kUsbCanFdExtendedFlag) != 0;
    f.dlc = bytes[8];
    f.channel = bytes[9];
    f.flags = bytes[10];
    // With 20 bytes received and a dlc that stands for 64, end is min(20, 76) = 20 and 8 data
    // bytes are kept. f.dlc still holds the received code, so take the length from data.size().
    const size_t end = std::min(n, kDataOffset + canfd_dlc_bytes(f.dlc));
    f.data.assign(bytes.begin() + kDataOffset, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    // The timestamp fills bytes 76 to 79, so even a 79-byte record can't supply it.
    f.timestamp = n >= kUsbCanFdRecordBytes ? load_le32(&bytes[kTimestampOffset]) : 0;
    return f;
}

} // namespace torva
