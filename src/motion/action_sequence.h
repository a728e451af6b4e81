// Action sequences: rows of register values that the hand keeps in numbered
// slots (1-30) and plays back as one gesture. The rows are the host's; the
// library checks their count and length only. Callers hold the device lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "link/device_context.h"

namespace torva::motion {

using ActionRow = std::vector<uint16_t>;

// Row layouts of the C interface: rows of 27 values, at most 32 of them (long
// rows, hardware types 3 and above), or rows of 20, at most 8.
struct ActionRowLayout {
    size_t row_length;
    size_t max_rows;
};
inline constexpr ActionRowLayout kLongActionRows{27, 32};
inline constexpr ActionRowLayout kShortActionRows{20, 8};

// The row length a slave's hand takes: 20 below hardware type 3, else 27.
inline size_t action_row_length(HardwareType t) { return uses_first_register_family(t) ? 20 : 27; }

// Cuts `values` into rows of `row_length` (a shorter rest is dropped).
std::vector<ActionRow> split_action_rows(std::span<const uint16_t> values, size_t row_length);

// Writes the action command register: command in the high byte, slot in the low.
Result<void> set_action_cmd(DeviceContext &ctx, uint8_t slave, ActionSequenceCommand command, uint8_t id);

// Stores `rows` in slot `id` (1-30; any other slot is refused with an Error
// line, so a bad id cannot overwrite a stored gesture): SetStart, the row
// count, each row at 1100, SetFinish. The first failing write ends it.
Result<void> transfer_action_sequence(DeviceContext &ctx, uint8_t slave, uint8_t id, const std::vector<ActionRow> &rows);

// Starts the sequence in slot `id` (passed on unchanged).
Result<void> run_action_sequence(DeviceContext &ctx, uint8_t slave, uint8_t id);

} // namespace torva::motion
