// Decoded messages of the protobuf link, tagged by the direction they travel.
//
// A frame names its sender and receiver in two module bytes (main board 1,
// motor board 2 or a motor board by its slave id 10-253, app 3) and the pair
// decides which top-level message its payload holds:
//
//   auto msg = decode_proto_message(frame.source, frame.destination, frame.payload);
//   if (msg) if (const auto *reply = msg->get_if<pb::UMtrToApp>()) ...
//
// The stream parser (proto/msg_parser.h) wraps each decoded message in a
// MessageEnvelope and broadcasts it. Both format with "{}" as their debug
// text, e.g. "Torva(Mtr2App(UMtrToApp { ota_resp: Some(...), ... }))".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/result.h"
#include "proto/frame.h"
#include "proto/schema.h"

namespace torva::proto {

inline constexpr std::string_view kEnumsTarget = "qv_torva_sdk::proto::enums";

// The product kind of a stream parser (the same numbering as BuilderType).
using ParserType = BuilderType;

// Who sends a message to whom; the value is the message's index in
// ProtoMessage::Variant.
enum class Direction : uint8_t {
    App2Mtr = 0,     // UAppToMtr
    App2McuStd = 1,  // UAppToMainStd
    App2McuPrem = 2, // UAppToMainPrem (never decoded: rendered only)
    Mtr2App = 3,     // UMtrToApp
    Mcu2AppStd = 4,  // UMainToAppStd
    Mcu2AppPrem = 5, // UMainToAppPrem (never decoded: rendered only)
    Mcu2Mtr = 6,     // UMainToMtr
    Mtr2Mcu = 7,     // UMtrToMain
};
std::string_view direction_name(Direction direction);

// One decoded top-level message. Copies are deep (every nested message,
// list and byte string is copied).
struct ProtoMessage {
    using Variant = std::variant<pb::UAppToMtr, pb::UAppToMainStd, pb::UAppToMainPrem, pb::UMtrToApp,
                                 pb::UMainToAppStd, pb::UMainToAppPrem, pb::UMainToMtr, pb::UMtrToMain>;
    Variant value;

    Direction direction() const { return static_cast<Direction>(value.index()); }
    const gpb::Message &message() const;
    // The message when it is of type M, else nullptr.
    template <typename M> const M *get_if() const { return std::get_if<M>(&value); }
};

// A decoded message as the stream parser hands it on: wrapped with the
// product it came from, the hand ("Torva"), the only product there is.
struct MessageEnvelope {
    ProtoMessage torva;

    // Appends {"Torva":{"<direction>":<message JSON>}} to `out`; fails like
    // render_json ("Invalid variant N"), leaving an unfinished prefix.
    Result<void> serialize(std::string &out) const;
};

// Why a frame of the stream did not become a message.
struct ParseError {
    enum class Kind : uint8_t {
        UnknownProtoType = 0,          // (kind): the parser's kind has no message set
        UnsupportedHeaderVersion = 1,  // (kind, header version)
        UnsupportedPayloadVersion = 2, // (kind, byte)
        InvalidSourceModule = 3,       // (kind, byte)
        InvalidDestinationModule = 4,  // (kind, byte)
        InvalidModule = 5,             // (kind, source byte, destination byte)
        DecodingError = 6,             // the decoder's description
        JsonError = 7,                 // the JSON rendering's message
    };
    Kind kind = Kind::UnknownProtoType;
    ParserType parser_type = ParserType::Torva;
    uint8_t first = 0;  // header version, source or the one module byte
    uint8_t second = 0; // destination
    std::string detail; // DecodingError, JsonError

    // "InvalidModule(Torva, 3, 3)", "DecodingError(\"...: buffer underflow\")".
    std::string debug_text() const;
};

// The message that a frame from `source` to `destination` carries, decoded
// strictly from the whole payload. A pair with no message type (a module
// byte that names nothing, equal ends, a slave id as destination) fails
// with InvalidModule, silently; a payload that does not decode logs Error
// "Decoding error for type <type path>: [payload bytes]" and fails with
// DecodingError. An empty payload is the message with every field default.
std::expected<ProtoMessage, ParseError> decode_proto_message(uint8_t source, uint8_t destination,
                                                             std::span<const uint8_t> payload);

} // namespace torva::proto

template <> struct fmt::formatter<torva::proto::ProtoMessage> : fmt::formatter<std::string_view> {
    auto format(const torva::proto::ProtoMessage &m, fmt::format_context &ctx) const -> decltype(ctx.out());
};
template <> struct fmt::formatter<torva::proto::MessageEnvelope> : fmt::formatter<std::string_view> {
    auto format(const torva::proto::MessageEnvelope &e, fmt::format_context &ctx) const -> decltype(ctx.out());
};
template <> struct fmt::formatter<torva::proto::ParseError> : fmt::formatter<std::string_view> {
    auto format(const torva::proto::ParseError &e, fmt::format_context &ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(e.debug_text(), ctx);
    }
};
