/*
 * Chooses a message type from a frame's two module bytes, decodes the payload into it, and renders
 * the result as JSON or debug text. decode_proto_message asks direction_of for the pair and then
 * runs decode_direction with the matching type; failures come back as a ParseError. A Direction's
 * number is at once the index of the variant alternative and of its name, so the enumeration,
 * ProtoMessage::Variant and kDirectionNames must keep one order.
 */
#include "proto/message.h"

#include <array>
#include <optional>

#include "core/log.h"
#include "proto/debug_text.h"
#include "proto/decoder.h"
#include "proto/json.h"

namespace torva::proto {

namespace {

// These names are also the inner keys of the JSON envelope, so changing one changes the serialized
// form.
constexpr std::array<std::string_view, 8> kDirectionNames = {
    "App2Mtr", "App2McuStd", "App2McuPrem", "Mtr2App", "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr", "Mtr2Mcu",
};

// The order must follow ParseError::Kind, as debug_text uses the kind's number as index:
// InvalidModule is 5 and picks the sixth name.
constexpr std::array<std::string_view, 8> kParseErrorNames = {
    "UnknownProtoType",    "UnsupportedHeaderVersion", "UnsupportedPayloadVersion", "InvalidSourceModule",
    "InvalidDestinationModule", "InvalidModule",       "DecodingError",             "JsonError",
};

// This pins index 3 only; the other alternatives have to be kept in step with Direction by hand.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Direction::Mtr2App), ProtoMessage::Variant>,
                             pb::UMtrToApp>,
              "a direction's value is the index of its message type");
static_assert(std::variant_size_v<ProtoMessage::Variant> == kDirectionNames.size());

ParseError invalid_module(uint8_t source, uint8_t destination) {
    return {ParseError::Kind::InvalidModule, ParserType::Torva, source, destination, {}};
}

// The message type a frame from `source` to `destination` carries, as the
// index of ProtoMessage::Variant, or nothing for a pair without one.
std::optional<Direction> direction_of(uint8_t source, uint8_t destination) {
    auto from = classify_module(source);
    auto to = classify_module(destination);
    switch (from) {
    case ModuleKind::Mcu:
        if (to == ModuleKind::Mtr) return Direction::Mcu2Mtr;
        if (to == ModuleKind::App) return Direction::Mcu2AppStd;
        break;
    case ModuleKind::Mtr:
    // A slave id counts as a motor board only when it sends. As destination it matches none of the
    // tests here, so the pair yields nothing.
    case ModuleKind::MtrBySlave:
        if (to == ModuleKind::Mcu) return Direction::Mtr2Mcu;
        if (to == ModuleKind::App) return Direction::Mtr2App;
        break;
    case ModuleKind::App:
        // Traffic between app and main board maps to the standard set in both directions; the
        // premium values are not returned from here.
        if (to == ModuleKind::Mcu) return Direction::App2McuStd;
        if (to == ModuleKind::Mtr) return Direction::App2Mtr;
        break;
    case ModuleKind::Invalid: break;
    }
    return std::nullopt;
}

// M must be one of the alternatives of ProtoMessage::Variant.
template <typename M> std::expected<ProtoMessage, ParseError> decode_direction(std::span<const uint8_t> payload) {
    M message;
    if (auto ok = decode_message(payload, message); !ok) {
        TLOG_ERROR(kEnumsTarget, "Decoding error for type qv_torva_sdk::generated::torva_proto::{}: [{}]",
                   M::descriptor()->name(), fmt::join(payload, ", "));
        // The module bytes stay 0 because debug_text prints only the detail for this kind.
        return std::unexpected(ParseError{ParseError::Kind::DecodingError, ParserType::Torva, 0, 0, ok.error().to_string()});
    }
    // The type M alone selects the alternative, and with it the value that direction() later
    // reports.
    return ProtoMessage{std::move(message)};
}

} // namespace

