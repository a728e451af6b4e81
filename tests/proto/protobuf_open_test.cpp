/*
 * Opens a simulated hand through the C interface and checks that the returned handle carries a
 * working protobuf link. The first test builds its own exchange on the handle's port, and the
 * second checks the line rate that rate 0 leads to. Both close the handle while the simulated
 * server is still in scope.
 */
#include <gtest/gtest.h>

#include "link/device_handler.h"
#include "proto/decoder.h"
#include "proto/requests.h"
#include "proto/serial_context.h"
#include "qv_torva_sdk.h"
#include "sim/proto_server.h"

using namespace torva;
using namespace torva::proto;

TEST(ProtobufOpen, OpensTheSimulatedHandAndExchangesThroughItsPort) {
    sim::HandModel model;
    model.add_slave(1, HARDWARE_TYPE_VORN1_PROTOBUF);
    sim::ProtoServer hand(model, 1);
    sim::ProtoHandState state;
    state.voltage = 6.5f;
    hand.set_state(state);

    DeviceHandler *handle = protobuf_open(hand.path().c_str(), 1, 115200);
    ASSERT_NE(handle, nullptr);
    {
        auto &locked = *handle->box.shared;
        // The guard lives only in this block, so the ticket is given back before protobuf_close
        // runs.
        TicketGuard guard(locked, locked.lock.take_ticket());
        ASSERT_TRUE(locked.ctx.protobuf.has_value());
        ProtobufContext link(locked.ctx.protobuf->port, locked.ctx.protobuf->port_name);

        pb::UMainToMtr query;
        query.mutable_bat_volt_req()->set_req(true);
        auto frame = encode_mcu_to_mtr(query, 1);
        ASSERT_TRUE(frame);
        auto payload = link.request(*frame, std::chrono::milliseconds(2000));
        ASSERT_TRUE(payload) << payload.error().message;
        auto reply = decode_as<pb::UMtrToMain>(*payload);
        ASSERT_TRUE(reply) << reply.error().to_string();
        // A protobuf float travels as its 32 bits, so the value set above comes back exactly.
        EXPECT_EQ(reply->bat_volt_resp().bat_volt(), 6.5f);
    }
    protobuf_close(handle);
}

// Rate 0 stands for the link's usual 115200 bit/s, not for a refused argument.
TEST(ProtobufOpen, RateZeroOpensAt115200) {
    sim::HandModel model;
    model.add_slave(10, HARDWARE_TYPE_VORN1_PROTOBUF);
    sim::ProtoServer hand(model, 10);
    DeviceHandler *handle = protobuf_open(hand.path().c_str(), 10, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(hand.line_rate(), 115200u);
    protobuf_close(handle);
}
