/*
 * Checks how raw codes become enumeration values, rates and texts, and what codes outside the
 * enumerations give. Conversions fall back to a fixed result: a default hardware type, or a rate
 * of 0. Texts fall back to "Unknown(n)" with the number in it, so a log line still shows which
 * byte came in.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/enums.h"

using namespace torva;

TEST(HardwareTypeConversions, ToAndFromC) {
    EXPECT_EQ(hardware_type_to_c(HardwareType::Vorn2VisionTouch), 10);
    EXPECT_EQ(hardware_type_to_c(HardwareType::Vorn1AdvancedTouch), 4);
    // Only 0 to 4 and 10 to 14 come through unchanged; the gap between them and everything above
    // turn into 10, Vorn2VisionTouch. So 4 stays 4, but 5 and 255 both give 10.
    for (int b = 0; b < 256; ++b) {
        const bool kept = b <= 4 || (b >= 10 && b <= 14);
        EXPECT_EQ(static_cast<int>(hardware_type_from_c(static_cast<uint8_t>(b))), kept ? b : 10) << b;
    }
}

TEST(Baudrates, CodeTables) {
    // The index is the code, and the codes don't follow the speeds: 3 is 460800, 8 is 4000000 and
    // 9 is 3000000. Sorting this list would break the match.
    const uint32_t bps[] = {115200, 57600, 19200, 460800, 1000000, 2000000, 5000000, 6000000, 4000000, 3000000};
    for (int c = 0; c < 10; ++c) EXPECT_EQ(baudrate_to_bps(static_cast<Baudrate>(c)), bps[c]);
    EXPECT_EQ(baudrate_to_bps(static_cast<Baudrate>(10)), 0u);
    EXPECT_EQ(canfd_baudrate_to_kbps(CanFdBaudrate::Baud5Mbps), 5000);
    EXPECT_EQ(canfd_baudrate_to_kbps(static_cast<CanFdBaudrate>(11)), 0);
}

TEST(TextForms, NamedValuesAndEdgeBytes) {
    struct Case {
        std::string text, expected;
    };
    // Rows that cast a number pin the code as well as the text. The custom gestures need this:
    // codes 10 and 30 are gestures 1 and 21, while gesture 22 has code 7.
    const Case cases[] = {
        {fmt::format("{}", static_cast<FingerUnitMode>(2)), "Physical"},
        {fmt::format("{}", FingerUnitMode::Normalized), "Normalized"},
        {fmt::format("{}", static_cast<HandFamily>(7)), "Vorn2"},
        {fmt::format("{}", static_cast<MultiFrameReadType>(0)), "SerialNumber"},
        {fmt::format("{}", MultiFrameReadType::FirmwareVersion), "FirmwareVersion"},
        {fmt::format("{}", static_cast<ActionSequenceId>(7)), "CustomGesture22"},
        {fmt::format("{}", static_cast<ActionSequenceId>(10)), "CustomGesture1"},
        {fmt::format("{}", static_cast<ActionSequenceId>(30)), "CustomGesture21"},
        {fmt::format("{}", CanParam::TouchReset), "TouchReset"},
        {fmt::format("{}", CanParam::ProtectedCurrentThumbBase), "ProtectedCurrentThumbBase"},
        {fmt::format("{}", CanCommand::TouchSensorRead), "TouchSensorRead"},
        {fmt::format("{}", HardwareType::Vorn2VisionTouch), "Vorn2VisionTouch"},
        {fmt::format("{}", Baudrate::Baud3Mbps), "Baud3Mbps"},
        {fmt::format("{}", TouchSensorType::Force3D), "Force3D"},
        {fmt::format("{}", TouchVendor::Force3D), "Force3D"},
        {fmt::format("{}", LogLevel::Trace), "Trace"},
        {std::string(c_hardware_type_text(14)), "Vorn2TouchArrayPressure"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, c.expected);
}

// No byte makes a lookup read outside its table; bytes outside an
// enumeration get a marked text rather than another value's name.
TEST(TextForms, TotalOverEveryByte) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const uint8_t v = static_cast<uint8_t>(b);
        EXPECT_FALSE(to_text(static_cast<ActionSequenceId>(v)).empty());
        EXPECT_FALSE(to_text(static_cast<CanParam>(v)).empty());
        EXPECT_FALSE(to_text(static_cast<HardwareType>(v)).empty());
        EXPECT_FALSE(to_text(static_cast<SkuType>(v)).empty());
        EXPECT_FALSE(to_text(static_cast<CanCommand>(v)).empty());
        EXPECT_FALSE(c_hardware_type_text(v).empty());
    }
    // 0 and 31 lie just outside the gesture codes checked above, 7 falls in the hardware types'
    // gap, and 15 is one past their last.
    EXPECT_EQ(to_text(static_cast<ActionSequenceId>(0)), "Unknown(0)");
    EXPECT_EQ(to_text(static_cast<ActionSequenceId>(31)), "Unknown(31)");
    EXPECT_EQ(to_text(static_cast<CanParam>(15)), "Unknown(15)");
    EXPECT_EQ(to_text(static_cast<HardwareType>(7)), "Unknown(7)");
    EXPECT_EQ(c_hardware_type_text(15), "Unknown(15)");
}
