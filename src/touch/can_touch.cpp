/*
 * Fetches one kind of touch data for one finger over CAN and turns it into sensor values. A
 * request's reply arrives as raw frames, which the reassembly checks and strips to a plain byte
 * string. The caller collects such strings for force, proximity and status and hands them to the
 * parser, which picks a layout by channel. No state is kept between calls, so the reassembly and
 * the parser can run on bytes from anywhere.
 */
#include "touch/can_touch.h"

#include <array>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "touch/touch_common.h"

namespace torva {
namespace {

constexpr auto T = kTouchTarget;
constexpr size_t kFrameBytes = 8;
// A frame is two header bytes (count and sequence, then type) followed by these six.
constexpr size_t kPayloadBytes = 6;

// Channel names, All and Reserved included.
std::string_view channel_name(TouchChannel c) {
    // The channel's numeric value is the index, so the order here must follow the enum; values
    // from 8 up read as Reserved.
    static constexpr std::array<std::string_view, 8> names{"Thumb", "ThumbAux", "Index", "Middle",
                                                           "Ring",  "Pinky",    "All",   "Reserved"};
    const auto v = static_cast<uint8_t>(c);
    return v < names.size() ? names[v] : std::string_view("Reserved");
}

// Low byte first: 0x34, 0x12 gives 0x1234. The caller must make sure that both bytes exist.
uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> d, size_t at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up 24 bits would
    // not fit a signed int.
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 | static_cast<uint32_t>(d[at + 2]) << 16 |
           static_cast<uint32_t>(d[at + 3]) << 24;
}

// Points 1 and 2 (12 bytes) or 1 to 3 (18 bytes) of force data; the caller checked the length.
void fill_forces(TouchFingerItem &it, std::span<const uint8_t> f, bool three_points) {
    // Each point takes three 16-bit values, six bytes, so point 2 starts at byte 6 and point 3 at
    // byte 12.
    it.normal_force1 = le16(f, 0);
    it.tangential_force1 = le16(f, 2);
    it.tangential_direction1 = le16(f, 4);
    it.normal_force2 = le16(f, 6);
    it.tangential_force2 = le16(f, 8);
    it.tangential_direction2 = le16(f, 10);
    if (!three_points) return;
    it.normal_force3 = le16(f, 12);
    it.tangential_force3 = le16(f, 14);
    it.tangential_direction3 = le16(f, 16);
}

} // namespace

Result<std::vector<uint8_t>> receive_can_touch_data(uint8_t slave, TouchChannel channel, uint8_t data_type) {
    // The finger channel travels in the identifier; the request's payload carries just the data
    // type.
    auto id = can2_identifier(slave, CanCommand::TouchSensorRead, static_cast<uint8_t>(channel));
    if (!id) return std::unexpected(id.error());
    const std::array<uint8_t, kFrameBytes> request{data_type, 0, 0, 0, 0, 0, 0, 0};
    auto reply = can2_request(Can2Reply::TouchData, slave, *id, request, 0);
    if (!reply) return std::unexpected(reply.error());
    TLOG_DEBUG(T, "Received touch data: can_id=0x{:X}, data_len={}", reply->can_id, reply->data.size());
    // A frame's type byte is only logged (the reassembly does): hands fill it
    // differently. A late reply of another data type is kept from answering
    // this request by the exchange, which tells touch replies apart by their
    // identifier alone.
    return reassemble_touch_frames(reply->data);
}

