/*
 * Fixes the exact text that protobuf messages take in logs, from single floats and strings up to
 * whole envelopes. Two helpers call the append functions directly for the scalar rules, while the
 * other tests build a message, pass it to debug_text or fmt::format and compare the result. The
 * layout follows Rust's debug output: fields in declaration order, Some and None for optional
 * parts, enum values by name. Most expectations are complete strings, so adding, renaming or
 * reordering a field of a tested message means changing the text here too. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

#include "proto/debug_text.h"
#include "proto/message.h"

using namespace torva;
using namespace torva::proto;

namespace {

// The function under test appends to a string it is given, so each call starts with an empty one
// and returns the text of this value alone.
std::string float_text(float v) {
    std::string out;
    append_debug_float(out, v);
    return out;
}

// The returned text includes the surrounding quotes, which the appending function writes itself.
std::string string_text(std::string_view s) {
    std::string out;
    append_debug_string(out, s);
    return out;
}

} // namespace

TEST(DebugText, EveryFieldPrintsInDeclarationOrderDefaultsIncluded) {
    // A message nobody has filled still prints its field, so a log reader sees the default and
    // need not know what was left out.
    EXPECT_EQ(debug_text(pb::GenericReq{}), "GenericReq { req: false }");

    pb::MtrCmd cmd;
    // 8 has no name in this enum, so the number is printed instead and the value is not lost.
    // sample_rate, left at its default, prints by name, and the unset nested message prints None.
    cmd.set_ctrl_mode(static_cast<pb::CtrlModeEnum::CtrlMode>(8));
    EXPECT_EQ(debug_text(cmd), "MtrCmd { ctrl_mode: 8, expect_status: None, sample_rate: RateUnused, lock_fingers: false }");

    pb::MtrMovementResp movement;
    // List entries follow the same rule one by one and keep the order they were added: 0 and 3
    // have names, 9 does not.
    for (int v : {0, 3, 9}) movement.add_motor_movement(static_cast<pb::MotorStateEnum::MotorState>(v));
    EXPECT_EQ(debug_text(movement), "MtrMovementResp { motor_movement: [Idle, Stall, 9] }");

    pb::SetPidCmd pid;
    // The field is called type, a keyword in Rust, so it prints with the raw-identifier prefix r#.
    pid.set_type(pb::PidTypeEnum::POSITION);
    EXPECT_EQ(debug_text(pid), "SetPidCmd { r#type: Position, finger_id: FingeridUnused, pid_param: None }");

    pb::OtaOpReq ota;
    // Asking for the mutable submessage is enough to make it present. It then prints as Some with
    // its defaults, where firmware_data, never touched, prints None.
    ota.mutable_firmware_info();
    EXPECT_EQ(debug_text(ota), "OtaOpReq { cmd_code: OtacmdUnused, firmware_data: None, firmware_info: "
                               "Some(FirmwareInfo { ota_version: 0, image_size: 0, crc32: 0 }) }");

    pb::FirmwareData data;
    // The length is given because the data ends in a zero byte, which a plain C string would drop.
    // Bytes fields print as lists of unsigned numbers, so 0xff is 255 and not -1; text fields such
    // as those of SysLog print in quotes.
    data.set_data(std::string("\x01\xff\x00", 3));
    EXPECT_EQ(debug_text(data), "FirmwareData { offset: 0, data: [1, 255, 0] }");
    EXPECT_EQ(debug_text(pb::FirmwareData{}), "FirmwareData { offset: 0, data: [] }");
    EXPECT_EQ(debug_text(pb::SysLog{}), R"(SysLog { time_stamp: 0, line_num: 0, file_name: "", message: "" })");

    pb::ForceControl force;
    // Repeated numbers keep their sign and order, and the lists that were not filled print as []
    // and not as None.
    force.add_pwm_limit_force_small(-5);
    force.add_pwm_limit_force_small(7);
    EXPECT_EQ(debug_text(force), "ForceControl { force_level: Unused, pwm_limit_force_small: [-5, 7], "
                                 "pwm_limit_force_normal: [], pwm_limit_force_full: [], stall_current_force_small: [], "
                                 "stall_current_force_normal: [], stall_current_force_full: [] }");

    pb::BuildInfo build;
    // The largest 64-bit value must print in full and unsigned; through a signed type it would
    // come out as -1.
    build.set_timestamp(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(debug_text(build), R"(BuildInfo { timestamp: 18446744073709551615, project_name: "", git_branch_name: "", )"
                                 R"(git_commit_hash: "", is_debug: false, build_dirty: false })");

    // The one message whose declaration order is not its field-number order.
    pb::UMainToAppStd std_msg;
    // The nested message is printed in place with its own fields in full, and its other field
    // shows the default 0.
    std_msg.mutable_hand_config()->set_gesture_to_locked(-1);
    std_msg.set_message_id(7);
    EXPECT_EQ(debug_text(std_msg),
              "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
              "mainboard_status: None, mainboard_info: None, "
              "hand_config: Some(HandConfig { gesture_to_locked: -1, locked_to_status_before: 0 }), message_id: 7, "
              "vibration_config: None }");
}

TEST(DebugText, OneofPrintsTheSetAlternativeByName) {
    pb::ExtraInfo extra;
    EXPECT_EQ(debug_text(extra), "ExtraInfo { extra: None }");
    // A oneof remembers which alternative was set, so a 0 prints as Some here although it equals
    // the default. Only a oneof with nothing set prints None.
    extra.set_next_offset_expected(0);
    EXPECT_EQ(debug_text(extra), "ExtraInfo { extra: Some(NextOffsetExpected(0)) }");
    // Setting a second alternative replaces the first, so the text names the new one alone.
    extra.set_firmware_info_errcode(pb::FirmwareInfoErrorEnum::FW_CRC);
    EXPECT_EQ(debug_text(extra), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwCrc)) }");
    // A number without a name falls back to digits inside the alternative, whose own name still
    // prints.
    extra.set_firmware_info_errcode(static_cast<pb::FirmwareInfoErrorEnum::FirmwareInfoError>(9));
    EXPECT_EQ(debug_text(extra), "ExtraInfo { extra: Some(FirmwareInfoErrcode(9)) }");
}

// The type name loses its Legacy prefix, but the enum names stay those of each version: NoFault
// for the old message, NoFaultDetected for the current one. The values are then what tells the two
// apart in a log.
TEST(DebugText, LegacyTypesPrintUnderTheCurrentNames) {
    pb::LegacyFingerFault legacy;
    legacy.add_finger_fault_status(pb::LegacyFingerFaultStatusEnum::NO_FAULT);
    EXPECT_EQ(debug_text(legacy), "FingerFault { finger_fault_status: [NoFault] }");
    pb::FingerFault current;
    current.add_finger_fault_status(pb::FingerFaultStatusEnum::UNUSED);
    current.add_finger_fault_status(pb::FingerFaultStatusEnum::NO_FAULT_DETECTED);
    EXPECT_EQ(debug_text(current), "FingerFault { finger_fault_status: [Unused, NoFaultDetected] }");

    pb::DeprecatedDevInfoFeedback feedback;
    // Setting a field, even to 0, makes build_info present. Only the start of the text is
    // compared: the outer type keeps its name, and the nested one prints as BuildInfo with a
    // build_date, unlike the BuildInfo with a timestamp tested above.
    feedback.mutable_build_info()->set_build_tag(static_cast<pb::BuildTagEnum::BuildTag>(0));
    EXPECT_TRUE(debug_text(feedback).starts_with("DeprecatedDevInfoFeedback { build_info: Some(BuildInfo { build_date: \"\""))
        << debug_text(feedback);
}

TEST(DebugText, OperationKeysShowOnlyAMask) {
    pb::MainFactoryOpReq main;
    // An empty key prints as an empty string and not as the mask, so a log still shows whether a
    // key was given.
    EXPECT_EQ(debug_text(main), R"(MainFactoryOpReq { operation_key: "", mac_address: [], board_sn: "", )"
                                R"(burn_in_test: false, req_build_info: false })");
    main.set_operation_key("hunter2");
    // Searches the whole text, so the key may not turn up in any other field either.
    EXPECT_EQ(debug_text(main).find("hunter2"), std::string::npos);
    EXPECT_NE(debug_text(main).find(R"(operation_key: "********")"), std::string::npos) << debug_text(main);

    pb::MtrFactoryOpReq motor;
    // This key has ten characters and the one above seven, yet both print as eight stars, so the
    // mask does not give away the length.
    motor.set_operation_key("s3cret-key");
    EXPECT_EQ(debug_text(motor).find("s3cret"), std::string::npos);
    EXPECT_TRUE(debug_text(motor).starts_with(R"(MtrFactoryOpReq { operation_key: "********", set_sn: "")"))
        << debug_text(motor);
}

// The text has just enough digits to read back as the same float: 3.3f is not exactly 3.3 but
// prints as 3.3, and the smallest float, about 1.4e-45, needs only 1e-45. Plain notation holds at
// 0.0001 and 1e15; 1e-5 and 1e16 use an exponent. Plain whole numbers keep a .0 so they still look
// like floats, while exponent forms do not, and zero keeps its sign.
TEST(DebugText, FloatsTakeTheShortestFormThatReadsBack) {
    struct Case {
        float value;
        const char *text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto &c : std::vector<Case>{{12.0f, "12.0"},
                                           {0.00001f, "1e-5"},
                                           {1.5e-5f, "1.5e-5"},
                                           {1e-4f, "0.0001"},
                                           {0.0f, "0.0"},
                                           {-0.0f, "-0.0"},
                                           {1.0f, "1.0"},
                                           {3.3f, "3.3"},
                                           {-7.25f, "-7.25"},
                                           {1e15f, "1000000000000000.0"},
                                           {1e16f, "1e16"},
                                           {-2.5e20f, "-2.5e20"},
                                           {FLT_MAX, "3.4028235e38"},
                                           {FLT_TRUE_MIN, "1e-45"},
                                           {nan, "NaN"},
                                           {inf, "inf"},
                                           {-inf, "-inf"}})
        EXPECT_EQ(float_text(c.value), c.text) << c.text;

    pb::BatVoltResp volt;
    volt.set_bat_volt(12.0f);
    EXPECT_EQ(debug_text(volt), "BatVoltResp { bat_volt: 12.0 }");
}

TEST(DebugText, StringsEscapeWhatCannotBeSeen) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Two inputs are split into adjacent literals because a hex escape takes in every hex digit
    // after it: \x8b followed directly by b would be read as one escape. The string with the zero
    // byte needs its length, 3 + 1 + 3 = 7.
    for (const auto &c : std::vector<Case>{
             {"plain", R"("plain")"},
             {R"(C:\fw\a.bin)", R"("C:\\fw\\a.bin")"},
             {"say \"hi\"", R"("say \"hi\"")"},
             {"it's", R"("it's")"},
             {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
             {std::string("nul\0end", 7), R"("nul\0end")"},
             {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
             {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""}, // letters and emoji as they are
             {"e\xcc\x81", R"("e\u{301}")"},            // a combining acute accent
             {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},  // zero-width space
             {"1\xc2\xa0" "2", R"("1\u{a0}2")"},        // no-break space
             {"\xc2\x85", R"("\u{85}")"},               // a C1 control
             {"\xff", "\"\xef\xbf\xbd\""},              // not UTF-8: the replacement character
         })
        EXPECT_EQ(string_text(c.in), c.out) << c.out;

    // The same escaping applies to text inside a message, so a line break in a logged text does
    // not split the output line.
    pb::SysLog log;
    log.set_file_name(R"(src\main.c)");
    log.set_message("line one\nline two");
    EXPECT_EQ(debug_text(log), R"(SysLog { time_stamp: 0, line_num: 0, file_name: "src\\main.c", message: "line one\nline two" })");
}

TEST(DebugText, EnvelopesNameTheProductAndTheDirection) {
    pb::UMtrToApp reply;
    auto *ota = reply.mutable_ota_resp();
    ota->set_cmd_code(pb::OtaCmdEnum::OTACMD_SEND_FW_INFO);
    ota->set_cmd_status(pb::OtaStatusEnum::OK_FW_INFO);
    // Reaches three levels down, so the expected text shows a oneof inside a message inside
    // another, each wrapped in its own Some.
    ota->mutable_cmd_extra_info()->set_next_offset_expected(512);
    MessageEnvelope envelope{ProtoMessage{reply}};
    // Formatting wraps the message's debug text twice: first in the direction, Mtr2App, then in
    // the product name from the envelope.
    EXPECT_EQ(fmt::format("{}", envelope),
              "Torva(Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: OtacmdSendFwInfo, cmd_status: OkFwInfo, "
              "cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(512)) }) }), sys_log: None, "
              "device_info_feedback: None, factory_resp: None, hand_info_resp: None }))");

    // Every direction, the two premium ones included, has its name.
    EXPECT_EQ(fmt::format("{}", ProtoMessage{pb::UMainToAppPrem{}}).substr(0, 27), "Mcu2AppPrem(UMainToAppPrem ");
    // Here the message is formatted without an envelope, so the text starts at the direction. The
    // 27 characters compared cover both names and the space after them, and leave the fields open.
    EXPECT_EQ(fmt::format("{}", ProtoMessage{pb::UAppToMainPrem{}}).substr(0, 27), "App2McuPrem(UAppToMainPrem ");
    pb::OtaResetMain reset;
    // Compares only the 23 characters up to the value, which checks the r# prefix on this message
    // too without fixing the name of value 0.
    reset.set_type(static_cast<pb::OtaResetTypeEnum::OtaResetType>(0));
    EXPECT_EQ(debug_text(reset).substr(0, 23), "OtaResetMain { r#type: ");
}
