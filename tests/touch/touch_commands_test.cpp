// Touch switch, reset and zero calibration through the C interface: the
// register blocks each hardware type writes, the CAN 2.0 frames, and what
// happens when the hand is not a touch hand or does not answer.
#include <gtest/gtest.h>

#include <array>

#include "link/log_capture.h"
#include "sim/can_sim.h"
#include "sim/host_callbacks_sim.h"
#include "sim/touch_hand.h"
#include "touch/touch_commands.h"
#include "touch_fixture.h"

using namespace touch_test;
using torva::testing_support::LogCapture;

namespace {

enum class Kind { Enable, Reset, Calibrate };

const char *kind_name(Kind k) { return k == Kind::Enable ? "enable" : k == Kind::Reset ? "reset" : "calibrate"; }

// A blocking call that fails without traffic: once it returns, every command
// queued before it on the handler has run.
void barrier(DeviceHandler *h) { EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 247, 0), -1); }

// These C calls return nothing and the command may still be queued when they do, so a test has to
// call barrier before it checks that nothing was sent or counts what was.
void spawn(Kind k, DeviceHandler *h, uint8_t slave, uint8_t mask) {
    switch (k) {
    case Kind::Enable: torva_enable_touch_sensor(h, slave, mask); break;
    case Kind::Reset: torva_reset_touch_sensor(h, slave, mask); break;
    case Kind::Calibrate: torva_calibrate_touch_sensor(h, slave, mask); break;
    }
}

// The status form where there is one (the reset has none).
std::optional<int32_t> with_status(Kind k, DeviceHandler *h, uint8_t slave, uint8_t mask) {
    // An empty result means that no call was made, not that one failed. The register test then
    // skips its status half, while the CAN 2.0 test sends the command through spawn instead.
    if (k == Kind::Enable) return torva_enable_touch_sensor_with_status(h, slave, mask);
    if (k == Kind::Calibrate) return torva_calibrate_touch_sensor_with_status(h, slave, mask);
    return std::nullopt;
}

// values holds the whole block, unset trailing registers included: its size is also the count used
// to read the block back, and the comparison with the logged write is exact.
struct RegisterCase {
    Kind kind;
    uint8_t hw;
    uint8_t mask;
    uint16_t address;
    Regs values;
};

// Bit i of the mask goes to register i of the block, so 0x05 becomes {1, 0, 1, 0, 0}. Blocks
// differ in length: a Force3D block has four registers, so the enable mask 0x10 leaves only zeros.
// For ArrayPressure, reset and calibration look at the low five bits: all set (0x1F, 0x3F) writes
// the single register 8010, anything less writes five registers from 8011, as 0x0F gives {1, 1, 1,
// 1, 0}. A zero mask still writes its zeros.
const RegisterCase kRegisterCases[] = {
    {Kind::Enable, HARDWARE_TYPE_VORN1_TOUCH, 0x03, 4110, {1, 1, 0, 0, 0}},
    {Kind::Enable, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH, 0x1F, 4110, {1, 1, 1, 1, 1}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH, 0x03, 4000, {1, 1, 0, 0, 0}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH, 0x00, 4000, {0, 0, 0, 0, 0}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE, 0x1F, 6200, {1, 1, 1, 1, 1, 0}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE, 0x3F, 6200, {1, 1, 1, 1, 1, 1}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D, 0x10, 7001, {0, 0, 0, 0}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x01, 8000, {1}},
    {Kind::Enable, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x20, 8000, {0}},
    {Kind::Reset, HARDWARE_TYPE_VORN1_TOUCH, 0x05, 4100, {1, 0, 1, 0, 0}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH, 0x1F, 4005, {1, 1, 1, 1, 1}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE, 0x21, 4005, {1, 0, 0, 0, 0, 1}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D, 0x0F, 7006, {1, 1, 1, 1}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x1F, 8010, {1}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x0F, 8011, {1, 1, 1, 1, 0}},
    {Kind::Reset, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x00, 8011, {0, 0, 0, 0, 0}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH, 0x02, 4105, {0, 1, 0, 0, 0}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH, 0x10, 4010, {0, 0, 0, 0, 1}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE, 0x3F, 6310, {1, 1, 1, 1, 1, 1}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE, 0x1F, 6310, {1, 1, 1, 1, 1, 0}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_FORCE3D, 0x1F, 7006, {1, 1, 1, 1}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x1F, 8010, {1}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x3F, 8010, {1}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x0F, 8011, {1, 1, 1, 1, 0}},
    {Kind::Calibrate, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE, 0x00, 8011, {0, 0, 0, 0, 0}},
};

