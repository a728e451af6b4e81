/*
 * Decodes a payload in one pass over a single buffer, with one read position shared by all nesting
 * levels. Decoder::merge reads a key, finds the field by number, and either skips it or lets
 * merge_field store it through reflection; a sub-message calls merge again with its own end as the
 * limit. A failing step stores its description in error_ and returns false. As the calls unwind,
 * each merge that was inside a known field adds its message and field to the path. decode_message
 * starts the walk, and on failure clears the message and hands the error out.
 */
#include "proto/decoder.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace torva::proto {

std::string DecodeError::to_string() const {
    std::string out;
    // The path is stored innermost first and printed in that order; an empty path leaves the
    // description alone.
    for (const auto &[message, field] : path) out += fmt::format("{}.{}: ", message, field);
    return out + description;
}

namespace {

using FD = gpb::FieldDescriptor;

enum WireType : uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

// `wt` must be at most 5, as there is no bounds check; read_key refuses larger values before they
// get here.
std::string_view wire_type_name(uint8_t wt) {
    static constexpr std::array<std::string_view, 6> names = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                              "StartGroup", "EndGroup",     "ThirtyTwoBit"};
    return names[wt];
}

static_assert(std::endian::native == std::endian::little, "float fields are copied as they are on the wire");

// Skipping undefined fields may descend this deep into nested groups and messages.
constexpr int kRecursionBudget = 100;

