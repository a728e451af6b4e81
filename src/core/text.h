// Text helpers between device data, library texts and C strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/enums.h"

namespace torva {

// The text with every NUL character removed.
std::string strip_nul_chars(std::string_view text);

// A new malloc'ed NUL-terminated copy of strip_nul_chars(text); never NULL
// unless the allocation itself fails. Released by the record's free function.
char *to_c_string(std::string_view text) noexcept;

// Two Latin-1 characters per register, high byte first, as UTF-8.
std::string registers_to_latin1(std::span<const uint16_t> regs);

// registers_to_latin1, cut at the first NUL, with control characters
// (U+0000-U+001F, U+007F-U+009F) trimmed from both ends.
std::string registers_to_string(std::span<const uint16_t> regs);

// The hardware type implied by a serial-number prefix; an unknown prefix
// logs "Unknown SN format: {}" at Warn and gives Vorn2Basic.
HardwareType hardware_type_from_sn(std::string_view sn);

// Byte and value lists for log lines: "[01, 0A, FF]" (two-digit upper-case
// hex), "[1, a, ff]" (lower-case hex without padding), "[10, 255]" (decimal).
std::string hex_byte_list(std::span<const uint8_t> bytes);
std::string short_hex_byte_list(std::span<const uint8_t> bytes);
std::string dec_byte_list(std::span<const uint8_t> bytes);
std::string dec_value_list(std::span<const uint16_t> values);

// Reads a host string as UTF-8, replacing invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The English description of an errno value, never localised.
std::string errno_text(int err);

} // namespace torva
