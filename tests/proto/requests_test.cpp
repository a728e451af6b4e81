/*
 * Pins the bytes that the request builders and encoders produce, from bare payload to complete
 * frame, and the lines they log. The tests call them directly, with no port or server, and
 * frame_of unwraps a result so that a failed build shows up as a test failure. Expected frames
 * come from reference_frame, which is given a payload written out by hand with its source and
 * destination module.
 */
#include <gtest/gtest.h>

#include "proto/frame.h"
#include "proto/requests.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;

namespace {

Bytes frame_of(const Result<Frame> &frame) {
    // The message is streamed only when the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(frame) << frame.error().message;
    return frame ? *frame : Bytes{};
}

} // namespace

TEST(Requests, FixedRequestsEncodeByteForByte) {
    const FingerBytes p = {10, 20, 30, 40, 50, 255};
    struct Case {
        const char *name;
        Result<Frame> frame;
        Bytes payload;
        uint8_t source;
    };
    pb::UMainToMtr cfg_read, cfg_write;
    cfg_read.mutable_rs485_cfg_req()->set_req(true);
    cfg_write.mutable_rs485_cfg()->set_id(11);
    // In the last case 115200 is the varint 80 84 07: 0 + 4 * 128 + 7 * 16384.
    cfg_write.mutable_rs485_cfg()->set_baudrate(115200);
    // A tag byte is the field number times 8 plus the wire type, so 0A 02 08 01 is field 1 holding
    // two bytes, in which field 1 is the number 1. Force level 0 is a default value and is left
    // out, while its enclosing message stays, as 32 00.
    const std::vector<Case> cases = {
        {"enter ota", build_enter_ota_frame(1), {0x0A, 0x02, 0x08, 0x01}, kModuleApp},
        {"force level 2", build_force_level_frame(1, 2), {0x22, 0x04, 0x32, 0x02, 0x08, 0x02}, kModuleApp},
        {"force level 0", build_force_level_frame(1, 0), {0x22, 0x02, 0x32, 0x00}, kModuleApp},
        {"positions", build_finger_positions_frame(1, p),
         {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 10, 20, 30, 40, 50, 255}, kModuleMcu},
        {"speeds", build_finger_command_frame(1, pb::CtrlModeEnum::SPEED, p),
         {0x12, 0x0C, 0x08, 0x02, 0x12, 0x08, 0x12, 0x06, 10, 20, 30, 40, 50, 255}, kModuleMcu},
        {"currents", build_finger_command_frame(1, pb::CtrlModeEnum::CURRENT, p),
         {0x12, 0x0C, 0x08, 0x03, 0x12, 0x08, 0x1A, 0x06, 10, 20, 30, 40, 50, 255}, kModuleMcu},
        {"config read", encode_mcu_to_mtr(cfg_read, 1), {0x52, 0x02, 0x08, 0x01}, kModuleMcu},
        {"config write", encode_mcu_to_mtr(cfg_write, 1), {0x5A, 0x06, 0x08, 0x0B, 0x10, 0x80, 0x84, 0x07}, kModuleMcu},
    };
    for (const auto &c : cases) EXPECT_EQ(frame_of(c.frame), reference_frame(c.payload, c.source, kModuleMtr)) << c.name;
    EXPECT_EQ(frame_of(build_finger_positions_frame(1, p)).size(), 28u); // 8 + 14 + 2 bytes of padding + 4
    EXPECT_FALSE(build_finger_command_frame(1, pb::CtrlModeEnum::SUBSCRIBE, p));
}

TEST(Requests, AddressTheMotorBoardByModuleOrBySlaveId) {
    // Ids below 10 share destination 2, and from 10 on the id is the destination; the pairs sit on
    // both sides of that step.
    for (auto [slave, dst] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 2}, {9, 2}, {10, 10}, {200, 200}, {255, 255}}) {
        pb::UAppToMtr app;
        pb::UMainToMtr mcu;
        Bytes a = frame_of(encode_app_to_mtr(app, slave)), m = frame_of(encode_mcu_to_mtr(mcu, slave));
        ASSERT_EQ(a.size(), 12u); // nothing set: empty payload
        ASSERT_EQ(m.size(), 12u);
        // Byte 4 of a frame is the destination and byte 5 the source.
        EXPECT_EQ(a[4], dst) << int(slave);
        EXPECT_EQ(a[5], kModuleApp);
        EXPECT_EQ(m[4], dst) << int(slave);
        EXPECT_EQ(m[5], kModuleMcu);
    }
}

TEST(Requests, PresenceAndSignednessReachTheWire) {
    pb::UMainToMtr absent, present_false, negative;
    // The mutable accessor alone marks the submessage as present, so it is written with length 0.
    present_false.mutable_bat_volt_req();
    // A negative enum value is sign-extended to 64 bits, which takes ten varint bytes; with the 08
    // tag that makes the 11 (0B) stated as length.
    negative.mutable_mtr_cmd()->set_ctrl_mode(static_cast<pb::CtrlModeEnum::CtrlMode>(-1));
    EXPECT_EQ(encode_payload(absent), Bytes{});
    EXPECT_EQ(encode_payload(present_false), (Bytes{0x22, 0x00}));
    EXPECT_EQ(encode_payload(negative), cat({{0x12, 0x0B, 0x08}, Bytes(9, 0xFF), {0x01}}));
}

TEST(Requests, DebugLineShowsTheRequestAsJsonOnlyAtDebug) {
    pb::UMainToMtr query;
    query.mutable_bat_volt_req()->set_req(true);
    {
        LogCapture capture(log::Level::Info);
        frame_of(encode_mcu_to_mtr(query, 1));
        EXPECT_TRUE(capture.on(kRequestTarget).empty());
    }
    LogCapture capture(log::Level::Debug);
    frame_of(encode_mcu_to_mtr(query, 1));
    frame_of(build_enter_ota_frame(1));
    auto lines = capture.on(kRequestTarget);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, R"(encode_mcu_to_mtr: {"batVoltReq":{"req":true}})");
    EXPECT_EQ(lines[1].message, R"(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})");
}

TEST(Requests, AMessageTheLogCannotShowIsStillSent) {
    pb::UMainToMtr odd;
    // 8 is no member of CtrlMode, but the message keeps the number, so only its rendering for the
    // log fails.
    odd.mutable_mtr_cmd()->set_ctrl_mode(static_cast<pb::CtrlModeEnum::CtrlMode>(8));
    LogCapture capture(log::Level::Debug);
    Bytes frame = frame_of(encode_mcu_to_mtr(odd, 1));
    EXPECT_EQ(frame, reference_frame({0x12, 0x02, 0x08, 0x08}, kModuleMcu, kModuleMtr));
    auto lines = capture.on(kRequestTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "encode_mcu_to_mtr: (message could not be rendered: Invalid variant 8)");
}

TEST(Requests, LibprotobufComplaintsReachOurLog) {
    pb::UMtrToApp reply;
    // FF FE is not valid UTF-8, which a string field requires.
    reply.mutable_hand_info_resp()->set_board_sn("\xFF\xFE");
    LogCapture capture(log::Level::Error);
    EXPECT_FALSE(encode_payload(reply).empty());
    auto lines = capture.on(kLibprotobufTarget);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_NE(lines[0].message.find("UTF-8"), std::string::npos) << lines[0].message;
}
