// The simulated hand that sim_hand and the examples drive follows the finger
// commands the library sends it on every transport, and its motor status,
// read back through the library, says where the fingers went, in the range a
// real hand reports (0 to 1000) whatever the hand's family and unit mode.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "motion/motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace {

enum class Via { Rtu, CanFd, Can2 };

constexpr uint8_t N = FINGER_UNIT_MODE_NORMALIZED;
constexpr uint8_t P = FINGER_UNIT_MODE_PHYSICAL;
constexpr uint8_t kVorn1 = HARDWARE_TYPE_VORN1_BASIC;
constexpr uint8_t kVorn2 = HARDWARE_TYPE_VORN2_BASIC;

using Move = std::function<void(DeviceHandler *)>;

Move six(const Regs &positions) {
    return [positions](DeviceHandler *h) { torva_set_finger_positions(h, kSlave, positions.data(), 6); };
}
Move with_speeds(const Regs &positions) {
    return [positions](DeviceHandler *h) {
        const uint16_t speeds[6] = {100, 200, 300, 400, 500, 600};
        torva_set_finger_positions_and_speeds(h, kSlave, positions.data(), speeds, 6);
    };
}
Move with_durations(const Regs &positions) {
    return [positions](DeviceHandler *h) {
        const uint16_t durations[6] = {1000, 900, 800, 700, 600, 1500};
        torva_set_finger_positions_and_durations(h, kSlave, positions.data(), durations, 6);
    };
}

std::optional<Regs> positions_now(DeviceHandler *h) {
    auto status = read_status(h);
    return status ? std::optional<Regs>(status->positions) : std::nullopt;
}

// The positions the status reports after `move`, the unit mode set first.
std::optional<Regs> moved(Via via, uint8_t hardware_type, uint8_t mode, const Move &move) {
    auto run = [&](DeviceHandler *h) {
        torva_set_finger_unit_mode(h, kSlave, mode);
        move(h);
        return positions_now(h);
    };
    if (via == Via::Can2) {
        Can2Hand hand(hardware_type, true);
        return run(hand.h);
    }
    RegisterHand hand(via == Via::Rtu ? RegisterHand::Link::Rtu : RegisterHand::Link::CanFd, hardware_type);
    return run(hand.h);
}

