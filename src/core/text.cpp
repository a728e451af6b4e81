/*
 * Converts between raw device data, library texts and C strings, and builds the list texts used in
 * log lines. Register values are split into bytes, high byte first, and each byte is re-encoded as
 * UTF-8 by append_latin1. The functions keep no state between calls.
 */
#include "core/text.h"

#include <cstdlib>
#include <cstring>

#include <fmt/ranges.h>

#include "core/log.h"

namespace torva {

std::string strip_nul_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

// Allocates for the full length plus the terminator, an upper bound: "a", NUL, "b" takes 4 bytes
// and fills 3. Using malloc keeps a failed allocation a null return, where a throw would end the
// process under noexcept.
char *to_c_string(std::string_view text) noexcept {
    char *p = static_cast<char *>(std::malloc(text.size() + 1));
    if (p == nullptr) return nullptr;
    size_t n = 0;
    for (char c : text)
        if (c != '\0') p[n++] = c;
    p[n] = '\0';
    return p;
}

namespace {

// 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
// continuation byte.
void append_latin1(std::string &out, uint8_t b) {
    if (b < 0x80) {
        out += static_cast<char>(b);
    } else {
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
    }
}

// Code points here are all below U+0100 (Latin-1 text), so a character is
// one byte below 0x80 or a two-byte sequence.
bool is_control(uint32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

} // namespace

std::string registers_to_latin1(std::span<const uint16_t> regs) {
    std::string out;
    out.reserve(regs.size() * 2);
    for (uint16_t r : regs) {
        append_latin1(out, static_cast<uint8_t>(r >> 8));
        append_latin1(out, static_cast<uint8_t>(r & 0xFF));
    }
    return out;
}

std::string registers_to_string(std::span<const uint16_t> regs) {
    // Work on the bytes themselves: each is one Latin-1 character.
    std::string bytes;
    bytes.reserve(regs.size() * 2);
    for (uint16_t r : regs) {
        bytes += static_cast<char>(r >> 8);
        bytes += static_cast<char>(r & 0xFF);
    }
    // Cutting comes before trimming, so control characters just ahead of the NUL are trimmed too.
    // Registers 0x5156, 0x4D00 give "QVM"; a first high byte of 0 gives an empty string.
    if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
    size_t begin = 0, end = bytes.size();
    while (begin < end && is_control(static_cast<uint8_t>(bytes[begin]))) ++begin;
    while (end > begin && is_control(static_cast<uint8_t>(bytes[end - 1]))) --end;
    std::string out;
    // Each byte grows to at most two in UTF-8.
    out.reserve((end - begin) * 2);
    for (size_t i = begin; i < end; ++i) append_latin1(out, static_cast<uint8_t>(bytes[i]));
    return out;
}

HardwareType hardware_type_from_sn(std::string_view sn) {
    const size_t n = sn.size();
    auto lr = [](char c) { return c == 'L' || c == 'R'; };
    if (n >= 5) {
        if (sn.starts_with("QVMR") && lr(sn[4])) return HardwareType::Vorn1Basic;
        if (sn.starts_with("QVME") && lr(sn[4])) return HardwareType::Vorn1Advanced;
    }
    // Needs six characters because sn[5] picks the variant; any other digit falls through to the
    // warning at the end.
    if (n >= 6 && sn.starts_with("QVMT")) {
        if (lr(sn[4]) && sn[5] == '2') return HardwareType::Vorn1AdvancedTouch;
        if (lr(sn[4]) && sn[5] == '1') return HardwareType::Vorn1Touch;
    }
    if (n >= 5 && sn.starts_with("QVXT") && lr(sn[4])) return HardwareType::Vorn2Touch;
    // Must follow the QVXT test, which it would otherwise swallow; QVXT without L or R lands here
    // without a warning.
    if (n >= 3 && sn.starts_with("QVX")) return HardwareType::Vorn2Basic;
    TLOG_WARN(log::kConfigTarget, "Unknown SN format: {}", sn);
    return HardwareType::Vorn2Basic;
}

std::string hex_byte_list(std::span<const uint8_t> bytes) { return fmt::format("[{:02X}]", fmt::join(bytes, ", ")); }
std::string short_hex_byte_list(std::span<const uint8_t> bytes) { return fmt::format("[{:x}]", fmt::join(bytes, ", ")); }
std::string dec_byte_list(std::span<const uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }
std::string dec_value_list(std::span<const uint16_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    size_t i = 0, n = in.size();
    while (i < n) {
        unsigned char c = s[i];
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        uint32_t cp = len ? (c & (0x7F >> len)) : 0;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogates and
        // values past U+10FFFF.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so decoding resumes at the next: E2 82 41 gives two
            // replacement characters and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string errno_text(int err) {
    // strerrordesc_np returns null for an unknown number, hence the numeric fallback.
    const char *d = strerrordesc_np(err);
    return d ? d : fmt::format("error {}", err);
}

} // namespace torva
