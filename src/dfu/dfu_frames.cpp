/*
 * Turns DFU commands into bytes for the link, and bytes from the device into replies. A command
 * builder lays out its payload and passes it through build, which adds the link's data limit, to
 * serialize_dfu_command; that puts the code in front and, off CAN, wraps a serial head and
 * checksum around it. In the other direction parse_dfu_response_frame checks a serial frame and
 * hands its data to decode_dfu_response. No state is kept between calls, so a caller holding a
 * partial frame keeps the bytes and passes them again from the frame's start.
 */
#include "dfu/dfu_frames.h"

#include <fmt/format.h>

#include "core/crc.h"
#include "core/text.h"

namespace torva {
namespace {

// Big-endian, and the top byte of `v` is dropped silently, so callers run check_24_bits first.
void put_u24(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint8_t byte_sum(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return sum;
}

// The largest value that passes is 0xFFFFFF, the most put_u24 can carry.
Result<void> check_24_bits(uint64_t value) {
    if (value > kDfuMaxImageSize) return failf("DFU size or offset {} does not fit in 24 bits", value);
    return {};
}

Result<std::vector<uint8_t>> build(DfuCommandCode code, std::vector<uint8_t> payload, uint8_t address,
                                   ProtocolType protocol) {
    return serialize_dfu_command({code, std::move(payload), dfu_max_len(protocol), protocol}, address);
}

std::string version_text(std::span<const uint8_t> three) {
    return fmt::format("{}.{}.{}", three[0], three[1], three[2]);
}

// `expected` is the whole length counted from the frame's start, not the number of bytes still
// missing.
DfuFrameError not_enough(size_t expected, size_t actual) {
    return {DfuFrameError::Kind::NotEnoughData, expected, actual,
            fmt::format("data too short: expected {}, got {}", expected, actual)};
}

DfuFrameError invalid(std::string message) { return {DfuFrameError::Kind::Invalid, 0, 0, std::move(message)}; }

} // namespace

size_t dfu_max_len(ProtocolType protocol) { return protocol == ProtocolType::Can ? 8 : 64; }
// The 4 bytes taken off are the command code and the 24-bit offset that share the data with the
// image bytes. A full chunk therefore fills max_len exactly: 1 + 3 + 60 = 64.
size_t dfu_chunk_size(ProtocolType protocol) { return dfu_max_len(protocol) - 4; }

Result<std::vector<uint8_t>> build_can_dfu_payload(DfuCommand cmd) {
    // The 1 is the command code, which counts against the link's limit.
    if (1 + cmd.payload.size() > cmd.max_len) return failf("DATA length exceeds {} bytes", cmd.max_len);
    std::vector<uint8_t> data = std::move(cmd.payload);
    data.insert(data.begin(), static_cast<uint8_t>(cmd.code));
    return data;
}

// GetInfo to address 1 has no payload, so n is 1 and the frame is A5 01 01 F0 97: the first four
// bytes add up to 0x197, of which the low byte is kept.
Result<std::vector<uint8_t>> build_serial_dfu_frame(DfuCommand cmd, uint8_t address) {
    const size_t n = 1 + cmd.payload.size();
    // n travels in one byte, so 0xFF is a limit of its own, whatever max_len a caller sets.
    if (n > cmd.max_len || n > 0xFF) return failf("DATA length exceeds {} bytes", cmd.max_len);
    std::vector<uint8_t> frame = std::move(cmd.payload);
    frame.reserve(n + 4);
    const uint8_t head[] = {kDfuFrameHeader, address, static_cast<uint8_t>(n), static_cast<uint8_t>(cmd.code)};
    frame.insert(frame.begin(), std::begin(head), std::end(head));
    // The sum must be taken after the head is in place and before the checksum byte is added,
    // since it covers everything in front of itself.
    frame.push_back(byte_sum(frame));
    return frame;
}

Result<std::vector<uint8_t>> serialize_dfu_command(DfuCommand cmd, uint8_t address) {
    if (cmd.protocol == ProtocolType::Can || cmd.protocol == ProtocolType::CanFd)
        return build_can_dfu_payload(std::move(cmd));
    return build_serial_dfu_frame(std::move(cmd), address);
}

Result<std::vector<uint8_t>> build_get_info_cmd(uint8_t address, ProtocolType protocol) {
    return build(DfuCommandCode::GetInfo, {}, address, protocol);
}

Result<std::vector<uint8_t>> build_start_upgrade_cmd(uint8_t address, uint32_t image_size, ProtocolType protocol) {
    if (auto ok = check_24_bits(image_size); !ok) return std::unexpected(ok.error());
    std::vector<uint8_t> payload;
    put_u24(payload, image_size);
    // Guard, high byte first, then the data limit the link works with. With the size this makes 6
    // bytes, 7 with the code, which still fits a CAN 2.0 frame.
    payload.push_back(static_cast<uint8_t>(kDfuGuard >> 8));
    payload.push_back(static_cast<uint8_t>(kDfuGuard & 0xFF));
    payload.push_back(static_cast<uint8_t>(dfu_max_len(protocol)));
    return build(DfuCommandCode::StartUpgrade, std::move(payload), address, protocol);
}

Result<std::vector<uint8_t>> build_transfer_data_cmd(uint8_t address, uint32_t offset, std::span<const uint8_t> bytes,
                                                     ProtocolType protocol) {
    if (auto ok = check_24_bits(offset); !ok) return std::unexpected(ok.error());
    std::vector<uint8_t> payload;
    payload.reserve(bytes.size() + 8); // room for the frame around it: no second allocation
    put_u24(payload, offset);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return build(DfuCommandCode::TransferData, std::move(payload), address, protocol);
}

Result<std::vector<uint8_t>> build_transfer_done_cmd(uint8_t address, uint32_t crc32, ProtocolType protocol) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(crc32 >> 24), static_cast<uint8_t>(crc32 >> 16),
                                 static_cast<uint8_t>(crc32 >> 8), static_cast<uint8_t>(crc32)};
    return build(DfuCommandCode::TransferDone, std::move(payload), address, protocol);
}

