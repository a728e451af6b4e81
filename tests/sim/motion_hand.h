// Finger motion of a simulated hand: commands written to the hand's
// holding registers move the fingers, which the status input registers
// (2000-2005) then report. Moves complete at once.
//
//   sim::HandModel model;
//   model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::MotionHand motion(model);   // installs the model's write hook
//
// Hands of hardware type below 3 take positions at 1010-1015 and report them
// as written; the others take packed percent positions at 1070-1072 and
// timed or speed moves at 1052/1055 and report positions 0-1000.
#pragma once

#include <cstdint>
#include <span>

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

    HandModel &model_;
    HandModel::WriteHook next_;
};

} // namespace torva::sim
