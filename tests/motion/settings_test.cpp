// Motor settings through the C interface: finger limits, protection and lock
// currents and the unit mode, on the register path and over CAN 2.0.
#include <gtest/gtest.h>

#include "link/log_capture.h"
#include "motion_hands.h"

using namespace torva;
using namespace torva::motion_test;

namespace {

using Getter = uint16_t (*)(DeviceHandler *, uint8_t, uint8_t);
using Setter = void (*)(DeviceHandler *, uint8_t, uint8_t, uint16_t);

// One row for each limit under test. read_register is the address of this finger's own value,
// while command_register starts a pair of registers that takes the zero-based finger and then the
// value, so reading and writing use different addresses.
struct LimitCase {
    const char *name;
    Getter get;
    Setter set;
    uint8_t finger;
    uint16_t read_register;
    uint16_t command_register;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

// Runs one limit through its getter and setter on the register path, then shows that a finger
// outside 1 to 6 is turned away before a request is made.
TEST_P(Limits, ReadTheFingersRegisterAndWriteTheCommandPair) {
    const auto &c = GetParam();
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set(kSlave, sim::Bank::Holding, c.read_register, uint16_t{1234});
    EXPECT_EQ(c.get(hand.h, kSlave, c.finger), 1234);
    c.set(hand.h, kSlave, c.finger, 60000); // limits pass unchanged: no clamping, no scaling
    // Both registers go out in one write: finger - 1 first, then the value. For the ring row that
    // is {finger - 1, 60000} starting at 940, so the hand learns which finger is meant from the
    // data and not from the address.
    EXPECT_EQ(hand.wait_writes(1), (std::vector<Write>{{c.command_register, {uint16_t(c.finger - 1), 60000}}}));
    // Finger 0 or 7: no bus traffic at all.
    hand.model.log().clear();
    // A return of 0 could also be a real register value, so it does not show on its own that the
    // finger was refused. The empty log at the end shows it.
    EXPECT_EQ(c.get(hand.h, kSlave, 0), 0);
    EXPECT_EQ(c.get(hand.h, kSlave, 7), 0);
    c.set(hand.h, kSlave, 7, 1);
    // Settling comes before the count, because a write that is still under way would not be in the
    // log yet and the check would pass too early.
    settle(hand.h);
    EXPECT_EQ(hand.model.log().size(), 0u);
}

// These limits have no CAN 2.0 path even for a valid finger. The frame check comes after both
// calls, so it shows that the getter stayed silent as well as the setter.
TEST_P(Limits, DoNotExistOverCan2) {
    const auto &c = GetParam();
    Can2Hand hand(HARDWARE_TYPE_VORN2_BASIC);
    EXPECT_EQ(c.get(hand.h, kSlave, c.finger), 0);
    c.set(hand.h, kSlave, c.finger, 5);
    EXPECT_TRUE(hand.settled_frames().empty());
}

// Each row pairs a getter with its own setter and a different finger. The command registers lie
// two apart (938, 940, 942, 944), which leaves room for the finger and value pair of each limit
// without overlap.
INSTANTIATE_TEST_SUITE_P(
    FourLimits, Limits,
    ::testing::Values(
        LimitCase{"MaxSpeedIndex", torva_get_finger_max_speed, torva_set_finger_max_speed, FINGER_ID_INDEX, 960, 942},
        LimitCase{"MaxCurrentPinky", torva_get_finger_max_current, torva_set_finger_max_current, FINGER_ID_PINKY, 969, 944},
        LimitCase{"MaxPositionRing", torva_get_finger_max_position, torva_set_finger_max_position, FINGER_ID_RING, 956,
                  940},
        LimitCase{"MinPositionThumb", torva_get_finger_min_position, torva_set_finger_min_position, FINGER_ID_THUMB, 946,
                  938}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- protection and lock currents ------------------------------------------

TEST(Currents, RegisterPathReadsAndWritesUnchanged) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    // Each current is read and written at the same single register, unlike the limits above: 933
    // is the middle finger's protection current and 936 the lock current.
    hand.model.set(kSlave, sim::Bank::Holding, 933, uint16_t{480});
    hand.model.set(kSlave, sim::Bank::Holding, 936, uint16_t{700});
    EXPECT_EQ(torva_get_finger_protected_current(hand.h, kSlave, FINGER_ID_MIDDLE), 480);
    EXPECT_EQ(torva_get_thumb_aux_lock_current(hand.h, kSlave), 700);
    EXPECT_EQ(torva_get_finger_protected_current(hand.h, kSlave, 0), 0);
    torva_set_finger_protected_current(hand.h, kSlave, FINGER_ID_MIDDLE, 1500);
    torva_set_thumb_aux_lock_current(hand.h, kSlave, 1500); // no limit of 1000 on this path
    // The whole list is compared, so the two writes must reach the hand in call order, one
    // register each and nothing besides.
    EXPECT_EQ(hand.wait_writes(2), (std::vector<Write>{{933, {1500}}, {936, {1500}}}));
}

// Members are built in the order they are declared, so the log capture begins after the hand is
// open and ends before it is closed. Each test gets a new fixture, so parameters set in one do not
// reach another.
class Can2Currents : public ::testing::Test {
  protected:
    Can2Hand hand{HARDWARE_TYPE_VORN2_BASIC};
    testing_support::LogCapture log;
    // Looks for a whole line at the given level; a line that merely contains the text does not
    // count.
    bool logged(log::Level level, const std::string &line) const {
        auto lines = log.at(level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// A set frame carries the parameter number in byte 0, the value in bytes 1 and 2 with the low byte
// first, and zeros up to eight bytes. 0x1234 becomes 0x34, 0x12. 1500 is cut to 1000, which is 3 *
// 256 + 232 and so becomes 232, 3; uncut it would have been 220, 5.
TEST_F(Can2Currents, SettersWriteParametersLowByteFirst) {
    torva_set_finger_protected_current(hand.h, kSlave, FINGER_ID_MIDDLE, 0x1234);
    torva_set_thumb_aux_lock_current(hand.h, kSlave, 1500); // limited to 1000 over CAN 2.0
    auto frames = hand.wait_frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].can_id, 0xCEu);
    EXPECT_EQ(frames[0].data, (Bytes{19, 0x34, 0x12, 0, 0, 0, 0, 0}));
    EXPECT_EQ(frames[1].data, (Bytes{12, 232, 3, 0, 0, 0, 0, 0}));
}

// The bytes set here are the value alone, without the parameter number. The 9s after the first two
// would change the result if more than 16 bits were taken.
TEST_F(Can2Currents, GettersTakeTheFirstTwoValueBytes) {
    hand.sim.set_param(kSlave, 19, {0x34, 0x12, 9, 9, 9, 9, 9});
    hand.sim.set_param(kSlave, 12, {0xE8, 0x03});
    EXPECT_EQ(torva_get_finger_protected_current(hand.h, kSlave, FINGER_ID_MIDDLE), 0x1234);
    EXPECT_EQ(torva_get_thumb_aux_lock_current(hand.h, kSlave), 1000);
    EXPECT_TRUE(logged(log::Level::Info, "get_thumb_aux_lock_current, data: [232, 3]"));
}

// A current needs two value bytes. With one or none the getter returns 0 and not the partial
// value, so 7 does not come back as 7.
TEST_F(Can2Currents, ShortRepliesGiveZero) {
    hand.sim.set_param(kSlave, 16, {7});
    hand.sim.set_param(kSlave, 12, {});
    EXPECT_EQ(torva_get_finger_protected_current(hand.h, kSlave, FINGER_ID_THUMB), 0);
    EXPECT_EQ(torva_get_thumb_aux_lock_current(hand.h, kSlave), 0);
    hand.sim.set_param(kSlave, 12, {5});
    EXPECT_EQ(torva_get_thumb_aux_lock_current(hand.h, kSlave), 0);
    // The received bytes are logged even when they are too few to give a value, so the log can
    // tell a short reply from a current that really is 0.
    EXPECT_TRUE(logged(log::Level::Info, "get_thumb_aux_lock_current, data: [5]"));
}

// The getters return 0 and the setters do nothing. The request check stands after all four calls,
// so it covers the getters too.
TEST(Currents, ProtobufHasNoPath) {
    ProtoHand hand;
    EXPECT_EQ(torva_get_thumb_aux_lock_current(hand.h, kSlave), 0);
    EXPECT_EQ(torva_get_finger_protected_current(hand.h, kSlave, FINGER_ID_THUMB), 0);
    torva_set_thumb_aux_lock_current(hand.h, kSlave, 5);
    torva_set_finger_protected_current(hand.h, kSlave, FINGER_ID_THUMB, 5);
    EXPECT_TRUE(hand.settled_requests().empty());
}

// ---- unit mode ---------------------------------------------------------------

uint8_t stored_mode(DeviceHandler *h, uint8_t slave = kSlave) {
    // Takes the mode from the host's own record of the slave and not from the hand, so a test can
    // compare what the library remembers with what was sent.
    return with_device(h, uint8_t{0xFF}, [&](DeviceContext &ctx) { return uint8_t(ctx.slaves[slave].unit_mode); });
}

TEST(UnitMode, RegisterReadUsesTheLowByte) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC);
    // 257 is 0x0101, whose low byte is 1, and 256 is 0x0100, whose low byte is 0. Taking the whole
    // register would give a mode outside a byte's range for both.
    for (auto [raw, mode] : {std::pair<uint16_t, uint8_t>{257, 1}, {1, 1}, {2, 0}, {256, 0}}) {
        hand.model.set(kSlave, sim::Bank::Holding, 937, raw);
        EXPECT_EQ(torva_get_finger_unit_mode(hand.h, kSlave), mode) << raw;
    }
    EXPECT_EQ(stored_mode(hand.h), FINGER_UNIT_MODE_NORMALIZED); // reading leaves the stored mode alone
    hand.model.set_faults(kSlave, {.silent = true});
    // A failed read gives 0, which a hand in mode 0 gives as well, so a caller cannot tell the two
    // apart by the result.
    EXPECT_EQ(torva_get_finger_unit_mode(hand.h, kSlave), 0);
}

TEST(UnitMode, SetterWritesThenStores) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC);
    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    EXPECT_EQ(hand.wait_writes(1), (std::vector<Write>{{937, {1}}}));
    EXPECT_EQ(stored_mode(hand.h), FINGER_UNIT_MODE_PHYSICAL);
}