// Stops at the first malformed sequence; an empty range is valid.
bool is_valid_utf8(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused before its continuation bytes are
        // read.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        static constexpr uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, surrogates and values past 0x10FFFF are refused even though their bits
        // are well formed: ED A0 80 decodes to 0xD800 and fails here.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

uint8_t expected_wire_type(const FD &field) {
    switch (field.cpp_type()) {
    case FD::CPPTYPE_FLOAT: return ThirtyTwoBit;
    case FD::CPPTYPE_DOUBLE: return SixtyFourBit;
    case FD::CPPTYPE_STRING:
    case FD::CPPTYPE_MESSAGE: return LengthDelimited;
    // Integers, bools and enumerations all land here.
    default: return Varint;
    }
}

// Reads one payload; positions and bounds are over the whole buffer, and a
// nested record only sets a limit the loop must end exactly on.
class Decoder {
  public:
    explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

    // Reads are checked against the whole buffer, not against `limit`, so a field may run past the
    // end of its record; the test after the loop catches that.
    bool merge(gpb::Message &msg, size_t limit, int budget) {
        const auto *desc = msg.GetDescriptor();
        while (pos_ < limit) {
            uint32_t tag;
            uint8_t wt;
            if (!read_key(tag, wt)) return false;
            // A key has at most 32 bits and the tag is the upper 29 of them, so the cast cannot
            // turn negative.
            const FD *field = desc->FindFieldByNumber(static_cast<int>(tag));
            if (field == nullptr) {
                // An undefined field is checked for form and then dropped; nothing of it is kept
                // in `msg`.
                if (!skip(wt, tag, budget)) return false;
                continue;
            }
            if (!merge_field(msg, *field, wt, budget)) {
                const auto *oneof = field->real_containing_oneof();
                // A oneof member is reported under the oneof's name. Failures in read_key or skip
                // add no entry at this level, as no known field was being decoded.
                error_.path.emplace_back(desc->name(),
                                         oneof ? std::string(oneof->name()) : std::string(shown_field_name(*field)));
                return false;
            }
        }
        // With a record of two bytes whose last field takes three, the loop ends one byte past
        // `limit` and the record is refused.
        return pos_ == limit || fail("delimited length exceeded");
    }

    DecodeError take_error() { return std::move(error_); }

  private:
    // Returns false so that callers can write `return fail(...)` or `condition || fail(...)`.
    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    // Cannot wrap: each step that moves pos_ first checks that the bytes are there.
    size_t left() const { return data_.size() - pos_; }

    // Adds seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
    bool read_varint(uint64_t &value) {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ >= data_.size()) return fail("invalid varint");
            uint8_t b = data_[pos_++];
            // Nine bytes fill 63 bits, so the tenth may only bring bit 63; a larger byte would
            // overflow or continue too long.
            if (i == 9 && b > 1) return fail("invalid varint");
            value |= uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return fail("invalid varint");
    }

    bool read_key(uint32_t &tag, uint8_t &wt) {
        uint64_t key;
        if (!read_varint(key)) return false;
        if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
        // The low three bits are the wire type and the rest is the tag: key 0x12 is tag 2,
        // LengthDelimited.
        wt = static_cast<uint8_t>(key & 7);
        if (wt > ThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
        tag = static_cast<uint32_t>(key >> 3);
        return tag != 0 || fail("invalid tag value: 0");
    }

    // Reads a length and checks the record fits in what is left; `end` is
    // where the record stops.
    bool read_length(size_t &end) {
        uint64_t len;
        if (!read_varint(len)) return false;
        // Compared in 64 bits before the cast, so a huge length can neither be truncated nor wrap
        // the sum below.
        if (len > left()) return fail("buffer underflow");
        end = pos_ + static_cast<size_t>(len);
        return true;
    }

    bool advance(size_t n) {
        if (n > left()) return fail("buffer underflow");
        pos_ += n;
        return true;
    }

    bool skip(uint8_t wt, uint32_t tag, int budget) {
        // Tested on entry for each wire type. Starting from 100, a field inside 99 nested groups
        // is still read and one inside 100 is refused.
        if (budget <= 0) return fail("recursion limit reached");
        uint64_t ignored;
        size_t end;
        switch (wt) {
        case Varint: return read_varint(ignored);
        case SixtyFourBit: return advance(8);
        case ThirtyTwoBit: return advance(4);
        // Jumps over the content without looking inside. read_length must run first, since it sets
        // `end` and moves pos_ past the length.
        case LengthDelimited: return read_length(end) && advance(end - pos_);
        case StartGroup:
            for (;;) {
                uint32_t inner_tag;
                uint8_t inner_wt;
                if (!read_key(inner_tag, inner_wt)) return false;
                // Inner groups are consumed whole by the recursive call, so an end key seen here
                // must close this group and carry its tag.
                if (inner_wt == EndGroup) return inner_tag == tag || fail("unexpected end group tag");
                if (!skip(inner_wt, inner_tag, budget - 1)) return false;
            }
        default: return fail("unexpected end group tag");
        }
    }

    bool set_varint(gpb::Message &msg, const FD &field, uint64_t v) {
        const auto *r = msg.GetReflection();
        // 32-bit fields take the low half. A negative int32 is sent sign-extended to 64 bits, so
        // -1 arrives as all ones and its low half is -1 again.
        auto low = static_cast<uint32_t>(v);
        bool rep = field.is_repeated();
        switch (field.cpp_type()) {
        case FD::CPPTYPE_INT32:
            rep ? r->AddInt32(&msg, &field, static_cast<int32_t>(low)) : r->SetInt32(&msg, &field, static_cast<int32_t>(low));
            break;
        case FD::CPPTYPE_UINT32: rep ? r->AddUInt32(&msg, &field, low) : r->SetUInt32(&msg, &field, low); break;
        case FD::CPPTYPE_INT64:
            rep ? r->AddInt64(&msg, &field, static_cast<int64_t>(v)) : r->SetInt64(&msg, &field, static_cast<int64_t>(v));
            break;
        case FD::CPPTYPE_UINT64: rep ? r->AddUInt64(&msg, &field, v) : r->SetUInt64(&msg, &field, v); break;
        case FD::CPPTYPE_BOOL: rep ? r->AddBool(&msg, &field, v != 0) : r->SetBool(&msg, &field, v != 0); break;
        // Stored by number, without looking up a member here.
        case FD::CPPTYPE_ENUM:
            rep ? r->AddEnumValue(&msg, &field, static_cast<int32_t>(low))
                : r->SetEnumValue(&msg, &field, static_cast<int32_t>(low));
            break;
        default: break;
        }
        return true;
    }

    bool merge_field(gpb::Message &msg, const FD &field, uint8_t wt, int budget) {
        const auto *r = msg.GetReflection();
        uint8_t want = expected_wire_type(field);
        size_t end;
        uint64_t v;
        // A repeated varint field is accepted packed in one record, as here, or as one key per
        // element, which falls through to the code below.
        if (want == Varint && field.is_repeated() && wt == LengthDelimited) {
            if (!read_length(end)) return false;
            while (pos_ < end)
                if (!read_varint(v) || !set_varint(msg, field, v)) return false;
            // The last varint may have run past `end`, since read_varint knows only the end of the
            // buffer.
            return pos_ == end || fail("delimited length exceeded");
        }
        if (wt != want)
            return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt), wire_type_name(want)));
        switch (field.cpp_type()) {
        case FD::CPPTYPE_FLOAT: {
            if (left() < 4) return fail("buffer underflow");
            float f;
            std::memcpy(&f, data_.data() + pos_, 4); // little-endian host
            pos_ += 4;
            field.is_repeated() ? r->AddFloat(&msg, &field, f) : r->SetFloat(&msg, &field, f);
            return true;
        }
        case FD::CPPTYPE_DOUBLE: {
            if (left() < 8) return fail("buffer underflow");
            double d;
            std::memcpy(&d, data_.data() + pos_, 8);
            pos_ += 8;
            field.is_repeated() ? r->AddDouble(&msg, &field, d) : r->SetDouble(&msg, &field, d);
            return true;
        }
        case FD::CPPTYPE_STRING: {
            if (!read_length(end)) return false;
            const uint8_t *p = data_.data() + pos_;
            size_t n = end - pos_;
            // Bytes fields share this C++ type but may hold anything, so only text is checked.
            if (field.type() == FD::TYPE_STRING && !is_valid_utf8(p, n))
                return fail("invalid string value: data is not UTF-8 encoded");
            std::string s(reinterpret_cast<const char *>(p), n);
            pos_ = end;
            field.is_repeated() ? r->AddString(&msg, &field, std::move(s)) : r->SetString(&msg, &field, std::move(s));
            return true;
        }
        case FD::CPPTYPE_MESSAGE: {
            if (!read_length(end)) return false;
            // A singular sub-message that occurs again is merged into the existing one, while a
            // repeated scalar key simply overwrites the earlier value.
            gpb::Message *sub = field.is_repeated() ? r->AddMessage(&msg, &field) : r->MutableMessage(&msg, &field);
            return merge(*sub, end, budget - 1);
        }
        default: return read_varint(v) && set_varint(msg, field, v);
        }
    }

    // A view only: the payload must outlive the decoder.
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    DecodeError error_;
};

} // namespace

std::expected<void, DecodeError> decode_message(std::span<const uint8_t> payload, gpb::Message &message) {
    route_protobuf_logging();
    Decoder decoder(payload);
    if (decoder.merge(message, payload.size(), kRecursionBudget)) return {};
    // Fields stored before the failure are dropped, so a caller does not see a half-decoded
    // message.
    message.Clear();
    return std::unexpected(decoder.take_error());
}

} // namespace torva::proto