Result<std::vector<uint8_t>> reassemble_touch_frames(std::span<const uint8_t> data) {
    // Whole frames are required, so the fixed-size slices below stay within the data; 12 bytes
    // would fail here.
    if (data.size() % kFrameBytes != 0)
        return failf("Invalid frame data length: {}, must be multiple of 8", data.size());
    // Zero passes the multiple-of-8 test, so an empty reply needs its own check.
    if (data.empty()) return fail("No frames received");
    std::vector<uint8_t> joined;
    unsigned expected_total = 0, base_seq = 0;
    size_t base_pos = 0;
    bool started = false;
    for (size_t i = 0; i * kFrameBytes < data.size(); ++i) {
        const auto frame = data.subspan(i * kFrameBytes, kFrameBytes);
        // A first byte of 0x31 means three frames in the train, of which this is number 1.
        const unsigned total = frame[0] >> 4, seq = frame[0] & 0xF;
        const auto payload = frame.subspan(2, kPayloadBytes);
        TLOG_DEBUG(T, "Parsing touch frame {}: total={}, seq={}, type=0x{:02X}, data={}", i, total, seq, frame[1],
                   hex_byte_list(payload));
        // This test comes before the count check so that a new train may announce a different
        // total. Payloads joined so far are dropped, and positions count from this frame. Frame 0
        // has set `started` by then, so it needs no update here.
        if (seq == 1 && i > 0) {
            TLOG_DEBUG(T, "Detected new frame sequence start at frame {}, resetting", i);
            joined.clear();
            expected_total = total;
            base_seq = 1;
            base_pos = i;
            joined.insert(joined.end(), payload.begin(), payload.end());
            continue;
        }
        // A skipped frame adds no payload but still takes up a position. With 1, a skipped frame,
        // then 3, the order check passes and the final count fails with 2 of 3.
        if (started && total != expected_total) {
            TLOG_DEBUG(T, "Frame total mismatch at frame {}: expected {}, got {}, skipping", i, expected_total, total);
            continue;
        }
        // The first frame sets the numbering, whatever its sequence number; later ones must count
        // up from it.
        if (!started) {
            started = true;
            expected_total = total;
            base_seq = seq;
            base_pos = i;
        }
        // The expected number comes from the position since the base frame: base 1 at position 2
        // makes frame 4 expect 3. A gap or a swapped pair therefore fails the whole reply.
        const unsigned want = (base_seq + (i - base_pos)) % 256;
        if (seq != want) {
            TLOG_DEBUG(T, "Frame sequence mismatch at frame {}: expected {}, got {}", i, want, seq);
            return failf("Frame sequence mismatch: expected {}, got {}", want, seq);
        }
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    // Catches a train cut short at its end, which the order check can't see. Three frames give 18
    // bytes, so 18 / 6 must equal the announced 3.
    const size_t frames = joined.size() / kPayloadBytes;
    if (frames != expected_total) return failf("Incomplete frames: expected {}, got {}", expected_total, frames);
    return joined;
}

Result<TouchFingerItem> parse_touch_channel_data(TouchChannel channel, std::span<const uint8_t> force,
                                                 std::span<const uint8_t> proximity, std::span<const uint8_t> status) {
    TLOG_DEBUG(T, "Channel {} raw data - force({} bytes): {}, proximity({} bytes): {}, status({} bytes): {}",
               channel_name(channel), force.size(), hex_byte_list(force), proximity.size(), hex_byte_list(proximity),
               status.size(), hex_byte_list(status));
    // Lengths are tested as minimums because joined payloads come in steps of six bytes: a 4-byte
    // proximity value arrives in at least 6, and the rest is ignored.
    TouchFingerItem it;
    switch (channel) {
    case TouchChannel::Index:
    case TouchChannel::Middle:
    case TouchChannel::Ring:
        // Three points need 18 bytes, three full frames. Force and proximity are judged
        // separately, so one can be filled while the other stays 0.
        if (force.size() >= 18) fill_forces(it, force, true);
        if (proximity.size() >= 12) {
            it.self_proximity1 = le32(proximity, 0);
            it.self_proximity2 = le32(proximity, 4);
            it.mutual_proximity = le32(proximity, 8);
        }
        break;
    case TouchChannel::Thumb:
    case TouchChannel::Pinky: {
        const bool thumb = channel == TouchChannel::Thumb;
        const std::string_view name = channel_name(channel);
        // These two fingers have two force points and a single proximity value, so 12 and 4 bytes
        // are enough.
        if (force.size() >= 12) {
            fill_forces(it, force, false);
            if (thumb)
                TLOG_DEBUG(T,
                           "Thumb parsed: normal1={}, tangential1={}, dir1={}, normal2={}, tangential2={}, dir2={}",
                           it.normal_force1, it.tangential_force1, it.tangential_direction1, it.normal_force2,
                           it.tangential_force2, it.tangential_direction2);
        } else if (thumb) {
            TLOG_DEBUG(T, "Thumb force_data too short: {} bytes, need 12", force.size());
        }
        if (proximity.size() >= 4) {
            it.self_proximity1 = le32(proximity, 0);
            TLOG_DEBUG(T, "{} self_proximity1={}", name, it.self_proximity1);
        } else {
            TLOG_DEBUG(T, "{} proximity_data too short: {} bytes, need 4", name, proximity.size());
        }
        break;
    }
    // ThumbAux, All and Reserved are no single finger with a known layout, so they are an error
    // and not an item of zeros.
    default: return failf("Invalid channel: {}", channel_name(channel));
    }
    if (status.size() >= 2) it.status = le16(status, 0);
    return it;
}

} // namespace torva