struct Case {
    const char *name;
    Via via;
    uint8_t hardware_type;
    uint8_t mode;
    Move move;
    Regs expected;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SimulatedHandMoves : public ::testing::TestWithParam<Case> {};

TEST_P(SimulatedHandMoves, AndItsStatusSaysWhere) {
    const auto &c = GetParam();
    EXPECT_EQ(moved(c.via, c.hardware_type, c.mode, c.move), c.expected);
}

const Regs kOdd = {999, 7, 15, 501, 0, 1};
const Regs kOddInSteps = {990, 0, 10, 500, 0, 0};
const Regs kExact = {105, 205, 305, 405, 505, 1000};

INSTANTIATE_TEST_SUITE_P(
    Transports, SimulatedHandMoves,
    ::testing::Values(
        // Vorn2: the combined moves are exact on the register path; over CAN
        // 2.0 the timed six-finger move travels as percent.
        Case{"Vorn2RtuPositionsAndSpeeds", Via::Rtu, kVorn2, N, with_speeds(kExact), kExact},
        Case{"Vorn2RtuPositionsAndDurations", Via::Rtu, kVorn2, P, with_durations(kExact), kExact},
        Case{"Vorn2CanFdPositionsAndDurations", Via::CanFd, kVorn2, N, with_durations(kExact), kExact},
        Case{"Vorn2Can2Positions", Via::Can2, kVorn2, N, six(kOdd), kOddInSteps},
        Case{"Vorn2Can2PositionsAndDurations", Via::Can2, kVorn2, N, with_durations(kExact),
             {100, 200, 300, 400, 500, 1000}},
        Case{"Vorn2Can2OneFinger", Via::Can2, kVorn2, N,
             [](DeviceHandler *h) {
                 torva_set_finger_position(h, kSlave, FINGER_ID_INDEX, 505);
                 torva_set_finger_position_with_millis(h, kSlave, FINGER_ID_MIDDLE, 707, 300);
             },
             {0, 0, 500, 700, 0, 0}},
        // Over CAN 2.0 the physical mode sends each value's low byte, which the
        // hand takes in its own units; it reports percent.
        Case{"Vorn2Can2PhysicalPositions", Via::Can2, kVorn2, P, six({200, 100, 0, 255, 50, 7}),
             {200, 100, 0, 250, 50, 0}},
        // Vorn1 on a Modbus line: percent in the normalized mode, its own units
        // in the physical one; the status is percent (times 10) in both.
        Case{"Vorn1RtuNormalizedPositions", Via::Rtu, kVorn1, N, six(kOdd), kOddInSteps},
        Case{"Vorn1RtuPhysicalPositions", Via::Rtu, kVorn1, P, six({999, 1000, 15, 501, 0, 1}),
             {990, 1000, 10, 500, 0, 0}},
        // The combined moves fall back to the positions on a Vorn1 hand.
        Case{"Vorn1RtuPhysicalPositionsAndSpeeds", Via::Rtu, kVorn1, P, with_speeds({999, 1000, 15, 501, 0, 1}),
             {990, 1000, 10, 500, 0, 0}},
        Case{"Vorn1RtuNormalizedPositionsAndDurations", Via::Rtu, kVorn1, N, with_durations(kOdd), kOddInSteps},
        Case{"Vorn1Can2PhysicalOneFinger", Via::Can2, kVorn1, P,
             [](DeviceHandler *h) { torva_set_finger_position(h, kSlave, FINGER_ID_PINKY, 200); },
             {0, 0, 0, 0, 0, 200}}),
    [](const auto &info) { return std::string(info.param.name); });

// One hand read on a Modbus line and over CAN 2.0: the same record, from the
// status registers of either family (a Vorn1 hand's hold percent).
TEST(SimulatedHandStatus, IsTheSameOverCan2AsOnAModbusLine) {
    const Status expected{{0, 100, 500, 1000, 1000, 0}, {-10, 50, 0, 0, 0, -1000}, {30, 0, 0, 0, 0, -20},
                          {2, 255, 3, 0, 1, 0}};
    const Regs states = {0x0102, 4, 3, 0, 1, 0xFF00};
    for (const auto &[type, registers] :
         {std::pair{kVorn1, Regs{0, 10, 50, 100, 100, 0, 0xFFFF, 5, 0, 0, 0, 0xFF9C, 3, 0, 0, 0, 0, 0xFFFE}},
          std::pair{kVorn2, Regs{0, 100, 500, 1000, 1000, 0, 0xFFF6, 50, 0, 0, 0, 0xFC18, 30, 0, 0, 0, 0, 0xFFEC}}}) {
        SCOPED_TRACE(type == kVorn1 ? "Vorn1" : "Vorn2");
        sim::HandModel model;
        model.add_slave(kSlave, type);
        sim::MotionHand motion(model);
        model.set(kSlave, sim::Bank::Input, sim::kStatusPositionRegister, registers);
        model.set(kSlave, sim::Bank::Input, sim::kStatusPositionRegister + 18, states);
        sim::RtuServer line(model);
        sim::CanSim can2(model, sim::CanSim::Personality::Can2);
        can2.install_host_callbacks();
        DeviceHandler *modbus = modbus_open(line.path().c_str(), 460800);
        ASSERT_NE(modbus, nullptr);
        set_stored_hardware_type(modbus, kSlave, type);
        DeviceHandler *can = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, kSlave, type);
        EXPECT_EQ(read_status(modbus), expected);
        EXPECT_EQ(read_status(can), expected);
        close_device_handler(can, PROTOCOL_TYPE_CAN);
        modbus_close(modbus);
    }
}

} // namespace
