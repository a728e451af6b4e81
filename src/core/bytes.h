// Little-endian 32-bit fields in byte buffers.
#pragma once

#include <cstdint>

namespace torva {

// Bytes 78 56 34 12 load as 0x12345678 whatever the host's byte order, and `at` needs no
// alignment, only four readable bytes.
inline uint32_t load_le32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

inline void store_le32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace torva
