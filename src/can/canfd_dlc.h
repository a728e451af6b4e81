// CAN FD data length codes: codes 0 to 8 carry as many bytes, codes 9 to 15
// carry 12, 16, 20, 24, 32, 48 and 64 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace torva {

inline constexpr std::array<uint8_t, 16> kCanFdDlcBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The smallest code that holds n bytes; 15 for anything above 48.
constexpr uint8_t canfd_dlc(size_t n) {
    uint8_t dlc = 0;
    while (dlc < 15 && kCanFdDlcBytes[dlc] < n) ++dlc;
    return dlc;
}

// The bytes a code carries; a code above 15 counts as 64 bytes.
constexpr size_t canfd_dlc_bytes(uint8_t dlc) { return dlc < kCanFdDlcBytes.size() ? kCanFdDlcBytes[dlc] : 64; }

} // namespace torva
