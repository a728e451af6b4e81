// The hand's own CAN 2.0 command and parameter protocol.
//
// Every request is one classic frame on an 11-bit identifier
// (slave & 0xF) << 7 | command << 3 | channel; the hand answers on the same
// identifier. Only four bits carry the slave id, so ids above 15 are refused
// before anything is sent. The functions keep no state: they hand frames to
// can_send / can_receive and wait as long as the receive path does.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "can/can_slots.h"
#include "core/enums.h"
#include "core/result.h"

namespace torva {

inline constexpr std::string_view kCan2Target = "qv_torva_sdk::torva::api::can";

// The channel field that addresses the whole hand.
inline constexpr uint8_t kCanChannelAll = 6;

// The highest slave id an identifier carries.
inline constexpr uint8_t kMaxCan2Slave = 15;

// What a request's reply is, which tells the replies of one identifier
// apart (can/can_slots.h, CanReplyRule).
enum class Can2Reply : uint8_t {
    Param,       // a parameter read: the reply names the parameter (byte 0 of the request)
    Acknowledge, // a setting written: any reply data acknowledges it, unexamined
    Item,        // a multi-frame read: every chunk names the item (byte 0 of the request)
    TouchData,   // touch data of any type: a frame's type byte is not examined, so the identifier alone tells it
    Data,        // a command answered with data, unexamined
};

// What the reply to the request `request` on `id` looks like, and what a
// received reply could answer.
CanReplyRule can2_reply_rule(Can2Reply kind, uint32_t id, std::span<const uint8_t> request);

// One request on `id` and its reply, as one exchange (can_request) under
// the identifier's lock, judged by the kind of its reply. No reply (nothing
// came, or the receive failed) is said at Debug level.
Result<CanFrame> can2_request(Can2Reply kind, uint8_t slave, uint32_t id, std::span<const uint8_t> data,
                              uint8_t expected_frames, std::chrono::milliseconds pause = {});

// The identifier of a request; "Invalid slave ID", with an Error line that
// says why, for a slave above 15.
Result<uint32_t> can2_identifier(uint8_t slave, CanCommand command, uint8_t channel);

// Sends one frame and reads no reply (motion commands).
Result<void> send_can_data(uint8_t slave, CanCommand command, uint8_t channel, std::span<const uint8_t> data);

// Reads a parameter: the value bytes after the echoed address.
Result<std::vector<uint8_t>> get_can_params(uint8_t slave, CanParam param);

// Writes a parameter (at most 7 value bytes); any reply confirms it.
Result<void> set_can_params(uint8_t slave, CanParam param, std::span<const uint8_t> value);
Result<void> set_can_param_byte(uint8_t slave, CanParam param, uint8_t value);

// Reads a multi-frame item (firmware version, serial number) and joins the
// payloads of its chunks.
Result<std::vector<uint8_t>> get_can_multi_frames(uint8_t slave, MultiFrameReadType type);

// Sends a data-less command and returns the reply's data whole.
Result<std::vector<uint8_t>> send_can_cmd(uint8_t slave, CanCommand command, uint8_t channel);

// Joins the payloads of 8-byte multi-frame chunks of the item `type`, up to
// and including the chunk with the last-chunk bit; a reply without that
// chunk, or with a chunk whose address byte is not `type`, is an error.
Result<std::vector<uint8_t>> join_multi_frame_chunks(std::span<const uint8_t> data, MultiFrameReadType type);

} // namespace torva
