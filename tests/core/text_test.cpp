/*
 * Checks the text helpers against fixed tables: register words to strings, zero bytes in C
 * strings, repair of broken UTF-8, and the hardware type read from a serial number. Each test
 * stands alone and compares exact results. The last one also listens to the library's log through
 * an observer, because an unrecognised serial number shows itself by a warning as well as by a
 * default type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"

using namespace torva;

namespace {
// High byte first, so pair('Q', 'V') is 0x5156 and the text runs in reading order.
uint16_t pair(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
} // namespace

TEST(RegistersToString, Cases) {
    struct Case {
        std::vector<uint16_t> regs;
        std::string expected;
    };
    // A zero register ends the text even when more follows. Control characters, including 133 and
    // 159, are dropped at either end but kept inside, while spaces at the ends stay.
    const Case cases[] = {
        {{pair('Q', 'V'), pair('M', 'R'), pair('L', '1'), 0}, "QVMRL1"},
        {{0, pair('A', 'B')}, ""},
        {{pair(' ', 'A'), pair('B', ' ')}, " AB "},
        {{pair('\t', 'A'), pair('B', '\r')}, "AB"},
        {{pair('A', 233)}, "A\xC3\xA9"},
        {{pair('A', 133), pair(159, 'B')}, "A\xC2\x85\xC2\x9F" "B"},
        {{pair(133, 'A'), pair('B', 159)}, "AB"},
        {{}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(registers_to_string(c.regs), c.expected);
    // This variant keeps zero bytes. The length 5 is needed because the literal's own zero would
    // cut the expected string short.
    EXPECT_EQ(registers_to_latin1(std::vector<uint16_t>{pair('A', 0), pair(0xFF, 'B')}),
              std::string("A\0\xC3\xBF" "B", 5));
}

TEST(CStrings, NulCharactersAreRemovedAndEmptyIsNotNull) {
    EXPECT_EQ(strip_nul_chars(std::string("A\0B", 3)), "AB");
    char *s = to_c_string(std::string("A\0B", 3));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 2u);
    EXPECT_STREQ(s, "AB");
    std::free(s);
    char *e = to_c_string("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    std::free(e);
}

TEST(Utf8Lossy, InvalidSequencesAreReplaced) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // over-long NUL
}

TEST(HardwareTypeFromSn, TableWithWarnings) {
    torva::log::init_logging_with_options_impl(4, 0);
    std::mutex m;
    std::vector<std::string> warnings;
    // The observer holds references to m and warnings, so it must be removed before they go out of
    // scope.
    torva::log::set_observer([&](torva::log::Level l, std::string_view, std::string_view msg) {
        std::lock_guard g(m);
        if (l == torva::log::Level::Warn) warnings.emplace_back(msg);
    });
    struct Case {
        const char *sn;
        HardwareType expected;
        bool warns;
    };
    const Case cases[] = {
        {"QVMRL0001", HardwareType::Vorn1Basic, false},
        {"QVMER123", HardwareType::Vorn1Advanced, false},
        {"QVMTR2xx", HardwareType::Vorn1AdvancedTouch, false},
        {"QVMTL1", HardwareType::Vorn1Touch, false},
        {"QVMTL", HardwareType::Vorn2Basic, true},
        {"QVMTX1", HardwareType::Vorn2Basic, true},
        {"QVXTR9", HardwareType::Vorn2Touch, false},
        {"QVXTA", HardwareType::Vorn2Basic, false},
        {"QVX", HardwareType::Vorn2Basic, false},
        {"qvxt", HardwareType::Vorn2Basic, true},
        {"QV", HardwareType::Vorn2Basic, true},
        {"", HardwareType::Vorn2Basic, true},
    };
    for (const auto &c : cases) {
        warnings.clear();
        EXPECT_EQ(hardware_type_from_sn(c.sn), c.expected) << c.sn;
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.sn;
        if (c.warns) {
            EXPECT_EQ(warnings[0], std::string("Unknown SN format: ") + c.sn);
        }
    }
    torva::log::set_observer(nullptr);
}
