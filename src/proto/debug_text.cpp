/*
 * Turns a message into one line of text by walking its descriptor in declaration order through
 * reflection. render_debug lays out names, commas, lists and "None"/"Some", and hands each value
 * to append_value, whose DebugWriter picks the form by C++ type. A message value leads back into
 * render_debug, so nesting is handled by recursion. Text passes through append_debug_string, which
 * decodes UTF-8 one character at a time and escapes what would be invisible or ambiguous.
 * Everything appends to the one string the caller passes in; the only shared state is the
 * character-class table, built on first use.
 */
#include "proto/debug_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "proto/float_text.h"

namespace torva::proto {

namespace {

using FD = gpb::FieldDescriptor;

// Characters shown escaped although the C library counts them printable:
// spaces other than ' ', invisible format characters and private-use code
// points (each range inclusive).
constexpr std::array<std::pair<char32_t, char32_t>, 27> kShownEscaped = {{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// The Unicode character classes of the C library's own UTF-8 locale, which
// does not depend on the locale the host program has chosen.
struct UnicodeClasses {
    locale_t locale = static_cast<locale_t>(nullptr);
    wctype_t combining = 0;

    UnicodeClasses() {
        locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // Stays 0 when the locale could not be made or has no such class; shown_as_is tests for
        // both cases.
        if (locale != static_cast<locale_t>(nullptr)) combining = wctype_l("combining", locale);
    }
};

// The local static is built once, on the first non-ASCII lookup that needs it, and its
// initialization is thread-safe.
const UnicodeClasses &unicode_classes() {
    static const UnicodeClasses classes;
    return classes;
}

// Whether a character is written as it is: printable and not a combining mark.
bool shown_as_is(char32_t c) {
    // ASCII is settled without the C library: everything but the controls and DEL is shown. The
    // next line refuses the C1 controls 0x80 to 0x9F.
    if (c < 0x80) return c >= 0x20 && c != 0x7F;
    if (c < 0xA0) return false;
    for (auto [first, last] : kShownEscaped)
        if (c >= first && c <= last) return false;
    const auto &u = unicode_classes();
    if (u.locale == static_cast<locale_t>(nullptr)) return true; // no classification: letters stay readable
    auto wc = static_cast<wint_t>(c);
    if (!iswprint_l(wc, u.locale)) return false;
    // Without a combining class, a printable mark counts as an ordinary character.
    return u.combining == 0 || !iswctype_l(wc, u.combining, u.locale);
}

// Decodes the character at `text[i]`, advancing `i`; a malformed sequence
// gives U+FFFD for its first byte.
char32_t next_char(std::string_view text, size_t &i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t c = byte(i);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or a
    // lead byte of 0xF8 and above.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
        ++i;
        return c;
    }
    if (len == 0 || text.size() - i < len) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F. E2 82 AC
    // starts as 0x2, becomes 0x82 and ends as 0x20AC.
    char32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is read again as
            // a start: C3 41 gives U+FFFD and then 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 would give 0, below the 0x80 a two-byte form must reach),
    // values past Unicode's end, and surrogates.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// Takes the shortest form that holds `c`, the inverse of next_char: 0x20AC is below 0x10000 and
// becomes E2 82 AC.
void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// "next_offset_expected" -> "NextOffsetExpected": the name of a oneof member.
std::string alternative_name(std::string_view field_name) {
    std::string out = json_key(field_name);
    // Compares against the ASCII letters directly, so the result does not depend on the host's
    // locale; other first characters stay as they are.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Writes one value of a field, whatever its type.
struct DebugWriter {
    std::string &out;
    const FD &field;

    void operator()(std::integral auto v) { out += fmt::format("{}", v); }
    // Also matches the std::integral template above, but a non-template overload wins, so this one
    // decides how bools print.
    void operator()(bool v) { out += v ? "true" : "false"; }
    void operator()(float v) { append_debug_float(out, v); }
    void operator()(double v) { out += fmt::format("{}", v); }
    void operator()(EnumNumber v) {
        const auto *member = field.enum_type()->FindValueByNumber(v.value);
        if (member) out += enum_debug_text(*member);
        else out += fmt::format("{}", v.value);
    }
    void operator()(const std::string &s) {
        // The mask is tested before the bytes case, so a masked bytes field prints as quoted mask
        // text, not a list. An empty value is not masked and shows that nothing is there.
        if (is_masked(field) && !s.empty()) {
            append_debug_string(out, kMaskText);
        } else if (field.type() == FD::TYPE_BYTES) {
            out += '[';
            for (size_t k = 0; k < s.size(); ++k) {
                if (k > 0) out += ", ";
                // The cast makes each byte a number from 0 to 255; a plain char would be formatted
                // as a character.
                out += fmt::format("{}", static_cast<uint8_t>(s[k]));
            }
            out += ']';
        } else {
            append_debug_string(out, s);
        }
    }
    void operator()(const gpb::Message &m) { render_debug(m, out); }
};

// One value of `field`: element `index` of a list, or the singular value
// when index < 0. A message value prints bare (no "Some").
void append_value(std::string &out, const gpb::Message &msg, const FD &field, int index) {
    visit_field_value(msg, field, index, DebugWriter{out, field});
}

void append_oneof(std::string &out, const gpb::Message &msg, const gpb::OneofDescriptor &oneof) {
    // Null means no member of the oneof is set.
    const FD *set = msg.GetReflection()->GetOneofFieldDescriptor(msg, &oneof);
    if (set == nullptr) {
        out += "None";
        return;
    }
    out += "Some(";
    out += alternative_name(set->name());
    out += '(';
    // The member's value goes bare between the inner parentheses, so a set message member is not
    // wrapped in a second "Some".
    append_value(out, msg, *set, -1);
    out += "))";
}

} // namespace

void render_debug(const gpb::Message &message, std::string &out) {
    const auto *desc = message.GetDescriptor();
    const auto *r = message.GetReflection();
    out += shown_message_name(*desc);
    out += " { ";
    bool first = true;
    for (int i = 0; i < desc->field_count(); ++i) {
        const FD &field = *desc->field(i);
        // Ignores the synthetic oneof behind a proto3 `optional` field, which therefore prints
        // under its own field name.
        const auto *oneof = field.real_containing_oneof();
        // A oneof prints once, under its own name, where its first member is declared.
        if (oneof != nullptr && oneof->field(0) != &field) continue;
        if (!first) out += ", ";
        // Cleared only after the skip above, so a skipped oneof member leaves no stray comma.
        first = false;
        if (oneof != nullptr) {
            out += oneof->name();
            out += ": ";
            append_oneof(out, message, *oneof);
            continue;
        }
        out += shown_field_name(field);
        out += ": ";
        if (field.is_repeated()) {
            out += '[';
            for (int k = 0; k < r->FieldSize(message, &field); ++k) {
                if (k > 0) out += ", ";
                append_value(out, message, field, k);
            }
            out += ']';
        } else if (field.cpp_type() == FD::CPPTYPE_MESSAGE) {
            // Presence must be tested here, since append_value prints the value without saying
            // whether it was set.
            if (!r->HasField(message, &field)) {
                out += "None";
                continue;
            }
            out += "Some(";
            append_value(out, message, field, -1);
            out += ')';
        } else {
            append_value(out, message, field, -1);
        }
    }
    out += " }";
}

std::string debug_text(const gpb::Message &message) {
    std::string out;
    render_debug(message, out);
    return out;
}

void append_debug_string(std::string &out, std::string_view text) {
    out += '"';
    // There is no step in the loop header because next_char advances `i`.
    for (size_t i = 0; i < text.size();) {
        char32_t c = next_char(text, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            if (shown_as_is(c)) append_utf8(out, c);
            else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
    out += '"';
}

void append_debug_float(std::string &out, float value) {
    // NaN and infinities have no digits to lay out, so they must leave before shortest_digits.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    float magnitude = std::fabs(value);
    auto digits = shortest_digits(value);
    // Zero is kept out of the small-number test so that it prints "0.0", not "0e0". 1e-5 and 1e16
    // take the exponent form, while 0.0001 stays plain; the sign comes from `digits`, so -0.0
    // keeps its minus.
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) append_exponent_float(out, digits, false);
    else append_plain_float(out, digits);
}

} // namespace torva::proto