using TouchCommands = RtuHand;

} // namespace

TEST_F(TouchCommands, EachHardwareTypeWritesItsBlockFromTheMask) {
    for (const auto &c : kRegisterCases) {
        SCOPED_TRACE(::testing::Message() << kind_name(c.kind) << " hw " << int(c.hw) << " mask 0x" << std::hex
                                          << int(c.mask));
        set_hw(h, 1, c.hw);
        // The blocking form, where there is one, reports success.
        model.log().clear();
        if (auto st = with_status(c.kind, h, 1, c.mask)) {
            EXPECT_EQ(*st, 0);
            auto w = writes(model);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].address, c.address);
            EXPECT_EQ(w[0].values, c.values);
        }
        // The fire-and-forget form writes the same block.
        model.log().clear();
        spawn(c.kind, h, 1, c.mask);
        // Waits for the command's first request; barrier then waits for the command to finish.
        // Without the second wait a surplus write could arrive after the count is checked.
        ASSERT_TRUE(wait_requests(model, 1));
        barrier(h);
        auto w = writes(model);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].address, c.address);
        EXPECT_EQ(w[0].values, c.values);
        EXPECT_EQ(model.get(1, Bank::Holding, c.address, c.values.size()), c.values);
    }
}

TEST_F(TouchCommands, CommandsLogWhatTheyWrite) {
    LogCapture log;
    set_hw(h, 2, HARDWARE_TYPE_VORN2_TOUCH);
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 2, 3), 0);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 1, 3), 0);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 1, 0xFF), 0);
    torva_reset_touch_sensor(h, 1, 0x1F);
    barrier(h);
    auto info = log.at(torva::log::Level::Info);
    const std::vector<std::string> expected{
        "touch_sensor_setup: slave_id=2, bits=0b00011",
        "touch_sensor_enable: slave_id=2, address=0x0FA0, bits=0b00011, values=[1, 1, 0, 0, 0]",
        "touch_sensor_setup: slave_id=1, bits=0b00011",
        "touch_sensor_setup: ArrayPressure global=1 (address=0x1F40)",
        "touch_sensor_calibrate: slave_id=1, bits=0b11111111",
        "ArrayPressure touch_sensor_calibrate: using global ZeroAll (8010)",
        "touch_sensor_reset: slave_id=1, bits=0b11111",
        "ArrayPressure touch_sensor_reset: using global ZeroAll (8010)",
    };
    // Compares the whole list, so an extra Info line or a changed order fails too. The logged
    // addresses are the register table's in hexadecimal: 0x0FA0 is 4000 and 0x1F40 is 8000.
    EXPECT_EQ(info, expected);
}

// Not a touch hand, or a slave id outside the table: the failure value and
// nothing on the bus, not even the command's Info line.
TEST_F(TouchCommands, NonTouchHandsAndBadSlaveIdsSendNothing) {
    LogCapture log;
    for (uint8_t hw : {HARDWARE_TYPE_VORN1_BASIC, HARDWARE_TYPE_VORN1_ADVANCED, HARDWARE_TYPE_VORN2_BASIC,
                       uint8_t{15} /* Vorn2VisionTouch */}) {
        SCOPED_TRACE(int(hw));
        set_hw(h, 1, hw);
        EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 1, 0x1F), -1);
        EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 1, 0x1F), -1);
        for (Kind k : {Kind::Enable, Kind::Reset, Kind::Calibrate}) spawn(k, h, 1, 0x1F);
        torva_set_array_pressure_sleep(h, 1, true);
    }
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 248, 1), -1);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 255, 1), -1);
    torva_reset_touch_sensor(h, 248, 1);
    // Drains the queued commands first; otherwise an empty log could just mean that they had not
    // run yet.
    barrier(h);
    EXPECT_EQ(model.log().size(), 0u);
    EXPECT_TRUE(log.at(torva::log::Level::Info).empty());
    auto &ctx = h->box.shared->ctx;
    // The C form gives only -1, so the reason is taken from the C++ operation. Slave 1 still has
    // hardware type 15 from the loop's last turn, which is what makes this call fail.
    EXPECT_EQ(error_of(torva::touch_sensor_calibrate(ctx, 1, 1)), "Operation requires Tactile sensor device");
}

TEST(TouchCommandsNullHandle, FailOrDoNothing) {
    EXPECT_EQ(torva_enable_touch_sensor_with_status(nullptr, 1, 1), -1);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(nullptr, 1, 1), -1);
    torva_enable_touch_sensor(nullptr, 1, 1);
    torva_reset_touch_sensor(nullptr, 1, 1);
    torva_calibrate_touch_sensor(nullptr, 1, 1);
    torva_set_array_pressure_sleep(nullptr, 1, true);
}

