// The two checksums of the wire formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torva {

// CRC-32 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final XOR) over
// 32-bit little-endian words; the 0-3 bytes after the last whole word are
// ignored. Protects the serial protobuf frames.
uint32_t crc32_words(const uint8_t *data, size_t len);
inline uint32_t crc32_words(std::span<const uint8_t> d) { return crc32_words(d.data(), d.size()); }

// As crc32_words, but a trailing partial word is completed with zero bytes in
// its high positions and included (the firmware image checksum).
uint32_t crc32_words_padded(const uint8_t *data, size_t len);
inline uint32_t crc32_words_padded(std::span<const uint8_t> d) { return crc32_words_padded(d.data(), d.size()); }

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF). Sent low byte first.
uint16_t crc16_modbus(const uint8_t *data, size_t len);
inline uint16_t crc16_modbus(std::span<const uint8_t> d) { return crc16_modbus(d.data(), d.size()); }

} // namespace torva
