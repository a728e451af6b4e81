// Every fire-and-forget setter of the settings interface: the register
// writes or CAN frames that reach the hand (reboots included), and the
// refusals that send nothing. One table of cases through the C interface.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "device/hand_fixture.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::device_test;
using torva::testing_support::LogCapture;

namespace {

// Runs each setter against a simulated hand and compares what arrived with what a table row
// expects. A row picks the link, slave and hardware type and holds a closure that makes the call.
// The parameterized test opens the hand, runs the closure, waits for the expected amount of
// traffic, gives extra traffic time to show and then compares exactly, so a row without
// expectations is a refusal. Two separate tests cover NULL handles and the lifetime of a caller's
// array.
constexpr uint8_t V1 = HARDWARE_TYPE_VORN1_BASIC;
constexpr uint8_t V2 = HARDWARE_TYPE_VORN2_BASIC;
constexpr uint8_t PB = HARDWARE_TYPE_VORN1_PROTOBUF;
constexpr uint16_t kConfirm = 0xA55A;

// One write request, not one register: the turbo parameters must arrive as a single Write with two
// values, and two requests of one value each would not compare equal.
struct Write {
    uint16_t address;
    Regs values;
    bool operator==(const Write &) const = default;
};

// The length of data counts in the comparison, so the two-byte reboot frame {7, 1} differs from
// the same bytes padded to eight.
struct Frame {
    uint32_t can_id;
    Bytes data;
    bool operator==(const Frame &) const = default;
};

void PrintTo(const Write &w, std::ostream *os) { *os << w.address << "=" << ::testing::PrintToString(w.values); }
void PrintTo(const Frame &f, std::ostream *os) { *os << f.can_id << ":" << ::testing::PrintToString(f.data); }

// The slave's low four bits start at bit 7, the command at bit 3, and the low three bits are 6.
// Slave 1 with command 9 gives 128 + 72 + 6 = 206 (0xCE). The mask makes slave 16 come out like
// slave 0, so a table row needs an id of at most 15 to name one hand.
constexpr uint32_t can_id(uint8_t slave, uint8_t command) { return (slave & 0xF) << 7 | command << 3 | 6; }
// Pads the value with zeros to a full eight-byte frame: {8, 1} for slave 1 becomes {8, 1, 0, 0, 0,
// 0, 0, 0} on 0xCE. Shorter frames have to be written out as a Frame in the row.
Frame param_write(uint8_t slave, Bytes value) {
    value.resize(8, 0);
    return {can_id(slave, 9), value};
}

// Level Off marks a row that expects no particular line, and the test then skips the log check.
struct Line {
    log::Level level = log::Level::Off;
    std::string text;
};

// Rows fill this by position, so the order of the fields matters, and a row that needs a late
// field puts {} or 0 in those before it. The test looks only at the expectation that belongs to
// the row's link: frames given for an RTU row, for example, would go unchecked.
struct SetterCase {
    std::string name;
    Link link;
    uint8_t slave;
    uint8_t hardware_type;
    std::function<void(DeviceHandler *, uint8_t)> call;
    std::vector<Write> writes = {};                                  // register links
    std::vector<Frame> frames = {};                                  // CAN 2.0
    size_t proto_requests = 0;                                       // protobuf
    std::function<bool(const sim::ProtoHandState &)> proto_state = {}; // protobuf: the hand's state afterwards
    Line line = {};                                                  // a line the call writes
};

// Prints the name alone; without this, GoogleTest would fall back to dumping the object's raw
// bytes.
void PrintTo(const SetterCase &c, std::ostream *os) { *os << c.name; }

// Keeps function codes 6 and 16, the Modbus single and multiple register writes, in the order they
// arrived. Reads that a setter makes along the way therefore do not disturb the comparison.
std::vector<Write> writes_in(const sim::RequestLog::Entries &entries) {
    std::vector<Write> out;
    for (auto &e : entries)
        if (e.function == 6 || e.function == 16) out.push_back({e.address, e.values});
    return out;
}

using Call = std::function<void(DeviceHandler *, uint8_t)>;
// These factories capture by value because the closure runs long after the factory's arguments are
// gone. The handler and the slave id are supplied by the test when it makes the call.
Call led(bool on) { return [=](DeviceHandler *h, uint8_t s) { set_led_enabled(h, s, on); }; }
Call buzzer(bool on) { return [=](DeviceHandler *h, uint8_t s) { set_buzzer_enabled(h, s, on); }; }
Call vibration(bool on) { return [=](DeviceHandler *h, uint8_t s) { set_vibration_enabled(h, s, on); }; }
Call force(uint8_t level) { return [=](DeviceHandler *h, uint8_t s) { torva_set_force_level(h, s, level); }; }
Call turbo(bool on) { return [=](DeviceHandler *h, uint8_t s) { torva_set_turbo_mode_enabled(h, s, on); }; }
// On the register links a and b arrive as two registers in that order. Over CAN 2.0 the rows
// expect b first, each value low byte first: 0x1234 and 0x5678 become 78 56 34 12 after the
// parameter number 4.
Call turbo_config(uint16_t a, uint16_t b) {
    return [=](DeviceHandler *h, uint8_t s) { torva_set_turbo_config(h, s, a, b); };
}
Call auto_calibration(bool on) { return [=](DeviceHandler *h, uint8_t s) { torva_set_auto_calibration(h, s, on); }; }
const Call calibrate = [](DeviceHandler *h, uint8_t s) { torva_send_calibrate_position(h, s); };
Call backlash(std::vector<uint16_t> v, bool null_array = false) {
    return [=](DeviceHandler *h, uint8_t s) {
        // With null_array the count still comes from v, so that row passes a valid count of 6 and
        // the pointer is the only thing wrong with the call.
        torva_factory_set_backlash(h, s, null_array ? nullptr : v.data(), static_cast<uint16_t>(v.size()));
    };
}
Call self_check(uint8_t finger) {
    return [=](DeviceHandler *h, uint8_t s) { torva_factory_backlash_self_check(h, s, finger); };
}
const Call reset_gesture = [](DeviceHandler *h, uint8_t s) { torva_reset_default_gesture(h, s); };
const Call reset_settings = [](DeviceHandler *h, uint8_t s) { torva_reset_default_settings(h, s); };
// Here s is the hand's present id and id the new one. Over CAN 2.0 the read-back and the reboot
// frame are still expected on the old id: changing 14 to 3 sends all three frames to 14.
Call slave_id(uint8_t id) { return [=](DeviceHandler *h, uint8_t s) { torva_set_slave_id(h, s, id); }; }
// The code stays 32 bits wide up to the call. The row with 65536 depends on that: cut to 16 bits
// it would be 0, a valid code, and the refusal would not be tested.
Call rs485(uint32_t code) { return [=](DeviceHandler *h, uint8_t s) { torva_set_rs485_baudrate(h, s, code); }; }
// On a Vorn1 hand register 1002 holds the force level, as the force rows show, so a rate code
// written there would change the grip setting instead.
Call canfd(uint32_t code) { return [=](DeviceHandler *h, uint8_t s) { torva_set_canfd_baudrate(h, s, code); }; }

// Has to stay above kCases: objects at namespace scope are initialized from top to bottom within a
// file, and the rows copy this one. Rows list it after the setting's own write, since the order of
// writes is compared too.
const Write reboot{1009, {1}};

// Each name becomes part of a test name, so it must be unique and hold only characters GoogleTest
// accepts there. Rows for refused input sit beside the nearest accepted values, such as slave ids
// 0 and 248 beside 1 and 247.
const SetterCase kCases[] = {
    // Switches.
    {"LedOn", Link::Rtu, 1, V2, led(true), {{904, {1}}}},
    {"BuzzerOffOverCanFd", Link::CanFd, 1, V2, buzzer(false), {{905, {0}}}},
    {"VibrationOn", Link::Rtu, 1, V1, vibration(true), {{906, {1}}}},
    {"LedOverCan2", Link::Can2, 1, V2, led(true), {}, {param_write(1, {8, 1})}},
    {"LedOnProtobufSendsNothing", Link::Protobuf, 1, PB, led(true)},

    // Force level: Vorn1 register or the protobuf hand; levels outside 1-3 refused.
    {"ForceLevelVorn1",
     Link::Rtu,
     1,
     V1,
     force(2),
     {{1002, {2}}},
     {},
     0,
     {},
     {log::Level::Info, "set_force_level: Normal"}},
    {"ForceLevelVorn2TouchSendsNothing", Link::Rtu, 1, HARDWARE_TYPE_VORN2_TOUCH, force(2)},
    {"ForceLevelFourRefused",
     Link::Rtu,
     1,
     V1,
     force(4),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_force_level: invalid force level 4 (valid levels are 1-3)"}},
    {"ForceLevelZeroRefusedOnProtobuf", Link::Protobuf, 1, PB, force(0)},
    {"ForceLevelProtobuf",
     Link::Protobuf,
     1,
     PB,
     force(3),
     {},
     {},
     1,
     [](const sim::ProtoHandState &s) { return s.force_level == 3; }},

    // Turbo mode and parameters per register family, and over CAN 2.0.
    {"TurboModeVorn1",
     Link::Rtu,
     1,
     V1,
     turbo(true),
     {{1030, {1}}},
     {},
     0,
     {},
     {log::Level::Debug, "set_turbo_mode_enabled, slave_id: 1, enabled: true"}},
    {"TurboModeVorn2", Link::Rtu, 1, V2, turbo(false), {{1065, {0}}}},
    {"TurboModeCan2", Link::Can2, 1, V2, turbo(true), {}, {param_write(1, {3, 1})}},
    {"TurboConfigVorn1", Link::Rtu, 1, V1, turbo_config(0x1234, 0x5678), {{1031, {0x1234, 0x5678}}}},
    {"TurboConfigVorn2", Link::CanFd, 1, V2, turbo_config(0x1234, 0x5678), {{1066, {0x1234, 0x5678}}}},
    {"TurboConfigCan2",
     Link::Can2,
     1,
     V2,
     turbo_config(0x1234, 0x5678),
     {},
     {param_write(1, {4, 0x78, 0x56, 0x34, 0x12})}},

    // Auto calibration reboots a hand of type below 3 on the register path only.
    {"AutoCalibrationVorn1Touch",
     Link::Rtu,
     1,
     HARDWARE_TYPE_VORN1_TOUCH,
     auto_calibration(true),
     {{1033, {1}}, reboot},
     {},
     0,
     {},
     {log::Level::Warn, "send reboot command"}},
    {"AutoCalibrationVorn2Touch", Link::Rtu, 1, HARDWARE_TYPE_VORN2_TOUCH, auto_calibration(true), {{1068, {1}}}},
    {"AutoCalibrationCan2", Link::Can2, 1, V1, auto_calibration(false), {}, {param_write(1, {5, 0})}},
    {"CalibratePositionVorn1", Link::Rtu, 1, V1, calibrate, {{1034, {1}}}},
    {"CalibratePositionVorn2", Link::Rtu, 1, V2, calibrate, {{1069, {1}}}},
    {"CalibratePositionCan2", Link::Can2, 1, V2, calibrate, {}, {param_write(1, {6, 1})}},

    // Backlash, self-check and resets.
    {"BacklashSix", Link::Rtu, 1, V2, backlash({1, 2, 3, 4, 5, 6}), {{980, {1, 2, 3, 4, 5, 6}}}},
    {"BacklashFiveSendsNothing", Link::Rtu, 1, V2, backlash({1, 2, 3, 4, 5})},
    {"BacklashSevenSendsNothing", Link::Rtu, 1, V2, backlash({1, 2, 3, 4, 5, 6, 7})},
    {"BacklashNullSendsNothing", Link::Rtu, 1, V2, backlash({1, 2, 3, 4, 5, 6}, true)},
    {"BacklashCan2SendsNothing", Link::Can2, 1, V2, backlash({1, 2, 3, 4, 5, 6})},
    {"SelfCheckFirst", Link::Rtu, 1, V2, self_check(0), {{986, {0}}}},
    {"SelfCheckLast", Link::Rtu, 1, V2, self_check(5), {{986, {5}}}},
    {"SelfCheckSixSendsNothing", Link::Rtu, 1, V2, self_check(6)},
    {"ResetGesture", Link::Rtu, 1, V2, reset_gesture, {{902, {kConfirm}}}},
    {"ResetGestureCan2SendsNothing", Link::Can2, 1, V2, reset_gesture},
    {"ResetSettings", Link::Rtu, 1, V1, reset_settings, {{903, {kConfirm}}}},
    {"ResetSettingsCan2", Link::Can2, 1, V2, reset_settings, {}, {param_write(1, {11, 1})}},

    // Slave id: register 1000 (reboot below type 3), CAN 2.0 write, read-back and
    // two-byte reboot frame, or the protobuf RS-485 settings.
    {"SlaveIdOne", Link::Rtu, 1, V2, slave_id(1), {{1000, {1}}}, {}, 0, {}, {log::Level::Warn, "set_slave_id: 1"}},
    {"SlaveId247", Link::Rtu, 1, V2, slave_id(247), {{1000, {247}}}},
    {"SlaveIdZeroSendsNothing", Link::Rtu, 1, V2, slave_id(0)},
    {"SlaveId248SendsNothing", Link::Rtu, 1, V2, slave_id(248)},
    {"SlaveIdVorn1Reboots", Link::Rtu, 1, V1, slave_id(5), {{1000, {5}}, reboot}},
    {"SlaveIdCan2",
     Link::Can2,
     14,
     V2,
     slave_id(3),
     {},
     {param_write(14, {2, 3}), {can_id(14, 10), {2, 0, 0, 0, 0, 0, 0, 0}}, {can_id(14, 9), {7, 1}}},
     0,
     {},
     {log::Level::Info, "verify new_id from can: 3"}},
    {"SlaveIdCan2NewId14",
     Link::Can2,
     1,
     V2,
     slave_id(14),
     {},
     {param_write(1, {2, 14}), {can_id(1, 10), {2, 0, 0, 0, 0, 0, 0, 0}}, {can_id(1, 9), {7, 1}}}},
    {"SlaveIdCan2Slave15SendsNothing",
     Link::Can2,
     15,
     V2,
     slave_id(3),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_slave_id refused: over CAN 2.0 the slave id must be 0-14 (the identifier holds 4 bits "
                         "of the slave id, and 15 is no hand's), got 15; nothing sent"}},
    {"SlaveIdCan2NewId15SendsNothing",
     Link::Can2,
     14,
     V2,
     slave_id(15),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_slave_id refused: over CAN 2.0 the new slave id must be 0-14 (the identifier holds 4 "
                         "bits of the slave id, and 15 is no hand's), got 15; nothing sent"}},
    {"SlaveIdCan2NewId126SendsNothing",
     Link::Can2,
     1,
     V2,
     slave_id(126),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_slave_id refused: over CAN 2.0 the new slave id must be 0-14 (the identifier holds 4 "
                         "bits of the slave id, and 15 is no hand's), got 126; nothing sent"}},
    {"SlaveIdProtobufNineSendsNothing", Link::Protobuf, 1, PB, slave_id(9)},
    {"SlaveIdProtobuf255SendsNothing", Link::Protobuf, 1, PB, slave_id(255)},
    {"SlaveIdProtobufTen",
     Link::Protobuf,
     1,
     PB,
     slave_id(10),
     {},
     {},
     2,
     [](const sim::ProtoHandState &s) { return s.rs485_id == 10 && s.rs485_baudrate == 57600; }},
    {"SlaveIdProtobuf254",
     Link::Protobuf,
     1,
     PB,
     slave_id(254),
     {},
     {},
     2,
     [](const sim::ProtoHandState &s) { return s.rs485_id == 254 && s.rs485_baudrate == 57600; }},

    // RS-485 rate codes: 9 (3 Mbit/s) only on protobuf; codes above 9 nowhere.
    {"Rs485Vorn2",
     Link::Rtu,
     1,
     V2,
     rs485(3),
     {{1001, {3}}},
     {},
     0,
     {},
     {log::Level::Warn, "set_serialport_baudrate: Baud460800"}},
    {"Rs485Vorn1Reboots", Link::Rtu, 1, V1, rs485(0), {{1001, {0}}, reboot}},
    {"Rs485ThreeMbpsSendsNothing", Link::Rtu, 1, V1, rs485(9)},
    {"Rs485CodeTenRefused",
     Link::Rtu,
     1,
     V1,
     rs485(10),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_serialport_baudrate: invalid baud rate code 10 (valid codes are 0-9)"}},
    {"Rs485Code65536Refused", Link::Rtu, 1, V2, rs485(65536)},
    {"Rs485Can2SendsNothing", Link::Can2, 1, V2, rs485(3)},
    {"Rs485ProtobufThreeMbps",
     Link::Protobuf,
     1,
     PB,
     rs485(9),
     {},
     {},
     2,
     [](const sim::ProtoHandState &s) { return s.rs485_id == 10 && s.rs485_baudrate == 3000000; }},
    {"Rs485ProtobufCode12Refused", Link::Protobuf, 1, PB, rs485(12)},

    // CAN FD rate codes: only on hands whose register 1002 is the CAN FD rate.
    {"CanFdVorn2",
     Link::Rtu,
     1,
     V2,
     canfd(7),
     {{1002, {7}}},
     {},
     0,
     {},
     {log::Level::Warn, "set_canfd_baudrate: Baud1Mbps"}},
    {"CanFdOverCanFd", Link::CanFd, 1, HARDWARE_TYPE_VORN2_TOUCH, canfd(10), {{1002, {10}}}},
    {"CanFdCode11Refused",
     Link::Rtu,
     1,
     V2,
     canfd(11),
     {},
     {},
     0,
     {},
     {log::Level::Error, "set_canfd_baudrate: invalid CAN FD baud rate code 11 (valid codes are 0-10)"}},
    {"CanFdVorn1KeepsItsForceLevel", Link::Rtu, 1, HARDWARE_TYPE_VORN1_TOUCH, canfd(7)},
    {"CanFdCan2SendsNothing", Link::Can2, 1, V2, canfd(7)},
    {"CanFdProtobufSendsNothing", Link::Protobuf, 1, PB, canfd(7)},
};

// Empty because the hand is built from the row's parameters in the test body.
class Setter : public ::testing::TestWithParam<SetterCase> {};

} // namespace

TEST_P(Setter, SendsExactlyWhatTheSettingNeeds) {
    const auto &c = GetParam();
    LogCapture log;
    SimHand hand(c.link, c.slave, c.hardware_type);
    if (c.link == Link::Protobuf) {
        // Changes a copy of the state and puts it back, so the other fields keep their values. The
        // slave id rows need the known rate: after slave_id(254) the hand must have id 254 and
        // still 57600, which shows that the setter carries the present rate along.
        auto s = hand.proto->state();
        s.rs485_baudrate = 57600;
        hand.proto->set_state(s);
    }
    // Opening the hand may already have caused requests; clearing the log and counting traffic
    // from here leaves only what the setter does.
    hand.model.log().clear();
    const size_t before = hand.traffic();

    c.call(hand.h, c.slave);
    // One limit shared by the wait for register writes and the polling of the protobuf state. It
    // is an upper bound, and both stop as soon as they have what they need.
    const auto deadline = sim::Clock::now() + 2s;
    switch (c.link) {
    case Link::Rtu:
    case Link::CanFd:
        // Waits for at least the expected number, so a surplus write fails the comparison instead
        // of running out the time. For a refusal the condition holds at once, 0 >= 0, and the
        // settle that follows is what gives an unwanted write time to appear.
        hand.model.log().wait_for([&](auto &e) { return writes_in(e).size() >= c.writes.size(); }, deadline);
        hand.settle();
        EXPECT_EQ(writes_in(hand.model.log().entries()), c.writes);
        if (c.writes.empty()) {
            // writes_in hides reads, so a refusal is also held to the overall traffic: not even a
            // read may go out.
            EXPECT_EQ(hand.traffic(), before);
        }
        break;
    case Link::Can2: {
        hand.can->wait_for_requests(c.frames.size(), 2s);
        hand.settle();
        std::vector<Frame> sent;
        // All recorded frames are compared, with identifier, bytes and order, so the three steps
        // of a slave id change must come in sequence.
        for (auto &r : hand.can->requests()) sent.push_back({r.can_id, r.data});
        EXPECT_EQ(sent, c.frames);
        break;
    }
    case Link::Protobuf:
        hand.proto->wait_for_requests(c.proto_requests, 2s);
        hand.settle();
        EXPECT_EQ(hand.proto->requests().size(), c.proto_requests);
        // An empty std::function throws when called, and rows without a state check leave it
        // empty.
        if (c.proto_state) {
            bool reached = false;
            // Polls because the state may change a little after the request was counted. The state
            // is read before the clock, so a slow machine still gets one look after the deadline
            // has passed.
            while (!(reached = c.proto_state(hand.proto->state())) && sim::Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(reached);
        }
        break;
    }
    // The line only has to be among those at its level; other lines there do not fail the row.
    if (c.line.level != log::Level::Off) {
        auto lines = log.at(c.line.level);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line.text), lines.end()) << c.line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Setter, ::testing::ValuesIn(kCases), [](const auto &info) { return info.param.name; });

// A live hand is open beside the NULL calls, so there is something that would notice a request.
TEST(Setters, NullHandlesSendNothing) {
    SimHand hand(Link::Rtu, 1, V1);
    hand.model.log().clear();
    // The array and the other arguments are values the table accepts elsewhere, such as six
    // entries, force level 1 and slave id 2, which leaves the NULL handle as the reason that
    // nothing is sent.
    const uint16_t six[6] = {1, 2, 3, 4, 5, 6};
    set_led_enabled(nullptr, 1, true);
    set_buzzer_enabled(nullptr, 1, true);
    set_vibration_enabled(nullptr, 1, true);
    torva_set_force_level(nullptr, 1, 1);
    torva_set_turbo_mode_enabled(nullptr, 1, true);
    torva_set_turbo_config(nullptr, 1, 1, 2);
    torva_set_auto_calibration(nullptr, 1, true);
    torva_send_calibrate_position(nullptr, 1);
    torva_factory_set_backlash(nullptr, 1, six, 6);
    torva_factory_backlash_self_check(nullptr, 1, 0);
    torva_reset_default_gesture(nullptr, 1);
    torva_reset_default_settings(nullptr, 1);
    torva_set_slave_id(nullptr, 1, 2);
    torva_set_rs485_baudrate(nullptr, 1, 0);
    torva_set_canfd_baudrate(nullptr, 1, 0);
    torva_set_hardware_type(nullptr, 1, 1);
    hand.settle();
    EXPECT_EQ(hand.traffic(), 0u);
}

TEST(Setters, BacklashValuesAreCopiedBeforeTheCallReturns) {
    SimHand hand(Link::Rtu, 1, V2);
    uint16_t values[6] = {10, 20, 30, 40, 50, 60};
    torva_factory_set_backlash(hand.h, 1, values, 6);
    // Overwrites the array as soon as the call returns. If the setter had kept the pointer for a
    // later send, zeros could reach the hand.
    std::fill(std::begin(values), std::end(values), 0);
    // The registers may be read only once the write has arrived; without the wait the check could
    // see their earlier contents.
    ASSERT_TRUE(hand.model.log().wait_for([](auto &e) { return !writes_in(e).empty(); }, 2s));
    EXPECT_EQ(hand.model.get(1, sim::Bank::Holding, 980, 6), (Regs{10, 20, 30, 40, 50, 60}));
}