// A mode the hand refused must not change how later commands are scaled.
TEST(UnitMode, RefusedWriteKeepsTheStoredMode) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC);
    // The hand answers writes to the mode register with Modbus exception 2, illegal data address,
    // so the request does arrive and is refused.
    hand.model.set_exception(kSlave, 937, 2);
    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    const uint16_t p[6] = {1000, 0, 500, 500, 250, 999};
    // The positions reveal which mode is in force. Under the normalized mode this hardware type
    // gets them divided by ten with the fraction dropped: 250 becomes 25 and 999 becomes 99, not
    // 100.
    torva_set_finger_positions(hand.h, kSlave, p, 6);
    auto writes = hand.settled_writes();
    ASSERT_FALSE(writes.empty());
    // Only the first and last writes are compared, which leaves open how often the refused write
    // is sent before the positions follow.
    EXPECT_EQ(writes.front(), (Write{937, {1}}));
    EXPECT_EQ(writes.back(), (Write{1010, {100, 0, 50, 50, 25, 99}}));
    EXPECT_EQ(stored_mode(hand.h), FINGER_UNIT_MODE_NORMALIZED);
}

TEST(UnitMode, BadModesSlavesAndTransportsStoreNothing) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC);
    testing_support::LogCapture log;
    torva_set_finger_unit_mode(hand.h, kSlave, 2);
    // Slave ids index a table of 248 entries, so 247 is the last valid one and 248 is just past
    // it. The mode itself is valid here, which leaves the slave id as the reason for the refusal.
    torva_set_finger_unit_mode(hand.h, 248, FINGER_UNIT_MODE_PHYSICAL);
    EXPECT_TRUE(hand.settled_writes().empty());
    EXPECT_EQ(stored_mode(hand.h), FINGER_UNIT_MODE_NORMALIZED);
    auto errors = log.at(log::Level::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "set_finger_unit_mode, slave_id: 1, invalid mode: 2"),
              errors.end());

    // Mode and slave are both valid this time, but the link has no way to carry the setting. The
    // stored mode must then stay as it was, or the host would scale by a mode the hand never got.
    ProtoHand proto;
    torva_set_finger_unit_mode(proto.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    EXPECT_TRUE(proto.settled_requests().empty());
    EXPECT_EQ(stored_mode(proto.h), FINGER_UNIT_MODE_NORMALIZED);
    EXPECT_EQ(torva_get_finger_unit_mode(proto.h, kSlave), 0);
}

TEST(UnitMode, Can2UsesTheUnitModeParameter) {
    Can2Hand hand(HARDWARE_TYPE_VORN2_BASIC);
    torva_set_finger_unit_mode(hand.h, kSlave, FINGER_UNIT_MODE_PHYSICAL);
    auto frames = hand.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, (Bytes{13, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stored_mode(hand.h), FINGER_UNIT_MODE_PHYSICAL);
    // One value byte is enough for the mode, where the currents above need two. An empty reply
    // still gives 0.
    hand.sim.set_param(kSlave, 13, {1});
    EXPECT_EQ(torva_get_finger_unit_mode(hand.h, kSlave), FINGER_UNIT_MODE_PHYSICAL);
    hand.sim.set_param(kSlave, 13, {});
    EXPECT_EQ(torva_get_finger_unit_mode(hand.h, kSlave), 0);
}

} // namespace
