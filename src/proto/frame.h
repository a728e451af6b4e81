// The serial frame of the protobuf hand and its builder and unpacker.
//
//   "QxVF" | dst | src | payload length (u16 BE) | payload | 0-3 zero pad | CRC-32 (BE)
//
// The CRC (crc32_words) covers every byte before it, a whole number of words.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace torva::proto {

inline constexpr std::string_view kMsgBuilderTarget = "qv_torva_sdk::proto::msg_builder";

inline constexpr std::array<uint8_t, 4> kFrameMagic = {'Q', 'x', 'V', 'F'};
inline constexpr size_t kFrameHeaderLen = 8;
inline constexpr size_t kMinFrameLen = 12;
inline constexpr size_t kMaxPayloadLen = 65535;

// Zero bytes between a payload of `len` bytes and the CRC.
constexpr size_t frame_pad_len(size_t len) { return (4 - len % 4) % 4; }
// Whole frame length for a payload of `len` bytes.
constexpr size_t frame_len(size_t len) { return kMinFrameLen + len + frame_pad_len(len); }
// The longest frame there can be: the message set's byte and text fields
// have no size limit, so any payload the length field can state may come.
inline constexpr size_t kMaxFrameLen = frame_len(kMaxPayloadLen);

// The maker's product kinds; the hand's own is Torva (10). 14 is unassigned.
enum class BuilderType : uint8_t {
    Kind0 = 0, Kind1 = 1, Kind2 = 2, Kind3 = 3, Kind4 = 4, Kind5 = 5, Kind6 = 6, Kind7 = 7,
    Kind8 = 8, Kind9 = 9, Torva = 10, Kind11 = 11, Kind12 = 12, Kind13 = 13, Kind15 = 15, Kind16 = 16,
};
std::string_view builder_type_name(BuilderType kind);

// What every frame of a product kind begins with: "QxVF" for the hand (header
// version 0), "ZKTM" and a version-dependent tail for the others.
struct KindHeader {
    std::vector<uint8_t> prefix;
    uint8_t header_version = 0;
};
KindHeader kind_header(BuilderType kind);

// What a module byte of a frame names.
enum class ModuleKind : uint8_t { Invalid = 0, Mcu = 1, Mtr = 2, App = 3, MtrBySlave = 4 };
ModuleKind classify_module(uint8_t byte);

inline constexpr uint8_t kModuleMcu = 1;
inline constexpr uint8_t kModuleMtr = 2;
inline constexpr uint8_t kModuleApp = 3;

// Packs payloads into frames for one product kind.
class MsgBuilder {
  public:
    explicit MsgBuilder(BuilderType kind);

    // The frame around `payload`. A payload longer than 65535 bytes does not
    // fit the length field and is refused.
    Result<std::vector<uint8_t>> pack_frame(std::span<const uint8_t> payload, uint8_t source,
                                            uint8_t destination) const;

    std::span<const uint8_t> header_prefix() const { return prefix_; }
    BuilderType kind() const { return kind_; }
    uint8_t header_version() const { return header_version_; }

  private:
    std::vector<uint8_t> prefix_;
    BuilderType kind_;
    uint8_t header_version_;
};

// The process-wide builder of the hand's frames, made (and logged) on first use.
const MsgBuilder &msg_builder();

struct UnpackedFrame {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame; // the whole frame, magic to CRC
    uint16_t payload_len = 0;
    uint8_t destination = 0;
    uint8_t source = 0;
};

// The first valid frame in `buffer`: bytes before its magic and after its end
// are ignored. A magic whose frame is short or fails its CRC is passed over
// and the search goes on; when no candidate is valid, the error is that of
// the first candidate ("Protobuf header not found" when there is none).
Result<UnpackedFrame> unpack_protobuf_frame(std::span<const uint8_t> buffer);

} // namespace torva::proto
