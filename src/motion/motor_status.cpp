/*
 * Builds a MotorStatus from whichever transport get_motor_status is given by choose_path. The
 * protobuf link answers one request with byte strings, CAN 2.0 needs four reads that
 * create_motor_status_from_can merges, and the register path reads one block of 24 words. Byte
 * values are multiplied by 10 on both byte-based paths, whereas register words use status_factor,
 * which the public scaling functions share. A failed read or lookup returns an error in place of a
 * partly filled status.
 */
#include "motion/motor_status.h"

#include <algorithm>
#include <array>

#include <fmt/ranges.h>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "motion/command_values.h"
#include "proto/decoder.h"
#include "proto/requests.h"
#include "proto/serial_context.h"

namespace torva::motion {
namespace {

constexpr size_t kCanReplyBytes = 8;
constexpr size_t kCanValueOffset = 2;
// Two skipped bytes plus six values make eight, so a reply that passes the length check can be
// indexed for every finger.
static_assert(kCanValueOffset + kStatusFingers == kCanReplyBytes);
static_assert(kStatusFingers == kFingerCount);

// The type lookup comes first, so its error is returned even on a CAN 2.0 connection, where the
// type has no influence on the factor.
Result<uint16_t> status_factor(DeviceContext &ctx, uint8_t slave) {
    auto type = recorded_hardware_type(ctx, slave);
    if (!type) return std::unexpected(type.error());
    const bool times_ten =
        (uses_first_register_family(*type) && ctx.rtu.has_value()) || ctx.protocol == ProtocolType::Can;
    return times_ten ? 10 : 1;
}

// The block holds four groups of six words: positions at 0-5, speeds at 6-11, currents at 12-17,
// states at 18-23. FingerId 2 (i = 1) therefore takes words 1, 7, 13 and 19.
Result<MotorStatus> status_from_registers(DeviceContext &ctx, uint8_t slave) {
    auto values = ctx.read_input_registers_once(slave, kStatusRegister, kStatusRegisterCount);
    if (!values) return std::unexpected(values.error());
    if (values->size() < kStatusRegisterCount)
        return failf("get_motor_status: invalid values length, {}", values->size());
    auto factor = status_factor(ctx, slave);
    if (!factor) return std::unexpected(factor.error());
    const uint16_t *v = values->data();
    // The product is cut to 16 bits, which keeps negative values right: -50 arrives as 65486,
    // times 10 is 654860, which wraps to 65036 and reads as -500 when signed.
    auto scaled = [&](size_t i) { return static_cast<uint16_t>(v[i] * *factor); };
    MotorStatus s;
    for (size_t i = 0; i < kStatusFingers; ++i) {
        s.positions[i] = scaled(i);
        // Speeds and currents are signed: the two's-complement reading of the scaled value.
        s.speeds[i] = static_cast<int16_t>(scaled(kStatusFingers + i));
        s.currents[i] = static_cast<int16_t>(scaled(2 * kStatusFingers + i));
        // States are codes, not quantities, so they skip the factor.
        s.states[i] = motor_state_code(static_cast<uint8_t>(v[3 * kStatusFingers + i] & 0xFF));
    }
    return s;
}

Result<MotorStatus> status_from_can(DeviceContext &ctx, uint8_t slave) {
    // The entry itself is not used; the lookup makes an unknown slave fail before any command is
    // sent.
    if (auto info = ctx.slave_info(slave); !info) return std::unexpected(info.error());
    // This order must match the parameters of create_motor_status_from_can, since the replies are
    // passed on by index.
    constexpr std::array<CanCommand, 4> kReads = {CanCommand::PositionRead, CanCommand::SpeedRead,
                                                  CanCommand::CurrentRead, CanCommand::StateRead};
    std::array<std::vector<uint8_t>, 4> replies;
    // The reads run one after another, so the four fields are not a single snapshot; the first
    // failure drops the replies already gathered.
    for (size_t i = 0; i < kReads.size(); ++i) {
        auto reply = send_can_cmd(slave, kReads[i], kCanChannelAll);
        if (!reply) return std::unexpected(reply.error());
        replies[i] = std::move(*reply);
    }
    return create_motor_status_from_can(replies[0], replies[1], replies[2], replies[3]);
}

Result<MotorStatus> status_from_protobuf(DeviceContext &ctx, uint8_t slave) {
    proto::pb::UMainToMtr query;
    query.mutable_finger_status_req()->set_req(true);
    auto frame = proto::encode_mcu_to_mtr(query, slave);
    if (!frame) return std::unexpected(frame.error());
    auto payload = protobuf_request(ctx, *frame, proto::kMainBoardReplyTimeout);
    if (!payload) return std::unexpected(payload.error());
    auto reply = proto::decode_as<proto::pb::UMtrToMain>(*payload);
    // The tests run left to right: the decode must have succeeded before the reply is examined,
    // and the list must be non-empty before entry 0 is taken.
    if (!reply || !reply->has_motor_feedback() || reply->motor_feedback().current_finger_status_size() == 0)
        return fail("Failed to parse finger status response");
    const auto &f = reply->motor_feedback().current_finger_status(0);
    MotorStatus s;
    // Records the full lengths before the loops clip to six. With four position bytes, the last
    // two positions stay 0, received[0] is 4 and complete() returns false.
    s.received = {f.positions().size(), f.speeds().size(), f.currents().size()};
    // The cast to uint8_t comes first because char may be signed: byte 200 must give 2000, not
    // -560.
    for (size_t i = 0; i < std::min(kStatusFingers, f.positions().size()); ++i)
        s.positions[i] = static_cast<uint16_t>(static_cast<uint8_t>(f.positions()[i]) * 10);
    // Here the byte is meant as signed: 0xCE is -50 and gives -500.
    for (size_t i = 0; i < std::min(kStatusFingers, f.speeds().size()); ++i)
        s.speeds[i] = static_cast<int16_t>(static_cast<int8_t>(f.speeds()[i]) * 10);
    for (size_t i = 0; i < std::min(kStatusFingers, f.currents().size()); ++i)
        s.currents[i] = static_cast<int16_t>(static_cast<int8_t>(f.currents()[i]) * 10);
    return s;
}

} // namespace

Result<std::vector<uint16_t>> scale_status_values_range(std::span<const uint16_t> values, size_t skip, size_t take,
                                                        DeviceContext &ctx, uint8_t slave) {
    std::vector<uint16_t> out;
    // Returning early keeps the subtraction below from wrapping, and gives an empty result without
    // looking up the slave.
    if (skip >= values.size()) return out;
    auto factor = status_factor(ctx, slave);
    if (!factor) return std::unexpected(factor.error());
    // Clipping against what remains avoids computing skip + take, which could overflow. With 24
    // values, skip 18 and take 10, n is 6.
    const size_t n = std::min(take, values.size() - skip);
    out.reserve(n);
    for (size_t i = skip; i < skip + n; ++i) out.push_back(static_cast<uint16_t>(values[i] * *factor));
    return out;
}

Result<std::vector<uint16_t>> scale_status_values(std::span<const uint16_t> values, size_t count, DeviceContext &ctx,
                                                  uint8_t slave) {
    return scale_status_values_range(values, 0, count, ctx, slave);
}

Result<MotorStatus> create_motor_status_from_can(std::span<const uint8_t> positions, std::span<const uint8_t> speeds,
                                                 std::span<const uint8_t> currents, std::span<const uint8_t> states) {
    TLOG_DEBUG(kMotorStatusTarget,
               "create_motor_status_from_can, finger_positions: {}, finger_speeds: {}, finger_currents: {}, "
               "finger_states: {}",
               dec_byte_list(positions), dec_byte_list(speeds), dec_byte_list(currents), dec_byte_list(states));
    const std::array<std::pair<std::span<const uint8_t>, std::string_view>, 4> replies = {{
        {positions, "finger_positions"},
        {speeds, "finger_speeds"},
        {currents, "finger_currents"},
        {states, "finger_states"},
    }};
    // The length must be exactly eight, so longer replies are refused too; the error names the
    // first field that fails.
    for (auto &[reply, name] : replies)
        if (reply.size() != kCanReplyBytes) return failf("assertion failed: {}.len() == 8", name);
    MotorStatus s;
    for (size_t i = 0; i < kStatusFingers; ++i) {
        // The first two bytes of each reply are passed over, so FingerId 1 is at index 2 and
        // FingerId 6 at index 7. A speed byte of 246 there reads as -10 and becomes -100.
        const size_t at = kCanValueOffset + i;
        s.positions[i] = static_cast<uint16_t>(positions[at] * 10);
        s.speeds[i] = static_cast<int16_t>(static_cast<int8_t>(speeds[at]) * 10);
        s.currents[i] = static_cast<int16_t>(static_cast<int8_t>(currents[at]) * 10);
        s.states[i] = motor_state_code(states[at]);
    }
    return s;
}

Result<MotorStatus> get_motor_status(DeviceContext &ctx, uint8_t slave) {
    auto path = choose_path(ctx, {.protobuf = true, .can2 = true});
    if (!path) return std::unexpected(path.error());
    // Registers leaves the switch for the return below it, so the function ends in a return on
    // every route.
    switch (*path) {
    case Path::Protobuf: return status_from_protobuf(ctx, slave);
    case Path::Can2: return status_from_can(ctx, slave);
    case Path::Registers: break;
    }
    return status_from_registers(ctx, slave);
}

} // namespace torva::motion
