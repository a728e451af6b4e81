/*
 * Checks the message schema through protobuf's descriptors; no message is sent or parsed. file()
 * supplies the one file descriptor, enumeration() and debug_text() look values up in it, and the
 * tests compare names, debug texts, masks and field order with fixed expectations. Two of the
 * tests walk the messages of the file, so they also take in types that are not listed here.
 */
#include <gtest/gtest.h>

#include <set>

#include "proto/schema.h"

using namespace torva::proto;

namespace {

// Generated descriptors live as long as the program, so the reference stays valid.
const gpb::FileDescriptor &file() { return *pb::UMainToMtr::descriptor()->file(); }

// Each enumeration is looked up inside a message of the same name plus "Enum": LedMode is found in
// LedModeEnum. A failed lookup marks the test as failed and returns CtrlMode, so that the caller
// still has a valid reference.
const gpb::EnumDescriptor &enumeration(const std::string &name) {
    const auto *holder = file().FindMessageTypeByName(name + "Enum");
    EXPECT_NE(holder, nullptr) << name;
    const auto *e = holder ? holder->FindEnumTypeByName(name) : nullptr;
    EXPECT_NE(e, nullptr) << name;
    return e ? *e : *pb::CtrlModeEnum::CtrlMode_descriptor();
}

// An unknown number becomes "(no member)", which lets a table row demand that a number is absent.
std::string debug_text(const std::string &name, int number) {
    const auto *value = enumeration(name).FindValueByNumber(number);
    return value ? std::string(enum_debug_text(*value)) : "(no member)";
}

} // namespace

TEST(MessageSchema, LivesInAPackageOfItsOwn) {
    EXPECT_EQ(file().package(), "qv_torva_sdk.torva_proto");
    EXPECT_EQ(pb::UMtrToApp::descriptor()->full_name(), "qv_torva_sdk.torva_proto.UMtrToApp");
}

TEST(MessageSchema, EveryEnumerationValueHasItsDebugText) {
    struct Case {
        const char *enumeration;
        int number;
        const char *text;
    };
    // Similar enumerations are set against each other: 144 exists in AccSr but not in GyroSr, and
    // no fault is 127 in FingerFaultStatus but 0 in LegacyFingerFaultStatus.
    for (const auto &c : std::vector<Case>{{"HandType", 0, "HandtypeUnused"},
                                           {"LegacyHandType", 0, "NotDefined"},
                                           {"LedColor", 0, "Unchanged"},
                                           {"LedMode", 5, "Blink05hz"},
                                           {"AccSr", 16, "AccSr125"},
                                           {"MainPlatform", 2, "C404L"},
                                           {"FingerFaultStatus", 127, "NoFaultDetected"},
                                           {"LegacyFingerFaultStatus", 0, "NoFault"},
                                           {"TransferErrorCode", 0, "ErrorUnknown"},
                                           {"SampleRate", 16382, "UponEvent"},
                                           {"OtaCmd", 7, "OtacmdSysReboot"},
                                           {"OtaCmd", 4, "(no member)"},
                                           {"GyroSr", 144, "(no member)"},
                                           {"AccSr", 144, "AccSr3332"},
                                           {"LegacyFingerFaultStatus", 127, "(no member)"}})
        EXPECT_EQ(debug_text(c.enumeration, c.number), c.text) << c.enumeration << " " << c.number;

    // Every value of every enumeration carries its text.
    size_t enumerations = 0;
    // Visits the enumerations nested directly in a top-level message, which is where enumeration()
    // looks for them too.
    for (int i = 0; i < file().message_type_count(); ++i) {
        const auto *holder = file().message_type(i);
        for (int k = 0; k < holder->enum_type_count(); ++k, ++enumerations) {
            const auto *e = holder->enum_type(k);
            for (int v = 0; v < e->value_count(); ++v)
                EXPECT_TRUE(e->value(v)->options().HasExtension(pb::debug_text)) << e->value(v)->full_name();
        }
    }
    // The total keeps the walk from passing because it found nothing; adding or removing an
    // enumeration means changing it.
    EXPECT_EQ(enumerations, 33u);
}

TEST(MessageSchema, ShownNamesAndMasksComeFromTheSchema) {
    // A shown name does not identify a type: LegacyFingerFault and FingerFault are both shown as
    // FingerFault.
    EXPECT_EQ(shown_message_name(*pb::LegacyBuildInfo::descriptor()), "BuildInfo");
    EXPECT_EQ(shown_message_name(*pb::LegacyFingerFault::descriptor()), "FingerFault");
    EXPECT_EQ(shown_message_name(*pb::FingerFault::descriptor()), "FingerFault");
    EXPECT_EQ(shown_message_name(*pb::PwmLitmits::descriptor()), "PwmLitmits");
    // r# is how Rust writes an identifier that is also a keyword; finger_id is no keyword and
    // stays as it is.
    EXPECT_EQ(shown_field_name(*pb::SetPidCmd::descriptor()->FindFieldByName("type")), "r#type");
    EXPECT_EQ(shown_field_name(*pb::OtaResetMain::descriptor()->FindFieldByName("type")), "r#type");
    EXPECT_EQ(shown_field_name(*pb::SetPidCmd::descriptor()->FindFieldByName("finger_id")), "finger_id");

    // Collecting masked fields over the whole schema checks both directions: the two operation
    // keys must be masked, and one more masked field fails the test as well.
    std::set<std::string> masked;
    for (int i = 0; i < file().message_type_count(); ++i) {
        const auto *m = file().message_type(i);
        for (int f = 0; f < m->field_count(); ++f)
            if (is_masked(*m->field(f))) masked.insert(m->field(f)->full_name());
    }
    EXPECT_EQ(masked, (std::set<std::string>{"qv_torva_sdk.torva_proto.MtrFactoryOpReq.operation_key",
                                             "qv_torva_sdk.torva_proto.MainFactoryOpReq.operation_key"}));
}

TEST(MessageSchema, JsonKeysFollowTheUnderscoreRule) {
    // An underscore is dropped and the letter after it capitalised. A digit has no capital, so
    // fin_2 becomes fin2, while the single letters of m_a each become one, giving MA.
    for (auto [name, key] : std::vector<std::pair<const char *, const char *>>{{"fin_2_mtr_map", "fin2MtrMap"},
                                                                               {"no_load_m_a_min", "noLoadMAMin"},
                                                                               {"mtr_heat_bal_cur_m_a2", "mtrHeatBalCurMA2"},
                                                                               {"class_1_intercept", "class1Intercept"},
                                                                               {"rs485_cfg_req", "rs485CfgReq"},
                                                                               {"type", "type"}})
        EXPECT_EQ(json_key(name), key);
}

TEST(MessageSchema, MainToAppStdDeclaresHandConfigBeforeMessageId) {
    const auto *d = pb::UMainToAppStd::descriptor();
    std::vector<std::string> order;
    // field(i) follows the order of declaration, not the field numbers, so moving a field in the
    // schema fails here even though its encoding stays the same.
    for (int i = 0; i < d->field_count(); ++i) order.push_back(d->field(i)->name());
    EXPECT_EQ(order, (std::vector<std::string>{"factory_resp", "emg_data", "imu_data", "training_param_resp",
                                               "mainboard_status", "mainboard_info", "hand_config", "message_id",
                                               "vibration_config"}));
}
