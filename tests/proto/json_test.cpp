/*
 * Checks the JSON text that to_json makes from protobuf messages, by exact comparison. The tests
 * fix which fields are left out, how keys are spelled and ordered, how numbers, text and bytes are
 * written, which values are masked, and that an enum number without a name fails the whole
 * rendering. Two helpers carry the tests: one expects text, the other an error message. The exact
 * strings make key order and spacing part of what is checked.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "proto/json.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;

namespace {

// On failure the error is reported and an empty string returned. No rendering is empty, since even
// an empty message gives {}, so the caller's comparison fails as well.
std::string json(const gpb::Message &m) {
    auto got = to_json(m);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::string();
}

// The streamed *got is evaluated only when the expectation fails, that is, when there really is a
// value to print.
std::string json_error(const gpb::Message &m) {
    auto got = to_json(m);
    EXPECT_FALSE(got) << *got;
    return got ? std::string() : got.error().message;
}

} // namespace

TEST(JsonRendering, WholeMessagesRenderAsCompactJson) {
    pb::UMtrToApp ota;
    auto *resp = ota.mutable_ota_resp();
    resp->set_cmd_code(pb::OtaCmdEnum::OTACMD_SEND_FW_INFO);
    resp->set_cmd_status(pb::OtaStatusEnum::OK_FW_INFO);
    resp->mutable_cmd_extra_info()->set_next_offset_expected(512);
    EXPECT_EQ(json(ota),
              R"({"otaResp":{"cmdCode":"OTACMD_SEND_FW_INFO","cmdStatus":"OK_FW_INFO","cmdExtraInfo":{"nextOffsetExpected":512}}})");

    pb::UMtrToMain volt;
    volt.mutable_bat_volt_resp()->set_bat_volt(7.5f);
    EXPECT_EQ(json(volt), R"({"batVoltResp":{"batVolt":7.5}})");

    pb::UMainToMtr status, empty_req;
    status.mutable_finger_status_req()->set_req(true);
    // Touching the submessage makes it present. It then renders as {}, while its unset req is left
    // out.
    empty_req.mutable_bat_volt_req();
    EXPECT_EQ(json(status), R"({"fingerStatusReq":{"req":true}})");
    EXPECT_EQ(json(empty_req), R"({"batVoltReq":{}})");
    EXPECT_EQ(json(pb::UMainToMtr{}), "{}");
}

TEST(JsonRendering, OneofMembersAreWrittenEvenAtZero) {
    pb::ExtraInfo extra;
    EXPECT_EQ(json(extra), "{}");
    // Zero is normally left out, but in a oneof it also tells which member was chosen, so it must
    // be written.
    extra.set_next_offset_expected(0);
    EXPECT_EQ(json(extra), R"({"nextOffsetExpected":0})");
    // Choosing the second member clears the first, so only one key remains.
    extra.set_firmware_info_errcode(pb::FirmwareInfoErrorEnum::UNUSED);
    EXPECT_EQ(json(extra), R"({"firmwareInfoErrcode":"UNUSED"})");
}

TEST(JsonRendering, FloatsTakeTheShortestFormThatReadsBack) {
    struct Case {
        float value;
        const char *text; // nullptr: left out
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Whole numbers keep a .0. 1e12 is still written out while 1e13 takes an exponent; on the
    // small side 1.5e-6 is written out and 1e-7 is not. 3.3f prints as 3.3 because that text reads
    // back to the same float. NaN and infinities have no JSON number and become null, while both
    // zeros are left out.
    for (const auto &c : std::vector<Case>{{7.5f, "7.5"},
                                           {1.0f, "1.0"},
                                           {100.0f, "100.0"},
                                           {0.5f, "0.5"},
                                           {12.5f, "12.5"},
                                           {3.3f, "3.3"},
                                           {-2.25f, "-2.25"},
                                           {1e12f, "1000000000000.0"},
                                           {1e13f, "1e+13"},
                                           {1.5e13f, "1.5e+13"},
                                           {1.5e-6f, "0.0000015"},
                                           {1e-7f, "1e-7"},
                                           {FLT_MAX, "3.4028235e+38"},
                                           {nan, "null"},
                                           {inf, "null"},
                                           {-inf, "null"},
                                           {0.0f, nullptr},
                                           {-0.0f, nullptr}}) {
        pb::BatVoltResp m;
        m.set_bat_volt(c.value);
        EXPECT_EQ(json(m), c.text ? std::string(R"({"batVolt":)") + c.text + "}" : "{}") << c.value;
    }
}

TEST(JsonRendering, TextsAreEscapedAndBytesBase64) {
    pb::SysLog log;
    // The 15 bytes cover the short escapes, two other control characters, DEL and a two-byte UTF-8
    // letter. Only quote, backslash and characters below 0x20 are escaped; DEL and the letter pass
    // through unchanged.
    log.set_message(std::string("q\"b\\s\b\t\n\f\r\x01\x1F\x7F\xC3\xA9", 15));
    EXPECT_EQ(json(log), "{\"message\":\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7F\xC3\xA9\"}");

    struct Case {
        std::string bytes;
        const char *text;
    };
    // One, two and three bytes give two, one and no padding signs. FB FF BF splits into 62, 63,
    // 62, 63, which tells the + and / alphabet from the URL-safe one. The last string needs its
    // explicit length because it holds a zero byte.
    for (const auto &c : std::vector<Case>{{"\x01", "AQ=="}, {"\x01\x02", "AQI="}, {"\x01\x02\x03", "AQID"},
                                           {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="}}) {
        pb::ChannelData m;
        m.set_data(c.bytes);
        EXPECT_EQ(json(m), std::string(R"({"data":")") + c.text + "\"}");
    }
    EXPECT_EQ(json(pb::ChannelData{}), "{}");
}

TEST(JsonRendering, KeysDropUnderscoresAndMembersKeepDeclarationOrder) {
    pb::MotorGearsDef gears;
    gears.set_no_load_m_a_min(-1);
    gears.set_mtr_heat_bal_cur_m_a2(2);
    // Zero is dropped as a plain field but must stay as a list element, or the later values would
    // move.
    gears.add_motor_stall_cur_vs_pwms(0);
    gears.add_motor_stall_cur_vs_pwms(4);
    EXPECT_EQ(json(gears), R"({"noLoadMAMin":-1,"mtrHeatBalCurMA2":2,"motorStallCurVsPwms":[0,4]})");

    pb::FingerAttributesDef attr;
    // A digit after an underscore stays as it is, and the letter after the next underscore becomes
    // a capital.
    attr.set_fin_2_mtr_map("\x01");
    EXPECT_EQ(json(attr), R"({"fin2MtrMap":"AQ=="})");

    pb::UMainToAppStd std_msg;
    // Set first and with the lower tag (7 against 9 for hand_config), yet written last:
    // declaration order decides.
    std_msg.set_message_id(9);
    std_msg.mutable_hand_config()->set_gesture_to_locked(-1);
    EXPECT_EQ(json(std_msg), R"({"handConfig":{"gestureToLocked":-1},"messageId":9})");

    pb::SetPidCmd pid;
    pid.set_type(pb::PidTypeEnum::SPEED);
    pid.mutable_pid_param();
    EXPECT_EQ(json(pid), R"({"type":"SPEED","pidParam":{}})");

    pb::LrParamStd lr;
    lr.set_class_1_intercept(0.25f);
    EXPECT_EQ(json(lr), R"({"class1Intercept":0.25})");

    pb::BuildInfo build;
    EXPECT_EQ(json(build), "{}");
    // 64-bit integers are written as strings, because many JSON readers use doubles, which are
    // exact only up to 2^53.
    build.set_timestamp(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(json(build), R"({"timestamp":"18446744073709551615"})");

    pb::MtrFeedback feedback;
    // An element with nothing set still holds its place in the list as {}.
    feedback.add_current_finger_status();
    feedback.add_current_finger_status()->set_positions("\x01");
    EXPECT_EQ(json(feedback), R"({"currentFingerStatus":[{},{"positions":"AQ=="}]})");
}

TEST(JsonRendering, OperationKeysAreMasked) {
    pb::MtrFactoryOpReq req;
    req.set_set_sn("SN1");
    EXPECT_EQ(json(req), R"({"setSn":"SN1"})");
    req.set_operation_key("top-secret");
    std::string text = json(req);
    // This check does not depend on the mask text, so it holds even if kMaskText changes.
    EXPECT_EQ(text.find("top-secret"), std::string::npos);
    EXPECT_EQ(text, std::string(R"({"operationKey":")") + std::string(kMaskText) + R"(","setSn":"SN1"})");

    pb::MainFactoryOpReq main_req;
    main_req.set_operation_key("another");
    EXPECT_EQ(json(main_req), std::string(R"({"operationKey":")") + std::string(kMaskText) + "\"}");
}

TEST(JsonRendering, ValuesWithoutAnEnumerationMemberFailTheWholeRendering) {
    pb::MtrOtaResp resp;
    // The casts are needed to store numbers that may have no name. 7 and 127 have one; 15 and 4 do
    // not.
    resp.set_cmd_code(static_cast<pb::OtaCmdEnum::OtaCmd>(7));
    resp.set_cmd_status(static_cast<pb::OtaStatusEnum::OtaStatus>(127));
    EXPECT_EQ(json(resp), R"({"cmdCode":"OTACMD_SYS_REBOOT","cmdStatus":"ERR_UNKNOWN"})");
    resp.set_cmd_status(static_cast<pb::OtaStatusEnum::OtaStatus>(15));
    EXPECT_EQ(json_error(resp), "Invalid variant 15");
    // Now both fields are bad, and only the first is reported.
    resp.set_cmd_code(static_cast<pb::OtaCmdEnum::OtaCmd>(4));
    EXPECT_EQ(json_error(resp), "Invalid variant 4"); // the first in declaration order

    pb::UMainToMtr nested;
    // The error from a nested message comes up unchanged, without a field path.
    nested.mutable_mtr_cmd()->set_ctrl_mode(static_cast<pb::CtrlModeEnum::CtrlMode>(-1));
    EXPECT_EQ(json_error(nested), "Invalid variant -1");

    pb::MtrMovementResp moves;
    moves.add_motor_movement(pb::MotorStateEnum::IDLE);
    EXPECT_EQ(json(moves), R"({"motorMovement":["IDLE"]})");
    // The decoder keeps an unknown 9 in this list, but rendering refuses it. With 9 and 8 both
    // unnamed, the earlier element is reported.
    moves.add_motor_movement(static_cast<pb::MotorStateEnum::MotorState>(9));
    moves.add_motor_movement(static_cast<pb::MotorStateEnum::MotorState>(8));
    EXPECT_EQ(json_error(moves), "Invalid variant 9");

    pb::TransferResp transfer;
    // A plain integer, so -1 is an ordinary value here and not an invalid variant.
    transfer.set_expected_offset(-1);
    EXPECT_EQ(json(transfer), R"({"expectedOffset":-1})");
    transfer.set_error_code(static_cast<pb::TransferErrorCodeEnum::TransferErrorCode>(1));
    EXPECT_EQ(json_error(transfer), "Invalid variant 1");

    pb::AccData acc;
    // Enum numbers may have gaps: 240 has a name in this enum, while 144 has none in the gyro one
    // below.
    acc.set_sample_rate(static_cast<pb::AccSrEnum::AccSr>(240));
    EXPECT_EQ(json(acc), R"({"sampleRate":"ACC_POWER_DOWN"})");
    pb::GyroData gyro;
    gyro.set_sample_rate(static_cast<pb::GyroSrEnum::GyroSr>(144));
    EXPECT_EQ(json_error(gyro), "Invalid variant 144");
}
