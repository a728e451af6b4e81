/*
 * Turns register writes and CAN 2.0 command frames into finger positions, and answers CAN status
 * reads. Both command paths end in move, which limits the position and stores it in the status
 * input registers; can_status reads those same registers, so both buses report one state and the
 * object keeps no positions of its own. The hooks set in the constructor capture `this`, so the
 * object must live as long as the model may call them.
 */
#include "sim/motion_hand.h"

#include <algorithm>

namespace torva::sim {
namespace {

constexpr uint16_t kFirstFamilyPositions = 1010;
// The same number as kFirstFamilyPositions: register 1010 starts six plain positions on a hand of
// type 0 to 2, and six position and duration pairs on the others.
constexpr uint16_t kPositionsAndDurations = 1010;
constexpr uint16_t kPositionsAndSpeeds = 1022;
constexpr uint16_t kTimedMove = 1052;
constexpr uint16_t kSpeedMove = 1055;
constexpr uint16_t kPackedPositions = 1070;
constexpr size_t kFingers = 6;
constexpr uint32_t kFullRange = 1000;

// CAN 2.0 commands (bits 6-3 of the identifier) and channels (bits 2-0).
constexpr uint8_t kPosition = 1;
constexpr uint8_t kPositionRead = 5;
constexpr uint8_t kSpeedRead = 6;
constexpr uint8_t kCurrentRead = 7;
constexpr uint8_t kStateRead = 8;
constexpr uint8_t kPositionWithDuration = 12;
constexpr uint8_t kAllFingers = 6;
// The first byte of a PositionWithDuration frame: one finger, all positions, all durations.
constexpr uint8_t kTimedOne = 0x11;
constexpr uint8_t kTimedPositions = 0x12;

// Status input registers after the positions: speeds, currents, states.
constexpr uint16_t kStatusSpeedRegister = kStatusPositionRegister + 6;
constexpr uint16_t kStatusCurrentRegister = kStatusPositionRegister + 12;
constexpr uint16_t kStatusStateRegister = kStatusPositionRegister + 18;

bool first_family(const HandModel &model, uint8_t slave) { return model.hardware_type(slave) < 3; }

} // namespace

MotionHand::MotionHand(HandModel &model, HandModel::WriteHook next) : model_(model), next_(std::move(next)) {
    // The move is done before `next_` runs, so `next_` already sees the new status registers.
    model_.on_write([this](uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
        on_write(slave, address, values);
        if (next_) next_(slave, address, values);
    });
    model_.on_can_command([this](uint8_t slave, uint8_t command, uint8_t channel, std::span<const uint8_t> data) {
        return on_can_command(slave, command, channel, data);
    });
}

void MotionHand::move(uint8_t slave, size_t finger, uint32_t position) {
    // CAN channels run to 7, and a Position frame for channel 7 ends here without effect.
    if (finger >= kFingers) return;
    position = std::min(position, kFullRange);
    // A Vorn1 hand reports percent in its status registers.
    const auto reported = static_cast<uint16_t>(first_family(model_, slave) ? position / 10 : position);
    model_.set(slave, Bank::Input, static_cast<uint16_t>(kStatusPositionRegister + finger), reported);
}

void MotionHand::on_write(uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    if (first_family(model_, slave)) {
        // Each register is checked by itself, so a write may start before the block or cover part
        // of it: four values at 1008 move fingers 0 and 1 from the last two.
        for (size_t i = 0; i < values.size(); ++i) {
            const size_t reg = address + i;
            if (reg >= kFirstFamilyPositions && reg < kFirstFamilyPositions + kFingers)
                move(slave, reg - kFirstFamilyPositions, in_own_units(slave, values[i]));
        }
        return;
    }
    // The values are finger, position, and a duration or speed that is ignored because moves
    // complete at once.
    if ((address == kTimedMove || address == kSpeedMove) && values.size() == 3) move(slave, values[0], values[1]);
    if (address == kPackedPositions && values.size() == 3)
        for (size_t pair = 0; pair < 3; ++pair) {
            // The low byte is the even finger and the high byte the odd one: 0x3214 in the first
            // register sends finger 0 to 200 and finger 1 to 500.
            move(slave, 2 * pair, (values[pair] & 0xFFu) * 10);
            move(slave, 2 * pair + 1, (values[pair] >> 8) * 10u);
        }
    // Position and speed, or position and duration, of each finger in turn.
    if ((address == kPositionsAndSpeeds || address == kPositionsAndDurations) && values.size() == 2 * kFingers)
        for (size_t finger = 0; finger < kFingers; ++finger)
            move(slave, finger, values[2 * finger]);
}

uint32_t MotionHand::in_own_units(uint8_t slave, uint32_t position) const {
    // Only the low byte of the register counts, and any value but 1 there means percent, so 42
    // becomes 420.
    const bool physical = (model_.get(slave, Bank::Holding, kUnitModeRegister) & 0xFF) == 1;
    return physical ? position : position * 10;
}

std::vector<std::vector<uint8_t>> MotionHand::on_can_command(uint8_t slave, uint8_t command, uint8_t channel,
                                                             std::span<const uint8_t> data) {
    // Tested before the length check, so a status read is answered whatever data it carries.
    if (command >= kPositionRead && command <= kStateRead) return {can_status(slave, command)};
    // Commands need the full 8 bytes, which keeps data[2 + finger] in range up to finger 5.
    if (data.size() < 8) return {};
    if (command == kPosition) {
        if (channel == kAllFingers)
            for (size_t finger = 0; finger < kFingers; ++finger)
                move(slave, finger, in_own_units(slave, data[2 + finger]));
        else
            move(slave, channel, in_own_units(slave, data[2]));
    } else if (command == kPositionWithDuration) {
        // Channel and first byte must agree; a frame of all durations matches neither branch and
        // moves nothing.
        if (channel == kAllFingers && data[0] == kTimedPositions)
            for (size_t finger = 0; finger < kFingers; ++finger)
                move(slave, finger, data[2 + finger] * 10u);
        else if (channel < kAllFingers && data[0] == kTimedOne)
            move(slave, channel, in_own_units(slave, data[1]));
    }
    return {}; // a command frame is not answered
}

std::vector<uint8_t> MotionHand::can_status(uint8_t slave, uint8_t command) const {
    const bool vorn1 = first_family(model_, slave);
    // Bytes 0 and 1 stay zero; finger i is reported in byte 2 + i.
    std::vector<uint8_t> reply(8, 0);
    for (size_t finger = 0; finger < kFingers; ++finger) {
        const auto at = static_cast<uint16_t>(finger);
        uint16_t value = 0;
        switch (command) {
        case kPositionRead:
            value = model_.get(slave, Bank::Input, kStatusPositionRegister + at);
            if (!vorn1) value /= 10;
            break;
        case kSpeedRead:
        case kCurrentRead: {
            // Signed, in percent: a Vorn2 hand's registers hold its own units.
            const auto reg = command == kSpeedRead ? kStatusSpeedRegister : kStatusCurrentRegister;
            // The cast must come before the division to keep the sign: 0xFF38 is -200, which gives
            // -20 and is sent as 0xEC.
            const auto v = static_cast<int16_t>(model_.get(slave, Bank::Input, static_cast<uint16_t>(reg + at)));
            value = static_cast<uint16_t>(vorn1 ? v : v / 10);
            break;
        }
        default: value = model_.get(slave, Bank::Input, static_cast<uint16_t>(kStatusStateRegister + at)); break;
        }
        reply[2 + finger] = static_cast<uint8_t>(value & 0xFF);
    }
    return reply;
}

} // namespace torva::sim
