// The protobuf hand's RS-485 settings through the C interface: the setters
// read the settings, then write them back with one field changed.
#include <gtest/gtest.h>

#include <thread>

#include "device/protobuf_requests.h"
#include "link/device_handler.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "proto_test_util.h"
#include "qv_torva_sdk.h"
#include "sim/proto_server.h"

using namespace torva;
using namespace torva::proto;
using namespace torva::proto::test;
using namespace std::chrono_literals;

namespace {

struct ProtobufHand {
    explicit ProtobufHand(uint8_t slave_id) : slave(slave_id) {
        model.add_slave(slave, HARDWARE_TYPE_VORN1_PROTOBUF);
        sim::ProtoHandState s;
        s.rs485_id = 10;
        s.rs485_baudrate = 115200;
        server.set_state(s);
        h = protobuf_open(server.path().c_str(), slave, 115200);
    }
    ~ProtobufHand() { protobuf_close(h); }

    uint8_t slave;
    sim::HandModel model;
    sim::ProtoServer server{model, slave};
    DeviceHandler *h = nullptr;
};

const Bytes kReadSettings = {0x52, 0x02, 0x08, 0x01};
Bytes write_settings(uint32_t id, uint32_t baudrate) { return ld(11, cat({vi(1, id), vi(2, baudrate)})); }

struct Sent {
    uint8_t source, destination;
    Bytes payload;
    bool operator==(const Sent &) const = default;
};
void PrintTo(const Sent &s, std::ostream *os) {
    *os << int(s.source) << "->" << int(s.destination) << " " << ::testing::PrintToString(s.payload);
}

// Polls until `done` holds or `timeout` passes: the hand applies a setting
// just after it has logged the request.
template <typename Pred> bool eventually(Pred done, std::chrono::milliseconds timeout = 5000ms) {
    for (auto until = std::chrono::steady_clock::now() + timeout; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<Sent> sent(const sim::ProtoServer &server) {
    std::vector<Sent> out;
    for (const auto &r : server.requests()) out.push_back({r.source, r.destination, r.payload});
    return out;
}

} // namespace

TEST(ProtobufSerialSettings, SlaveIdAndRateTravelInTheSpecifiedFrames) {
    // Below 10 the slave id addresses the motor board's own module (2);
    // from 10 on it is the motor board's address itself.
    for (uint8_t slave : {uint8_t{1}, uint8_t{10}}) {
        SCOPED_TRACE(int(slave));
        const uint8_t to = slave < 10 ? kModuleMtr : slave;
        ProtobufHand hand(slave);
        ASSERT_NE(hand.h, nullptr);

        torva_set_slave_id(hand.h, slave, 11);
        ASSERT_TRUE(hand.server.wait_for_requests(2, 5s));
        EXPECT_EQ(sent(hand.server), (std::vector<Sent>{{kModuleMcu, to, kReadSettings},
                                                         {kModuleMcu, to, {0x5A, 0x06, 0x08, 0x0B, 0x10, 0x80, 0x84, 0x07}}}));
        EXPECT_TRUE(eventually([&] { return hand.server.state().rs485_id == 11; }));

        torva_set_rs485_baudrate(hand.h, slave, 3); // 460800 bit/s
        ASSERT_TRUE(hand.server.wait_for_requests(4, 5s));
        auto all = sent(hand.server);
        EXPECT_EQ(std::vector<Sent>(all.begin() + 2, all.end()),
                  (std::vector<Sent>{{kModuleMcu, to, kReadSettings}, {kModuleMcu, to, write_settings(11, 460800)}}));
        EXPECT_TRUE(eventually([&] { return hand.server.state().rs485_baudrate == 460800; }));
    }
}

TEST(ProtobufSerialSettings, AReplyWithoutTheSettingsWritesNothing) {
    ProtobufHand hand(1);
    ASSERT_NE(hand.h, nullptr);
    pb::UMtrToMain other;
    other.mutable_bat_volt_resp()->set_bat_volt(7.0f);
    hand.server.set_faults({.payload = encode_payload(other)});

    // Read directly, the operation says why.
    {
        auto &locked = *hand.h->box.shared;
        TicketGuard guard(locked, locked.lock.take_ticket());
        auto settings = get_serial_port_config(locked.ctx, 1);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message, "Failed to parse serial port config response");
    }

    torva_set_slave_id(hand.h, 1, 12);
    ASSERT_TRUE(hand.server.wait_for_replies(2, 5s));
    hand.server.set_faults({});
    // A blocking call queues behind the setter: once it has its answer, the
    // setter has finished.
    EXPECT_EQ(torva_get_voltage(hand.h, 1), 7400);
    EXPECT_EQ(sent(hand.server), (std::vector<Sent>{{kModuleMcu, kModuleMtr, kReadSettings},
                                                     {kModuleMcu, kModuleMtr, kReadSettings},
                                                     {kModuleMcu, kModuleMtr, {0x22, 0x02, 0x08, 0x01}}}));
    EXPECT_EQ(hand.server.state().rs485_id, 10u);
}
