// Finger commands through the C interface: what each transport puts on the
// wire for six-finger, one-finger, timed and combined moves, and what bad
// arguments send (nothing).
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace {

// sent_by picks the simulated hand from this value: Rtu and CanFd share RegisterHand and differ
// only in its link, Can2 uses Can2Hand, and any other value falls through to ProtoHand. A new
// transport therefore needs its own branch there.
enum class Via { Rtu, CanFd, Can2, Protobuf };

// One message as the hand received it: a register block (first register and
// values), a CAN frame (identifier and data bytes) or a protobuf motor command
// (control mode and the bytes of that mode).
struct Sent {
    uint32_t to = 0;
    Regs values;
    // Compares identifier and values together, so two vectors of Sent are equal only if the
    // messages match in content, number and order.
    bool operator==(const Sent &) const = default;
};
// Googletest finds this overload by argument-dependent lookup and uses it in failure messages.
// Values appear in decimal, so a negative speed of -300 shows as 65236 and a percent byte of -100
// as 156.
void PrintTo(const Sent &s, std::ostream *os) {
    *os << "{" << s.to << ": [";
    for (size_t i = 0; i < s.values.size(); ++i) *os << (i ? ", " : "") << s.values[i];
    *os << "]}";
}

using Command = std::function<void(DeviceHandler *)>;

// Turns a protobuf bytes field into one number per byte, so it can be compared like registers. The
// cast to uint8_t matters where char is signed: the byte for -100 must come out as 156, not
// sign-extended to a different 16-bit number.
Regs widen(const std::string &bytes) {
    Regs out;
    for (char c : bytes) out.push_back(static_cast<uint8_t>(c));
    return out;
}

// Runs `command` against a fresh hand (after switching the unit mode) and
// returns what reached the hand once `expected` messages arrived and every
// queued command has run.
std::vector<Sent> sent_by(Via via, uint8_t hardware_type, uint8_t mode, const Command &command, size_t expected) {
    std::vector<Sent> out;
    // Both register transports report a write as its first register and its values, so they share
    // this branch.
    if (via == Via::Rtu || via == Via::CanFd) {
        RegisterHand hand(via == Via::Rtu ? RegisterHand::Link::Rtu : RegisterHand::Link::CanFd, hardware_type);
        torva_set_finger_unit_mode(hand.h, kSlave, mode);
        // Waits until the queued unit mode write has been carried out. Without this, it could land
        // after the log is cleared and be counted as part of the command's output.
        settle(hand.h);
        hand.model.log().clear();
        command(hand.h);
        // Waiting for the expected count alone would miss a surplus message. The settled read that
        // follows runs the queue dry first, and it is what gives the cases with an empty expected
        // list their meaning.
        hand.wait_writes(expected);
        for (auto &w : hand.settled_writes()) out.push_back({w.address, w.values});
    } else if (via == Via::Can2) {
        Can2Hand hand(hardware_type);
        torva_set_finger_unit_mode(hand.h, kSlave, mode);
        settle(hand.h);
        // Drops the frames of the unit mode switch, as the register branch does with its log, so
        // that the result holds the command's frames alone.
        hand.sim.clear_requests();
        command(hand.h);
        hand.wait_frames(expected);
        // Each data byte becomes one entry of values, so an eight-byte frame is compared as eight
        // numbers, padding zeros included.
        for (auto &f : hand.settled_frames()) out.push_back({f.can_id, Regs(f.data.begin(), f.data.end())});
    } else {
        // This branch uses neither hardware_type nor mode and switches no unit mode, which is why
        // there is nothing to clear. The protobuf cases pass 0 and N just to fill the fields.
        ProtoHand hand;
        command(hand.h);
        hand.wait_requests(expected);
        for (auto &m : hand.settled_requests()) {
            const auto &s = m.mtr_cmd().expect_status();
            // The control mode selects which bytes field is compared: 1 reads positions, 2 reads
            // speeds, and any other value reads currents. Fields other than the selected one are
            // not checked.
            const int mode_sent = m.mtr_cmd().ctrl_mode();
            out.push_back({static_cast<uint32_t>(mode_sent),
                           widen(mode_sent == 1 ? s.positions() : mode_sent == 2 ? s.speeds() : s.currents())});
        }
    }
    return out;
}

constexpr uint8_t N = FINGER_UNIT_MODE_NORMALIZED;
constexpr uint8_t P = FINGER_UNIT_MODE_PHYSICAL;
constexpr uint8_t kType1 = HARDWARE_TYPE_VORN1_BASIC;
constexpr uint8_t kType10 = HARDWARE_TYPE_VORN2_BASIC;

// One row of the parameterized test. The size of expected is also the number of messages sent_by
// waits for, so an empty list states that the command must send nothing.
struct Case {
    const char *name;
    Via via;
    uint8_t hardware_type;
    uint8_t mode;
    Command command;
    std::vector<Sent> expected;
};

// Makes googletest print the case name; without it the struct, which has no stream operator, would
// be dumped as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Holds no state of its own: each case builds its hand inside sent_by, so cases cannot influence
// one another and may run in any order.
class Commands : public ::testing::TestWithParam<Case> {};

TEST_P(Commands, ReachTheHandAsItsWireFormat) {
    const Case &c = GetParam();
    EXPECT_EQ(sent_by(c.via, c.hardware_type, c.mode, c.command, c.expected.size()), c.expected);
}

// Chosen to show how scaling to percent treats the range: 1000 gives 100, 250 gives 25, and 999
// gives 99, which proves the division by 10 truncates instead of rounding.
const std::array<uint16_t, 6> kPositions = {1000, 0, 500, 500, 250, 999};
// The speeds or durations that go with kPositions. The 1500 lies above 1000 on purpose: register
// blocks carry it as it is, while the CAN 2.0 durations frame carries 100 for it.
const std::array<uint16_t, 6> kSecond = {10, 20, 1500, 40, 50, 60};

// The array is captured by value because the returned command runs long after the parameter is
// gone; a captured reference would dangle.
Command positions(const std::array<uint16_t, 6> &p) {
    return [p](DeviceHandler *h) { torva_set_finger_positions(h, kSlave, p.data(), p.size()); };
}
// Serves speeds, currents and PWMs, whose C functions share one signature. The length passed is
// always 6, the size of the array type; wrong lengths are tried in the BadArguments rows with
// lambdas of their own.
Command signed_six(void (*fn)(DeviceHandler *, uint8_t, const int16_t *, size_t), std::array<int16_t, 6> v) {
    return [fn, v](DeviceHandler *h) { fn(h, kSlave, v.data(), v.size()); };
}
// Both arrays live at namespace scope, so the lambda needs to capture only the function pointer.
Command positions_and(void (*fn)(DeviceHandler *, uint8_t, const uint16_t *, const uint16_t *, size_t)) {
    return [fn](DeviceHandler *h) { fn(h, kSlave, kPositions.data(), kSecond.data(), 6); };
}
// V is deduced from both the function pointer and the value, and the two must agree. That is why
// the rows write uint16_t{600} or int16_t{500}: a plain 600 would deduce int and not compile.
template <typename V> Command one(void (*fn)(DeviceHandler *, uint8_t, uint8_t, V), uint8_t f, V v) {
    return [fn, f, v](DeviceHandler *h) { fn(h, kSlave, f, v); };
}
Command timed(uint8_t f, uint16_t position, uint16_t ms) {
    return [=](DeviceHandler *h) { torva_set_finger_position_with_millis(h, kSlave, f, position, ms); };
}

// Type 10 packs percents two to a register, low byte first: 50 and 50 make 0x3232, 25 and 99 make
// 0x6319, 100 and 0 make 100. Type 1 uses one register a finger. CAN 2.0 puts the six values after
// two zero bytes. In physical mode it clamps, then keeps the low byte: 1500 becomes 1000, or
// 0x3E8, which leaves 232; 500 leaves 244 and 300 leaves 44.
INSTANTIATE_TEST_SUITE_P(
    SixFingerPositions, Commands,
    ::testing::Values(
        Case{"Type10RtuPacksPercentPairs", Via::Rtu, kType10, N, positions(kPositions), {{1070, {100, 0x3232, 0x6319}}}},
        Case{"Type10RtuIgnoresUnitMode", Via::Rtu, kType10, P, positions(kPositions), {{1070, {100, 0x3232, 0x6319}}}},
        Case{"Type1RtuNormalizedDivides", Via::Rtu, kType1, N, positions(kPositions), {{1010, {100, 0, 50, 50, 25, 99}}}},
        Case{"Type1RtuPhysicalClampsOnly", Via::Rtu, kType1, P, positions({1500, 0, 500, 500, 250, 999}),
             {{1010, {1000, 0, 500, 500, 250, 999}}}},
        Case{"Type1CanFdNeverDivides", Via::CanFd, kType1, N, positions({800, 0, 500, 500, 250, 999}),
             {{1010, {800, 0, 500, 500, 250, 999}}}},
        Case{"Can2NormalizedBytes", Via::Can2, kType10, N, positions(kPositions),
             {{0x8E, {0, 0, 100, 0, 50, 50, 25, 99}}}},
        Case{"Can2PhysicalKeepsLow8Bits", Via::Can2, kType10, P, positions({1500, 0, 500, 300, 250, 999}),
             {{0x8E, {0, 0, 232, 0, 244, 44, 250, 231}}}},
        Case{"ProtobufPercentBytes", Via::Protobuf, 0, N, positions(kPositions), {{1, {100, 0, 50, 50, 25, 99}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Registers carry signed values as 16-bit two's complement without scaling or clamping: -300 is
// 65236 and 2000 stays 2000. Byte transports in percent clamp, then divide towards zero: -1000
// gives -100, sent as 156, -5 and 5 both give 0, and 1200 gives 100. Physical CAN 2.0 clamps and
// keeps the low byte, so -1000 (0xFC18) leaves 24 and 1200 leaves 232.
INSTANTIATE_TEST_SUITE_P(
    SixFingerSpeedsCurrentsPwms, Commands,
    ::testing::Values(
        Case{"RtuSpeedsUnchangedType1", Via::Rtu, kType1, N, signed_six(torva_set_finger_speeds, {-300, 2000, 0, 1, 2, 3}),
             {{1016, {65236, 2000, 0, 1, 2, 3}}}},
        Case{"RtuSpeedsUnchangedType10", Via::Rtu, kType10, N,
             signed_six(torva_set_finger_speeds, {-300, 2000, 0, 1, 2, 3}), {{1034, {65236, 2000, 0, 1, 2, 3}}}},
        Case{"RtuCurrentsType1", Via::Rtu, kType1, N, signed_six(torva_set_finger_currents, {1, 2, 3, 4, 5, -1}),
             {{1023, {1, 2, 3, 4, 5, 65535}}}},
        Case{"RtuCurrentsType10", Via::Rtu, kType10, N, signed_six(torva_set_finger_currents, {1, 2, 3, 4, 5, -1}),
             {{1040, {1, 2, 3, 4, 5, 65535}}}},
        Case{"RtuPwmsEveryType", Via::Rtu, kType1, N, signed_six(torva_set_finger_pwms, {7, 0, 0, 0, 0, -7}),
             {{1046, {7, 0, 0, 0, 0, 65529}}}},
        Case{"Can2SpeedsNormalized", Via::Can2, kType10, N,
             signed_six(torva_set_finger_speeds, {-1000, -5, 0, 5, 999, 1200}), {{0x96, {0, 0, 156, 0, 0, 0, 99, 100}}}},
        Case{"Can2CurrentsPhysical", Via::Can2, kType10, P,
             signed_six(torva_set_finger_currents, {-1000, -100, 300, 0, 0, 1200}),
             {{0x9E, {0, 0, 24, 156, 44, 0, 0, 232}}}},
        Case{"Can2Pwms", Via::Can2, kType10, N, signed_six(torva_set_finger_pwms, {100, 0, 0, 0, 0, 0}),
             {{0xA6, {0, 0, 10, 0, 0, 0, 0, 0}}}},
        Case{"ProtobufSpeeds", Via::Protobuf, 0, N, signed_six(torva_set_finger_speeds, {-1000, -5, 999, 0, 0, 1200}),
             {{2, {156, 0, 99, 0, 0, 100}}}},
        Case{"ProtobufCurrents", Via::Protobuf, 0, N, signed_six(torva_set_finger_currents, {-999, 0, 0, 0, 0, 10}),
             {{3, {157, 0, 0, 0, 0, 1}}}},
        Case{"ProtobufHasNoPwm", Via::Protobuf, 0, N, signed_six(torva_set_finger_pwms, {1, 2, 3, 4, 5, 6}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Finger IDs start at 1 for the thumb, while the wire counts from 0. Type 1 adds ID minus 1 to the
// block's first register, so index, ID 3, has its speed at 1016 + 2 = 1018. Type 10 sends that
// number ahead of the value, as in {2, 500}. In physical mode type 1 clamps: -1500 becomes -1000,
// sent as 64536. A type 10 position goes out as a timed move of 1000 ms.
INSTANTIATE_TEST_SUITE_P(
    OneFinger, Commands,
    ::testing::Values(
        Case{"Type10PositionIsATimedMove", Via::Rtu, kType10, N, one(torva_set_finger_position, FINGER_ID_PINKY, uint16_t{600}),
             {{1052, {5, 600, 1000}}}},
        Case{"Type1PositionNormalized", Via::Rtu, kType1, N, one(torva_set_finger_position, FINGER_ID_MIDDLE, uint16_t{705}),
             {{1013, {70}}}},
        Case{"Type1SpeedNormalized", Via::Rtu, kType1, N, one(torva_set_finger_speed, FINGER_ID_INDEX, int16_t{500}),
             {{1018, {50}}}},
        Case{"Type1SpeedPhysical", Via::Rtu, kType1, P, one(torva_set_finger_speed, FINGER_ID_INDEX, int16_t{500}),
             {{1018, {500}}}},
        Case{"Type1SpeedPhysicalClamped", Via::Rtu, kType1, P, one(torva_set_finger_speed, FINGER_ID_INDEX, int16_t{-1500}),
             {{1018, {64536}}}},
        Case{"Type1CurrentNormalized", Via::Rtu, kType1, N, one(torva_set_finger_current, FINGER_ID_RING, int16_t{-999}),
             {{1027, {65437}}}},
        Case{"Type10SpeedBlock", Via::Rtu, kType10, N, one(torva_set_finger_speed, FINGER_ID_INDEX, int16_t{500}),
             {{1058, {2, 500}}}},
        Case{"Type10CurrentBlock", Via::Rtu, kType10, P, one(torva_set_finger_current, FINGER_ID_THUMB, int16_t{-300}),
             {{1060, {0, 65236}}}},
        Case{"PwmBlockUnchanged", Via::Rtu, kType1, N, one(torva_set_finger_pwm, FINGER_ID_THUMB, int16_t{2000}),
             {{1062, {0, 2000}}}},
        Case{"Can2PinkyPosition", Via::Can2, kType10, N, one(torva_set_finger_position, FINGER_ID_PINKY, uint16_t{600}),
             {{0x8D, {0, 0, 60, 0, 0, 0, 0, 0}}}},
        Case{"Can2ThumbAuxSpeed", Via::Can2, kType10, N, one(torva_set_finger_speed, FINGER_ID_THUMB_AUX, int16_t{-1000}),
             {{0x91, {0, 0, 156, 0, 0, 0, 0, 0}}}},
        Case{"Can2ThumbPwm", Via::Can2, kType10, N, one(torva_set_finger_pwm, FINGER_ID_THUMB, int16_t{2000}),
             {{0xA0, {0, 0, 100, 0, 0, 0, 0, 0}}}},
        Case{"ProtobufSpeedZeroesTheOthers", Via::Protobuf, 0, N, one(torva_set_finger_speed, FINGER_ID_INDEX, int16_t{500}),
             {{2, {0, 0, 50, 0, 0, 0}}}},
        Case{"ProtobufHasNoOneFingerPwm", Via::Protobuf, 0, N, one(torva_set_finger_pwm, FINGER_ID_INDEX, int16_t{5}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Type 10 register blocks interleave the two arrays finger by finger: 1000, 10, 0, 20 and so on,
// unscaled. CAN 2.0 durations are scaled and capped in both unit modes: 2500 gives 100, and 1500
// in kSecond gives 100 too. Its two-frame move also sends positions as percent in physical mode,
// whereas the one-finger timed move there keeps the low byte, 244 for 500.
INSTANTIATE_TEST_SUITE_P(
    TimedAndCombined, Commands,
    ::testing::Values(
        Case{"RtuTimedMoveUnchanged", Via::Rtu, kType1, N, timed(FINGER_ID_INDEX, 500, 2500), {{1052, {2, 500, 2500}}}},
        Case{"Can2TimedNormalized", Via::Can2, kType10, N, timed(FINGER_ID_INDEX, 500, 2500),
             {{0xE2, {0x11, 50, 100, 0, 0, 0, 0, 0}}}},
        Case{"Can2TimedPhysical", Via::Can2, kType10, P, timed(FINGER_ID_INDEX, 500, 2500),
             {{0xE2, {0x11, 244, 100, 0, 0, 0, 0, 0}}}},
        Case{"ProtobufHasNoTimedMove", Via::Protobuf, 0, N, timed(FINGER_ID_INDEX, 500, 2500), {}},
        Case{"RtuMoveWithSpeed", Via::Rtu, kType10, N,
             [](DeviceHandler *h) { torva_set_finger_position_with_speed(h, kSlave, FINGER_ID_RING, 300, 40); },
             {{1055, {4, 300, 40}}}},
        Case{"Can2HasNoMoveWithSpeed", Via::Can2, kType10, N,
             [](DeviceHandler *h) { torva_set_finger_position_with_speed(h, kSlave, FINGER_ID_RING, 300, 40); }, {}},
        Case{"Type10PositionsAndSpeeds", Via::Rtu, kType10, N, positions_and(torva_set_finger_positions_and_speeds),
             {{1022, {1000, 10, 0, 20, 500, 1500, 500, 40, 250, 50, 999, 60}}}},
        Case{"Type1PositionsAndSpeedsSendPositionsOnly", Via::Rtu, kType1, N,
             positions_and(torva_set_finger_positions_and_speeds), {{1010, {100, 0, 50, 50, 25, 99}}}},
        Case{"Type10PositionsAndDurations", Via::Rtu, kType10, N, positions_and(torva_set_finger_positions_and_durations),
             {{1010, {1000, 10, 0, 20, 500, 1500, 500, 40, 250, 50, 999, 60}}}},
        Case{"Can2PositionsAndDurationsTwoFrames", Via::Can2, kType10, P,
             positions_and(torva_set_finger_positions_and_durations),
             {{0xE6, {0x12, 0, 100, 0, 50, 50, 25, 99}}, {0xE6, {0x22, 0, 1, 2, 100, 4, 5, 6}}}},
        Case{"Can2Type10HasNoPositionsAndSpeeds", Via::Can2, kType10, N,
             positions_and(torva_set_finger_positions_and_speeds), {}},
        Case{"Can2Type1PositionsAndDurationsSendPositions", Via::Can2, kType1, N,
             positions_and(torva_set_finger_positions_and_durations), {{0x8E, {0, 0, 100, 0, 50, 50, 25, 99}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Bad arguments from the host: nothing is queued, nothing reaches the bus.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, Commands,
    ::testing::Values(
        Case{"NullPositions", Via::Rtu, kType10, N, [](DeviceHandler *h) { torva_set_finger_positions(h, kSlave, nullptr, 6); }, {}},
        Case{"FivePositions", Via::Rtu, kType10, N,
             [](DeviceHandler *h) { torva_set_finger_positions(h, kSlave, kPositions.data(), 5); }, {}},
        Case{"SevenSpeeds", Via::Rtu, kType10, N,
             [](DeviceHandler *h) {
                 // The array really has seven elements, so the length passed is true and the case
                 // tests the count alone, without reading past the end.
                 const int16_t v[7] = {};
                 torva_set_finger_speeds(h, kSlave, v, 7);
             },
             {}},
        Case{"NullDurations", Via::Rtu, kType10, N,
             [](DeviceHandler *h) { torva_set_finger_positions_and_durations(h, kSlave, kPositions.data(), nullptr, 6); }, {}},
        Case{"Finger0And7", Via::Rtu, kType10, N,
             [](DeviceHandler *h) {
                 // IDs 0 and 7 are the nearest values outside the valid 1 to 6. All these calls go
                 // to one hand, so a single write from any of them fails the case.
                 torva_set_finger_position(h, kSlave, 0, 100);
                 torva_set_finger_speed(h, kSlave, 7, 100);
                 torva_set_finger_pwm(h, kSlave, 0, 100);
                 torva_set_finger_position_with_millis(h, kSlave, 7, 100, 100);
                 torva_set_finger_position_with_speed(h, kSlave, 0, 100, 100);
                 torva_set_finger_max_speed(h, kSlave, 7, 1);
                 torva_set_finger_protected_current(h, kSlave, 0, 1);
             },
             {}},
        Case{"Slave248", Via::Rtu, kType10, N,
             [](DeviceHandler *h) {
                 // 248 is the first number above 247, the highest unit address Modbus allows.
                 torva_set_finger_positions(h, 248, kPositions.data(), 6);
                 torva_set_finger_position(h, 248, FINGER_ID_INDEX, 100);
                 torva_set_finger_positions_and_speeds(h, 248, kPositions.data(), kSecond.data(), 6);
                 torva_set_finger_positions_and_durations(h, 248, kPositions.data(), kSecond.data(), 6);
             },
             {}},
        Case{"Can2Slave248AndAbove15", Via::Can2, kType10, N,
             [](DeviceHandler *h) {
                 torva_set_finger_positions(h, 248, kPositions.data(), 6);
                 // 16 and 17 are ordinary addresses in Modbus, yet on CAN 2.0 they too must send
                 // nothing.
                 torva_set_finger_positions(h, 17, kPositions.data(), 6);
                 torva_set_finger_pwm(h, 16, FINGER_ID_INDEX, 1);
                 torva_set_finger_positions_and_durations(h, 248, kPositions.data(), kSecond.data(), 6);
             },
             {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The array is copied before the call returns: the caller may reuse it.
TEST(CommandArrays, AreCopiedBeforeTheCallReturns) {
    RegisterHand hand(RegisterHand::Link::Rtu, kType1);
    std::array<uint16_t, 6> p = {10, 20, 30, 40, 50, 60};
    // In physical mode a type 1 hand gets the position values undivided, so the write can be
    // compared directly with the array as it was at the time of the call.
    torva_set_finger_unit_mode(hand.h, kSlave, P);
    torva_set_finger_positions(hand.h, kSlave, p.data(), p.size());
    // Overwrites the array at once, without settling, while the command may still be queued. Had
    // the call kept just the pointer, the write could carry 999 in all six registers.
    p.fill(999);
    // Nothing is cleared here, so the unit mode write comes first and the positions are w[1]. The
    // size assertion below guards that index.
    auto w = hand.wait_writes(2);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], (Write{1010, {10, 20, 30, 40, 50, 60}}));
}

// What a host sees of it on a Vorn2 hand: the six-finger position command
// travels as percent, so the fingers stop in steps of 10 in either unit
// mode; a one-finger position is exact.
TEST(SixFingerPositions, MoveAVorn2HandInStepsOfTenInEitherUnitMode) {
    // Each mode gets a fresh hand, so positions left by the first pass cannot satisfy the second.
    for (uint8_t mode : {N, P}) {
        SCOPED_TRACE(mode == N ? "normalized" : "physical");
        RegisterHand hand(RegisterHand::Link::Rtu, kType10);
        torva_set_finger_unit_mode(hand.h, kSlave, mode);
        // Each value loses its last digit on the way through percent: 999 travels as 99 and reads
        // back as 990, 501 as 500, 15 as 10, while 7 and 1 become 0.
        const uint16_t p[6] = {999, 7, 15, 501, 0, 1};
        torva_set_finger_positions(hand.h, kSlave, p, 6);
        // There is no settle before this read, so the test also depends on the status request
        // running after the position command queued ahead of it.
        CMotorStatusData *status = torva_get_motor_status(hand.h, kSlave);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(Regs(status->positions, status->positions + 6), (Regs{990, 0, 10, 500, 0, 0}));
        // The caller owns the returned status and must free it before the pointer is reused for
        // the second read.
        free_motor_status_data(status);
        // A one-finger position on this hand uses the timed move block, which carries 15 unscaled;
        // the six-finger command would have turned it into 10.
        torva_set_finger_position(hand.h, kSlave, FINGER_ID_INDEX, 15);
        status = torva_get_motor_status(hand.h, kSlave);
        ASSERT_NE(status, nullptr);
        // IDs count from 1 and the array from 0, hence the minus 1.
        EXPECT_EQ(status->positions[FINGER_ID_INDEX - 1], 15);
        free_motor_status_data(status);
    }
}

// The protobuf link takes only all six positions: a one-finger position keeps
// the other fingers where the hand reports them.
TEST(ProtobufPosition, KeepsTheOtherFingersWhereTheStatusSaysTheyAre) {
    ProtoHand hand;
    sim::ProtoHandState state;
    // The hand reports percent, the same unit the command sends, so these five values can be
    // copied unchanged while 700 is divided to 70.
    state.positions = {10, 20, 30, 40, 50, 60};
    hand.server->set_state(state);
    torva_set_finger_position(hand.h, kSlave, FINGER_ID_MIDDLE, 700);
    // One call makes two requests: a status read first, then the motor command built from its
    // answer.
    auto requests = hand.wait_requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].has_finger_status_req());
    ASSERT_TRUE(requests[1].has_mtr_cmd());
    EXPECT_EQ(requests[1].mtr_cmd().ctrl_mode(), 1);
    // Middle is ID 4, so only the fourth byte changes, from 40 to 70.
    EXPECT_EQ(bytes_of(requests[1].mtr_cmd().expect_status().positions()), (Bytes{10, 20, 30, 70, 50, 60}));
}

TEST(ProtobufPosition, SendsNothingWhenTheStatusCannotBeRead) {
    ProtoHand hand;
    // The hand still receives and records requests but does not answer, so the status read inside
    // the command has to fail.
    hand.server->set_faults({.silent = true});
    torva_set_finger_position(hand.h, kSlave, FINGER_ID_MIDDLE, 700);
    settle(hand.h);
    // Replies are restored only after settle has seen the command finish; earlier, the status read
    // might still succeed and a motor command would follow.
    hand.server->set_faults({});
    auto requests = hand.settled_requests();
    ASSERT_EQ(requests.size(), 1u); // the status request only
    EXPECT_TRUE(requests[0].has_finger_status_req());
}

// Log lines of the commands (Debug).
TEST(CommandLog, SpeedsAreLoggedTwiceOnTheRegisterPathCurrentsOnce) {
    RegisterHand hand(RegisterHand::Link::Rtu, kType10);
    // Created after the hand, so the lines written while the hand was being set up stay out of the
    // counts.
    testing_support::LogCapture log;
    const int16_t v[6] = {1, 2, 3, 4, 5, 6};
    torva_set_finger_speeds(hand.h, kSlave, v, 6);
    torva_set_finger_currents(hand.h, kSlave, v, 6);
    torva_set_finger_position(hand.h, kSlave, FINGER_ID_PINKY, 600);
    settle(hand.h);
    auto debug = log.at(log::Level::Debug);
    // Compares whole lines, not parts of them. The short position line is therefore not counted
    // again inside the longer one that ends in milliseconds, which a type 10 hand adds because it
    // makes the position a timed move.
    auto count = [&](const std::string &s) { return std::count(debug.begin(), debug.end(), s); };
    EXPECT_EQ(count("set_finger_speeds: [1, 2, 3, 4, 5, 6]"), 2);
    EXPECT_EQ(count("set_finger_currents: [1, 2, 3, 4, 5, 6]"), 1);
    EXPECT_EQ(count("set_finger_position, finger: Pinky, position: 600"), 1);
    EXPECT_EQ(count("set_finger_position, finger: Pinky, position: 600, milliseconds: 1000ms"), 1);
}

// The two frames of a six-finger timed move: when the first cannot be sent,
// the second is not tried.
TEST(Can2TimedMove, FailedPositionsFrameKeepsTheDurationsBack) {
    // Type 10 is needed here: a type 1 hand on CAN 2.0 sends a single positions frame for this
    // call, so there would be no second frame to hold back.
    Can2Hand hand(kType10);
    sim::HostFaults refuse;
    // Makes the host report a failed transmit. The simulator still records the refused frame,
    // which is why one frame is expected below and not none.
    refuse.tx_result = -1;
    hand.sim.set_host_faults(refuse);
    const uint16_t p[6] = {1, 2, 3, 4, 5, 6};
    torva_set_finger_positions_and_durations(hand.h, kSlave, p, p, 6);
    auto frames = hand.settled_frames();
    ASSERT_EQ(frames.size(), 1u); // the host refused it
    // The first data byte tells the two frames apart: 0x12 for positions, 0x22 for durations. The
    // rest could not, since the same array is passed twice and 1 to 6 all divide down to 0.
    EXPECT_EQ(frames[0].data[0], 0x12);
}

// The moves a transport does not carry send nothing and log nothing, but
// for the Debug line each PWM command writes before the transport is chosen.
TEST(MovesATransportDoesNotCarry, LogNothingButThePwmCommandsDebugLine) {
    // Kept apart from Case because these rows check log lines as well, and always expect an empty
    // wire.
    struct Row {
        const char *name;
        Via via;
        Command command;
        std::vector<std::string> debug; // the lines the call writes, at any level
    };
    const Row rows[] = {
        {"protobuf pwms",
         Via::Protobuf,
         signed_six(torva_set_finger_pwms, {1, 2, 3, 4, 5, 6}),
         {"set_finger_pwms: [1, 2, 3, 4, 5, 6]"}},
        {"protobuf pwm",
         Via::Protobuf,
         one(torva_set_finger_pwm, FINGER_ID_INDEX, int16_t{5}),
         {"set_finger_pwm: Index, pwm: 5"}},
        {"protobuf timed move", Via::Protobuf, timed(FINGER_ID_INDEX, 500, 2500), {}},
        {"protobuf move with speed",
         Via::Protobuf,
         [](DeviceHandler *h) { torva_set_finger_position_with_speed(h, kSlave, FINGER_ID_RING, 300, 40); },
         {}},
        {"CAN 2.0 move with speed",
         Via::Can2,
         [](DeviceHandler *h) { torva_set_finger_position_with_speed(h, kSlave, FINGER_ID_RING, 300, 40); },
         {}},
        {"CAN 2.0 positions and speeds, type 10", Via::Can2, positions_and(torva_set_finger_positions_and_speeds), {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // One of the two is filled per row. They are declared outside the branch so that the hand
        // h belongs to outlives the command and the checks below.
        std::optional<ProtoHand> proto;
        std::optional<Can2Hand> can2;
        DeviceHandler *h = nullptr;
        if (r.via == Via::Protobuf) {
            h = proto.emplace().h;
        } else {
            h = can2.emplace(kType10).h;
        }
        // Lets start-up work finish before the capture begins, so its log lines are not blamed on
        // the command.
        settle(h);
        testing_support::LogCapture log;
        r.command(h);
        // The call may return before its queued work has run; without this wait, a late line or
        // message would be missed.
        settle(h);
        std::vector<std::string> lines;
        for (const auto &l : log.lines())
            lines.push_back(l.message);
        // Exact equality also checks order and catches surplus lines, so a row with an empty list
        // fails on a line at any level.
        EXPECT_EQ(lines, r.debug);
        for (const auto &l : log.lines())
            EXPECT_EQ(l.level, log::Level::Debug) << l.message;
        if (proto) {
            // The request log was not cleared after set-up, so this demands that the hand has
            // received no request of any kind since it was built.
            EXPECT_TRUE(proto->server->requests().empty());
        } else {
            EXPECT_TRUE(can2->sim.requests().empty());
        }
    }
}
