/*
 * Builds the frames that carry requests to a motor board. The build functions fill a protobuf
 * message and hand it to one of two encoders, which differ in message type and source module. Both
 * encoders meet in encode_to_motor_board, which logs, serializes and packs. No port is touched
 * here: the caller receives the finished bytes, or an error, and does the sending.
 */
#include "proto/requests.h"

#include "core/log.h"
#include "proto/frame.h"
#include "proto/json.h"

namespace torva::proto {

// Ids 0 to 9 share one destination, so such an id leaves no trace in the frame: 9 gives
// kModuleMtr, while 10 gives 10.
uint8_t motor_board_module(uint8_t slave_id) { return slave_id >= 10 ? slave_id : kModuleMtr; }

std::vector<uint8_t> encode_payload(const gpb::Message &message) {
    route_protobuf_logging();
    // ByteSizeLong also caches the sizes of nested messages, which the next call relies on. It
    // must run first, with no change to the message in between, or the buffer and the written
    // bytes would disagree.
    std::vector<uint8_t> out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

namespace {

Result<Frame> encode_to_motor_board(std::string_view what, const gpb::Message &message, uint8_t source,
                                    uint8_t slave_id) {
    // Rendering JSON walks the whole message, so it is done only when the line would be written.
    if (log::enabled(log::Level::Debug)) {
        // The request goes out whether or not its log line can show it.
        auto json = to_json(message);
        if (json) TLOG_DEBUG(kRequestTarget, "{}: {}", what, *json);
        else TLOG_DEBUG(kRequestTarget, "{}: (message could not be rendered: {})", what, json.error());
    }
    const auto &builder = msg_builder();
    return builder.pack_frame(encode_payload(message), source, motor_board_module(slave_id));
}

} // namespace

Result<Frame> encode_app_to_mtr(const pb::UAppToMtr &message, uint8_t slave_id) {
    return encode_to_motor_board("encode_app_to_mtr", message, kModuleApp, slave_id);
}

Result<Frame> encode_mcu_to_mtr(const pb::UMainToMtr &message, uint8_t slave_id) {
    return encode_to_motor_board("encode_mcu_to_mtr", message, kModuleMcu, slave_id);
}

Result<Frame> build_enter_ota_frame(uint8_t slave_id) {
    pb::UAppToMtr message;
    message.mutable_ota_operation_request()->set_cmd_code(pb::OtaCmdEnum::OTACMD_ENTER_OTA);
    return encode_app_to_mtr(message, slave_id);
}

Result<Frame> build_force_level_frame(uint8_t slave_id, uint32_t level) {
    pb::UAppToMtr message;
    message.mutable_factory_req()->mutable_set_force_control_paras()->set_force_level(
        static_cast<pb::ForceControlLevelEnum::ForceControlLevel>(static_cast<int32_t>(level)));
    return encode_app_to_mtr(message, slave_id);
}

Result<Frame> build_finger_command_frame(uint8_t slave_id, pb::CtrlModeEnum::CtrlMode mode, const FingerBytes &values) {
    pb::UMainToMtr message;
    auto *cmd = message.mutable_mtr_cmd();
    cmd->set_ctrl_mode(mode);
    auto *status = cmd->mutable_expect_status();
    // The six values are copied as raw bytes by range, so a zero is kept as a value and does not
    // end the string.
    std::string bytes(values.begin(), values.end());
    switch (mode) {
    case pb::CtrlModeEnum::POSITION: status->set_positions(std::move(bytes)); break;
    case pb::CtrlModeEnum::SPEED: status->set_speeds(std::move(bytes)); break;
    case pb::CtrlModeEnum::CURRENT: status->set_currents(std::move(bytes)); break;
    case pb::CtrlModeEnum::DIRECT_PWM: status->set_pwms(std::move(bytes)); break;
    // Returns before encoding, so a refused mode yields neither a log line nor a frame.
    default: return failf("No finger values for control mode {}", static_cast<int>(mode));
    }
    return encode_mcu_to_mtr(message, slave_id);
}

Result<Frame> build_finger_positions_frame(uint8_t slave_id, const FingerBytes &positions) {
    return build_finger_command_frame(slave_id, pb::CtrlModeEnum::POSITION, positions);
}

} // namespace torva::proto
