/*
 * Walks a protobuf message through its descriptor and reflection and appends it as JSON text.
 * render_json drops the fields that is_written rejects and passes each remaining value to
 * JsonWriter by way of visit_field_value; a nested message leads back into render_json, so the
 * recursion is as deep as the nesting. One output string is shared by the whole walk. The first
 * error ends it and is handed up through each level, with the text appended so far left in place.
 */
#include "proto/json.h"

#include <cmath>

#include <fmt/format.h>

#include "proto/float_text.h"

namespace torva::proto {

namespace {

using FD = gpb::FieldDescriptor;

// Whether a field is written at all: scalars at their default and empty
// lists are left out, present messages and set oneof members are written.
bool is_written(const gpb::Message &msg, const FD &field) {
    const auto *r = msg.GetReflection();
    // Repeated fields must be settled first, because reflection's HasField accepts only singular
    // fields.
    if (field.is_repeated()) return r->FieldSize(msg, &field) > 0;
    // A oneof member set to 0 is written, since the choice itself carries information. A proto3
    // optional scalar sits in a synthetic oneof, which real_containing_oneof ignores, so it falls
    // to the value tests below and is left out at 0 even when it was set.
    if (field.cpp_type() == FD::CPPTYPE_MESSAGE || field.real_containing_oneof() != nullptr)
        return r->HasField(msg, &field);
    switch (field.cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(msg, &field) != 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(msg, &field) != 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(msg, &field) != 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(msg, &field) != 0;
    case FD::CPPTYPE_BOOL: return r->GetBool(msg, &field);
    // NaN compares unequal to zero and is written, later as null; negative zero compares equal and
    // is left out.
    case FD::CPPTYPE_FLOAT: return r->GetFloat(msg, &field) != 0.0f;
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(msg, &field) != 0.0;
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(msg, &field) != 0;
    case FD::CPPTYPE_STRING: return !r->GetStringReference(msg, &field, nullptr).empty();
    default: return false;
    }
}

// Writes one value of a field, whatever its type.
struct JsonWriter {
    std::string &out;
    // Needed beside the value because enumeration names, masking and the choice between bytes and
    // text depend on the field, not on the C++ type.
    const FD &field;

    // Takes the 32-bit integers; the exact overloads for 64-bit integers and bool win over this
    // template.
    Result<void> operator()(std::integral auto v) {
        out += fmt::format("{}", v);
        return {};
    }
    // 64-bit integers are quoted because a reader that holds numbers as doubles would round them
    // beyond 2^53, for instance 9007199254740993 to 9007199254740992.
    Result<void> operator()(int64_t v) {
        out += fmt::format("\"{}\"", v);
        return {};
    }
    Result<void> operator()(uint64_t v) {
        out += fmt::format("\"{}\"", v);
        return {};
    }
    Result<void> operator()(bool v) {
        out += v ? "true" : "false";
        return {};
    }
    Result<void> operator()(float v) {
        append_json_float(out, v);
        return {};
    }
    Result<void> operator()(double v) {
        // JSON has no token for NaN or infinity.
        if (std::isfinite(v)) out += fmt::format("{}", v);
        else out += "null";
        return {};
    }
    Result<void> operator()(EnumNumber v) {
        const auto *member = field.enum_type()->FindValueByNumber(v.value);
        if (member == nullptr) return failf("Invalid variant {}", v.value);
        append_json_string(out, member->name());
        return {};
    }
    Result<void> operator()(const std::string &s) {
        // The mask is tested before the type, so a masked bytes field shows the mask text and not
        // its base64.
        if (is_masked(field)) {
            append_json_string(out, kMaskText);
        } else if (field.type() == FD::TYPE_BYTES) {
            out += '"';
            append_base64(out, s);
            out += '"';
        } else {
            append_json_string(out, s);
        }
        return {};
    }
    Result<void> operator()(const gpb::Message &m) { return render_json(m, out); }
};

// One value of `field`: element `index` of a list, or the singular value
// when index < 0.
Result<void> append_value(std::string &out, const gpb::Message &msg, const FD &field, int index) {
    return visit_field_value(msg, field, index, JsonWriter{out, field});
}

} // namespace

Result<void> render_json(const gpb::Message &message, std::string &out) {
    route_protobuf_logging();
    const auto *desc = message.GetDescriptor();
    const auto *r = message.GetReflection();
    out += '{';
    bool first = true;
    for (int i = 0; i < desc->field_count(); ++i) {
        const FD &field = *desc->field(i);
        if (!is_written(message, field)) continue;
        // A list of enumerations is checked whole before any of it is written.
        if (field.is_repeated() && field.cpp_type() == FD::CPPTYPE_ENUM) {
            for (int k = 0; k < r->FieldSize(message, &field); ++k) {
                int v = r->GetRepeatedEnumValue(message, &field, k);
                if (field.enum_type()->FindValueByNumber(v) == nullptr) return failf("Invalid variant {}", v);
            }
        }
        // The comma hangs on what was written, not on i: with the middle of three fields skipped
        // the result is still {"a":1,"c":2}.
        if (!first) out += ',';
        first = false;
        append_json_string(out, json_key(field.name()));
        out += ':';
        if (!field.is_repeated()) {
            if (auto ok = append_value(out, message, field, -1); !ok) return ok;
            continue;
        }
        out += '[';
        for (int k = 0; k < r->FieldSize(message, &field); ++k) {
            if (k > 0) out += ',';
            if (auto ok = append_value(out, message, field, k); !ok) return ok;
        }
        out += ']';
    }
    out += '}';
    return {};
}

Result<std::string> to_json(const gpb::Message &message) {
    std::string out;
    out.reserve(128);
    // The partial text goes away with the local string, so the caller gets either a whole object
    // or the error.
    if (auto ok = render_json(message, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

void append_json_string(std::string &out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters below. As unsigned values they are copied as they are, which keeps UTF-8
        // sequences whole.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += ch;
        }
    }
    out += '"';
}

void append_base64(std::string &out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Each three bytes form a 24-bit number that is read out as four 6-bit indices, highest first:
    // "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
    }
    size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // One or two bytes are left, and the missing low bits count as zero. "M" becomes "TQ==" and
    // "Ma" becomes "TWE=", so the output length is always a multiple of four.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
}

void append_json_float(std::string &out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    auto digits = shortest_digits(value);
    // Exponents -6 and 12 themselves still take the plain form. shortest_digits is reached only
    // with finite values because of the return above.
    if (digits.exponent < -6 || digits.exponent > 12) append_exponent_float(out, digits, true);
    else append_plain_float(out, digits);
}

} // namespace torva::proto
