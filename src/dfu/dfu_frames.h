// The bootloader command set of the Vorn2 family and its frames.
//
// Five commands, each answered by one reply whose first data byte is the code
// of the command it answers. Over CAN 2.0 and CAN FD a command's data (code,
// then payload) is the data field of one frame and the reply's data field is
// decoded as it comes. On a serial line both travel in a frame
//
//   A5, address, n, n data bytes (code first), sum of all bytes before it mod 256
//
// Every function here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/enums.h"
#include "core/result.h"

// The two guard bytes of StartUpgrade: a constant of the device family that
// the bootloader checks before it starts an upgrade. A build setting
// (TORVA_DFU_GUARD in CMake).
#ifndef TORVA_DFU_GUARD
#error "TORVA_DFU_GUARD must be defined by the build"
#endif

namespace torva {

enum class DfuCommandCode : uint8_t {
    GetInfo = 0xF0,
    StartUpgrade = 0xF1,
    TransferData = 0xF2,
    TransferDone = 0xF3,
    ExitUpgrade = 0xF4,
};

inline constexpr uint16_t kDfuGuard = TORVA_DFU_GUARD;
static_assert(TORVA_DFU_GUARD >= 0 && TORVA_DFU_GUARD <= 0xFFFF, "TORVA_DFU_GUARD is two bytes");

inline constexpr uint8_t kDfuFrameHeader = 0xA5;
// Sizes and offsets travel in 24 bits: images must stay below 16 MiB.
inline constexpr uint64_t kDfuMaxImageSize = (uint64_t{1} << 24) - 1;
// The reason the library gives when it ends an upgrade (Unknown).
inline constexpr uint8_t kDfuExitReasonSent = 4;

// The longest data (code plus payload) a link carries: 8 over CAN 2.0, 64 on
// every other link.
size_t dfu_max_len(ProtocolType protocol);
// Image bytes per TransferData: 4 over CAN 2.0, 60 elsewhere.
size_t dfu_chunk_size(ProtocolType protocol);

// One command before serialisation.
struct DfuCommand {
    DfuCommandCode code = DfuCommandCode::GetInfo;
    std::vector<uint8_t> payload;
    size_t max_len = 64;
    ProtocolType protocol = ProtocolType::Modbus;
};

// Serialisers; they reuse the payload's storage. Data longer than max_len is
// refused ("DATA length exceeds {} bytes"): a programming error of the caller.
Result<std::vector<uint8_t>> build_serial_dfu_frame(DfuCommand cmd, uint8_t address);
Result<std::vector<uint8_t>> build_can_dfu_payload(DfuCommand cmd);
// A CAN payload for Can and CanFd, a serial frame for every other protocol.
Result<std::vector<uint8_t>> serialize_dfu_command(DfuCommand cmd, uint8_t address);

// The command builders. Image sizes and offsets of 2^24 or more are refused.
Result<std::vector<uint8_t>> build_get_info_cmd(uint8_t address, ProtocolType protocol);
Result<std::vector<uint8_t>> build_start_upgrade_cmd(uint8_t address, uint32_t image_size, ProtocolType protocol);
Result<std::vector<uint8_t>> build_transfer_data_cmd(uint8_t address, uint32_t offset, std::span<const uint8_t> bytes,
                                                     ProtocolType protocol);
Result<std::vector<uint8_t>> build_transfer_done_cmd(uint8_t address, uint32_t crc32, ProtocolType protocol);
Result<std::vector<uint8_t>> build_exit_upgrade_cmd(uint8_t address, uint8_t reason, ProtocolType protocol);

// The reason byte of ExitUpgrade: "FirmwareVersionMismatch" (1),
// "HardwareVersionMismatch" (2), "FirmwareFileCorrupted" (3), "Unknown" (4),
// "InvalidReason" for any other value.
std::string_view exit_upgrade_reason_name(uint8_t reason);

// The decoded replies; each carries the address of the device that replied.
struct DfuDeviceInfo {
    uint8_t device_id = 0;
    std::string firmware_version;
    std::string hardware_version;
};
struct DfuStartUpgradeReply {
    uint8_t device_id = 0;
    uint8_t status = 0;
};
struct DfuTransferDataReply {
    uint8_t device_id = 0;
    uint32_t next_offset = 0; // the image offset the device expects next
};
struct DfuTransferDoneReply {
    uint8_t device_id = 0;
    uint8_t status = 0;
};
struct DfuExitUpgradeReply {
    uint8_t device_id = 0;
    uint8_t reason = 0;
};
using DfuResponse =
    std::variant<DfuDeviceInfo, DfuStartUpgradeReply, DfuTransferDataReply, DfuTransferDoneReply, DfuExitUpgradeReply>;

// Decodes reply data (code first); bytes beyond what the code needs are ignored.
Result<DfuResponse> decode_dfu_response(uint8_t device_id, std::span<const uint8_t> data);

// Why a serial reply frame could not be taken. NotEnoughData ("data too
// short: expected {}, got {}") means: wait for more bytes.
struct DfuFrameError {
    enum class Kind : uint8_t { NotEnoughData, Invalid };
    Kind kind = Kind::Invalid;
    size_t expected = 0;
    size_t actual = 0;
    std::string message;
};

// Checks the frame at the start of `bytes` and decodes it; on success also
// returns the bytes it took (n + 4). Bytes after the frame are left alone.
std::expected<std::pair<DfuResponse, size_t>, DfuFrameError> parse_dfu_response_frame(std::span<const uint8_t> bytes);

// The checksum of an image sent with TransferDone: CRC-32 over little-endian
// words, a last partial word completed with zero bytes.
uint32_t dfu_image_crc32(std::span<const uint8_t> image);

} // namespace torva