std::string_view direction_name(Direction direction) { return kDirectionNames[static_cast<size_t>(direction)]; }

const gpb::Message &ProtoMessage::message() const {
    // The explicit return type gives every alternative the same result type, which std::visit
    // requires. The reference points into this object and is good only while value is left
    // unchanged.
    return std::visit([](const auto &m) -> const gpb::Message & { return m; }, value);
}

Result<void> MessageEnvelope::serialize(std::string &out) const {
    // Opens two objects, which the "}}" at the end closes; render_json writes the braces of the
    // message itself. A Mtr2App message with all fields at default gives {"Torva":{"Mtr2App":{}}}.
    out += R"({"Torva":{)";
    append_json_string(out, direction_name(torva.direction()));
    out += ':';
    if (auto ok = render_json(torva.message(), out); !ok) return ok;
    out += "}}";
    return {};
}

std::string ParseError::debug_text() const {
    auto name = kParseErrorNames[static_cast<size_t>(kind)];
    auto type = builder_type_name(parser_type);
    switch (kind) {
    case Kind::UnknownProtoType: return fmt::format("{}({})", name, type);
    case Kind::UnsupportedHeaderVersion:
    case Kind::UnsupportedPayloadVersion:
    case Kind::InvalidSourceModule:
    case Kind::InvalidDestinationModule: return fmt::format("{}({}, {})", name, type, first);
    case Kind::InvalidModule: return fmt::format("{}({}, {}, {})", name, type, first, second);
    // These two carry text instead of bytes and share the ending after the switch.
    case Kind::DecodingError:
    case Kind::JsonError: break;
    }
    std::string out(name);
    out += '(';
    append_debug_string(out, detail);
    out += ')';
    return out;
}

std::expected<ProtoMessage, ParseError> decode_proto_message(uint8_t source, uint8_t destination,
                                                             std::span<const uint8_t> payload) {
    auto direction = direction_of(source, destination);
    if (!direction) return std::unexpected(invalid_module(source, destination));
    switch (*direction) {
    case Direction::Mcu2Mtr: return decode_direction<pb::UMainToMtr>(payload);
    case Direction::Mcu2AppStd: return decode_direction<pb::UMainToAppStd>(payload);
    case Direction::Mtr2Mcu: return decode_direction<pb::UMtrToMain>(payload);
    case Direction::Mtr2App: return decode_direction<pb::UMtrToApp>(payload);
    case Direction::App2McuStd: return decode_direction<pb::UAppToMainStd>(payload);
    case Direction::App2Mtr: return decode_direction<pb::UAppToMtr>(payload);
    case Direction::App2McuPrem:
    case Direction::Mcu2AppPrem: break; // no frame carries the premium set
    }
    // Reached only for the two premium values, which direction_of does not produce; it reports
    // them like a pair without a message type.
    return std::unexpected(invalid_module(source, destination));
}

} // namespace torva::proto

auto fmt::formatter<torva::proto::ProtoMessage>::format(const torva::proto::ProtoMessage &m,
                                                        fmt::format_context &ctx) const -> decltype(ctx.out()) {
    // The text is built whole before the inherited string formatter sees it, so a width or
    // alignment in the format spec applies to all of it and not to a part.
    std::string text(torva::proto::direction_name(m.direction()));
    text += '(';
    torva::proto::render_debug(m.message(), text);
    text += ')';
    return fmt::formatter<std::string_view>::format(text, ctx);
}

auto fmt::formatter<torva::proto::MessageEnvelope>::format(const torva::proto::MessageEnvelope &e,
                                                           fmt::format_context &ctx) const -> decltype(ctx.out()) {
    // The inner "{}" runs the ProtoMessage formatter above with default settings; the caller's
    // format spec acts on the complete "Torva(...)" text.
    return fmt::formatter<std::string_view>::format(fmt::format("Torva({})", e.torva), ctx);
}
