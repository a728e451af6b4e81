/*
 * Sends position, speed, current and PWM commands to one finger or to all six, over Protobuf, CAN
 * 2.0 or registers. A setter checks its arguments, asks choose_path for the transport, and brings
 * the values into the form that transport takes. The signed commands share two functions driven by
 * a SignedKind table, while positions have their own functions. On the register path the recorded
 * hardware type often decides the address and layout. Some setters pass the work to another one,
 * which then checks and chooses the path again.
 */
#include "motion/finger_commands.h"

#include <array>
#include <optional>

#include <fmt/ranges.h>

#include "can/can2_protocol.h"
#include "core/log.h"
#include "motion/command_values.h"
#include "motion/motor_status.h"
#include "proto/requests.h"

namespace torva::motion {
namespace {

constexpr auto T = kMotorControlTarget;
using CtrlMode = proto::pb::CtrlModeEnum::CtrlMode;

// Registers of the command blocks.
constexpr uint16_t kPositionsRegister = 1010;        // six positions, hardware types below 3
constexpr uint16_t kPackedPositionsRegister = 1070;  // three registers of two percent bytes, types 3 and above
constexpr uint16_t kTimedMoveRegister = 1052;        // finger index, position, milliseconds
constexpr uint16_t kSpeedMoveRegister = 1055;        // finger index, position, speed
constexpr uint16_t kPositionsSpeedsRegister = 1022;  // interleaved, types 3 and above
constexpr uint16_t kPositionsDurationsRegister = 1010; // interleaved, types 3 and above
constexpr uint16_t kSinglePositionMillis = 1000;

// CAN 2.0 PositionWithDuration frame kinds (first data byte).
constexpr uint8_t kTimedOneFinger = 0x11;
constexpr uint8_t kTimedAllPositions = 0x12;
constexpr uint8_t kTimedAllDurations = 0x22;

// The signed six-value commands and their one-finger forms.
struct SignedKind {
    std::string_view name;           // list name and log name: set_finger_{name}
    CanCommand can;
    std::optional<CtrlMode> protobuf; // none: no protobuf path
    bool log_first;                   // logs the list before the transport is chosen
    bool log_on_registers;            // logs the list (again) on the register path
    uint16_t six_first_family;        // six values, hardware types below 3 ...
    uint16_t six_second_family;       // ... and 3 and above (equal: the slave is not consulted)
    uint16_t one_first_family_base;   // one finger f at base + f, types below 3 (0: none)
    uint16_t one_block;               // one finger: finger index and value
    std::string_view one_log_prefix;  // one finger: "{prefix}{finger}, {label}: {value}"
    std::string_view one_log_label;
};

// A one-finger write adds the finger id 1 to 6 to the base 1015, which gives 1016 to 1021, the
// same registers as the six-value block.
constexpr SignedKind kSpeeds{"speeds", CanCommand::Speed, proto::pb::CtrlModeEnum::SPEED, true, true, 1016, 1034,
                             1015, 1058, "set_finger_speed, finger: ", "speed"};
// The list is logged only on the register path. The base 1022 puts finger 1 at 1023, where the
// six-value block starts.
constexpr SignedKind kCurrents{"currents", CanCommand::Current, proto::pb::CtrlModeEnum::CURRENT, false, true, 1023, 1040,
                               1022, 1060, "set_finger_current: ", "current"};
// There is no Protobuf mode, one address for both hardware families and no per-finger base, so the
// register path never looks up the hardware type for PWM.
constexpr SignedKind kPwms{"pwms", CanCommand::Pwm, std::nullopt, true, false, 1046, 1046,
                           0, 1062, "set_finger_pwm: ", "pwm"};

Result<void> write_block(DeviceContext &ctx, uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    return ctx.write_multiple_registers(slave, address, values, false);
}

// Lets callers pass an array directly. The explicit span selects the overload above; passing the
// array on would call this template again.
template <typename T, size_t N> Result<void> write_block(DeviceContext &ctx, uint8_t slave, uint16_t address,
                                                         const std::array<T, N> &values) {
    return write_block(ctx, slave, address, std::span<const uint16_t>(values));
}

Result<void> send_protobuf_command(DeviceContext &ctx, uint8_t slave, CtrlMode mode, const proto::FingerBytes &b) {
    auto frame = proto::build_finger_command_frame(slave, mode, b);
    if (!frame) return std::unexpected(frame.error());
    return protobuf_send(ctx, *frame);
}

// Sends six signed values as the table entry k directs. Protobuf gets percent bytes whatever the
// unit mode, CAN gets bytes scaled by the slave's unit condition, and registers get the values as
// given.
Result<void> set_six_signed(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> values, const SignedKind &k) {
    // The Protobuf loop reads six entries without a bounds check, so the length must be settled
    // here.
    if (values.size() != kFingerCount) return std::unexpected(six_values_error(k.name, values.size()));
    if (k.log_first) TLOG_DEBUG(T, "set_finger_{}: {}", k.name, values);
    // Protobuf is offered only when k has a mode, because that branch dereferences k.protobuf.
    auto path = choose_path(ctx, {.protobuf = k.protobuf.has_value(), .can2 = true});
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: {
        proto::FingerBytes bytes{};
        // For example, -500 becomes -50 percent and is sent as the byte 0xCE.
        for (size_t i = 0; i < kFingerCount; ++i) bytes[i] = command_byte(percent(values[i]));
        return send_protobuf_command(ctx, slave, *k.protobuf, bytes);
    }
    case Path::Can2: {
        auto bytes = scale_signed_command_bytes(ctx, slave, values);
        if (!bytes) return std::unexpected(bytes.error());
        return send_command_bytes(slave, k.can, kCanChannelAll, *bytes);
    }
    case Path::Registers: break;
    }
    if (k.log_on_registers) TLOG_DEBUG(T, "set_finger_{}: {}", k.name, values);
    uint16_t address = k.six_first_family;
    // With equal addresses the lookup is skipped, so a failed hardware type lookup cannot stop the
    // command.
    if (k.six_first_family != k.six_second_family) {
        auto type = recorded_hardware_type(ctx, slave);
        if (!type) return std::unexpected(type.error());
        if (!uses_first_register_family(*type)) address = k.six_second_family;
    }
    return write_block(ctx, slave, address, copy_i16_values(values));
}

// Sends one signed value to one finger. Protobuf goes through the six-value form, CAN uses the
// finger's own channel, and registers use either a per-finger register or a block holding the
// finger index and the value.
Result<void> set_one_signed(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t value, const SignedKind &k) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    TLOG_DEBUG(T, "{}{}, {}: {}", k.one_log_prefix, *f, k.one_log_label, value);
    auto path = choose_path(ctx, {.protobuf = k.protobuf.has_value(), .can2 = true});
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: {
        // The link has no one-finger message: zero stops or relaxes the others.
        std::array<int16_t, kFingerCount> values{};
        // Finger 3 with 400 gives 0, 0, 400, 0, 0, 0, since ids count from 1 and indexes from 0.
        values[finger_index(*f)] = value;
        return set_six_signed(ctx, slave, values, k);
    }
    case Path::Can2: {
        // The span views the parameter itself, which outlives the call, so the shared list scaler
        // also serves a single value.
        auto bytes = scale_signed_command_bytes(ctx, slave, std::span<const int16_t>(&value, 1));
        if (!bytes) return std::unexpected(bytes.error());
        return send_command_bytes(slave, k.can, finger_index(*f), *bytes);
    }
    case Path::Registers: break;
    }
    // A base of 0 marks a command without per-finger registers; it goes straight to the block
    // write below.
    if (k.one_first_family_base != 0) {
        auto type = recorded_hardware_type(ctx, slave);
        if (!type) return std::unexpected(type.error());
        if (uses_first_register_family(*type)) {
            auto scaled = scale_signed_command_values(ctx, slave, std::span<const int16_t>(&value, 1));
            if (!scaled) return std::unexpected(scaled.error());
            // Uses the id, not the index: speed for finger 2 goes to 1015 + 2 = 1017.
            return ctx.write_single_register(slave, k.one_first_family_base + static_cast<uint8_t>(*f),
                                             register_value((*scaled)[0]), false);
        }
    }
    // Here the finger is given by its zero-based index. Finger 2 with speed -100 writes 1 and
    // 65436 from register 1058 on.
    return write_block(ctx, slave, k.one_block, std::array<uint16_t, 2>{finger_index(*f), register_value(value)});
}

