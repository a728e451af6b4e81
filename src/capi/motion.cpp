// C interface: finger motion, motor settings, action sequences and the motor
// status record. Getters block on their operation; commands and setters are
// queued on the handler and return at once, their failures reaching only
// the log.
#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "collect/buffers.h"
#include "core/log.h"
#include "link/device_handler.h"
#include "motion/action_sequence.h"
#include "motion/command_values.h"
#include "motion/finger_commands.h"
#include "motion/motor_config.h"
#include "motion/motor_status.h"
#include "qv_torva_sdk.h"

namespace torva::motion {
namespace {

template <typename V> using Six = std::array<V, kFingerCount>;

// The command families whose queued commands a newer one of the same family
// supersedes (see CommandWrites): what a command of one writes, a newer one
// of the same slave writes again, for all six fingers or for the same one.
enum Family : uint8_t {
    // Settings and actions share this one value whatever they write, so it must not be given to a
    // command that a newer one may replace.
    kSettingsAndActions = 0, // barriers
    kPositions,
    kSpeeds,
    kCurrents,
    kPwms,
    kPositionsAndSpeeds,
    kPositionsAndDurations,
};

// Finger 0 stands for all six. It can't be mistaken for a single finger, because those are
// numbered from 1.
CommandWrites six_of(Family family, uint8_t slave) { return {family, slave, 0}; }
// Names one finger only: a command for finger 2 does not cover one waiting for finger 3, while a
// newer six-finger command of the same family and slave covers both.
CommandWrites one_of(Family family, uint8_t slave, uint8_t finger) { return {family, slave, finger}; }

// Fingers are numbered from 1, so 0 and 7 are both refused.
bool valid_finger(uint8_t finger) { return finger >= 1 && finger <= kFingerCount; }

// Copies six values; nothing for a NULL array or a count other than 6.
template <typename V> std::optional<Six<V>> copy_six(const V *values, size_t len) {
    // The length is tested before anything is read, so a shorter array is never overrun and a
    // longer one is refused rather than cut to six.
    if (values == nullptr || len != kFingerCount) return std::nullopt;
    Six<V> out;
    std::copy_n(values, kFingerCount, out.begin());
    return out;
}

// A blocking getter of a 16-bit value of one slave; 0 on any failure.
template <typename Op> uint16_t get_value(DeviceHandler *h, uint8_t slave, Op &&op) {
    // The fallback for a call that can't be run and the value for a failed read are both 0, so the
    // host can't tell a failure from a device value of 0.
    return with_slave(h, slave, uint16_t{0}, [&](DeviceContext &ctx) -> uint16_t {
        auto value = op(ctx);
        return value ? *value : 0;
    });
}

// A finger outside 1-6 gives 0 without touching the device, the same value as a failed read.
uint16_t get_limit(DeviceHandler *h, uint8_t slave, FingerLimit limit, uint8_t finger) {
    if (!valid_finger(finger)) return 0;
    return get_value(h, slave, [&](DeviceContext &ctx) { return get_finger_limit(ctx, slave, limit, finger); });
}

void set_limit(DeviceHandler *h, uint8_t slave, FingerLimit limit, uint8_t finger, uint16_t value) {
    if (!valid_finger(finger)) return;
    // Everything is captured by value because the lambda may run after this function has returned.
    // No CommandWrites is passed, so this call names no family that a newer command could
    // supersede.
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_finger_limit(ctx, slave, limit, finger, value); });
}

// A one-finger command of `family`: queued only for a finger 1-6.
template <typename V, typename Op>
void one_finger(DeviceHandler *h, uint8_t slave, uint8_t finger, V value, Family family, Op op) {
    if (!valid_finger(finger)) return;
    // The tag holds the same slave and finger that the lambda writes. If they differed, a newer
    // command could displace one whose values it does not write.
    spawn_on_slave(h, slave, one_of(family, slave, finger),
                   [=](DeviceContext &ctx) { return op(ctx, slave, finger, value); });
}

