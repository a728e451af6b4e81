/*
 * Runs ProtobufContext over a serial port whose far end is a simulated hand, and checks what a
 * request returns when the reply is whole, split, preceded by noise, damaged, late, missing or
 * very long. The ProtobufExchange fixture holds the model, the server and the link. A test first
 * sets the state or faults it needs on the server, then sends a frame and judges the payload or
 * the error message; ask_main adds the decoding where a UMtrToMain reply is expected.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <thread>

#include "proto/decoder.h"
#include "proto/requests.h"
#include "proto/serial_context.h"
#include "proto/frame.h"
#include "qv_torva_sdk.h"
#include "sim/proto_server.h"

using namespace torva;
using namespace torva::proto;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kSlave = 1;
// For exchanges whose time-out is not what a test is about: long enough for a
// loaded machine, so only a fault can make them fail.
constexpr auto kAmpleTimeout = 2000ms;

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. An encoding
// failure marks the test as failed and gives an empty frame.
Frame main_query(void (*set)(pb::UMainToMtr &)) {
    pb::UMainToMtr m;
    set(m);
    auto frame = encode_mcu_to_mtr(m, kSlave);
    EXPECT_TRUE(frame);
    return frame ? *frame : Frame{};
}
Frame voltage_query() {
    return main_query([](pb::UMainToMtr &m) { m.mutable_bat_volt_req()->set_req(true); });
}
Frame hand_type_query() {
    return main_query([](pb::UMainToMtr &m) { m.mutable_hand_type_req()->set_req(true); });
}

// The order of the members matters: hand_ is constructed from model_, and link_ is destroyed
// first, before the server at the far end goes away.
class ProtobufExchange : public testing::Test {
  protected:
    void SetUp() override {
        model_.add_slave(kSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
        model_.set_identity(kSlave, {"VN1P-0042", "v1.4.2", 3, 0});
        auto port = SerialPort::open_low_latency(hand_.path(), 115200);
        ASSERT_TRUE(port) << port.error().message;
        // link_ is optional because the port is opened only here. If that fails, the assertion
        // above leaves SetUp and gtest skips the test body, so no test uses an empty link_.
        link_.emplace(*port, hand_.path());
    }

    // A failed request or decode marks the test as failed and gives an empty message, so callers
    // can chain accessors on the result.
    pb::UMtrToMain ask_main(const Frame &frame) {
        auto payload = link_->request(frame, kAmpleTimeout);
        EXPECT_TRUE(payload) << payload.error().message;
        if (!payload) return {};
        auto reply = decode_as<pb::UMtrToMain>(*payload);
        EXPECT_TRUE(reply) << reply.error().to_string();
        return reply ? *reply : pb::UMtrToMain{};
    }

    sim::HandModel model_;
    sim::ProtoServer hand_{model_, kSlave};
    std::optional<ProtobufContext> link_;
};

} // namespace

TEST_F(ProtobufExchange, QueriesOfBothRolesReturnTheDecodedReply) {
    sim::ProtoHandState state;
    state.voltage = 8.25f;
    state.positions = {1, 2, 3, 4, 5, 6};
    hand_.set_state(state);

    EXPECT_EQ(ask_main(voltage_query()).bat_volt_resp().bat_volt(), 8.25f);
    EXPECT_EQ(ask_main(hand_type_query()).hand_type_resp().hand_type(), pb::HandTypeEnum::MINI_RIGHT);
    auto status = ask_main(main_query([](pb::UMainToMtr &m) { m.mutable_finger_status_req()->set_req(true); }));
    ASSERT_EQ(status.motor_feedback().current_finger_status_size(), 1);
    // The six positions travel as six raw bytes in one field. A std::string made from a literal
    // ends at the first zero byte, so the positions compared this way must not be 0.
    EXPECT_EQ(status.motor_feedback().current_finger_status(0).positions(), std::string("\1\2\3\4\5\6"));

    pb::UAppToMtr app;
    app.mutable_hand_info_req()->set_req(true);
    auto frame = encode_app_to_mtr(app, kSlave);
    ASSERT_TRUE(frame);
    auto payload = link_->request(*frame, kAmpleTimeout);
    ASSERT_TRUE(payload) << payload.error().message;
    auto info = decode_as<pb::UMtrToApp>(*payload);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hand_info_resp().board_sn(), "VN1P-0042");
    EXPECT_EQ(info->hand_info_resp().fw_version(), "v1.4.2");
    EXPECT_EQ(info->hand_info_resp().force_control_paras().force_level(), pb::ForceControlLevelEnum_ForceControlLevel_FORCE_LEVEL_NORMAL);
}

TEST_F(ProtobufExchange, AReplyStillArrivingInPiecesIsReadWhole) {
    // The first half comes after the pause before reading, the rest later.
    hand_.set_faults({.delay = 80ms, .split = true, .split_gap = 80ms});
    // No state was set, so this is the simulator's default voltage.
    EXPECT_EQ(ask_main(voltage_query()).bat_volt_resp().bat_volt(), 7.4f);
}

TEST_F(ProtobufExchange, StrayBytesBeforeTheReplyAreSkipped) {
    hand_.set_faults({.garbage = {0x00, 'Q', 'x', 'V', 'F', 0x7F, 0xFF}});
    EXPECT_EQ(ask_main(voltage_query()).bat_volt_resp().bat_volt(), 7.4f);
}

TEST_F(ProtobufExchange, ASilentHandFailsAfterTheTimeOut) {
    hand_.set_faults({.silent = true});
    auto start = Clock::now();
    auto payload = link_->request(voltage_query(), kMainBoardReplyTimeout);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "deadline has elapsed");
    // The time-out counts only after the pause that follows sending, so the shortest wait is the
    // sum of both.
    EXPECT_GE(Clock::now() - start, kReplyPause + kMainBoardReplyTimeout);
    EXPECT_TRUE(hand_.wait_for_requests(1, 1s)); // the request did go out
}

TEST_F(ProtobufExchange, AReplyThatIsNoValidFrameIsAFailureNotAPayload) {
    hand_.set_faults({.bad_crc = true});
    auto payload = link_->request(voltage_query(), 1000ms);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "CRC32 validation failed");
}

TEST_F(ProtobufExchange, ALateReplyCannotAnswerTheNextRequest) {
    // The reply comes 700 ms after the first request has given up, when nobody is reading.
    hand_.set_faults({.delay = kReplyPause + kMainBoardReplyTimeout + 700ms});
    auto first = link_->request(voltage_query(), kMainBoardReplyTimeout);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "deadline has elapsed");

    // Wait until the late voltage reply sits in the port's input.
    ASSERT_TRUE(hand_.wait_for_replies(1, 5s));
    // FIONREAD tells how many bytes wait unread in the port. Without this loop the second request
    // could start before the late reply had arrived, and the test would prove nothing.
    int pending = 0;
    for (auto until = Clock::now() + 2s; pending == 0 && Clock::now() < until;) {
        ASSERT_EQ(ioctl(link_->port()->fd(), FIONREAD, &pending), 0);
        if (pending == 0) std::this_thread::yield();
    }
    ASSERT_GT(pending, 0);

    // The hand now answers at once, but the old voltage reply is still unread; if it were taken
    // for the new answer, bat_volt_resp would be set below.
    hand_.set_faults({});
    auto reply = ask_main(hand_type_query());
    EXPECT_FALSE(reply.has_bat_volt_resp());
    EXPECT_TRUE(reply.has_hand_type_resp());
}

TEST_F(ProtobufExchange, SendWritesTheFrameWithoutWaitingForAReply) {
    auto frame = build_finger_positions_frame(kSlave, {9, 8, 7, 6, 5, 4});
    ASSERT_TRUE(frame);
    ASSERT_TRUE(link_->send(*frame));
    // send returns without an answer, so the test must wait until the server has logged the frame
    // before it reads the log.
    ASSERT_TRUE(hand_.wait_for_requests(1, 2s));
    auto sent = hand_.requests().front();
    EXPECT_EQ(sent.source, kModuleMcu);
    EXPECT_EQ(sent.destination, kModuleMtr);
    auto cmd = decode_as<pb::UMainToMtr>(sent.payload);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->mtr_cmd().expect_status().positions(), std::string("\x09\x08\x07\x06\x05\x04"));
}

TEST_F(ProtobufExchange, AStopRequestEndsTheWait) {
    hand_.set_faults({.silent = true});
    std::stop_source stop;
    // The stop comes once the hand has seen the request, which puts it after sending, and the 10 s
    // time-out is too long to end the wait first.
    std::jthread canceller([&] {
        hand_.wait_for_requests(1, 2s);
        stop.request_stop();
    });
    auto payload = link_->request(voltage_query(), 10s, stop.get_token());
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "Request cancelled");
}

TEST_F(ProtobufExchange, RepliesOfAnyLengthAFrameCanStateAreReadWhole) {
    // A reply of 1100 bytes did not fit the 1024 bytes an exchange once read;
    // with a serial number of 65514 characters the payload is 65535 bytes,
    // the most a frame can carry.
    for (auto [len, payload_len] : {std::pair<size_t, size_t>{1100, 1119}, {kMaxPayloadLen - 21, kMaxPayloadLen}}) {
        model_.set_identity(kSlave, {std::string(len, 'S'), "v1", 3, 0});
        pb::UAppToMtr app;
        app.mutable_hand_info_req()->set_req(true);
        auto frame = encode_app_to_mtr(app, kSlave);
        ASSERT_TRUE(frame);
        auto payload = link_->request(*frame, kAmpleTimeout);
        ASSERT_TRUE(payload) << len << ": " << payload.error().message;
        // Beside the serial number the payload has 19 bytes in the first case and 21 in the
        // second: the length of the serial number and that of the message around it take three
        // varint bytes each from 16384 on, instead of two.
        EXPECT_EQ(payload->size(), payload_len);
        auto info = decode_as<pb::UMtrToApp>(*payload);
        ASSERT_TRUE(info) << len;
        EXPECT_EQ(info->hand_info_resp().board_sn(), std::string(len, 'S'));
    }
}

TEST(ProtobufHangUp, ALineThatHangsUpBeforeAnyReplyGivesNoResponse) {
    sim::HandModel model;
    model.add_slave(kSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
    // Held by pointer so that the helper thread can destroy the server in the middle of the
    // request.
    auto hand = std::make_unique<sim::ProtoServer>(model, kSlave);
    hand->set_faults({.silent = true});
    auto port = SerialPort::open_low_latency(hand->path(), 115200);
    ASSERT_TRUE(port) << port.error().message;
    ProtobufContext link(*port, hand->path());
    // Declared last, so it is joined before link and hand go out of scope.
    std::jthread hang_up([&] {
        hand->wait_for_requests(1, 5s);
        hand.reset(); // closes the line's far end
    });
    auto payload = link.request(voltage_query(), 5s);
    ASSERT_FALSE(payload);
    // A hang-up has its own message, distinct from the "deadline has elapsed" of a time-out.
    EXPECT_EQ(payload.error().message, "No response received");
}
