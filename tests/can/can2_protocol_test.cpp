// The hand's CAN 2.0 protocol against the simulated hand behind the host's
// CAN callbacks: identifiers, payloads, joined replies and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"

using namespace torva;
using namespace torva::sim;
using Bytes = std::vector<uint8_t>;
using torva::testing_support::LogCapture;

namespace {

class Can2 : public ::testing::Test {
  protected:
    void SetUp() override {
        model_.add_slave(1, 10);
        model_.add_slave(2, 10);
        // The serial number has 15 characters and so needs three chunks (6 + 6 + 3), while the
        // version's 6 fit in one; the reads below rely on both lengths. The 3 is what the SkuType
        // parameter reads as.
        model_.set_identity(1, {"QVXTR0123456789", "V1.2.3", 3, 0});
        sim_.install_host_callbacks();
    }

    // Must stay declared before `sim_`, which is built on it and is destroyed first.
    HandModel model_;
    CanSim sim_{model_, CanSim::Personality::Can2};
};

} // namespace

TEST_F(Can2, ParameterReadSendsTheRequestAndReturnsTheValue) {
    auto value = get_can_params(1, CanParam::SkuType);
    ASSERT_TRUE(value) << value.error().message;
    // The reply carries the parameter's address before its value; the read checks that byte and
    // strips it.
    EXPECT_EQ(*value, Bytes{3});
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].slave, 1);
    // The identifier is slave << 7 | command << 3 | channel: 1 << 7 | 10 << 3 | 6 = 128 + 80 + 6 =
    // 0xD6.
    EXPECT_EQ(reqs[0].can_id, 0xD6u);
    EXPECT_EQ(reqs[0].data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    // Such a reply counts as a success with an empty value, so a caller has to check the length
    // before it takes bytes out of the value.
    sim_.set_param(1, 8, {}); // the reply is the address alone
    value = get_can_params(1, CanParam::LedSwitch);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->empty());
}

TEST_F(Can2, ParameterWritePadsToEightBytes) {
    ASSERT_TRUE(set_can_param_byte(2, CanParam::LedSwitch, 1));
    const Bytes seven{1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(set_can_params(2, CanParam::TurboParam, seven));
    // The address takes one of the frame's eight bytes, which leaves seven for the value.
    EXPECT_EQ(set_can_params(2, CanParam::TurboParam, Bytes(8, 1)).error().message, "data length must be <= 7");
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 2u); // the 8-byte value sent nothing
    // 2 << 7 | 9 << 3 | 6 = 256 + 72 + 6 = 0x14E: a write differs from a read in its command bits,
    // 9 instead of 10.
    EXPECT_EQ(reqs[0].can_id, 0x14Eu);
    EXPECT_EQ(reqs[0].data, (Bytes{8, 1, 0, 0, 0, 0, 0, 0}));
    // Seven value bytes fill the frame behind address 4, so nothing is padded here, unlike the
    // one-byte write above.
    EXPECT_EQ(reqs[1].data, (Bytes{4, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(sim_.param(2, 4), seven);
}

TEST_F(Can2, MultiFrameReadsJoinTheChunks) {
    auto sn = get_can_multi_frames(1, MultiFrameReadType::SerialNumber);
    ASSERT_TRUE(sn) << sn.error().message;
    EXPECT_EQ(std::string(sn->begin(), sn->end()), "QVXTR0123456789");
    auto fw = get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
    ASSERT_TRUE(fw);
    EXPECT_EQ(std::string(fw->begin(), fw->end()), "V1.2.3");
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // 1 << 7 | 11 << 3 | 6 = 0xDE. Both items use this identifier; only the first data byte, 2 or
    // 1, says which one is asked for, and the chunks repeat it.
    EXPECT_EQ(reqs[0].can_id, 0xDEu);
    EXPECT_EQ(reqs[0].data, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reqs[1].data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// A serial number cut before its last chunk must not pass for a whole one.
TEST_F(Can2, MultiFrameReadWithoutItsLastChunkFails) {
    Faults f;
    // Eight bytes are one chunk, so 6 of the 15 characters arrive, in a chunk that is well formed
    // in itself. Only the missing last-chunk bit gives the cut away.
    f.cut = 8; // the chunk with the last-chunk bit never arrives
    model_.set_faults(1, f, 1);
    EXPECT_EQ(get_can_multi_frames(1, MultiFrameReadType::SerialNumber).error().message,
              "Multi-frame read ended without its last chunk");
}

TEST_F(Can2, CommandReturnsTheReplyWhole) {
    const Bytes status{1, 2, 3, 4, 5, 6, 7, 8};
    // All eight bytes are payload: a command's reply has no address byte to strip, unlike a
    // parameter's.
    sim_.set_command_reply(1, 5, {status});
    auto reply = send_can_cmd(1, CanCommand::PositionRead, kCanChannelAll);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, status);
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].can_id, 1u << 7 | 5u << 3 | 6u);
    EXPECT_EQ(reqs[0].data, Bytes{0}); // a data-less command puts one zero byte on the bus
}

TEST_F(Can2, FrameWithoutReplyIsOnlySent) {
    const Bytes positions{10, 20, 30, 40, 50, 60};
    // No reply is set up for this command, so the call would fail if it waited for one.
    ASSERT_TRUE(send_can_data(2, CanCommand::Position, kCanChannelAll, positions));
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].can_id, 2u << 7 | 1u << 3 | 6u);
    // Six bytes stay six: data frames aren't padded to eight as parameter writes are.
    EXPECT_EQ(reqs[0].data, positions);
}

