#include "can/can2_protocol.h"

#include <array>
#include <chrono>

#include "can/can_slots.h"
#include "core/log.h"

namespace torva {
namespace {

constexpr size_t kFrameBytes = 8;
constexpr size_t kChunkPayload = 6;
constexpr uint8_t kLastChunk = 0x80;

// One request and its reply on the request's identifier, as one exchange:
// frames still buffered for the identifier belong to an earlier request and
// are dropped first, and no other exchange that waits on the identifier runs
// meanwhile (the serial-number and firmware-version reads of one hand answer
// on the same one).
Result<CanFrame> exchange(uint8_t slave, uint32_t id, std::span<const uint8_t> data, uint8_t expected_frames,
                          std::chrono::milliseconds pause = {}) {
    return can_request(CanReplyKey::identifier(id), slave, id, data, id, expected_frames, pause);
}

// A received byte shown as a parameter: its name, or plain "Unknown".
std::string_view param_name(uint8_t b) {
    std::string_view name = to_text(static_cast<CanParam>(b));
    return name.starts_with("Unknown") ? std::string_view("Unknown") : name;
}

std::array<uint8_t, kFrameBytes> first_byte_frame(uint8_t first) { return {first, 0, 0, 0, 0, 0, 0, 0}; }

} // namespace

Result<uint32_t> can2_identifier(uint8_t slave, CanCommand command, uint8_t channel) {
    if (slave > 15) return fail("Invalid slave ID");
    return static_cast<uint32_t>(slave) << 7 | static_cast<uint32_t>(command) << 3 | (channel & 0x7u);
}

Result<void> send_can_data(uint8_t slave, CanCommand command, uint8_t channel, std::span<const uint8_t> data) {
    auto id = can2_identifier(slave, command, channel);
    if (!id) return std::unexpected(id.error());
    return can_send(slave, *id, data);
}

Result<std::vector<uint8_t>> get_can_params(uint8_t slave, CanParam param) {
    auto id = can2_identifier(slave, CanCommand::ParamRead, kCanChannelAll);
    if (!id) return std::unexpected(id.error());
    auto reply = exchange(slave, *id, first_byte_frame(static_cast<uint8_t>(param)), 1);
    if (!reply) return std::unexpected(reply.error());
    if (reply->data.empty())
        return failf("get_can_params: no response data, can_id: {:X}, address: {}", reply->can_id, param);
    const auto &d = reply->data;
    TLOG_DEBUG(kCan2Target, "get_can_params, resp_can_id: 0x{:X}, {}, data: {}", reply->can_id, param_name(d[0]),
               dec_byte_list(d));
    if (d[0] != static_cast<uint8_t>(param))
        return failf("get_can_params: address mismatch, expected: {}, got: {}", static_cast<uint8_t>(param), d[0]);
    return std::vector<uint8_t>(d.begin() + 1, d.end());
}

Result<void> set_can_params(uint8_t slave, CanParam param, std::span<const uint8_t> value) {
    if (value.size() > kFrameBytes - 1) return fail("data length must be <= 7");
    auto id = can2_identifier(slave, CanCommand::ParamConfig, kCanChannelAll);
    if (!id) return std::unexpected(id.error());
    auto data = first_byte_frame(static_cast<uint8_t>(param));
    std::copy(value.begin(), value.end(), data.begin() + 1);
    TLOG_DEBUG(kCan2Target, "set_can_params, slave_id: {}, address: {}, data: {}", slave, param, dec_byte_list(data));
    auto reply = exchange(slave, *id, data, 1);
    if (!reply) return std::unexpected(reply.error());
    if (reply->data.empty())
        return failf("set_can_params: no response data, can_id: {:X}, address: {}", reply->can_id, param);
    TLOG_DEBUG(kCan2Target, "set_can_params, resp_can_id: 0x{:X}, data: {}", reply->can_id,
               dec_byte_list(reply->data));
    return {};
}

Result<void> set_can_param_byte(uint8_t slave, CanParam param, uint8_t value) {
    return set_can_params(slave, param, std::span<const uint8_t>(&value, 1));
}

Result<std::vector<uint8_t>> get_can_multi_frames(uint8_t slave, MultiFrameReadType type) {
    auto id = can2_identifier(slave, CanCommand::MultiRead, kCanChannelAll);
    if (!id) return std::unexpected(id.error());
    auto reply = exchange(slave, *id, first_byte_frame(static_cast<uint8_t>(type)), 0, std::chrono::milliseconds(50));
    if (!reply) return std::unexpected(reply.error());
    if (reply->data.empty())
        return failf("get_can_multi_frames: no response data, can_id: {:X}, read_type: {}", reply->can_id, type);
    TLOG_DEBUG(kCan2Target, "get_can_multi_frames, resp_can_id: 0x{:X}, data: {}", reply->can_id,
               dec_byte_list(reply->data));
    return join_multi_frame_chunks(reply->data, type);
}

Result<std::vector<uint8_t>> join_multi_frame_chunks(std::span<const uint8_t> data, MultiFrameReadType type) {
    if (data.size() % kFrameBytes != 0) return fail("Invalid data length for multi-frame read");
    const auto address = static_cast<uint8_t>(type);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < data.size(); at += kFrameBytes) {
        auto chunk = data.subspan(at, kFrameBytes);
        // Every chunk names the item it carries: a chunk of the other item
        // (the serial number where the firmware version was asked) is no
        // part of this reply.
        if (chunk[0] != address) return failf("Unexpected address in chunk: {}, expected: {}", chunk[0], address);
        const size_t length = chunk[1] & 0x7F;
        if (length > kChunkPayload) return failf("Invalid length field in chunk: {}", length);
        out.insert(out.end(), chunk.begin() + 2, chunk.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        if (chunk[1] & kLastChunk) return out;
    }
    // Without the last chunk the item is cut short; a partial serial number
    // would pass for a whole one.
    return fail("Multi-frame read ended without its last chunk");
}

Result<std::vector<uint8_t>> send_can_cmd(uint8_t slave, CanCommand command, uint8_t channel) {
    auto id = can2_identifier(slave, command, channel);
    if (!id) return std::unexpected(id.error());
    auto reply = exchange(slave, *id, {}, 1);
    if (!reply) return std::unexpected(reply.error());
    if (reply->data.empty())
        return failf("send_can_cmd, no response data\uFF0Ccan_id: {:X}, cmd: {}", reply->can_id, command);
    TLOG_DEBUG(kCan2Target, "send_can_cmd, cmd: {}, resp_can_id: 0x{:X}, data: {}", command, reply->can_id,
               dec_byte_list(reply->data));
    return std::move(reply->data);
}

} // namespace torva
