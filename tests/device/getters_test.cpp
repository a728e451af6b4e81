// Every value getter of the settings interface over the register, CAN 2.0
// and protobuf paths: one table of cases through the C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "device/hand_fixture.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::device_test;
using torva::testing_support::LogCapture;

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint8_t V1 = HARDWARE_TYPE_VORN1_BASIC;
constexpr uint8_t V2 = HARDWARE_TYPE_VORN2_BASIC;
constexpr uint8_t PB = HARDWARE_TYPE_VORN1_PROTOBUF;

using Setup = std::function<void(SimHand &)>;
using Read = std::function<std::string(DeviceHandler *)>;

// Captures by copy because the table keeps the Setup long after this call has returned. The values
// fill consecutive registers from address on: hold(1031, {0x1234, 0x5678}) sets 1031 and 1032.
Setup hold(uint16_t address, Regs values) {
    return [=](SimHand &s) { s.model.set(kSlave, sim::Bank::Holding, address, values); };
}
Setup input(uint16_t address, uint16_t value) {
    return [=](SimHand &s) { s.model.set(kSlave, sim::Bank::Input, address, value); };
}
// s.can exists only on the two CAN links, so a row using this must name one of them; elsewhere the
// pointer is null.
Setup param(uint8_t p, Bytes value) {
    return [=](SimHand &s) { s.can->set_param(kSlave, p, value); };
}
// Reads the whole state, lets the row change its own fields and writes it back, so the other
// fields keep their values. It needs the Protobuf link, the only one that creates s.proto.
Setup proto_state(std::function<void(sim::ProtoHandState &)> change) {
    return [=](SimHand &s) {
        auto st = s.proto->state();
        change(st);
        s.proto->set_state(st);
    };
}
// Rows without set-up still need a callable, as calling an empty std::function throws.
const Setup nothing = [](SimHand &) {};

// The plain overload wins for bool; the template would print 1 or 0. Narrow integers such as
// uint8_t are promoted to int there, so they print as numbers and not as characters.
std::string text(bool b) { return b ? "true" : "false"; }
template <typename N> std::string text(N n) { return std::to_string(n); }

// Each reader from here down turns its getter's result into text, so that getters with different
// return types fit one table. A failed read shows as the getter's failure value: false, 0 or null.
const Read led = [](DeviceHandler *h) { return text(get_led_enabled(h, kSlave)); };
const Read buzzer = [](DeviceHandler *h) { return text(get_buzzer_enabled(h, kSlave)); };
const Read vibration = [](DeviceHandler *h) { return text(get_vibration_enabled(h, kSlave)); };
const Read turbo_mode = [](DeviceHandler *h) { return text(torva_get_turbo_mode_enabled(h, kSlave)); };
const Read auto_calibration = [](DeviceHandler *h) { return text(torva_get_auto_calibration(h, kSlave)); };
const Read voltage = [](DeviceHandler *h) { return text(torva_get_voltage(h, kSlave)); };
// On Vorn1, 259 is 0x0103, so the level is 3. A 0 means failure, since an unknown stored level
// such as 4 reads as 1.
const Read force_level = [](DeviceHandler *h) { return text(torva_get_force_level(h, kSlave)); };
const Read rs485 = [](DeviceHandler *h) { return text(torva_get_rs485_baudrate(h, kSlave)); };
const Read canfd = [](DeviceHandler *h) { return text(torva_get_canfd_baudrate(h, kSlave)); };
// Colour and mode fall back to 0 independently: 1541 is 0x0605 and gives 5,6, while 1791 is
// 0x06FF, whose colour becomes 0 and whose mode stays 6. The text null keeps a failed read apart
// from a record of zeros. The fields are copied before the record is released.
const Read led_info = [](DeviceHandler *h) -> std::string {
    CLedInfo *r = torva_get_led_info(h, kSlave);
    if (r == nullptr) return "null";
    std::string s = text(r->color) + "," + text(r->mode);
    free_led_info(r);
    return s;
};
// The register path accepts only the exact values 1 and 2: 257 is 0x0101 and gives 0 although its
// low byte is 1. It has no timestamp, so that field reads 0 there.
const Read button = [](DeviceHandler *h) -> std::string {
    CButtonEvent *r = torva_get_button_event(h, kSlave);
    if (r == nullptr) return "null";
    std::string s = text(r->timestamp) + "," + text(r->reserved) + "," + text(r->press_status);
    free_button_event(r);
    return s;
};
// Over CAN 2.0 the second pair of bytes is param1: {0x10, 0x00, 0x20, 0x00} gives 32,16. Three
// bytes are too few and fail, while a fifth is ignored.
const Read turbo_config = [](DeviceHandler *h) -> std::string {
    CTurboConfig *r = torva_get_turbo_config(h, kSlave);
    if (r == nullptr) return "null";
    std::string s = text(r->param1) + "," + text(r->param2);
    free_turbo_config(r);
    return s;
};
const Read backlash = [](DeviceHandler *h) -> std::string {
    // Starts at a value that no successful read gives, so a failure shows whether the getter wrote
    // to count. The expected text "null, count 99" means that it left count alone.
    uint16_t count = 99;
    uint16_t *v = torva_factory_get_backlash(h, kSlave, &count);
    if (v == nullptr) return "null, count " + text(count);
    std::string s = text(count) + ":";
    for (uint16_t i = 0; i < count; ++i) s += " " + text(v[i]);
    free(v);
    return s;
};

