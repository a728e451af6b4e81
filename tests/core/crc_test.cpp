/*
 * Pins two checksums to fixed values: the Modbus CRC-16, taken byte by byte, and a CRC-32 that
 * takes its input in four-byte words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/crc.h"

using namespace torva;

namespace {
std::vector<uint8_t> bytes(const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }
} // namespace

TEST(Crc16Modbus, CheckValues) {
    EXPECT_EQ(crc16_modbus(bytes("123456789")), 0x4B37);
    EXPECT_EQ(crc16_modbus(nullptr, 0), 0xFFFF);
    const uint8_t one[] = {0x01};
    EXPECT_EQ(crc16_modbus(one, 1), 0x807E);
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(crc16_modbus(request, sizeof request), 0x0A84);
}

TEST(Crc16Modbus, FrameWithItsCrcChecksToZero) {
    std::vector<uint8_t> frame = {0x01, 0x03, 0x02, 0x12, 0x34};
    uint16_t crc = crc16_modbus(frame);
    // Low byte first, as Modbus RTU sends it: in that order the CRC's own bytes cancel the running
    // value to zero.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(crc16_modbus(frame), 0x0000);
}

TEST(Crc32Words, CheckValues) {
    // Nine bytes hold two whole words, so the '9' is left out and the value equals that of
    // "12345678"; "abc" holds none and gives the start value.
    EXPECT_EQ(crc32_words(bytes("123456789")), 0xFEFC54F9u);
    EXPECT_EQ(crc32_words(bytes("12345678")), 0xFEFC54F9u);
    EXPECT_EQ(crc32_words(bytes("abcd")), 0xA62F1C36u);
    EXPECT_EQ(crc32_words(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_words(bytes("abc")), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_words(bytes("abcde")), crc32_words(bytes("abcd")));
}

TEST(Crc32Words, ZeroPaddedFormIncludesTheLastPartialWord) {
    // Here the ninth byte counts, as a third word filled up with zeros.
    EXPECT_EQ(crc32_words_padded(bytes("123456789")), 0xAFF19057u);
    EXPECT_EQ(crc32_words_padded(bytes("12345678")), crc32_words(bytes("12345678")));
    EXPECT_NE(crc32_words_padded(bytes("123456789")), crc32_words(bytes("123456789")));
}
