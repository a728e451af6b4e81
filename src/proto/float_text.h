// The shortest decimal form of a float, shared by the JSON and the debug
// renderings, which lay the same digits out by different rules.
#pragma once

#include <string>

namespace torva::proto {

// A finite float as sign, significant digits d1 d2 ... and the decimal
// exponent of d1: the value is d1.d2... times ten to `exponent`. The digits
// are the shortest that read back as the same float; zero is the digit "0".
struct FloatDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
FloatDigits shortest_digits(float value);

// "12.5", "100.0", "0.0000015": the digits around a point, always with at
// least one digit after it.
void append_plain_float(std::string &out, const FloatDigits &d);

// "1.5e13", "1e-7": the first digit, the others after a point, 'e' and the
// exponent; `plus_sign` writes '+' before a non-negative exponent.
void append_exponent_float(std::string &out, const FloatDigits &d, bool plus_sign);

} // namespace torva::proto
