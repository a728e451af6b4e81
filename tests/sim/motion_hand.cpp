#include "sim/motion_hand.h"

namespace torva::sim {
namespace {

constexpr uint16_t kFirstFamilyPositions = 1010;
constexpr uint16_t kTimedMove = 1052;
constexpr uint16_t kSpeedMove = 1055;
constexpr uint16_t kPackedPositions = 1070;
constexpr size_t kFingers = 6;

} // namespace

MotionHand::MotionHand(HandModel &model, HandModel::WriteHook next) : model_(model), next_(std::move(next)) {
    model_.on_write([this](uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
        on_write(slave, address, values);
        if (next_) next_(slave, address, values);
    });
}

void MotionHand::on_write(uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    auto move = [&](size_t finger, uint16_t position) {
        if (finger < kFingers) model_.set(slave, Bank::Input, kStatusPositionRegister + finger, position);
    };
    if (model_.hardware_type(slave) < 3) {
        for (size_t i = 0; i < values.size(); ++i) {
            const size_t reg = address + i;
            if (reg >= kFirstFamilyPositions && reg < kFirstFamilyPositions + kFingers)
                move(reg - kFirstFamilyPositions, values[i]);
        }
        return;
    }
    if ((address == kTimedMove || address == kSpeedMove) && values.size() == 3) move(values[0], values[1]);
    if (address == kPackedPositions && values.size() == 3)
        for (size_t pair = 0; pair < 3; ++pair) {
            move(2 * pair, static_cast<uint16_t>((values[pair] & 0xFF) * 10));
            move(2 * pair + 1, static_cast<uint16_t>((values[pair] >> 8) * 10));
        }
}

} // namespace torva::sim