// A six-value command of `family`: queued only for a six-value array.
template <typename V, typename Op>
void six_fingers(DeviceHandler *h, uint8_t slave, const V *values, size_t len, Family family, Op op) {
    // Tested first, so no array is read or copied when there is no handler to queue on.
    if (h == nullptr) return;
    // The copy is made before queueing, since the host may reuse or free its array as soon as the
    // export returns.
    auto six = copy_six(values, len);
    if (!six) return;
    // The span is built inside the lambda so that it points into the lambda's own copy. A span
    // made out here would refer to the local `six`, which is gone once this function returns.
    spawn_on_slave(h, slave, six_of(family, slave),
                   [=](DeviceContext &ctx) { return op(ctx, slave, std::span<const V>(*six)); });
}

// Two six-value arrays of `family`, positions first.
template <typename Op>
void two_arrays(DeviceHandler *h, uint8_t slave, const uint16_t *positions, const uint16_t *second, size_t len,
                Family family, Op op) {
    if (h == nullptr) return;
    auto p = copy_six(positions, len);
    auto s = copy_six(second, len);
    // Both arrays must be present and six long, sharing one `len`. If either is missing the whole
    // command is dropped, so positions are not sent without their partner values.
    if (!p || !s) return;
    // Both optionals are captured by value, and the spans are made from those captured copies when
    // the command runs.
    spawn_on_slave(h, slave, six_of(family, slave), [=](DeviceContext &ctx) {
        return op(ctx, slave, std::span<const uint16_t>(*p), std::span<const uint16_t>(*s));
    });
}

} // namespace
} // namespace torva::motion

using torva::DeviceContext;
using torva::fail;
using torva::Result;
using torva::spawn_on_slave;
using torva::with_slave;
using namespace torva::motion;