// One row of the table. The last two members have defaults, so a row may stop after expected; it
// must then send a request and has no log line checked.
struct GetterCase {
    std::string name;
    Link link;
    uint8_t hardware_type;
    Setup setup;
    Read read;
    std::string expected;
    bool sends_nothing = false;
    std::string debug_line = {}; // a Debug line the read writes
};

// GoogleTest finds this by argument-dependent lookup; without it a row would be printed as raw
// bytes.
void PrintTo(const GetterCase &c, std::ostream *os) { *os << c.name; }

class Getter : public ::testing::TestWithParam<GetterCase> {};

// Must stay below the readers and helpers: objects in one source file are initialised in order,
// and a row copies its reader, so a row built earlier would hold an empty function. A name must be
// unique and made of letters, digits and underscores, because it becomes part of the test name.
const GetterCase kCases[] = {
    // Switches: any non-zero register is on; over CAN 2.0 only the value byte 1.
    {"LedRegisterTwoIsOn", Link::Rtu, V2, hold(904, {2}), led, "true", false, "get_led_enabled: true"},
    {"BuzzerRegisterOne", Link::Rtu, V2, hold(905, {1}), buzzer, "true", false, "get_buzzer_enabled: true"},
    {"VibrationRegisterZero", Link::CanFd, V2, hold(906, {0}), vibration, "false", false,
     "get_vibration_enabled: false"},
    {"LedCanByteOne", Link::Can2, V2, param(8, {1}), led, "true"},
    {"LedCanByteTwoIsOff", Link::Can2, V2, param(8, {2}), led, "false"},
    {"LedCanEmptyValueFails", Link::Can2, V2, param(8, {}), led, "false"},
    {"BuzzerCanByteOne", Link::Can2, V2, param(9, {1}), buzzer, "true"},
    {"LedOnProtobufSendsNothing", Link::Protobuf, PB, nothing, led, "false", true},

    // Voltage: Vorn1 register in millivolts, protobuf volts scaled and saturated.
    {"VoltageRegister", Link::Rtu, V1, input(2024, {7400}), voltage, "7400", false, "get_voltage: Ok(7400)"},
    {"VoltageVorn2SendsNothing", Link::Rtu, V2, input(2024, {7400}), voltage, "0", true},
    {"VoltageVorn1AdvancedSendsNothing", Link::Rtu, HARDWARE_TYPE_VORN1_ADVANCED, input(2024, {7400}), voltage,
     "0", true},
    {"VoltageProtobuf3_75", Link::Protobuf, PB, proto_state([](auto &s) { s.voltage = 3.75f; }), voltage, "3750"},
    {"VoltageProtobufFraction", Link::Protobuf, PB, proto_state([](auto &s) { s.voltage = 0.0125f; }), voltage,
     "12"},
    {"VoltageProtobufNegative", Link::Protobuf, PB, proto_state([](auto &s) { s.voltage = -1.0f; }), voltage, "0"},
    {"VoltageProtobufHigh", Link::Protobuf, PB, proto_state([](auto &s) { s.voltage = 70.0f; }), voltage, "65535"},
    {"VoltageProtobufNaN", Link::Protobuf, PB,
     proto_state([](auto &s) { s.voltage = std::numeric_limits<float>::quiet_NaN(); }), voltage, "0"},

    // Force level: low byte of 1002 on Vorn1; 2 Normal, 3 Full, else Small.
    {"ForceLevel259IsFull", Link::Rtu, V1, hold(1002, {259}), force_level, "3"},
    {"ForceLevelZeroIsSmall", Link::Rtu, V1, hold(1002, {0}), force_level, "1"},
    {"ForceLevelFourIsSmall", Link::Rtu, V1, hold(1002, {4}), force_level, "1"},
    {"ForceLevelVorn2SendsNothing", Link::Rtu, HARDWARE_TYPE_VORN2_TOUCH, hold(1002, {2}), force_level, "0", true},
    {"ForceLevelProtobufNormal", Link::Protobuf, PB, proto_state([](auto &s) { s.force_level = 2; }), force_level,
     "2"},
    {"ForceLevelProtobufUnusedIsSmall", Link::Protobuf, PB, proto_state([](auto &s) { s.force_level = 0; }),
     force_level, "1"},

    // Button event: the whole register value 1 or 2, else 0; protobuf with its timestamp.
    {"ButtonRegisterPressed", Link::Rtu, V2, input(2025, {1}), button, "0,0,1"},
    {"ButtonRegister257IsNoState", Link::Rtu, V2, input(2025, {257}), button, "0,0,0"},
    {"ButtonRegisterThree", Link::Rtu, V2, input(2025, {3}), button, "0,0,0"},
    {"ButtonProtobuf", Link::Protobuf, PB, proto_state([](auto &s) {
         s.press_status = 1;
         s.button_timestamp = 123456;
     }),
     button, "123456,0,1"},
    {"ButtonProtobufTimestampIsSigned", Link::Protobuf, PB, proto_state([](auto &s) {
         s.press_status = 0;
         // All 32 bits set come back as -1, since the timestamp in the C record is signed.
         s.button_timestamp = 0xFFFFFFFF;
     }),
     button, "-1,0,0"},
    {"ButtonCan2SendsNothing", Link::Can2, V2, nothing, button, "null", true},

    // LED information: low byte colour (0-7), high byte mode (0-6); family register.
    {"LedInfoVorn2", Link::Rtu, V2, hold(1064, {1541}), led_info, "5,6", false, "get_led_info color: 5, mode: 6"},
    {"LedInfoOutOfRange", Link::Rtu, V2, hold(1064, {1800}), led_info, "0,0", false,
     "get_led_info color: 8, mode: 7"},
    {"LedInfoColourOutOfRange", Link::Rtu, V2, hold(1064, {1791}), led_info, "0,6"},
    {"LedInfoVorn1", Link::Rtu, V1, hold(1022, {0x0305}), led_info, "5,3"},
    {"LedInfoProtobufSendsNothing", Link::Protobuf, PB, nothing, led_info, "null", true},
    {"LedInfoCan2SendsNothing", Link::Can2, V2, nothing, led_info, "null", true},

    // Turbo mode and auto calibration flags, per register family and over CAN 2.0.
    {"TurboModeVorn1", Link::Rtu, V1, hold(1030, {2}), turbo_mode, "true"},
    {"TurboModeVorn2", Link::Rtu, V2, hold(1065, {1}), turbo_mode, "true"},
    {"TurboModeCan", Link::Can2, V2, param(3, {1}), turbo_mode, "true"},
    {"AutoCalibrationVorn1", Link::Rtu, V1, hold(1033, {2}), auto_calibration, "true", false,
     "get_auto_calibration_enabled: Ok(true)"},
    {"AutoCalibrationVorn2", Link::Rtu, V2, hold(1068, {0}), auto_calibration, "false", false,
     "get_auto_calibration_enabled: Ok(false)"},
    {"AutoCalibrationCanByteTwoIsOff", Link::Can2, V2, param(5, {2}), auto_calibration, "false"},
    {"AutoCalibrationProtobufSendsNothing", Link::Protobuf, PB, nothing, auto_calibration, "false", true},

    // Turbo parameters: register order, or the CAN 2.0 value little-endian with param1 high.
    {"TurboConfigVorn1", Link::Rtu, V1, hold(1031, {0x1234, 0x5678}), turbo_config, "4660,22136"},
    {"TurboConfigVorn2", Link::CanFd, V2, hold(1066, {7, 9}), turbo_config, "7,9"},
    {"TurboConfigCan", Link::Can2, V2, param(4, {0x10, 0x00, 0x20, 0x00}), turbo_config, "32,16"},
    {"TurboConfigCanByteOrder", Link::Can2, V2, param(4, {0x78, 0x56, 0x34, 0x12, 0xFF}), turbo_config,
     "4660,22136"},
    {"TurboConfigCanThreeBytesFails", Link::Can2, V2, param(4, {1, 2, 3}), turbo_config, "null"},

    // Link settings read back as rates.
    {"Rs485Code8", Link::Rtu, V2, hold(1001, {8}), rs485, "4000000", false, "get_serial_port_baudrate"},
    {"Rs485Code9Vorn1", Link::Rtu, V1, hold(1001, {9}), rs485, "115200"},
    {"Rs485Code9Vorn1Touch", Link::Rtu, HARDWARE_TYPE_VORN1_TOUCH, hold(1001, {9}), rs485, "115200"},
    {"Rs485Code9Vorn2Touch", Link::Rtu, HARDWARE_TYPE_VORN2_TOUCH, hold(1001, {9}), rs485, "460800"},
    {"Rs485Code256", Link::Rtu, V2, hold(1001, {256}), rs485, "460800"},
    {"Rs485Can2SendsNothing", Link::Can2, V2, nothing, rs485, "0", true},
    {"CanFdCode10", Link::CanFd, V2, hold(1002, {10}), canfd, "5000"},
    {"CanFdCode11", Link::Rtu, V2, hold(1002, {11}), canfd, "100"},
    {"CanFdLowByte5", Link::Rtu, V2, hold(1002, {261}), canfd, "500"},
    {"CanFdLowByte7", Link::Rtu, V2, hold(1002, {0x0107}), canfd, "1000"},
    {"CanFdZero", Link::Rtu, V2, hold(1002, {0}), canfd, "100"},
    {"CanFdLowByteFF", Link::Rtu, V2, hold(1002, {0x00FF}), canfd, "100"},
    // Register 1002 is the force level of a Vorn1 hand: no CAN FD rate to read.
    {"CanFdVorn1SendsNothing", Link::Rtu, V1, hold(1002, {7}), canfd, "0", true},
    {"CanFdProtobufSendsNothing", Link::Protobuf, PB, nothing, canfd, "0", true},

    // Backlash: six values and their count; no CAN 2.0 path.
    {"Backlash", Link::Rtu, V2, hold(980, {1, 2, 3, 4, 5, 65535}), backlash, "6: 1 2 3 4 5 65535"},
    {"BacklashCan2SendsNothing", Link::Can2, V2, nothing, backlash, "null, count 99", true},
};

} // namespace

