/*
 * Carries typed protobuf messages to a hand and back. A request is encoded into a frame for the
 * slave, sent over a link built from the context's port, and its payload decoded into the expected
 * reply type. Settings that get no answer take the shorter way through send_to_hand. Callers still
 * have to test that the decoded reply holds the field they asked for.
 */
#include "device/protobuf_requests.h"

#include "proto/decoder.h"
#include "proto/requests.h"
#include "proto/serial_context.h"

namespace torva {

namespace pb = proto::pb;

namespace {

// The link object is built anew for each exchange from the port kept in the context.
Result<proto::ProtobufContext> link_of(DeviceContext &ctx) {
    if (!ctx.protobuf) return fail("Protobuf context not available");
    return proto::ProtobufContext(ctx.protobuf->port, ctx.protobuf->port_name);
}

// The frame arrives as a Result so that the callers can pass the encoder's outcome straight in. An
// encoding error is returned before the link is looked up, and nothing is sent.
template <typename Reply>
Result<Reply> exchange(DeviceContext &ctx, const Result<proto::Frame> &frame, std::chrono::milliseconds timeout,
                       std::string_view parse_error) {
    if (!frame) return std::unexpected(frame.error());
    auto link = link_of(ctx);
    if (!link) return std::unexpected(link.error());
    auto payload = link->request(*frame, timeout);
    if (!payload) return std::unexpected(payload.error());
    auto reply = proto::decode_as<Reply>(*payload);
    // Only a decoding failure takes the caller's text; encoding, link and request errors keep
    // their own.
    if (!reply) return fail(std::string(parse_error));
    return std::move(*reply);
}

} // namespace

Result<pb::UMtrToMain> ask_as_main_board(DeviceContext &ctx, uint8_t slave, const pb::UMainToMtr &request,
                                         std::string_view parse_error) {
    return exchange<pb::UMtrToMain>(ctx, proto::encode_mcu_to_mtr(request, slave), proto::kMainBoardReplyTimeout,
                                    parse_error);
}

Result<pb::UMtrToApp> ask_as_app(DeviceContext &ctx, uint8_t slave, const pb::UAppToMtr &request,
                                 std::string_view parse_error) {
    return exchange<pb::UMtrToApp>(ctx, proto::encode_app_to_mtr(request, slave), proto::kAppReplyTimeout,
                                   parse_error);
}

Result<Rs485Settings> get_serial_port_config(DeviceContext &ctx, uint8_t slave) {
    constexpr std::string_view kParseError = "Failed to parse serial port config response";
    auto reply = ask_as_main_board(ctx, slave, query_message(&pb::UMainToMtr::mutable_rs485_cfg_req), kParseError);
    if (!reply) return std::unexpected(reply.error());
    // Callers write one of these two values back to the hand. A reply without the block would give
    // 0 for both and turn an id change into a rate of 0.
    if (!reply->has_rs485_cfg_resp()) return fail(std::string(kParseError));
    return Rs485Settings{reply->rs485_cfg_resp().id(), reply->rs485_cfg_resp().baudrate()};
}

// Both fields are overwritten together, so a caller that changes one must first read the other
// with get_serial_port_config.
Result<void> set_serial_port_config(DeviceContext &ctx, uint8_t slave, Rs485Settings settings) {
    pb::UMainToMtr m;
    m.mutable_rs485_cfg()->set_id(settings.id);
    m.mutable_rs485_cfg()->set_baudrate(settings.baudrate);
    auto frame = proto::encode_mcu_to_mtr(m, slave);
    if (!frame) return std::unexpected(frame.error());
    return send_to_hand(ctx, *frame);
}

Result<void> send_to_hand(DeviceContext &ctx, std::span<const uint8_t> frame) {
    auto link = link_of(ctx);
    if (!link) return std::unexpected(link.error());
    return link->send(frame);
}

} // namespace torva