// Only four bits of the slave id reach the identifier: slave 17 would drive
// hand 1, so every exchange above 15 fails before anything is sent.
TEST_F(Can2, SlaveIdAboveFifteenSendsNothing) {
    // 16 is the first id refused. Cut to four bits, 16, 17 and 255 would become 0, 1 and 15.
    for (uint8_t slave : {16, 17, 255}) {
        EXPECT_EQ(get_can_params(slave, CanParam::SkuType).error().message, "Invalid slave ID");
        EXPECT_FALSE(set_can_param_byte(slave, CanParam::LedSwitch, 1));
        EXPECT_FALSE(get_can_multi_frames(slave, MultiFrameReadType::SerialNumber));
        EXPECT_FALSE(send_can_cmd(slave, CanCommand::PositionRead, kCanChannelAll));
        EXPECT_FALSE(send_can_data(slave, CanCommand::Position, kCanChannelAll, Bytes{1}));
    }
    EXPECT_TRUE(sim_.requests().empty());
    // The highest id still allowed: 15 << 7 | 10 << 3 | 6 = 1920 + 80 + 6 = 0x7D6, inside the 11
    // bits of a standard identifier. Slave 16 would start at 0x800, beyond them.
    EXPECT_EQ(can2_identifier(15, CanCommand::ParamRead, kCanChannelAll).value(), 0x7D6u);
}

// A Vorn2 hand at its usual slave 126 cannot be reached over CAN 2.0: every
// call for a slave id above 15 fails before anything is sent, and an Error
// line says why, once per call.
TEST_F(Can2, ACallForSlaveIdsAboveFifteenSaysWhyItIsRefused) {
    LogCapture log;
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 1, 126, HARDWARE_TYPE_VORN2_BASIC);
    ASSERT_NE(h, nullptr);
    const uint16_t positions[6] = {100, 200, 300, 400, 500, 600};
    for (uint8_t slave : {16, 17, 126, 247}) {
        SCOPED_TRACE(int(slave));
        // Lines of the slave before must not add to this one's count.
        log.clear();
        EXPECT_EQ(torva_get_motor_status(h, slave), nullptr);
        EXPECT_EQ(torva_get_finger_protected_current(h, slave, 1), 0);
        // Gives no result to check, so its refusal shows in the log alone.
        torva_set_finger_positions(h, slave, positions, 6);
        EXPECT_EQ(torva_get_device_info(h, slave), nullptr); // after the command, which has run
        const std::string why = fmt::format("CAN 2.0 request for slave id {} refused: its identifier holds 4 bits "
                                            "of the slave id (0-15) and would reach slave {}; nothing sent",
                                            slave, slave & 0xF);
        // Three getters and one command give one line apiece, hence 4. For slave 126 the line
        // names 126 & 0xF = 14 as the hand that would be reached, for 247 it names 7.
        EXPECT_EQ(std::ranges::count(log.at(log::Level::Error), why), 4);
    }
    close_device_handler(h, PROTOCOL_TYPE_CAN);
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(Can2, SilentOrWrongHandGivesNoResponseErrors) {
    Faults silent;
    silent.silent = true;
    model_.set_faults(1, silent);
    EXPECT_EQ(get_can_params(1, CanParam::SkuType).error().message,
              "get_can_params: no response data, can_id: 0, address: SkuType");
    EXPECT_EQ(set_can_param_byte(1, CanParam::LedSwitch, 1).error().message,
              "set_can_params: no response data, can_id: 0, address: LedSwitch");
    EXPECT_EQ(get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion).error().message,
              "get_can_multi_frames: no response data, can_id: 0, read_type: FirmwareVersion");
    // This message has a full-width comma (U+FF0C) where the others have a plain one; the
    // comparison is exact, so the two can't be swapped.
    EXPECT_EQ(send_can_cmd(1, CanCommand::StateRead, kCanChannelAll).error().message,
              "send_can_cmd, no response data\uFF0Ccan_id: 0, cmd: StateRead");
    // A hand answering on another hand's identifier is not taken as the reply.
    Faults wrong;
    wrong.wrong_slave = true;
    model_.set_faults(1, wrong);
    EXPECT_FALSE(get_can_params(1, CanParam::SkuType));
}