TEST_P(Getter, ReadsTheHandsValue) {
    const auto &c = GetParam();
    // Declared before the hand, so it is destroyed after it and is still there while the handler
    // closes.
    LogCapture log;
    SimHand hand(c.link, kSlave, c.hardware_type);
    c.setup(hand);
    // Counted after opening and set-up, so only what the getter itself sends makes a difference.
    const size_t before = hand.traffic();
    EXPECT_EQ(c.read(hand.h), c.expected);
    // Both directions are checked: a row that expects false or 0 must also prove that the hand was
    // asked, otherwise a getter that gave up early would pass.
    if (c.sends_nothing) EXPECT_EQ(hand.traffic(), before);
    else EXPECT_GT(hand.traffic(), before);
    // An empty debug_line means that the log is not checked, not that nothing was written. The
    // whole line must match.
    if (!c.debug_line.empty()) {
        auto lines = log.at(log::Level::Debug);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.debug_line), lines.end()) << c.debug_line;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Getter, ::testing::ValuesIn(kCases), [](const auto &info) { return info.param.name; });

// Getters that fail return their failure value; a switch read over CAN 2.0
// writes no line, and a failing calibration read still shows its outcome.
TEST(GetterLogs, CanSwitchReadsAreQuietAndFailedCalibrationReadsAreShown) {
    LogCapture log;
    {
        SimHand can(Link::Can2, kSlave, V2);
        can.can->set_param(kSlave, 8, {1});
        // Drops the lines written while opening, so the loop below sees only those of the read.
        log.clear();
        EXPECT_TRUE(get_led_enabled(can.h, kSlave));
        for (auto &l : log.lines()) EXPECT_EQ(l.message.find("get_led_enabled"), std::string::npos);
    }
    SimHand hand(Link::Rtu, kSlave, V2);
    hand.model.set_exception(kSlave, 1068, 2);
    EXPECT_FALSE(torva_get_auto_calibration(hand.h, kSlave));
    bool shown = false;
    for (auto &l : log.at(log::Level::Debug)) shown |= l.starts_with("get_auto_calibration_enabled: Err(");
    EXPECT_TRUE(shown);
    hand.model.set_exception(kSlave, 2024, 2);
    // On the register link a Vorn2 hand is not asked for its voltage, so without this change no
    // request would go out and register 2024 could not fail.
    torva_set_hardware_type(hand.h, kSlave, V1);
    EXPECT_EQ(torva_get_voltage(hand.h, kSlave), 0);
    // Still true from the calibration check, so it must be reset.
    shown = false;
    for (auto &l : log.at(log::Level::Debug)) shown |= l.starts_with("get_voltage: Err(");
    EXPECT_TRUE(shown);
}

