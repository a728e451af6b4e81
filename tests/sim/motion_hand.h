// Finger motion of a simulated hand: commands that reach the hand, as
// holding-register writes or as CAN 2.0 frames, move the fingers, which its
// motor status then reports, in the status input registers (2000-2023) and
// in the replies to the CAN 2.0 status reads. Moves complete at once; speeds,
// currents and states are whatever the registers hold (0 unless a test sets
// them).
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::MotionHand motion(model);   // installs the model's write and CAN command hooks
//
// A finger's position, in the hand's own units, runs 0 to 1000. A hand of
// hardware type 3 and above reports it so in its status registers; one of
// type 0 to 2 (Vorn1) reports percent there, in either unit mode (the
// library multiplies by 10). Over CAN 2.0 every hand reports percent, one
// byte a finger, and speeds and currents as signed percent bytes.
//
// What moves the fingers:
// - type 0 to 2, registers 1010-1015: percent in the normalized unit mode,
//   its own units in the physical one (register 937, kUnitModeRegister);
// - type 3 and above: packed percent positions at 1070-1072, the timed and
//   speed moves of one finger at 1052 and 1055, and the six-finger combined
//   moves, positions interleaved with speeds at 1022-1033 or with durations
//   at 1010-1021;
// - CAN 2.0, every type: Position frames (percent in the normalized mode,
//   its own units in the physical one, set by the UnitMode parameter), and
//   PositionWithDuration frames (one finger: its position byte as a Position
//   frame's; all fingers: the frame of positions, in percent).
// Positions beyond 1000 stop at 1000.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/hand_model.h"

namespace torva::sim {

inline constexpr uint16_t kStatusPositionRegister = 2000;

class MotionHand {
  public:
    // `next` runs after this hook for every write (the model holds one hook).
    explicit MotionHand(HandModel &model, HandModel::WriteHook next = {});
    MotionHand(const MotionHand &) = delete;
    MotionHand &operator=(const MotionHand &) = delete;

  private:
    void on_write(uint8_t slave, uint16_t address, std::span<const uint16_t> values);
    std::vector<std::vector<uint8_t>> on_can_command(uint8_t slave, uint8_t command, uint8_t channel,
                                                     std::span<const uint8_t> data);
    // Moves `finger` (0-5) to `position` in the hand's own units.
    void move(uint8_t slave, size_t finger, uint32_t position);
    // A commanded position in the hand's own units, by its unit mode: as
    // given in the physical mode, percent times 10 in the normalized one.
    uint32_t in_own_units(uint8_t slave, uint32_t position) const;
    // The reply to a CAN 2.0 status read (PositionRead to StateRead).
    std::vector<uint8_t> can_status(uint8_t slave, uint8_t command) const;

    HandModel &model_;
    HandModel::WriteHook next_;
};

} // namespace torva::sim
