/*
 * Splits a finite float into sign, digits and exponent once, so that the plain and exponent
 * layouts differ only in where they put the point and zeros.
 */
#include "proto/float_text.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace torva::proto {

// `value` must be finite, as the parsing relies on an 'e'. 1250 is written "1.25e+03" and gives
// digits "125", exponent 3.
FloatDigits shortest_digits(float value) {
    // to_chars without a precision gives the shortest digits that read back.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    FloatDigits d;
    if (!sci.empty() && sci.front() == '-') {
        d.negative = true;
        sci.remove_prefix(1);
    }
    auto e_at = sci.find('e');
    // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
    // read.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), d.exponent);
    for (char c : sci.substr(0, e_at))
        if (c != '.') d.digits += c;
    return d;
}

void append_plain_float(std::string &out, const FloatDigits &d) {
    if (d.negative) out += '-';
    if (d.exponent < 0) {
        out += "0.";
        // Digits "15" with exponent -3 need two zeros: "0.0015".
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out += d.digits;
        return;
    }
    auto whole = static_cast<size_t>(d.exponent) + 1;
    // "125" with exponent 4 has whole = 5 and becomes "12500.0"; with exponent 1 it is split into
    // "12.5".
    if (d.digits.size() <= whole) {
        out += d.digits;
        out.append(whole - d.digits.size(), '0');
        out += ".0";
        return;
    }
    out.append(d.digits, 0, whole);
    out += '.';
    out.append(d.digits, whole);
}

void append_exponent_float(std::string &out, const FloatDigits &d, bool plus_sign) {
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    if (d.exponent < 0) out += '-';
    else if (plus_sign) out += '+';
    out += fmt::format("{}", std::abs(d.exponent));
}

} // namespace torva::proto
