// Request-reply exchanges of the device operations with a protobuf hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "link/device_context.h"
#include "proto/schema.h"

namespace torva {

// Sends `request` as the main board (reply within 300 ms) or as the app
// (reply within 500 ms) and decodes the reply. An exchange error is returned
// as it is; a reply that does not decode fails with `parse_error`.
Result<proto::pb::UMtrToMain> ask_as_main_board(DeviceContext &ctx, uint8_t slave,
                                                const proto::pb::UMainToMtr &request, std::string_view parse_error);
Result<proto::pb::UMtrToApp> ask_as_app(DeviceContext &ctx, uint8_t slave, const proto::pb::UAppToMtr &request,
                                        std::string_view parse_error);

// A UMainToMtr / UAppToMtr that carries only the GenericReq chosen by `field`,
// with `req` set, e.g. main_board_query(&pb::UMainToMtr::mutable_bat_volt_req).
template <typename M> M query_message(proto::pb::GenericReq *(M::*field)()) {
    M m;
    (m.*field)()->set_req(true);
    return m;
}

// The hand's RS-485 settings.
struct Rs485Settings {
    uint32_t id = 0;
    uint32_t baudrate = 0;
};
Result<Rs485Settings> get_serial_port_config(DeviceContext &ctx, uint8_t slave);
// Sends the new settings; the hand does not answer.
Result<void> set_serial_port_config(DeviceContext &ctx, uint8_t slave, Rs485Settings settings);

// Sends a frame that gets no answer.
Result<void> send_to_hand(DeviceContext &ctx, std::span<const uint8_t> frame);

} // namespace torva