// A connection served only by the host's register callbacks: the switch and
// the calibration reach the callbacks, the reset needs Modbus RTU or CAN FD.
TEST(TouchCommandsHostCallbacks, SwitchReachesTheCallbacksResetIsRefused) {
    torva::sim::HandModel model;
    model.add_slave(1, HARDWARE_TYPE_VORN2_TOUCH);
    torva::sim::HostCallbacks host(model);
    host.install_register_callbacks();
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_AUTO, 0, 1, HARDWARE_TYPE_VORN2_TOUCH);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 1, 0x01), 0);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 1, 0x02), 0);
    torva_reset_touch_sensor(h, 1, 0x1F);
    barrier(h);
    auto w = writes(model);
    // Two writes after three commands: the reset added none, and the barrier above makes sure that
    // it has run before the count is taken.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].carrier, torva::sim::Carrier::WriteCallback);
    EXPECT_EQ(w[0].address, 4000);
    EXPECT_EQ(w[1].address, 4010);
    EXPECT_EQ(error_of(torva::touch_sensor_reset(h->box.shared->ctx, 1, 0x1F)),
              "Operation requires Modbus or CAN FD protocol");
    close_device_handler(h, PROTOCOL_TYPE_AUTO);
}

// Over CAN FD the block travels in CAN FD frames, and a hand that never
// confirms the write makes the status forms report the failure.
TEST(TouchCommandsCanFd, WritesAreConfirmedAndASilentHandFails) {
    torva::sim::HandModel model;
    model.add_slave(3, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE);
    torva::sim::CanSim sim(model, torva::sim::CanSim::Personality::CanFd);
    sim.install_host_callbacks();
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, 3, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 3, 0x3F), 0);
    // Regs(6, 1) with parentheses is six registers of value 1; with braces it would be the two
    // values 6 and 1.
    EXPECT_EQ(model.get(3, Bank::Holding, 6200, 6), Regs(6, 1));
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 3, 0x01), 0);
    EXPECT_EQ(model.get(3, Bank::Holding, 6310, 6), (Regs{1, 0, 0, 0, 0, 0}));
    // The hand falls silent only after both commands have succeeded on this same handler, so the
    // failures below come from the missing confirmation and not from the set-up.
    torva::sim::Faults silent;
    silent.silent = true;
    model.set_faults(3, silent);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 3, 0x01), -1);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 3, 0x01), -1);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

// ---- CAN 2.0 -------------------------------------------------------------

namespace {

using Frame = std::array<uint8_t, 8>;
struct Sent {
    uint32_t id;
    Frame data;
    bool operator==(const Sent &) const = default;
};

// Returns all the requests the hand holds, not just those of the last command. A frame that is not
// eight bytes long fails the test here, but is still cut or padded with zeros so that the caller
// can go on comparing.
std::vector<Sent> sent(const torva::sim::TouchCanHand &hand) {
    std::vector<Sent> out;
    for (auto &r : hand.requests()) {
        Frame f{};
        std::copy_n(r.data.begin(), std::min<size_t>(8, r.data.size()), f.begin());
        EXPECT_EQ(r.data.size(), 8u);
        out.push_back({r.can_id, f});
    }
    return out;
}

struct CanCase {
    Kind kind;
    uint8_t slave;
    uint8_t mask;
    std::vector<Sent> frames;
};

// In these ids each slave number adds 0x80 to 0x48: slave 1 starts at 0xC8 and slave 2 at 0x148.
// Mask bits 0 to 4 then add 0, 2, 3, 4 and 5, and 6 addresses all fingers at once. A switch sends
// one frame when the five finger bits agree and otherwise five, switching the unset fingers off.
// Reset and calibration send frames only for set bits, so 0xE0, which has none of the five, gives
// a reset no frame but a switch the all-off frame. Bytes not listed are zero.
const CanCase kCanCases[] = {
    {Kind::Enable, 2, 0x1F, {{0x14E, {0x21, 1}}}},
    {Kind::Enable, 2, 0x00, {{0x14E, {0x21, 0}}}},
    {Kind::Enable, 2, 0xE0, {{0x14E, {0x21, 0}}}},
    {Kind::Enable,
     2,
     0x05,
     {{0x148, {0x21, 1}}, {0x14A, {0x21, 0}}, {0x14B, {0x21, 1}}, {0x14C, {0x21, 0}}, {0x14D, {0x21, 0}}}},
    {Kind::Reset, 2, 0x05, {{0x148, {0x22, 1}}, {0x14B, {0x22, 1}}}},
    {Kind::Reset, 2, 0x3F, {{0x14E, {0x22, 1}}}},
    {Kind::Reset, 2, 0xE0, {}},
    {Kind::Calibrate, 1, 0x1F, {{0xCE, {0x20, 1}}}},
    {Kind::Calibrate, 1, 0x05, {{0xC8, {0x20, 1}}, {0xCB, {0x20, 1}}}},
    {Kind::Calibrate, 1, 0x00, {}},
};

// Opens one CAN 2.0 handler for two hands: slave 1 gets its type when the handler opens, slave 2
// through set_hw. The calibration rows use the first, the switch and reset rows the second.
class TouchCommandsCan2 : public ::testing::Test {
  protected:
    void SetUp() override {
        h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH);
        ASSERT_NE(h, nullptr);
        set_hw(h, 2, HARDWARE_TYPE_VORN2_TOUCH);
    }
    void TearDown() override { close_device_handler(h, PROTOCOL_TYPE_CAN); }