// min(v, 1000) / 10 of each value.
std::array<uint8_t, kFingerCount> percent_bytes(std::span<const uint16_t> values) {
    // Callers must pass at least six values, as the loop does not look at the size. Results are at
    // most 100, so the narrowing to a byte loses nothing.
    std::array<uint8_t, kFingerCount> out{};
    for (size_t i = 0; i < kFingerCount; ++i) out[i] = static_cast<uint8_t>(percent(values[i]));
    return out;
}

Result<void> check_six(std::string_view name, std::span<const uint16_t> values) {
    if (values.size() != kFingerCount) return std::unexpected(six_values_error(name, values.size()));
    return {};
}

} // namespace

// Sends six positions in one command. Protobuf and the packed registers of types 3 and above take
// percent whatever the unit mode, while CAN and the registers of types below 3 follow the slave's
// unit condition.
Result<void> set_finger_positions(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> positions) {
    if (auto ok = check_six("positions", positions); !ok) return ok;
    TLOG_DEBUG(T, "set_finger_positions: {}", positions);
    auto path = choose_path(ctx, {.protobuf = true, .can2 = true});
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: {
        auto frame = proto::build_finger_positions_frame(slave, percent_bytes(positions));
        if (!frame) return std::unexpected(frame.error());
        return protobuf_send(ctx, *frame);
    }
    case Path::Can2: {
        auto bytes = scale_unsigned_command_bytes(ctx, slave, positions);
        if (!bytes) return std::unexpected(bytes.error());
        return send_command_bytes(slave, CanCommand::Position, kCanChannelAll, *bytes);
    }
    case Path::Registers: break;
    }
    auto type = recorded_hardware_type(ctx, slave);
    if (!type) return std::unexpected(type.error());
    if (uses_first_register_family(*type)) {
        auto scaled = scale_unsigned_command_values(ctx, slave, positions);
        if (!scaled) return std::unexpected(scaled.error());
        return write_block(ctx, slave, kPositionsRegister, *scaled);
    }
    const auto p = percent_bytes(positions);
    // The lower finger index goes in the low byte: positions 1000 and 500 become 100 and 50,
    // packed as 0x3264.
    const std::array<uint16_t, 3> packed = {static_cast<uint16_t>(p[0] | p[1] << 8),
                                            static_cast<uint16_t>(p[2] | p[3] << 8),
                                            static_cast<uint16_t>(p[4] | p[5] << 8)};
    TLOG_DEBUG(T, "set_finger_positions, positions: {}, reg_values: {}", positions, packed);
    return write_block(ctx, slave, kPackedPositionsRegister, packed);
}

