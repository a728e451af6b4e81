/*
 * Checks how a pair of module bytes and a payload become a typed message, and how messages and
 * errors print. decode_proto_message first maps source and destination to a direction, then
 * decodes the payload as that direction's type, so a bad pair fails before a bad payload can. The
 * later tests build ParseError and MessageEnvelope values directly and compare their exact text,
 * which pins the log and JSON forms.
 */
#include <gtest/gtest.h>

#include <optional>

#include "proto/message.h"
#include "proto/requests.h"
#include "proto_test_util.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;

TEST(DecodeByDirection, TheModuleBytesChooseTheMessageType) {
    struct Case {
        uint8_t source, destination;
        std::optional<Direction> direction; // nullopt: InvalidModule
    };
    const std::vector<Case> cases = {
        {1, 2, Direction::Mcu2Mtr},     {1, 3, Direction::Mcu2AppStd}, {2, 1, Direction::Mtr2Mcu},
        {2, 3, Direction::Mtr2App},     {10, 3, Direction::Mtr2App},   {253, 1, Direction::Mtr2Mcu},
        {3, 1, Direction::App2McuStd},  {3, 2, Direction::App2Mtr},
        // No message type: equal ends, a slave id as destination, unnamed bytes.
        {2, 2, std::nullopt},  {3, 3, std::nullopt},  {1, 1, std::nullopt},   {10, 2, std::nullopt},
        {3, 10, std::nullopt}, {1, 10, std::nullopt}, {10, 11, std::nullopt},
    };
    std::vector<Case> all = cases;
    // These values sit just outside the accepted 1 to 3 and the accepted sources 10 and 253. Each
    // is paired once with destination 3 and once with source 2, both good by themselves, so only
    // the bad byte can cause the refusal.
    for (uint8_t bad : {0, 4, 9, 254, 255}) {
        all.push_back({bad, 3, std::nullopt});
        all.push_back({2, bad, std::nullopt});
    }
    for (const auto &c : all) {
        SCOPED_TRACE(fmt::format("source {} destination {}", c.source, c.destination));
        auto got = decode_proto_message(c.source, c.destination, {});
        if (c.direction) {
            ASSERT_TRUE(got) << got.error().debug_text();
            EXPECT_EQ(got->direction(), *c.direction);
            // An empty payload is the message with every field at its default.
            EXPECT_EQ(got->message().ByteSizeLong(), 0u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().debug_text(), fmt::format("InvalidModule(Torva, {}, {})", c.source, c.destination));
        }
    }
}

TEST(DecodeByDirection, ThePayloadIsDecodedAsThatType) {
    pb::UMtrToApp reply;
    reply.mutable_ota_resp()->set_cmd_code(pb::OtaCmdEnum::OTACMD_SYS_REBOOT);
    auto payload = encode_payload(reply);
    auto got = decode_proto_message(kModuleMtr, kModuleApp, payload);
    ASSERT_TRUE(got);
    // The pointer refers to the message held inside got, so got must outlive it. The last check
    // reads through it again to see that editing the copy did not reach the original.
    const auto *m = got->get_if<pb::UMtrToApp>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ota_resp().cmd_code(), pb::OtaCmdEnum::OTACMD_SYS_REBOOT);
    EXPECT_EQ(got->get_if<pb::UMtrToMain>(), nullptr);

    // A copy is deep: changing it leaves the original as it was.
    ProtoMessage copy = *got;
    std::get<pb::UMtrToApp>(copy.value).mutable_ota_resp()->set_cmd_code(pb::OtaCmdEnum::OTACMD_ENTER_OTA);
    EXPECT_EQ(m->ota_resp().cmd_code(), pb::OtaCmdEnum::OTACMD_SYS_REBOOT);
}

TEST(DecodeByDirection, AnUndecodablePayloadIsLoggedAndRefused) {
    LogCapture log(log::Level::Error);
    // The key 0x22 is 4 << 3 | 2, field 4 with a length-delimited value. The error text must name
    // that field along with the message type.
    const Bytes payload = {0x22, 0x05, 0x0D}; // bat_volt_resp claims 5 bytes, 1 follows
    auto got = decode_proto_message(kModuleMtr, kModuleMcu, payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ParseError::Kind::DecodingError);
    EXPECT_EQ(got.error().debug_text(), R"(DecodingError("UMtrToMain.bat_volt_resp: buffer underflow"))");
    auto lines = log.on(kEnumsTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    // The payload is logged in decimal, so 0x22 and 0x0D appear as 34 and 13.
    EXPECT_EQ(lines[0].message, "Decoding error for type qv_torva_sdk::generated::torva_proto::UMtrToMain: [34, 5, 13]");

    // A pair without a message type is refused before the payload is read.
    EXPECT_FALSE(decode_proto_message(3, 3, payload));
    // Decoding the same truncated payload again would have added a second record, so a count still
    // at one shows that the pair was rejected first.
    EXPECT_EQ(log.on(kEnumsTarget).size(), 1u);
}

TEST(DecodeByDirection, ParseErrorsPrintTheirFields) {
    using K = ParseError::Kind;
    // The kind decides which fields are printed; the zeros and the empty text that fill the rest
    // must not show up in the output.
    EXPECT_EQ((ParseError{K::UnknownProtoType, ParserType::Kind3, 0, 0, {}}).debug_text(), "UnknownProtoType(Kind3)");
    EXPECT_EQ((ParseError{K::UnsupportedHeaderVersion, ParserType::Kind1, 1, 0, {}}).debug_text(),
              "UnsupportedHeaderVersion(Kind1, 1)");
    EXPECT_EQ((ParseError{K::InvalidSourceModule, ParserType::Torva, 7, 0, {}}).debug_text(), "InvalidSourceModule(Torva, 7)");
    EXPECT_EQ((ParseError{K::JsonError, ParserType::Torva, 0, 0, "Invalid variant 4"}).debug_text(),
              R"(JsonError("Invalid variant 4"))");
}

TEST(DecodeByDirection, TheEnvelopeRendersAsJsonAroundTheMessage) {
    pb::UMtrToApp reply;
    auto *ota = reply.mutable_ota_resp();
    ota->set_cmd_code(pb::OtaCmdEnum::OTACMD_SEND_FW_INFO);
    ota->set_cmd_status(pb::OtaStatusEnum::OK_FW_INFO);
    ota->mutable_cmd_extra_info()->set_next_offset_expected(512);
    std::string json;
    ASSERT_TRUE(MessageEnvelope{ProtoMessage{reply}}.serialize(json));
    EXPECT_EQ(json, R"({"Torva":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_SEND_FW_INFO","cmdStatus":"OK_FW_INFO",)"
                    R"("cmdExtraInfo":{"nextOffsetExpected":512}}}}})");

    json.clear();
    // No row of the module byte table yields Mcu2AppPrem, so this message is built directly. With
    // no fields set it must still render as an empty object.
    ASSERT_TRUE(MessageEnvelope{ProtoMessage{pb::UMainToAppPrem{}}}.serialize(json));
    EXPECT_EQ(json, R"({"Torva":{"Mcu2AppPrem":{}}})");

    // An enum is written by name, so a number without a name makes the whole serialization fail
    // instead of being printed as 15.
    ota->set_cmd_status(static_cast<pb::OtaStatusEnum::OtaStatus>(15));
    json.clear();
    auto failed = MessageEnvelope{ProtoMessage{reply}}.serialize(json);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Invalid variant 15");
}