TEST_F(Can2, ParameterReplyForAnotherAddressFails) {
    // The observer below waits for Debug lines, so the level has to let them through.
    log::init_logging_with_options_impl(3, 0); // Debug
    std::vector<std::string> debug;
    log::set_observer([&](log::Level level, std::string_view, std::string_view msg) {
        if (level == log::Level::Debug && msg.starts_with("get_can_params")) debug.emplace_back(msg);
    });
    Bytes reply;
    set_can_send_backend([](uint8_t, uint32_t, std::vector<uint8_t>) -> Result<void> { return {}; });
    // Answers on the identifier the caller expects, with whatever `reply` holds at that moment.
    // Changing `reply` between calls therefore changes the next answer, and only the address byte
    // can make the read fail.
    set_can_receive_backend([&](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> { return CanFrame{id, reply}; });
    reply = {5, 9};
    EXPECT_EQ(get_can_params(1, CanParam::SkuType).error().message,
              "get_can_params: address mismatch, expected: 1, got: 5");
    reply = {15, 9}; // 15 names no parameter
    EXPECT_FALSE(get_can_params(1, CanParam::SkuType));
    set_can_backend({}); // the functions refer to `reply`
    // The observer writes into the local `debug`, so it must be gone before the test returns.
    log::set_observer(nullptr);
    // Both lines appear although both reads failed, so the reply is logged before its address is
    // checked. The name comes from the address received, not the one asked for: 5 gives
    // AutoCalibration, and 15 gives Unknown.
    EXPECT_EQ(debug, (std::vector<std::string>{"get_can_params, resp_can_id: 0xD6, AutoCalibration, data: [5, 9]",
                                               "get_can_params, resp_can_id: 0xD6, Unknown, data: [15, 9]"}));
}

TEST_F(Can2, ReplyDelayedWithinTheReceiveTimeIsTaken) {
    Faults slow;
    slow.delay = std::chrono::milliseconds(20);
    model_.set_faults(1, slow);
    auto value = get_can_params(1, CanParam::SkuType);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, Bytes{3});
    // The same delay has to be bearable for a joined read as well, which collects its chunks
    // through another call.
    auto fw = get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
    ASSERT_TRUE(fw) << fw.error().message;
    EXPECT_EQ(std::string(fw->begin(), fw->end()), "V1.2.3");
}

TEST_F(Can2, HostFailuresPassThrough) {
    HostFaults host;
    host.tx_result = 1;
    sim_.set_host_faults(host);
    EXPECT_EQ(get_can_params(1, CanParam::SkuType).error().message, "CAN TX callback error");
    // Clears the send failure first; otherwise the write would stop at the send and never reach
    // the read callback.
    host = {};
    host.rx_result = 1;
    sim_.set_host_faults(host);
    EXPECT_EQ(set_can_param_byte(1, CanParam::LedSwitch, 1).error().message, "CAN FD read callback error");
}