Result<void> set_finger_speeds(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> speeds) {
    return set_six_signed(ctx, slave, speeds, kSpeeds);
}
Result<void> set_finger_currents(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> currents) {
    return set_six_signed(ctx, slave, currents, kCurrents);
}
Result<void> set_finger_pwms(DeviceContext &ctx, uint8_t slave, std::span<const int16_t> pwms) {
    return set_six_signed(ctx, slave, pwms, kPwms);
}

Result<void> set_finger_speed(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t speed) {
    return set_one_signed(ctx, slave, finger, speed, kSpeeds);
}
Result<void> set_finger_current(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t current) {
    return set_one_signed(ctx, slave, finger, current, kCurrents);
}
Result<void> set_finger_pwm(DeviceContext &ctx, uint8_t slave, uint8_t finger, int16_t pwm) {
    return set_one_signed(ctx, slave, finger, pwm, kPwms);
}

Result<void> set_finger_position(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    auto path = choose_path(ctx, {.protobuf = true, .can2 = true});
    if (!path) return std::unexpected(path.error());
    switch (*path) {
    case Path::Protobuf: {
        // The link only takes all six positions: keep the other fingers where
        // the hand says they are. Without that reading nothing is sent.
        auto status = get_motor_status(ctx, slave);
        if (!status) return std::unexpected(status.error().prefixed("set_finger_position: "));
        // received[0] counts the positions that arrived. With fewer than six, the copy below would
        // send entries the hand never reported.
        if (status->received[0] < kFingerCount)
            return failf("set_finger_position: motor status holds {} positions, expected 6", status->received[0]);
        std::array<uint16_t, kFingerCount> positions = status->positions;
        positions[finger_index(*f)] = position;
        return set_finger_positions(ctx, slave, positions);
    }
    case Path::Can2: {
        auto bytes = scale_unsigned_command_bytes(ctx, slave, std::span<const uint16_t>(&position, 1));
        if (!bytes) return std::unexpected(bytes.error());
        return send_command_bytes(slave, CanCommand::Position, finger_index(*f), *bytes);
    }
    case Path::Registers: break;
    }
    TLOG_DEBUG(T, "set_finger_position, finger: {}, position: {}", *f, position);
    auto type = recorded_hardware_type(ctx, slave);
    if (!type) return std::unexpected(type.error());
    // These types get no plain one-finger write here, so the unscaled position is passed on as a
    // timed move of 1000 ms.
    if (!uses_first_register_family(*type))
        return set_finger_position_with_millis(ctx, slave, finger, position, kSinglePositionMillis);
    auto scaled = scale_unsigned_command_values(ctx, slave, std::span<const uint16_t>(&position, 1));
    if (!scaled) return std::unexpected(scaled.error());
    // The first finger id is 1, hence the minus one: finger 1 is written at 1010 and finger 6 at
    // 1015.
    return ctx.write_single_register(slave, kPositionsRegister - 1 + static_cast<uint8_t>(*f), (*scaled)[0], false);
}