Result<std::vector<uint8_t>> build_exit_upgrade_cmd(uint8_t address, uint8_t reason, ProtocolType protocol) {
    return build(DfuCommandCode::ExitUpgrade, {reason}, address, protocol);
}

std::string_view exit_upgrade_reason_name(uint8_t reason) {
    switch (reason) {
    case 1: return "FirmwareVersionMismatch";
    case 2: return "HardwareVersionMismatch";
    case 3: return "FirmwareFileCorrupted";
    case 4: return "Unknown";
    default: return "InvalidReason";
    }
}

// Takes bare data without head or checksum. The length checks count the code byte, so a DeviceInfo
// needs 1 + 3 + 3 = 7 bytes.
Result<DfuResponse> decode_dfu_response(uint8_t device_id, std::span<const uint8_t> data) {
    if (data.empty()) return fail("No data in response");
    switch (data[0]) {
    case 0xF0:
        if (data.size() < 7) return fail("Invalid device info response");
        return DfuDeviceInfo{device_id, version_text(data.subspan(1, 3)), version_text(data.subspan(4, 3))};
    case 0xF1:
        if (data.size() < 2) return fail("Invalid start upgrade response");
        return DfuStartUpgradeReply{device_id, data[1]};
    case 0xF2:
        if (data.size() < 4) return fail("Invalid transfer data response");
        // Big-endian, as put_u24 writes it: F2 00 01 2C gives offset 300.
        return DfuTransferDataReply{device_id, static_cast<uint32_t>(data[1] << 16 | data[2] << 8 | data[3])};
    case 0xF3:
        if (data.size() < 2) return fail("Invalid transfer done response");
        return DfuTransferDoneReply{device_id, data[1]};
    case 0xF4:
        if (data.size() < 2) return fail("Invalid exit upgrade response");
        return DfuExitUpgradeReply{device_id, data[1]};
    default: return fail("Unknown command type");
    }
}

// Failures come in two kinds that the caller must treat differently: NotEnoughData may succeed
// once more bytes arrive, while Invalid will fail again on the same bytes.
std::expected<std::pair<DfuResponse, size_t>, DfuFrameError> parse_dfu_response_frame(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::unexpected(not_enough(4, bytes.size()));
    if (bytes[0] != kDfuFrameHeader)
        return std::unexpected(
            invalid(fmt::format("Invalid response header: expected 0xA5, response: {}", dec_byte_list(bytes))));
    const size_t n = bytes[2];
    // This check keeps the reads up to bytes[n + 3] below inside the span.
    if (bytes.size() < n + 4) return std::unexpected(not_enough(n + 4, bytes.size()));
    const uint8_t sum = byte_sum(bytes.first(n + 3));
    if (sum != bytes[n + 3])
        return std::unexpected(invalid(fmt::format("Invalid checksum: expected {}, got {}", sum, bytes[n + 3])));
    // An empty frame can carry a correct checksum, but it has no code to decode.
    if (n == 0) return std::unexpected(invalid("No data in response"));
    auto reply = decode_dfu_response(bytes[1], bytes.subspan(3, n));
    // A frame that is sound but has an unknown code or too little data counts as Invalid, so the
    // caller does not wait for more.
    if (!reply) return std::unexpected(invalid(reply.error().message));
    return std::pair{std::move(*reply), n + 4};
}

uint32_t dfu_image_crc32(std::span<const uint8_t> image) { return crc32_words_padded(image); }

} // namespace torva