extern "C" {

// Blocks until the read is done, and gives NULL for a failed call, an incomplete status or a
// failed allocation. The host releases the record with free_motor_status_data.
QV_TORVA_API CMotorStatusData *torva_get_motor_status(DeviceHandler *h, uint8_t slave) {
    // The empty failure is only a stand-by result for when the read can't be run; its text is not
    // used, since every failure ends as NULL below.
    auto status = with_slave(h, slave, Result<MotorStatus>(fail("")),
                              [&](DeviceContext &ctx) { return get_motor_status(ctx, slave); });
    if (!status || !status->complete()) return nullptr;
    // Uninitialised memory is enough here because the next assignment overwrites the whole record.
    auto *out = static_cast<CMotorStatusData *>(std::malloc(sizeof(CMotorStatusData)));
    if (out == nullptr) return nullptr;
    *out = torva::collect::motor_status_to_c(*status);
    return out;
}

QV_TORVA_API void free_motor_status_data(CMotorStatusData *data) { std::free(data); }

// This getter and the three after it differ only in the FingerLimit they pass; the finger check
// and the 0 on failure come from get_limit.
QV_TORVA_API uint16_t torva_get_finger_max_speed(DeviceHandler *h, uint8_t slave, FingerId finger) {
    return get_limit(h, slave, FingerLimit::MaxSpeed, finger);
}
QV_TORVA_API uint16_t torva_get_finger_max_current(DeviceHandler *h, uint8_t slave, FingerId finger) {
    return get_limit(h, slave, FingerLimit::MaxCurrent, finger);
}
QV_TORVA_API uint16_t torva_get_finger_max_position(DeviceHandler *h, uint8_t slave, FingerId finger) {
    return get_limit(h, slave, FingerLimit::MaxPosition, finger);
}
QV_TORVA_API uint16_t torva_get_finger_min_position(DeviceHandler *h, uint8_t slave, FingerId finger) {
    return get_limit(h, slave, FingerLimit::MinPosition, finger);
}
// The protected current is not read through a FingerLimit, so the finger check of get_limit has to
// be repeated here.
QV_TORVA_API uint16_t torva_get_finger_protected_current(DeviceHandler *h, uint8_t slave, FingerId finger) {
    if (!valid_finger(finger)) return 0;
    return get_value(h, slave, [&](DeviceContext &ctx) { return get_finger_protected_current(ctx, slave, finger); });
}
QV_TORVA_API uint16_t torva_get_thumb_aux_lock_current(DeviceHandler *h, uint8_t slave) {
    return get_value(h, slave, [&](DeviceContext &ctx) { return get_thumb_aux_lock_current(ctx, slave); });
}
// The mode travels as a uint16_t so that get_value can serve it too. On failure the host gets the
// mode whose value is 0, which looks like a real answer.
QV_TORVA_API FingerUnitMode torva_get_finger_unit_mode(DeviceHandler *h, uint8_t slave) {
    return static_cast<FingerUnitMode>(get_value(h, slave, [&](DeviceContext &ctx) -> Result<uint16_t> {
        auto mode = get_finger_unit_mode(ctx, slave);
        // The error has to be wrapped again because the two Result types hold different values.
        if (!mode) return std::unexpected(mode.error());
        return static_cast<uint16_t>(*mode);
    }));
}

// Shares kPositions with the six-finger call, so a newer command for all six, or for this same
// finger, covers a queued one. The combined position calls use other tags or none and do not take
// part.
QV_TORVA_API void torva_set_finger_position(DeviceHandler *h, uint8_t slave, FingerId finger, uint16_t position) {
    one_finger(h, slave, finger, position, kPositions, set_finger_position);
}
QV_TORVA_API void torva_set_finger_position_with_millis(DeviceHandler *h, uint8_t slave, FingerId finger,
                                                        uint16_t position, uint16_t milliseconds) {
    // one_finger carries a single value and this command has two, so the finger check is made here
    // and the command is queued without a family.
    if (!valid_finger(finger)) return;
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) {
        return set_finger_position_with_millis(ctx, slave, finger, position, milliseconds);
    });
}
QV_TORVA_API void torva_set_finger_position_with_speed(DeviceHandler *h, uint8_t slave, FingerId finger,
                                                       uint16_t position, uint16_t speed) {
    if (!valid_finger(finger)) return;
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) {
        return set_finger_position_with_speed(ctx, slave, finger, position, speed);
    });
}
QV_TORVA_API void torva_set_finger_speed(DeviceHandler *h, uint8_t slave, FingerId finger, int16_t speed) {
    one_finger(h, slave, finger, speed, kSpeeds, set_finger_speed);
}
QV_TORVA_API void torva_set_finger_current(DeviceHandler *h, uint8_t slave, FingerId finger, int16_t current) {
    one_finger(h, slave, finger, current, kCurrents, set_finger_current);
}
QV_TORVA_API void torva_set_finger_pwm(DeviceHandler *h, uint8_t slave, FingerId finger, int16_t pwm) {
    one_finger(h, slave, finger, pwm, kPwms, set_finger_pwm);
}

// The length must be exactly 6; otherwise nothing is queued and nothing is logged. The same holds
// for the other array setters.
QV_TORVA_API void torva_set_finger_positions(DeviceHandler *h, uint8_t slave, const uint16_t *positions, size_t len) {
    six_fingers(h, slave, positions, len, kPositions, set_finger_positions);
}
QV_TORVA_API void torva_set_finger_speeds(DeviceHandler *h, uint8_t slave, const int16_t *speeds, size_t len) {
    six_fingers(h, slave, speeds, len, kSpeeds, set_finger_speeds);
}
QV_TORVA_API void torva_set_finger_currents(DeviceHandler *h, uint8_t slave, const int16_t *currents, size_t len) {
    six_fingers(h, slave, currents, len, kCurrents, set_finger_currents);
}
QV_TORVA_API void torva_set_finger_pwms(DeviceHandler *h, uint8_t slave, const int16_t *pwms, size_t len) {
    six_fingers(h, slave, pwms, len, kPwms, set_finger_pwms);
}
QV_TORVA_API void torva_set_finger_positions_and_durations(DeviceHandler *h, uint8_t slave, const uint16_t *positions,
                                                           const uint16_t *durations, size_t len) {
    // Positions and durations have the same type, so the compiler would not notice the two arrays
    // being swapped; keep positions first.
    two_arrays(h, slave, positions, durations, len, kPositionsAndDurations, set_finger_positions_and_durations);
}
QV_TORVA_API void torva_set_finger_positions_and_speeds(DeviceHandler *h, uint8_t slave, const uint16_t *positions,
                                                        const uint16_t *speeds, size_t len) {
    two_arrays(h, slave, positions, speeds, len, kPositionsAndSpeeds, set_finger_positions_and_speeds);
}

