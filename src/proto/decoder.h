// The strict decoder of the message set: one walk over the descriptors that
// accepts exactly what the wire format allows and refuses the rest with a
// description and the path of the field being decoded.
//
// libprotobuf's own parser is more lenient (it keeps fields with the wrong
// wire type as unknown fields, for instance), so it is not used for input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/schema.h"

namespace torva::proto {

struct DecodeError {
    // One of "invalid varint", "invalid key value: N", "invalid wire type
    // value: N", "invalid tag value: 0", "invalid wire type: X (expected Y)",
    // "buffer underflow", "delimited length exceeded", "invalid string value:
    // data is not UTF-8 encoded", "unexpected end group tag", "recursion
    // limit reached".
    std::string description;
    // (message, field) pairs from the innermost field out to the top level.
    std::vector<std::pair<std::string, std::string>> path;

    // "BatVoltResp.bat_volt: UMtrToMain.bat_volt_resp: buffer underflow"
    std::string to_string() const;
};

// Decodes all of `payload` into `message` (which should be empty: fields
// already set are merged into). On failure `message` is left cleared.
std::expected<void, DecodeError> decode_message(std::span<const uint8_t> payload, gpb::Message &message);

template <typename M> std::expected<M, DecodeError> decode_as(std::span<const uint8_t> payload) {
    M message;
    if (auto ok = decode_message(payload, message); !ok) return std::unexpected(std::move(ok.error()));
    return message;
}

} // namespace torva::proto

template <> struct fmt::formatter<torva::proto::DecodeError> : fmt::formatter<std::string_view> {
    template <typename Ctx> auto format(const torva::proto::DecodeError &e, Ctx &ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
