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

// ---- what a reply could answer ---------------------------------------------
//
// A reply comes on its request's identifier (the group); a parameter read's
// names its parameter, a multi-frame read's its item; touch data (whose
// frame type byte hands fill as they like), an acknowledgement or a
// command's data names nothing more: the three data types of one touch
// channel are one reply shape.

constexpr uint64_t kNoDetail = uint64_t{1} << 32;

ReplyShape can2_shape(uint32_t id, uint64_t detail) {
    const uint64_t group = uint64_t{2} << 24 | (id & 0x7FF);
    return {group, group << 33 | detail};
}

} // namespace

CanReplyRule can2_reply_rule(Can2Reply kind, uint32_t id, std::span<const uint8_t> request) {
    const uint8_t first = request.empty() ? 0 : request[0];
    CanReplyRule rule;
    switch (kind) {
    case Can2Reply::Param:
    case Can2Reply::Item: rule.shape = can2_shape(id, first); break;
    case Can2Reply::TouchData:
    case Can2Reply::Acknowledge:
    case Can2Reply::Data: rule.shape = can2_shape(id, kNoDetail); break;
    }
    rule.values = kind != Can2Reply::Acknowledge;
    rule.group_acknowledges = kind == Can2Reply::Acknowledge;
    // A setting written names what it writes in its first byte.
    if (kind == Can2Reply::Acknowledge && !request.empty()) rule.writes = {uint64_t{2} << 32 | (id & 0x7FF), first, 1};
    rule.form = [kind, id](std::span<const uint8_t> d, bool whole) -> std::optional<ReplyForm> {
        switch (kind) {
        case Can2Reply::Param: return ReplyForm::of(can2_shape(id, d[0]));
        case Can2Reply::Item:
            // One chunk dropped counts when it closes its item.
            if (d.size() < 2 || (!whole && (d[1] & 0x80) == 0)) return std::nullopt;
            return ReplyForm::of(can2_shape(id, d[0]));
        case Can2Reply::TouchData:
            // One frame dropped counts when it starts its train.
            if (d.empty() || (!whole && (d[0] & 0x0F) > 1)) return std::nullopt;
            return ReplyForm::of(can2_shape(id, kNoDetail));
        case Can2Reply::Acknowledge: return ReplyForm::group_of(can2_shape(id, kNoDetail), true);
        case Can2Reply::Data: break;
        }
        return ReplyForm::group_of(can2_shape(id, kNoDetail));
    };
    return rule;
}

namespace {

// A received byte shown as a parameter: its name, or plain "Unknown".
std::string_view param_name(uint8_t b) {
    std::string_view name = to_text(static_cast<CanParam>(b));
    return name.starts_with("Unknown") ? std::string_view("Unknown") : name;
}

std::array<uint8_t, kFrameBytes> first_byte_frame(uint8_t first) { return {first, 0, 0, 0, 0, 0, 0, 0}; }

} // namespace

// Frames still buffered for the identifier belong to an earlier request and
// are dropped first, and no other exchange that waits on the identifier runs
// meanwhile (the serial-number and firmware-version reads of one hand answer
// on the same one). A request that got no reply says why at Debug level ("No
// response from slave" when nothing came, else the receive's failure): its
// callers' error texts reach no log line, and a getter returns only its
// failure value.
Result<CanFrame> can2_request(Can2Reply kind, uint8_t slave, uint32_t id, std::span<const uint8_t> data,
                              uint8_t expected_frames, std::chrono::milliseconds pause) {
    auto reply = can_request(CanReplyKey::identifier(id), slave, id, data, id, expected_frames, pause,
                             can2_reply_rule(kind, id, data));
    if (!reply)
        TLOG_DEBUG(kCan2Target, "CAN 2.0 request (slave_id: {}, can_id: 0x{:X}) failed: {}", slave, id,
                   reply.error().message);
    else if (reply->data.empty())
        TLOG_DEBUG(kCan2Target, "CAN 2.0 request (slave_id: {}, can_id: 0x{:X}) failed: No response from slave", slave,
                   id);
    return reply;
}

Result<uint32_t> can2_identifier(uint8_t slave, CanCommand command, uint8_t channel) {
    if (slave > kMaxCan2Slave) {
        TLOG_ERROR(kCan2Target,
                   "CAN 2.0 request for slave id {} refused: its identifier holds 4 bits of the slave id (0-{}) and "
                   "would reach slave {}; nothing sent",
                   slave, kMaxCan2Slave, slave & kMaxCan2Slave);
        return fail("Invalid slave ID");
    }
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
    auto reply = can2_request(Can2Reply::Param, slave, *id, first_byte_frame(static_cast<uint8_t>(param)), 1);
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
    auto reply = can2_request(Can2Reply::Acknowledge, slave, *id, data, 1);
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
    auto reply = can2_request(Can2Reply::Item, slave, *id, first_byte_frame(static_cast<uint8_t>(type)), 0,
                              std::chrono::milliseconds(50));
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
    auto reply = can2_request(Can2Reply::Data, slave, *id, {}, 1);
    if (!reply) return std::unexpected(reply.error());
    if (reply->data.empty())
        return failf("send_can_cmd, no response data\uFF0Ccan_id: {:X}, cmd: {}", reply->can_id, command);
    TLOG_DEBUG(kCan2Target, "send_can_cmd, cmd: {}, resp_can_id: 0x{:X}, data: {}", command, reply->can_id,
               dec_byte_list(reply->data));
    return std::move(reply->data);
}

} // namespace torva