    torva::sim::TouchCanHand hand;
    DeviceHandler *h = nullptr;
};

} // namespace

TEST_F(TouchCommandsCan2, FramesPerMaskEachAcknowledged) {
    // The hand keeps its requests from row to row, so this marks where the current row's frames
    // begin.
    size_t before = 0;
    for (const auto &c : kCanCases) {
        SCOPED_TRACE(::testing::Message() << kind_name(c.kind) << " mask 0x" << std::hex << int(c.mask));
        if (auto st = with_status(c.kind, h, c.slave, c.mask)) {
            EXPECT_EQ(*st, 0);
        } else {
            spawn(c.kind, h, c.slave, c.mask);
            // For a row with no frames this is met at once, and it is the barrier that makes the
            // empty result below meaningful.
            ASSERT_TRUE(hand.wait_for_requests(before + c.frames.size(), 3s));
            barrier(h);
        }
        auto all = sent(hand);
        EXPECT_EQ(std::vector<Sent>(all.begin() + static_cast<long>(before), all.end()), c.frames);
        before = all.size();
    }
}

TEST_F(TouchCommandsCan2, AMissingAcknowledgementEndsTheCommand) {
    // Requests are counted from 0 over the whole test. Mask 0x05 is mixed, so five frames are due;
    // the third, index 2, gets no answer, and the total of 3 below shows that it was not repeated
    // and that the last two were not sent.
    hand.silence_request(2); // the middle finger's switch frame
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 2, 0x05), -1);
    EXPECT_EQ(hand.requests().size(), 3u);
    auto &ctx = h->box.shared->ctx;
    hand.silence_request(3); // the thumb's calibration frame
    EXPECT_EQ(error_of(torva::touch_sensor_calibrate(ctx, 1, 0x05)),
              "can_touch_sensor_calibrate: no response for Thumb, can_id: 0");
    EXPECT_EQ(hand.requests().size(), 4u); // the middle finger's frame never went out
    hand.silence_request(4);
    EXPECT_EQ(error_of(torva::touch_sensor_reset(ctx, 1, 0x1F)),
              "can_touch_sensor_reset: no response for All, can_id: 0");
    hand.silence_request(5);
    // The mask sets only bit 1, yet the error names the thumb: a mixed mask starts with the
    // thumb's off frame, and that is the one left unanswered.
    EXPECT_EQ(error_of(torva::touch_sensor_setup(ctx, 2, 0x02)),
              "can_touch_sensor_switch: no response for Thumb, can_id: 0");
}

TEST_F(TouchCommandsCan2, SlaveIdsAboveFifteenSendNothing) {
    // Gives slave 17 a touch type, so that the refusal comes from its number. By the id pattern
    // above it would need 0x8C8, beyond the 0x7FF that an 11-bit CAN id can hold.
    set_hw(h, 17, HARDWARE_TYPE_VORN2_TOUCH);
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 17, 0x1F), -1);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 17, 0x01), -1);
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(TouchCommandsCan2, DebugLinesNameTheFingers) {
    LogCapture log;
    // 0x1E is a mixed mask without bit 0, so the thumb gets its own off frame and the pinky its on
    // frame, while the full calibration mask gives one line for all fingers.
    EXPECT_EQ(torva_enable_touch_sensor_with_status(h, 2, 0x1E), 0);
    EXPECT_EQ(torva_calibrate_touch_sensor_with_status(h, 1, 0x1F), 0);
    auto debug = log.at(torva::log::Level::Debug);
    for (const char *line : {"CAN touch sensor switch: Thumb disabled", "CAN touch sensor switch: Pinky enabled",
                             "CAN touch sensor calibrate: All fingers"})
        EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
}