QV_TORVA_API void torva_set_finger_max_speed(DeviceHandler *h, uint8_t slave, FingerId finger, uint16_t speed) {
    set_limit(h, slave, FingerLimit::MaxSpeed, finger, speed);
}
QV_TORVA_API void torva_set_finger_max_current(DeviceHandler *h, uint8_t slave, FingerId finger, uint16_t current) {
    set_limit(h, slave, FingerLimit::MaxCurrent, finger, current);
}
QV_TORVA_API void torva_set_finger_max_position(DeviceHandler *h, uint8_t slave, FingerId finger, uint16_t position) {
    set_limit(h, slave, FingerLimit::MaxPosition, finger, position);
}
QV_TORVA_API void torva_set_finger_min_position(DeviceHandler *h, uint8_t slave, FingerId finger, uint16_t position) {
    set_limit(h, slave, FingerLimit::MinPosition, finger, position);
}
QV_TORVA_API void torva_set_finger_protected_current(DeviceHandler *h, uint8_t slave, FingerId finger,
                                                     uint16_t protected_current) {
    // Uses the one-finger helper for its range check, but with the barrier family, so a later
    // setting does not replace this one.
    one_finger(h, slave, finger, protected_current, kSettingsAndActions, set_finger_protected_current);
}
QV_TORVA_API void torva_set_thumb_aux_lock_current(DeviceHandler *h, uint8_t slave, uint16_t lock_current) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_thumb_aux_lock_current(ctx, slave, lock_current); });
}
QV_TORVA_API void torva_set_finger_unit_mode(DeviceHandler *h, uint8_t slave, FingerUnitMode mode) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return set_finger_unit_mode(ctx, slave, mode); });
}

// `rows` counts rows, not values: `data` must hold rows times the row length of the chosen layout.
// With 3 rows, that is three row lengths read one after another.
QV_TORVA_API void torva_set_action_sequence(DeviceHandler *h, uint8_t slave, bool long_rows,
                                            ActionSequenceId action_id, const uint16_t *data, size_t rows) {
    if (h == nullptr || data == nullptr) return;
    // The flag picks the row length and the row limit together, so the two can't get out of step.
    const ActionRowLayout layout = long_rows ? kLongActionRows : kShortActionRows;
    // Exactly max_rows is still accepted. The test comes before the span is made, so a count over
    // the limit causes no read of `data`.
    if (rows > layout.max_rows) {
        TLOG_WARN(kMotorCapiTarget, "transfer_action_sequence: len > {}", layout.max_rows);
        return;
    }
    // The rows are split on the calling thread, while the host's array is still there to read; the
    // queued command works from `split` and does not capture `data`.
    auto split = split_action_rows(std::span<const uint16_t>(data, rows * layout.row_length), layout.row_length);
    // `split` is moved in to spare a copy; the other values are small and are captured by copy.
    spawn_on_slave(h, slave, [=, split = std::move(split)](DeviceContext &ctx) {
        return transfer_action_sequence(ctx, slave, action_id, split);
    });
}

QV_TORVA_API void torva_run_action_sequence(DeviceHandler *h, uint8_t slave, ActionSequenceId action_id) {
    spawn_on_slave(h, slave, [=](DeviceContext &ctx) { return run_action_sequence(ctx, slave, action_id); });
}

} // extern "C"
