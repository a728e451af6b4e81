/*
 * Computes both checksums one byte at a time through 256-entry tables built at compile time. The
 * CRC-32 functions fold whole words through crc32_word, and the padded form continues from the
 * unpadded result with one more word. The CRC-16 shifts right instead and takes the bytes in
 * memory order.
 */
#include "core/crc.h"

#include <array>

namespace torva {
namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kCrc16Table = make_crc16_table();
static_assert(kCrc32Table[1] == 0x04C11DB7u);
static_assert(kCrc16Table[1] == 0xC0C1u && kCrc16Table[255] == 0x4040u);

inline uint32_t crc32_word(uint32_t crc, uint32_t word) {
    crc ^= word;
    // Consumes the word from its top byte down, so of each four bytes in memory the last goes in
    // first.
    for (int k = 0; k < 4; ++k) crc = (crc << 8) ^ kCrc32Table[crc >> 24];
    return crc;
}

inline uint32_t le_word(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint32_t crc32_words(const uint8_t *data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    // Written as i + 4 because len - 4 would wrap for a buffer shorter than one word.
    for (size_t i = 0; i + 4 <= len; i += 4) crc = crc32_word(crc, le_word(data + i));
    return crc;
}

uint32_t crc32_words_padded(const uint8_t *data, size_t len) {
    uint32_t crc = crc32_words(data, len);
    size_t tail = len % 4;
    if (tail != 0) {
        uint8_t last[4] = {0, 0, 0, 0};
        // With len 6, bytes 4 and 5 land in last[0] and last[1].
        for (size_t i = 0; i < tail; ++i) last[i] = data[len - tail + i];
        crc = crc32_word(crc, le_word(last));
    }
    return crc;
}

uint16_t crc16_modbus(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace torva