// Behind an adapter that buffers frames, a reply that came after its request
// gave up is dropped before the next request on that identifier.
TEST_F(Can2, LateReplyDoesNotAnswerTheNextRequest) {
    // Replaces the host callbacks of the fixture with a backend that keeps unread frames, which
    // `pending` counts.
    sim_.install_as_backend();
    Faults late;
    late.late = true;
    model_.set_faults(1, late, 1);
    // The value is 0 for the request that gives up and 1 for the next, so a stale reply taken by
    // mistake would show as 0.
    sim_.set_param(1, 8, {0});
    EXPECT_FALSE(get_can_params(1, CanParam::LedSwitch)); // its reply arrives too late
    // Makes sure the late reply really sits in the buffer before the second request goes out.
    EXPECT_EQ(sim_.pending(), 1u);
    sim_.set_param(1, 8, {1});
    auto value = get_can_params(1, CanParam::LedSwitch);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Bytes{1});
    // Nothing is left: the stale frame was dropped and the new reply was read.
    EXPECT_EQ(sim_.pending(), 0u);
}

// A chunk is eight bytes: the address, a byte with the last-chunk bit (0x80) and the length, then
// up to six characters. 0x83 thus marks a last chunk with three characters, and what follows those
// three is padding.
TEST(MultiFrameChunks, Table) {
    constexpr auto kFirmware = MultiFrameReadType::FirmwareVersion; // address 1
    constexpr auto kSerial = MultiFrameReadType::SerialNumber;      // address 2
    struct Case {
        const char *name;
        MultiFrameReadType type;
        Bytes data;
        Bytes joined;
        // Null means the join must succeed and give `joined`; otherwise this is the exact message
        // and `joined` is unused.
        const char *error;
    };
    // Some rows also fix the order of the checks: the 12 zero bytes carry a wrong address too, yet
    // the total length is what must be reported. Zero is a valid chunk length that adds nothing,
    // and joining stops at the first last chunk, so the 'x' after it never gets in.
    const Case cases[] = {
        {"two chunks, third ignored",
         kSerial,
         {2, 0x06, 'a', 'b', 'c', 'd', 'e', 'f', 2, 0x83, 'g', 'h', 'i', 0, 0, 0, 2, 0x81, 'x', 0, 0, 0, 0, 0},
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'},
         nullptr},
        {"empty chunk is accepted", kFirmware, {1, 0x00, 9, 9, 9, 9, 9, 9, 1, 0x81, 'z', 0, 0, 0, 0, 0}, {'z'}, nullptr},
        {"length not a multiple of 8", kFirmware, Bytes(12, 0), {}, "Invalid data length for multi-frame read"},
        {"length field 7", kFirmware, {1, 0x07, 0, 0, 0, 0, 0, 0}, {}, "Invalid length field in chunk: 7"},
        {"length field 7 in the last chunk", kFirmware, {1, 0x87, 0, 0, 0, 0, 0, 0}, {},
         "Invalid length field in chunk: 7"},
        {"address changes", kSerial, {2, 0x01, 'a', 0, 0, 0, 0, 0, 3, 0x81, 'b', 0, 0, 0, 0, 0}, {},
         "Unexpected address in chunk: 3, expected: 2"},
        // A whole, well-formed reply of the other item is not this item.
        {"firmware chunks where the serial number was asked", kSerial,
         {1, 0x86, 'V', '1', '.', '2', '.', '3'}, {}, "Unexpected address in chunk: 1, expected: 2"},
        {"serial number chunks where the firmware was asked", kFirmware,
         {2, 0x06, 'Q', 'V', 'X', 'R', '2', '4', 2, 0x82, '0', '1', 0, 0, 0, 0}, {},
         "Unexpected address in chunk: 2, expected: 1"},
        {"no last chunk", kSerial, {2, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'}, {},
         "Multi-frame read ended without its last chunk"},
    };
    for (const auto &c : cases) {
        auto r = join_multi_frame_chunks(c.data, c.type);
        if (c.error) {
            // Must be an ASSERT, as the next line reads the error, which a successful result
            // doesn't have. A failure here ends the whole table, so later rows don't run.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.joined) << c.name;
        }
    }
}
