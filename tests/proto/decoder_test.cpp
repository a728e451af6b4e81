/*
 * Checks the strict protobuf decoder from both sides: well-formed bytes must give the expected
 * message, and malformed bytes must give an exact error text, the path of fields down to the
 * fault, and an empty message. Most payloads are spelled out byte by byte or record by record, so
 * the decoder is held to the wire format and not to a serializer's output. The accepting tests go
 * through decode_as, which hands back a message, while the refusal tables and the random-input
 * test pass their own message to decode_message. The tests share no mutable state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <random>
#include <set>

#include "proto/decoder.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;
using google::protobuf::util::MessageDifferencer;

namespace {

// A failed decode is recorded with EXPECT, not ASSERT, because ASSERT needs a void function. The
// caller then gets a default M and carries on, so one decode failure may be followed by several
// field mismatches.
template <typename M> M decoded(const Bytes &payload) {
    auto got = decode_as<M>(payload);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : M{};
}

// ASSERT_TRUE leaves only this helper, so a payload that fails to decode does not stop the
// caller's remaining cases; the label in what tells them apart.
template <typename M> void expect_decodes_to(const Bytes &payload, const M &want, const char *what) {
    auto got = decode_as<M>(payload);
    ASSERT_TRUE(got) << what << ": " << got.error().to_string();
    EXPECT_TRUE(MessageDifferencer::Equals(*got, want))
        << what << ": got " << got->ShortDebugString() << ", want " << want.ShortDebugString();
}

const Bytes kReqTrue = {0x08, 0x01};

} // namespace

TEST(StrictDecoder, RequestPayloadsDecodeBackToTheirOneField) {
    struct Case {
        const char *name;
        Bytes payload;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(pb::UMainToMtr &);
    };
    // Reading the first row: key 0x22 is tag 4 with wire type 2 (4 << 3 | 2), 0x02 is the nested
    // length, and 0x08 0x01 is tag 1 as a varint holding true. The last row has nested length 0:
    // the submessage must count as present although its req was never sent, which is why its
    // setter only calls mutable_bat_volt_req.
    const std::vector<Case> cases = {
        {"bat_volt_req", {0x22, 0x02, 0x08, 0x01}, [](pb::UMainToMtr &m) { m.mutable_bat_volt_req()->set_req(true); }},
        {"hand_type_req", {0x32, 0x02, 0x08, 0x01}, [](pb::UMainToMtr &m) { m.mutable_hand_type_req()->set_req(true); }},
        {"button_req", {0x3A, 0x02, 0x08, 0x01}, [](pb::UMainToMtr &m) { m.mutable_button_req()->set_req(true); }},
        {"finger_status_req", {0x4A, 0x02, 0x08, 0x01},
         [](pb::UMainToMtr &m) { m.mutable_finger_status_req()->set_req(true); }},
        {"rs485_cfg_req", {0x52, 0x02, 0x08, 0x01}, [](pb::UMainToMtr &m) { m.mutable_rs485_cfg_req()->set_req(true); }},
        {"positions", {0x12, 0x0C, 0x08, 0x01, 0x12, 0x08, 0x0A, 0x06, 1, 2, 3, 4, 5, 6},
         [](pb::UMainToMtr &m) {
             m.mutable_mtr_cmd()->set_ctrl_mode(pb::CtrlModeEnum::POSITION);
             m.mutable_mtr_cmd()->mutable_expect_status()->set_positions(std::string("\1\2\3\4\5\6", 6));
         }},
        {"empty", {}, [](pb::UMainToMtr &) {}},
        {"present flag false", {0x22, 0x00}, [](pb::UMainToMtr &m) { m.mutable_bat_volt_req(); }},
    };
    for (const auto &c : cases) {
        pb::UMainToMtr want;
        c.set(want);
        expect_decodes_to(c.payload, want, c.name);
    }
    // An empty payload is a valid message with nothing set, not an error.
    auto empty = decoded<pb::UMainToMtr>({});
    EXPECT_FALSE(empty.has_bat_volt_req());

    pb::UAppToMtr hand_info, ota, force;
    hand_info.mutable_hand_info_req()->set_req(true);
    ota.mutable_ota_operation_request()->set_cmd_code(pb::OtaCmdEnum::OTACMD_ENTER_OTA);
    force.mutable_factory_req()->mutable_set_force_control_paras()->set_force_level(pb::ForceControlLevelEnum::FORCE_LEVEL_NORMAL);
    expect_decodes_to(Bytes{0x1A, 0x02, 0x08, 0x01}, hand_info, "hand_info_req");
    expect_decodes_to(Bytes{0x0A, 0x02, 0x08, 0x01}, ota, "enter ota");
    // Two levels deep: tag 4 with 4 bytes, inside it tag 6 with 2 bytes, inside that tag 1 with
    // the value 2.
    expect_decodes_to(Bytes{0x22, 0x04, 0x32, 0x02, 0x08, 0x02}, force, "force level");
}

TEST(StrictDecoder, SkipsUndefinedTagsOfEveryWireType) {
    // 0x0D is tag 1 with wire type 5, and the four bytes after it are the float 0x40F00000 in
    // little-endian order.
    Bytes volt = ld(4, {0x0D, 0x00, 0x00, 0xF0, 0x40}); // bat_volt 7.5
    // One undefined record per wire type comes before the real one: varint, eight fixed bytes,
    // length-delimited, four fixed bytes, and a group opened by key(6, 3) and closed by key(6, 4).
    // Tag 2 is motor_feedback in this message, but inside the undefined group it must be skipped
    // with the rest and not decoded.
    Bytes payload = cat({vi(6, 300), key(7, 1), Bytes(8, 0xEE), ld(9, {1, 2, 3}), key(11, 5), Bytes(4, 0xEE),
                         key(6, 3), vi(1, 5), ld(2, {9}), key(6, 4), volt});
    auto m = decoded<pb::UMtrToMain>(payload);
    ASSERT_TRUE(m.has_bat_volt_resp());
    EXPECT_EQ(m.bat_volt_resp().bat_volt(), 7.5f);
    // ByteSizeLong also counts unknown fields held by the message, so a size of exactly 7 bytes
    // shows that the skipped records were dropped, not stored.
    EXPECT_EQ(m.ByteSizeLong(), volt.size()); // nothing else kept

    // Undefined tags between defined ones, two-byte keys at 126 and 127.
    auto req = decoded<pb::MtrFactoryOpReq>({0xF0, 0x07, 0x01, 0x80, 0x04, 0x09, 0xF8, 0x07, 0x03});
    // The key 0xF0 0x07 is 1008, which is 126 << 3, and 0xF8 0x07 is 1016, which is 127 << 3.
    // Between them 0x80 0x04 is 512, tag 64, skipped together with its value 9.
    EXPECT_TRUE(req.get_build_info());
    EXPECT_EQ(req.set_debug_level(), 3u);

    // gesture_to_locked has tag 3, so values under tags 1 and 2 must not leak into either field.
    auto hand = decoded<pb::HandConfig>(cat({vi(1, 7), vi(2, 8)}));
    EXPECT_EQ(hand.gesture_to_locked(), 0);
    EXPECT_EQ(hand.locked_to_status_before(), 0);

    auto std_msg = decoded<pb::UMainToAppStd>(cat({ld(8, {1}), vi(7, 5), ld(9, vi(3, 2))}));
    EXPECT_EQ(std_msg.message_id(), 5u);
    EXPECT_EQ(std_msg.hand_config().gesture_to_locked(), 2);
}

TEST(StrictDecoder, RepeatedFieldsArrivePackedUnpackedOrMixed) {
    // A negative int32 is sign-extended to 64 bits on the wire, and 64 bits at 7 per byte need ten
    // bytes.
    Bytes neg = varint(uint64_t(-3)); // ten bytes
    auto packed = decoded<pb::ForceControl>(ld(2, cat({varint(1), neg, varint(300)})));
    auto unpacked = decoded<pb::ForceControl>(cat({vi(2, 1), vi(2, uint64_t(-3)), vi(2, 300)}));
    // A single value followed by a packed run must append in wire order and not start the list
    // again.
    auto mixed = decoded<pb::ForceControl>(cat({vi(2, 1), ld(2, cat({neg, varint(300)}))}));
    for (const auto *m : {&packed, &unpacked, &mixed}) {
        ASSERT_EQ(m->pwm_limit_force_small_size(), 3);
        EXPECT_EQ(m->pwm_limit_force_small(0), 1);
        EXPECT_EQ(m->pwm_limit_force_small(1), -3);
        EXPECT_EQ(m->pwm_limit_force_small(2), 300);
    }

    // The three records join into 0, 3, 9, 1, so the unpacked 9 lands at index 2.
    auto moves = decoded<pb::MtrMovementResp>(cat({ld(6, {0, 3}), vi(6, 9), ld(6, {1})}));
    ASSERT_EQ(moves.motor_movement_size(), 4);
    EXPECT_EQ(moves.motor_movement(2), 9); // not a member, kept
    EXPECT_EQ(decoded<pb::MtrMovementResp>(ld(1, {1, 2})).motor_movement_size(), 0);

    // Tag 1 is repeated, so each record adds an element. Tag 4 is singular, so its second record
    // merges into the first: positions goes from 7 to 9, while speeds, absent from the second
    // record, stays 8.
    auto feedback = decoded<pb::MtrFeedback>(cat({ld(1, ld(1, {1})), ld(1, ld(1, {2})), ld(1, ld(1, {3})),
                                                 ld(4, cat({ld(1, {7}), ld(2, {8})})), ld(4, ld(1, {9}))}));
    ASSERT_EQ(feedback.current_finger_status_size(), 3);
    EXPECT_EQ(feedback.current_finger_status(2).positions(), "\3");
    EXPECT_EQ(feedback.expected_finger_status().positions(), "\x09"); // second replaces
    EXPECT_EQ(feedback.expected_finger_status().speeds(), "\x08");    // first kept

    // An empty record still adds an element, so one filled and three empty records give four
    // channels.
    auto emg = decoded<pb::EmgData>(cat({vi(4, 2), ld(5, ld(1, {1})), ld(5, {}), ld(5, {}), ld(5, {})}));
    EXPECT_EQ(emg.channel_data_size(), 4);
}

TEST(StrictDecoder, KeepsThirtyTwoBitsOfWideVarintsAndTheOneofsLastMember) {
    // All 64 bits are set on the wire. The decoder keeps the low 32, which read as 0xFFFFFFFF in
    // an unsigned field and as -1 in the enum and signed fields below.
    auto cfg = decoded<pb::Rs485Config>(vi(1, uint64_t(-1)));
    EXPECT_EQ(cfg.id(), 0xFFFFFFFFu);
    auto cmd = decoded<pb::MtrCmd>(vi(1, uint64_t(-1)));
    EXPECT_EQ(cmd.ctrl_mode(), -1);
    auto hand = decoded<pb::HandConfig>(vi(3, uint64_t(-1)));
    EXPECT_EQ(hand.gesture_to_locked(), -1);
    // 0x18 is tag 3 as a varint. Four 0xFF bytes carry 28 one bits and 0x0F the last four, so this
    // is the short five-byte form of the same value.
    auto info = decoded<pb::FirmwareInfo>({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    EXPECT_EQ(info.crc32(), 0xFFFFFFFFu);

    // Tag 2 sets one oneof member and the later tag 1 replaces it. The order on the wire decides,
    // not the tag number.
    auto extra = decoded<pb::ExtraInfo>(cat({vi(2, 3), vi(1, 512)}));
    EXPECT_EQ(extra.extra_case(), pb::ExtraInfo::kNextOffsetExpected);
    EXPECT_EQ(extra.next_offset_expected(), 512u);
    EXPECT_EQ(decoded<pb::ExtraInfo>(cat({vi(1, 1), vi(1, 2)})).next_offset_expected(), 2u);
    // An undefined tag must leave the oneof unset.
    EXPECT_EQ(decoded<pb::ExtraInfo>(vi(3, 1)).extra_case(), pb::ExtraInfo::EXTRA_NOT_SET);

    auto factory = decoded<pb::MainFactoryOpReq>(ld(2, {0xFF, 0xFE}));
    EXPECT_EQ(factory.mac_address(), "\xFF\xFE"); // bytes need not be text
}

namespace {

struct RefusalCase {
    const char *name;
    Bytes payload;
    std::string description;
    // Pairs of message and field name, innermost first; empty when the fault lies outside a known
    // field.
    std::vector<std::pair<std::string, std::string>> path;
};

// The message is created here and passed in, so that it can be checked after the failure: fields
// decoded before the fault must be gone too. If a payload is wrongly accepted, ASSERT_FALSE ends
// the loop and the later rows do not run.
template <typename M> void expect_refusals(const std::vector<RefusalCase> &cases) {
    for (const auto &c : cases) {
        M message;
        auto got = decode_message(c.payload, message);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().description, c.description) << c.name;
        EXPECT_EQ(got.error().path, c.path) << c.name;
        EXPECT_EQ(message.ByteSizeLong(), 0u) << c.name << ": no partial message";
    }
}

Bytes nested_groups(int depth, bool closed) {
    Bytes out;
    for (int i = 0; i < depth; ++i) out.push_back(0x33); // start group, tag 6 (undefined)
    if (closed)
        for (int i = 0; i < depth; ++i) out.push_back(0x34);
    return out;
}

} // namespace

TEST(StrictDecoder, RefusesMalformedMotorBoardRepliesWithTheFieldPath) {
    using P = std::vector<std::pair<std::string, std::string>>;
    const P volt_path = {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}};
    // Two errors are easy to confuse. With nested length 3 and only two float bytes behind the
    // key, the whole buffer runs out: underflow. With nested length 2 the four float bytes are
    // there but cross the nested end: length exceeded. The packed row does the same one level
    // down, where length 2 covers 0x01 and only the first byte of 0x80 0x01. Nine varint bytes
    // hold 63 bits, so the tenth may add just one. The oversized key must be reported whole; cut
    // to 32 bits it would pass as 8, tag 1.
    expect_refusals<pb::UMtrToMain>({
        {"float as varint", ld(4, vi(1, 5)), "invalid wire type: Varint (expected ThirtyTwoBit)", volt_path},
        {"float cut short", {0x22, 0x03, 0x0D, 0x00, 0x00}, "buffer underflow", volt_path},
        {"tag zero", {0x00}, "invalid tag value: 0", {}},
        {"wire type six", {0x0E}, "invalid wire type value: 6", {}},
        {"varint cut off", {0x80}, "invalid varint", {}},
        {"varint too long", Bytes(11, 0xFF), "invalid varint", {}},
        {"tenth byte above one", cat({Bytes(9, 0x80), {0x02}}), "invalid varint", {}},
        {"key too large", varint(0x100000008ull), "invalid key value: 4294967304", {}},
        {"nested length past the end", {0x22, 0x05, 0x0D, 0x00}, "buffer underflow", {{"UMtrToMain", "bat_volt_resp"}}},
        {"field past the nested end", {0x22, 0x02, 0x0D, 0x00, 0x00, 0x00, 0x00}, "delimited length exceeded",
         {{"UMtrToMain", "bat_volt_resp"}}},
        {"packed list past its end", ld(8, cat({key(6, 2), {0x02, 0x01, 0x80}, {0x01}})), "delimited length exceeded",
         {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
        {"message as varint", vi(2, 1), "invalid wire type: Varint (expected LengthDelimited)",
         {{"UMtrToMain", "motor_feedback"}}},
        {"lone end group", {0x34}, "unexpected end group tag", {}},
        {"group ended by another tag", {0x33, 0x3C}, "unexpected end group tag", {}},
        {"skip past the end", cat({key(7, 1), {1, 2, 3}}), "buffer underflow", {}},
        {"groups too deep", nested_groups(101, true), "recursion limit reached", {}},
    });
    // The other side of the limit: 100 nested groups pass, while 101 are refused in the table
    // above.
    EXPECT_TRUE(decode_as<pb::UMtrToMain>(nested_groups(100, true)));
}

TEST(StrictDecoder, RefusesMalformedAppAndMainBoardMessagesWithTheFieldPath) {
    // For a oneof member the path gives the name of the oneof, extra, and not of the member. In
    // the last row 0xC0 0x80 is an overlong form that UTF-8 forbids.
    expect_refusals<pb::UMtrToApp>({
        {"oneof member as record", ld(1, ld(3, ld(1, {}))), "invalid wire type: LengthDelimited (expected Varint)",
         {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        {"legacy build info given a varint", ld(3, ld(1, vi(1, 1))), "invalid wire type: Varint (expected LengthDelimited)",
         {{"LegacyBuildInfo", "build_date"}, {"DeprecatedDevInfoFeedback", "build_info"}, {"UMtrToApp", "device_info_feedback"}}},
        {"text not UTF-8", ld(5, ld(1, {'S', 0xC0, 0x80})), "invalid string value: data is not UTF-8 encoded",
         {{"HandInfoResp", "board_sn"}, {"UMtrToApp", "hand_info_resp"}}},
    });
    // The path spells this field r#type, and the comparison is exact. In the second row the first
    // entry decodes before the next one fails; the path carries no index, and the message must
    // still come back empty.
    expect_refusals<pb::UAppToMtr>({
        {"pid type", ld(5, cat({key(1, 5), Bytes(4, 0)})), "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"SetPidCmd", "r#type"}, {"UAppToMtr", "set_pid_param_temp"}}},
        {"second pid entry", ld(4, cat({ld(5, vi(1, 1)), ld(5, cat({key(1, 5), Bytes(4, 0)}))})),
         "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"SetPidCmd", "r#type"}, {"MtrFactoryOpReq", "set_pid_param_perm"}, {"UAppToMtr", "factory_req"}}},
    });
    // board_sn is text and refuses 0xFF, unlike mac_address in the same message, which takes such
    // bytes.
    expect_refusals<pb::UAppToMainStd>({
        {"board_sn not UTF-8", ld(8, ld(3, {0xFF})), "invalid string value: data is not UTF-8 encoded",
         {{"MainFactoryOpReq", "board_sn"}, {"UAppToMainStd", "factory_req"}}},
        {"float as varint", ld(4, ld(5, vi(1, 1))), "invalid wire type: Varint (expected ThirtyTwoBit)",
         {{"FilterConfigStd", "bp_low"}, {"TrainingParamStd", "filter_config"}, {"UAppToMainStd", "training_param_write"}}},
    });
}

TEST(StrictDecoder, ErrorTextNamesThePathAndTheFault) {
    auto got = decode_as<pb::UMtrToMain>(ld(4, vi(1, 5)));
    ASSERT_FALSE(got);
    // Each path step is written as message.field and a colon, innermost first, with the
    // description at the end.
    EXPECT_EQ(got.error().to_string(),
              "BatVoltResp.bat_volt: UMtrToMain.bat_volt_resp: invalid wire type: Varint (expected ThirtyTwoBit)");
}

TEST(StrictDecoder, ArbitraryBytesEndInAMessageOrAKnownError) {
    // Mutations of real payloads and plain noise, with a fixed seed.
    const std::set<std::string> known = {"invalid varint",
                                         "invalid tag value: 0",
                                         "buffer underflow",
                                         "delimited length exceeded",
                                         "invalid string value: data is not UTF-8 encoded",
                                         "unexpected end group tag",
                                         "recursion limit reached"};
    // These descriptions end in a value taken from the input, so only their beginning can be
    // compared.
    auto is_known = [&](const std::string &d) {
        return known.contains(d) || d.starts_with("invalid key value: ") || d.starts_with("invalid wire type value: ") ||
               d.starts_with("invalid wire type: ");
    };
    // The seed mixes nesting, text, a float, a negative list value and a oneof, so that a changed
    // byte can hit many kinds of field.
    pb::UMtrToApp seed;
    seed.mutable_ota_resp()->mutable_cmd_extra_info()->set_next_offset_expected(77);
    auto *info = seed.mutable_hand_info_resp();
    info->set_board_sn("SN-1");
    info->set_bat_volt(7.5f);
    info->mutable_force_control_paras()->add_pwm_limit_force_full(-5);
    info->mutable_hand_defs_vars()->mutable_motor_gears()->add_motor_stall_cur_vs_pwms(300);
    std::string wire = seed.SerializeAsString();

    // The output of mt19937 is fixed by the C++ standard, and plain % is used instead of a
    // distribution, whose results may differ between libraries.
    std::mt19937 rng(12345);
    int decoded_ok = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes payload(wire.begin(), wire.end());
        if (round % 2) {
            // Lengths run from 0 to 63, so the empty payload can come up as well.
            payload.resize(rng() % 64);
            for (auto &b : payload) b = static_cast<uint8_t>(rng());
        } else {
            // Only even rounds get here, so round % 4 is 0 or 2 and one or three bytes are
            // overwritten. The resize below then cuts off up to three bytes, which gives truncated
            // records.
            for (int k = 0; k < 1 + round % 4; ++k) payload[rng() % payload.size()] = static_cast<uint8_t>(rng());
            payload.resize(payload.size() - rng() % 4);
        }
        pb::UMtrToApp app;
        pb::UMtrToMain main_board;
        pb::UAppToMainStd std_msg;
        // The payload is decoded as three different roots. The seed is a UMtrToApp, so for the
        // other two even a lightly changed payload has foreign content.
        for (gpb::Message *m : {static_cast<gpb::Message *>(&app), static_cast<gpb::Message *>(&main_board),
                                static_cast<gpb::Message *>(&std_msg)}) {
            auto got = decode_message(payload, *m);
            if (got) {
                ++decoded_ok;
            } else {
                ++refused;
                EXPECT_TRUE(is_known(got.error().description)) << got.error().to_string();
            }
        }
    }
    // Without these floors the loop could pass while reaching only one of the two outcomes.
    EXPECT_GT(decoded_ok, 100); // both ways were exercised
    EXPECT_GT(refused, 100);
}