TEST(GetterFailures, SilentHandsAndNullHandlesGiveFailureValues) {
    // Vorn1, because on the register link a Vorn2 hand would be refused voltage and force level
    // without a request. The CAN FD rate is the exception: for Vorn1 it is 0 before anything is
    // sent.
    SimHand hand(Link::Rtu, kSlave, V1);
    hand.model.set(kSlave, sim::Bank::Holding, 980, {1, 2, 3, 4, 5, 6});
    sim::Faults silent;
    silent.silent = true;
    hand.model.set_faults(kSlave, silent);
    for (const Read &r : {led, buzzer, vibration, turbo_mode, auto_calibration})
        EXPECT_EQ(r(hand.h), "false");
    for (const Read &r : {voltage, force_level, rs485, canfd}) EXPECT_EQ(r(hand.h), "0");
    for (const Read &r : {led_info, button, turbo_config}) EXPECT_EQ(r(hand.h), "null");
    EXPECT_EQ(backlash(hand.h), "null, count 99");
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), 0);

    // A null handle gives the same values as a silent hand, so a caller cannot tell the two apart
    // from the result.
    for (const Read &r : {led, buzzer, vibration, turbo_mode, auto_calibration}) EXPECT_EQ(r(nullptr), "false");
    for (const Read &r : {voltage, force_level, rs485, canfd}) EXPECT_EQ(r(nullptr), "0");
    for (const Read &r : {led_info, button, turbo_config}) EXPECT_EQ(r(nullptr), "null");
    EXPECT_EQ(backlash(nullptr), "null, count 99");
    // The record getters may return null, so their release functions must accept null too.
    free_led_info(nullptr);
    free_button_event(nullptr);
    free_turbo_config(nullptr);
}

TEST(GetterFailures, BacklashWithoutCountPointerStillReturnsTheValues) {
    SimHand hand(Link::Rtu, kSlave, V2);
    hand.model.set(kSlave, sim::Bank::Holding, 980, {6, 5, 4, 3, 2, 1});
    // The count is optional; without it the caller has to know that there are six values.
    uint16_t *v = torva_factory_get_backlash(hand.h, kSlave, nullptr);
    ASSERT_NE(v, nullptr);
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(Regs(v, v + 6), (Regs{6, 5, 4, 3, 2, 1}));
    free(v);
}