Result<void> set_finger_position_with_millis(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position,
                                             uint16_t milliseconds) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    // Protobuf is not offered, as there is no branch below that could send a time over it.
    auto path = choose_path(ctx, {.protobuf = false, .can2 = true});
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) {
        auto bytes = scale_unsigned_command_bytes(ctx, slave, std::span<const uint16_t>(&position, 1));
        if (!bytes) return std::unexpected(bytes.error());
        // The time shares the percent helper, so it is sent in steps of 10 ms and capped at 1000
        // ms: 750 becomes 75 and 2500 becomes 100.
        const std::array<uint8_t, 8> data = {kTimedOneFinger, (*bytes)[0], static_cast<uint8_t>(percent(milliseconds)),
                                             0, 0, 0, 0, 0};
        return send_can_data(slave, CanCommand::PositionWithDuration, finger_index(*f), data);
    }
    TLOG_DEBUG(T, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", *f, position, milliseconds);
    // Registers take the position and the time as given, without the clamping of the CAN frame.
    return write_block(ctx, slave, kTimedMoveRegister,
                       std::array<uint16_t, 3>{finger_index(*f), position, milliseconds});
}

Result<void> set_finger_position_with_speed(DeviceContext &ctx, uint8_t slave, uint8_t finger, uint16_t position,
                                            uint16_t speed) {
    auto f = check_finger(finger);
    if (!f) return std::unexpected(f.error());
    // Neither Protobuf nor CAN is offered and the returned path is not looked at; the call serves
    // only to catch an error.
    auto path = choose_path(ctx, {});
    if (!path) return std::unexpected(path.error());
    TLOG_DEBUG(T, "set_finger_position, finger: {}, position: {}, speed: {}", *f, position, speed);
    return write_block(ctx, slave, kSpeedMoveRegister, std::array<uint16_t, 3>{finger_index(*f), position, speed});
}

namespace {

// The part both combined six-finger moves share: list checks, the slave's
// hardware type, and plain positions for hands of type below 3 (the second
// list is not sent). Returns the path when the caller is to send the
// combined move itself, nothing when the positions went out already.
Result<std::optional<Path>> combined_move_path(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> positions,
                                               std::string_view second_name, std::span<const uint16_t> second,
                                               bool can2) {
    if (auto ok = check_six("positions", positions); !ok) return std::unexpected(ok.error());
    if (auto ok = check_six(second_name, second); !ok) return std::unexpected(ok.error());
    // The hardware type comes before the path, so hands below type 3 can still use
    // set_finger_positions over a transport that the combined move does not offer.
    auto type = recorded_hardware_type(ctx, slave);
    if (!type) return std::unexpected(type.error());
    if (uses_first_register_family(*type)) {
        if (auto ok = set_finger_positions(ctx, slave, positions); !ok) return std::unexpected(ok.error());
        return std::nullopt;
    }
    auto path = choose_path(ctx, {.protobuf = false, .can2 = can2});
    if (!path) return std::unexpected(path.error());
    return *path;
}

} // namespace

Result<void> set_finger_positions_and_speeds(DeviceContext &ctx, uint8_t slave, std::span<const uint16_t> positions,
                                             std::span<const uint16_t> speeds) {
    auto path = combined_move_path(ctx, slave, positions, "speeds", speeds, false);
    if (!path) return std::unexpected(path.error());
    if (!*path) return {};
    TLOG_DEBUG(T, "set_finger_positions: {}, speeds: {}", positions, speeds);
    // Twelve registers are written: the first position at 1022, its speed at 1023, and so on up to
    // the last speed at 1033.
    return write_block(ctx, slave, kPositionsSpeedsRegister, interleave_command_pairs(positions, speeds));
}

Result<void> set_finger_positions_and_durations(DeviceContext &ctx, uint8_t slave,
                                                std::span<const uint16_t> positions,
                                                std::span<const uint16_t> durations) {
    auto path = combined_move_path(ctx, slave, positions, "durations", durations, true);
    if (!path) return std::unexpected(path.error());
    if (!*path) return {};
    if (**path == Path::Can2) {
        // One CAN frame holds six values, so positions and durations go out as two frames told
        // apart by the lead byte. If the first fails, the second is not sent; if only the second
        // fails, the positions have already gone out.
        auto sent = send_command_bytes(slave, CanCommand::PositionWithDuration, kCanChannelAll,
                                       percent_bytes(positions), kTimedAllPositions);
        if (!sent) return sent;
        // Durations are clamped and divided by 10 as well: 800 is sent as 80.
        return send_command_bytes(slave, CanCommand::PositionWithDuration, kCanChannelAll, percent_bytes(durations),
                                  kTimedAllDurations);
    }
    TLOG_DEBUG(T, "set_finger_positions: {}, durations: {}", positions, durations);
    // The pairs fill registers 1010 to 1021, position before duration for each finger.
    return write_block(ctx, slave, kPositionsDurationsRegister, interleave_command_pairs(positions, durations));
}

} // namespace torva::motion
