/*
 * Builds and finds serial frames. MsgBuilder takes its prefix from kind_header once and pack_frame
 * then appends addresses, length, payload, padding and CRC in wire order. In the other direction
 * unpack_protobuf_frame searches for the magic and unpack_at checks each candidate, copying data
 * out only after the CRC matches. Both directions take sizes from frame_len, so they agree on the
 * padding.
 */
#include "proto/frame.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/crc.h"
#include "core/log.h"

namespace torva::proto {

std::string_view builder_type_name(BuilderType kind) {
    static constexpr std::array<std::string_view, 17> names = {
        "Kind0", "Kind1",  "Kind2",  "Kind3",  "Kind4", "Kind5",  "Kind6",  "Kind7", "Kind8",
        "Kind9", "Torva", "Kind11", "Kind12", "Kind13", "Kind14", "Kind15", "Kind16",
    };
    auto i = static_cast<size_t>(kind);
    // The table is indexed by value, so it needs an entry for 14 too; values above 16 give
    // "Unknown".
    return i < names.size() ? names[i] : "Unknown";
}

ModuleKind classify_module(uint8_t byte) {
    switch (byte) {
    case kModuleMcu: return ModuleKind::Mcu;
    case kModuleMtr: return ModuleKind::Mtr;
    case kModuleApp: return ModuleKind::App;
    // Leaves 0, 4 to 9, 254 and 255 as Invalid.
    default: return byte >= 10 && byte <= 253 ? ModuleKind::MtrBySlave : ModuleKind::Invalid;
    }
}

KindHeader kind_header(BuilderType kind) {
    auto k = static_cast<uint8_t>(kind);
    // Must come before the switch, where kind 10 would fall into the default and get a "ZKTM"
    // prefix.
    if (kind == BuilderType::Torva) return {{kFrameMagic.begin(), kFrameMagic.end()}, 0};
    std::vector<uint8_t> zktm = {'Z', 'K', 'T', 'M'};
    switch (k) {
    case 0: zktm.insert(zktm.end(), {0x00, 0x00}); return {zktm, 0};
    case 1: case 3: case 4: case 5: case 6: zktm.insert(zktm.end(), {0x01, k}); return {zktm, 1};
    case 11: case 12: zktm.insert(zktm.end(), {0x02, k}); return {zktm, 2};
    // The tail is header version, kind and a further 0x01: kind 13 ends in 02 0D 01, whereas kind
    // 11 above ends in 02 0B.
    default: zktm.insert(zktm.end(), {0x02, k, 0x01}); return {zktm, 2};
    }
}

namespace {

void put_be16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get_be32(const uint8_t *p) {
    // Each byte is widened first; shifting a promoted int by 24 could reach its sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Checks the candidate frame whose magic starts `frame` (which runs to the end
// of the buffer).
Result<UnpackedFrame> unpack_at(std::span<const uint8_t> frame) {
    // Guards the reads of the header bytes below.
    if (frame.size() < kFrameHeaderLen) return fail("Buffer too small for header");
    uint16_t len = static_cast<uint16_t>(frame[6] << 8 | frame[7]);
    size_t need = frame_len(len);
    // A length of 5 needs 12 + 5 + 3 = 20 bytes, of which the first 16 are covered by the CRC.
    if (frame.size() < need) return failf("Incomplete message: need {} bytes, have {}", need, frame.size());
    size_t covered = need - 4;
    if (crc32_words(frame.first(covered)) != get_be32(frame.data() + covered)) return fail("CRC32 validation failed");
    UnpackedFrame out;
    // The payload is cut at the stated length, so padding stays out of it; `frame` keeps the
    // padding and the CRC.
    out.payload.assign(frame.begin() + kFrameHeaderLen, frame.begin() + kFrameHeaderLen + len);
    out.frame.assign(frame.begin(), frame.begin() + need);
    out.payload_len = len;
    out.destination = frame[4];
    out.source = frame[5];
    return out;
}

} // namespace

MsgBuilder::MsgBuilder(BuilderType kind) : kind_(kind) {
    auto header = kind_header(kind);
    prefix_ = std::move(header.prefix);
    header_version_ = header.header_version;
    TLOG_DEBUG(kMsgBuilderTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: [{:x}]",
               builder_type_name(kind), static_cast<uint8_t>(kind), header_version_, fmt::join(prefix_, ", "));
}

Result<std::vector<uint8_t>> MsgBuilder::pack_frame(std::span<const uint8_t> payload, uint8_t source,
                                                    uint8_t destination) const {
    // Checked before the cast to 16 bits below, which would otherwise shorten the length silently.
    if (payload.size() > kMaxPayloadLen)
        return failf("Payload too large for a frame: {} bytes (at most {})", payload.size(), kMaxPayloadLen);
    std::vector<uint8_t> out;
    // frame_len already counts the four magic bytes, so they are taken off and the real prefix
    // length is added.
    out.reserve(prefix_.size() + frame_len(payload.size()) - kFrameMagic.size());
    out.insert(out.end(), prefix_.begin(), prefix_.end());
    out.push_back(destination);
    out.push_back(source);
    put_be16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), frame_pad_len(payload.size()), 0);
    // The CRC is computed over `out` before put_be32 appends to it, so it has to come last, after
    // the padding.
    put_be32(out, crc32_words(out));
    return out;
}

const MsgBuilder &msg_builder() {
    // Never destroyed: library threads (an update's transfer, a collector)
    // may still build frames while the host's process exits.
    static const auto *builder = new MsgBuilder(BuilderType::Torva);
    return *builder;
}

Result<UnpackedFrame> unpack_protobuf_frame(std::span<const uint8_t> buffer) {
    if (buffer.size() < kMinFrameLen) return failf("Buffer too small: {} bytes", buffer.size());
    std::optional<Error> first_error;
    // A magic must have at least one byte after it to count.
    for (size_t i = 0; i + kFrameMagic.size() < buffer.size(); ++i) {
        // The loop bound guarantees four readable bytes at `i`.
        if (!std::equal(kFrameMagic.begin(), kFrameMagic.end(), buffer.begin() + i)) continue;
        // A failed candidate moves the search on by one byte only, not by its stated length, so a
        // real frame that starts inside a false one is still found.
        auto frame = unpack_at(buffer.subspan(i));
        if (frame) return frame;
        // Later failures are dropped in favour of the first.
        if (!first_error) first_error = std::move(frame.error());
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return fail("Protobuf header not found");
}

} // namespace torva::proto
