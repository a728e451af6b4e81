/*
 * Stores gesture rows in a hand's numbered slots and starts their playback. A transfer checks its
 * arguments first, then writes a start command, the row count, the rows and a finish command in
 * that order, stopping at the first failure. Playback takes the CAN parameter or the action
 * command register, depending on the path chosen, and is refused over Protobuf.
 */
#include "motion/action_sequence.h"

#include "can/can2_protocol.h"
#include "core/log.h"
#include "motion/command_values.h"

namespace torva::motion {
namespace {

constexpr auto T = kActionTarget;

constexpr uint16_t kActionCommandRegister = 1098;
constexpr uint16_t kRowCountRegister = 1099;
constexpr uint16_t kRowRegister = 1100;
constexpr uint8_t kFirstSlot = 1;
constexpr uint8_t kLastSlot = 30;

} // namespace

std::vector<ActionRow> split_action_rows(std::span<const uint16_t> values, size_t row_length) {
    std::vector<ActionRow> rows;
    // A zero length would never advance the loop below.
    if (row_length == 0) return rows;
    // With 45 values and rows of 20, rows start at 0 and 20; a third would need 60 values, so the
    // last 5 are left out.
    for (size_t at = 0; at + row_length <= values.size(); at += row_length)
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                          values.begin() + static_cast<std::ptrdiff_t>(at + row_length));
    return rows;
}

Result<void> set_action_cmd(DeviceContext &ctx, uint8_t slave, ActionSequenceCommand command, uint8_t id) {
    TLOG_DEBUG(T, "Slave[{}], set_action_cmd: {}, {}", slave, command, static_cast<ActionSequenceId>(id));
    // A command byte of 2 with slot 5 gives 0x0205; the shift binds tighter than the OR.
    const auto value = static_cast<uint16_t>(static_cast<uint8_t>(command) << 8 | id);
    return ctx.write_single_register(slave, kActionCommandRegister, value, false);
}

Result<void> transfer_action_sequence(DeviceContext &ctx, uint8_t slave, uint8_t id, const std::vector<ActionRow> &rows) {
    auto type = recorded_hardware_type(ctx, slave);
    if (!type) return std::unexpected(type.error());
    if (id < kFirstSlot || id > kLastSlot) {
        TLOG_ERROR(T, "transfer_action_sequence: invalid action id {}, expected 1 to 30", id);
        return failf("Invalid action id: {}", id);
    }
    const size_t length = action_row_length(*type);
    // Every row is checked before the first write, so a wrong length cannot leave a transfer half
    // done.
    for (const auto &row : rows) {
        if (row.size() != length) {
            TLOG_ERROR(T, "Each sequence must have exactly {} elements", length);
            return failf("Each sequence must have exactly {} elements", length);
        }
    }
    const auto slot = static_cast<ActionSequenceId>(id);
    TLOG_INFO(T, "transfer_action_sequence: {}", slot);
    if (auto ok = set_action_cmd(ctx, slave, ActionSequenceCommand::SetStart, id); !ok) return ok;
    TLOG_INFO(T, "transfer_action_sequence len: {}, {}", rows.size(), slot);
    if (auto ok = ctx.write_single_register(slave, kRowCountRegister, static_cast<uint16_t>(rows.size()), true); !ok)
        return ok;
    // Rows go to the same address one after another without an index, so list order is the only
    // order the hand is given.
    for (const auto &row : rows)
        if (auto ok = ctx.write_multiple_registers(slave, kRowRegister, row, true); !ok) return ok;
    // Reached only when the earlier writes succeeded.
    return set_action_cmd(ctx, slave, ActionSequenceCommand::SetFinish, id);
}

Result<void> run_action_sequence(DeviceContext &ctx, uint8_t slave, uint8_t id) {
    auto path = choose_path(ctx, {.protobuf = true, .can2 = true});
    if (path && *path == Path::Protobuf) {
        TLOG_INFO(T, "run_action_sequence: Protobuf protocol does not support action sequences");
        return fail("run_action_sequence: Protobuf protocol does not support action sequences");
    }
    TLOG_INFO(T, "run_action_sequence: {}", static_cast<ActionSequenceId>(id));
    if (!path) return std::unexpected(path.error());
    if (*path == Path::Can2) return set_can_param_byte(slave, CanParam::DefaultGesture, id);
    return set_action_cmd(ctx, slave, ActionSequenceCommand::Run, id);
}

} // namespace torva::motion
