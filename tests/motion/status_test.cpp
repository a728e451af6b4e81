// The motor status record through the C interface on every transport: the
// model's values with the status scaling and state mapping, and NULL for
// replies of the wrong shape.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "core/log.h"
#include "link/log_capture.h"
#include "motion_hands.h"
#include "proto/frame.h"
#include "sim/pty_line.h"

using namespace torva;
using namespace torva::motion_test;

namespace {

// Four groups of six registers, in the order the record keeps them. Speeds and currents are signed
// 16-bit values: 0xFFFF is -1, 0x8000 is -32768 and 0xFFFE is -2. In the states 0x0102 counts as 2
// and 0xFF00 as 0.
const Regs kStatusRegisters = {
    0,      10, 50, 100, 100, 0,      // positions
    0xFFFF, 5,  0,  0,   0,   0x8000, // speeds
    3,      0,  0,  0,   0,   0xFFFE, // currents
    0x0102, 4,  3,  0,   1,   0xFF00, // states: the low byte counts
};

// One row for each pairing of link and hardware type, since the two together decide whether values
// are scaled. The registers are the same in every row; only the expected record differs.
struct RegisterCase {
    const char *name;
    RegisterHand::Link link;
    uint8_t hardware_type;
    Status expected;
};
void PrintTo(const RegisterCase &c, std::ostream *os) { *os << c.name; }

class RegisterStatus : public ::testing::TestWithParam<RegisterCase> {};

// Loads the same 24 input registers for each row, reads the record through the C interface, and
// then checks the log to see that it came from a single request.
TEST_P(RegisterStatus, IsTheModelsValuesScaledByTheFixedRule) {
    const auto &c = GetParam();
    RegisterHand hand(c.link, c.hardware_type);
    hand.model.set(kSlave, sim::Bank::Input, 2000, std::span<const uint16_t>(kStatusRegisters));
    EXPECT_EQ(read_status(hand.h), c.expected);
    auto reads = hand.model.log().entries();
    ASSERT_EQ(reads.size(), 1u); // one read of all 24 registers
    EXPECT_EQ(reads[0].function, 4);
    EXPECT_EQ(reads[0].address, 2000);
    EXPECT_EQ(reads[0].count, 24);
}

// The states expected from the last six registers: 0 to 3 pass through, and 4, which is outside
// that range, becomes 255.
const std::vector<uint8_t> kStates = {2, 255, 3, 0, 1, 0};

// Values are multiplied by ten only for type 1 over RTU; the same type over CAN FD stays raw. In
// the scaled row the last speed is 0, because -32768 * 10 is -327680, exactly -5 * 65536, and its
// low 16 bits are all zero. States are mapped but not scaled in each row.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegisterStatus,
    ::testing::Values(
        RegisterCase{"Type1RtuTimesTen", RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN1_BASIC,
                     {{0, 100, 500, 1000, 1000, 0}, {-10, 50, 0, 0, 0, 0}, {30, 0, 0, 0, 0, -20}, kStates}},
        RegisterCase{"Type10RtuRaw", RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC,
                     {{0, 10, 50, 100, 100, 0}, {-1, 5, 0, 0, 0, -32768}, {3, 0, 0, 0, 0, -2}, kStates}},
        RegisterCase{"Type1CanFdRaw", RegisterHand::Link::CanFd, HARDWARE_TYPE_VORN1_BASIC,
                     {{0, 10, 50, 100, 100, 0}, {-1, 5, 0, 0, 0, -32768}, {3, 0, 0, 0, 0, -2}, kStates}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RegisterStatusFailures, ReadFailuresAndBadArgumentsGiveNull) {
    RegisterHand hand(RegisterHand::Link::Rtu, HARDWARE_TYPE_VORN2_BASIC);
    EXPECT_EQ(torva_get_motor_status(nullptr, kSlave), nullptr);
    // Freeing NULL must be accepted, so a host can pass on the result of a failed read without
    // checking it first.
    free_motor_status_data(nullptr);
    hand.model.set_faults(kSlave, {.silent = true});
    EXPECT_EQ(read_status(hand.h), std::nullopt);
    // A silent hand costs the caller one request and its wait; the status read is not repeated.
    EXPECT_EQ(hand.model.log().size(), 1u); // one attempt only
    hand.model.clear_faults(kSlave);
    hand.model.add_slave(248, HARDWARE_TYPE_VORN2_BASIC); // answers, but the table holds 248 slaves
    EXPECT_EQ(read_status(hand.h, 248), std::nullopt);
}

// ---- CAN 2.0 -----------------------------------------------------------------

class Can2Status : public ::testing::Test {
  protected:
    // Default replies to the four status commands: 5 positions, 6 speeds, 7 currents, 8 states.
    // Each has eight bytes, of which the last six are the fingers'. The non-zero 0x11 and 0x22 at
    // the front of the first reply would show up in the record if the leading bytes were not
    // skipped. Tests replace single replies after this has run.
    void SetUp() override {
        hand.sim.set_command_reply(kSlave, 5, {{0x11, 0x22, 0, 10, 20, 30, 40, 50}});
        hand.sim.set_command_reply(kSlave, 6, {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
        hand.sim.set_command_reply(kSlave, 7, {{0, 0, 1, 2, 3, 0x80, 0x7F, 0}});
        hand.sim.set_command_reply(kSlave, 8, {{0, 0, 0, 1, 2, 3, 4, 200}});
    }
    // Gives the ids in the order the requests came, so a comparison checks their sequence as well
    // as their number.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (auto &r : hand.sim.requests()) out.push_back(r.can_id);
        return out;
    }
    Can2Hand hand{HARDWARE_TYPE_VORN2_BASIC};
};

// Speeds and currents are signed bytes times ten: 0xFF is -1 and gives -10, 0x80 is -128 and gives
// -1280, 0x7F gives 1270. States 0 to 3 pass, while 4 and 200 both become 255.
TEST_F(Can2Status, FourReadsScaledAndMapped) {
    EXPECT_EQ(read_status(hand.h), (Status{{0, 100, 200, 300, 400, 500},
                                           {-10, -10, -10, -10, -10, -10},
                                           {10, 20, 30, -1280, 1270, 0},
                                           {0, 1, 2, 3, 255, 255}}));
    // The ids rise by 8 as the command rises by one, which fixes the order as positions, speeds,
    // currents, states.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0xAE, 0xB6, 0xBE, 0xC6}));
}

// Seven bytes leave only five states after the two leading bytes. The length is checked when all
// four replies are in, so the three good ones do not save the record.
TEST_F(Can2Status, ShortReplyFailsAfterAllFourReads) {
    hand.sim.set_command_reply(kSlave, 8, {{0, 0, 0, 1, 2, 3, 4}});
    testing_support::LogCapture log;
    EXPECT_EQ(read_status(hand.h), std::nullopt);
    EXPECT_EQ(ids().size(), 4u);
    // The debug line holds the replies as received, before scaling and with the leading bytes:
    // 0x11 appears as 17, and the short list has its seven entries.
    auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "create_motor_status_from_can, finger_positions: [17, 34, 0, 10, 20, 30, 40, 50], "
                        "finger_speeds: [0, 0, 255, 255, 255, 255, 255, 255], finger_currents: [0, 0, 1, 2, 3, 128, "
                        "127, 0], finger_states: [0, 0, 0, 1, 2, 3, 4]"),
              debug.end());
}

// An empty list means no reply at all, unlike a reply that is too short. The sequence ends there,
// so commands 7 and 8 are not sent and the caller does not wait for them.
TEST_F(Can2Status, UnansweredReadStopsTheSequence) {
    hand.sim.set_command_reply(kSlave, 6, {});
    EXPECT_EQ(read_status(hand.h), std::nullopt);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0xAE, 0xB6}));
}

// The slave id is checked against the table before the first read, so 250 fails without traffic.
TEST_F(Can2Status, SlaveOutsideTheTableSendsNothing) {
    EXPECT_EQ(read_status(hand.h, 250), std::nullopt);
    EXPECT_TRUE(hand.sim.requests().empty());
}

// ---- protobuf link ---------------------------------------------------------

TEST(ProtobufStatus, BytesTimesTenAndZeroStates) {
    ProtoHand hand;
    sim::ProtoHandState state;
    state.positions = {0, 10, 20, 30, 40, 100};
    // Each value is one signed byte: 0xFF is -1 and gives -10, 0x80 is -128 and gives -1280. The
    // simulated state sets no motor states, and the record reports them as zeros.
    state.speeds = {0xFF, 1, 0x80, 0, 0, 0};
    state.currents = {5, 0, 0, 0, 0, 0xFE};
    hand.server->set_state(state);
    EXPECT_EQ(read_status(hand.h), (Status{{0, 100, 200, 300, 400, 1000},
                                           {-10, 10, -1280, 0, 0, 0},
                                           {50, 0, 0, 0, 0, -20},
                                           {0, 0, 0, 0, 0, 0}}));
    auto requests = hand.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].finger_status_req().req());
}

TEST(ProtobufStatus, SilentHandGivesNull) {
    ProtoHand hand;
    hand.server->set_faults({.silent = true});
    EXPECT_EQ(read_status(hand.h), std::nullopt);
}

// A protobuf hand sends a byte string per field: with fewer than six bytes in
// any of them the record cannot be filled, so the host gets NULL (and the
// process goes on); with more, the first six are the fingers'.
TEST(ProtobufStatus, ShortListsGiveNullAndLongListsTheirFirstSix) {
    // Raw byte strings for the three fields, so that each can have a length of its own. No
    // expected record means the read must give NULL.
    struct Case {
        const char *name;
        std::string positions, speeds, currents;
        std::optional<Status> expected;
    };
    // The first three rows each shorten a different field, so each length check is needed. Strings
    // of zeros are built with a count, because a literal passed as a C string would end at its
    // first zero byte. In the last row bytes seven and eight are dropped: the currents end with
    // 0xFE, which is -20, and not with the 9s.
    const Case cases[] = {
        {"four speeds", std::string(6, '\x0A'), std::string(4, '\x01'), std::string(6, '\x00'), std::nullopt},
        {"five positions", std::string(5, '\x0A'), std::string(6, '\x01'), std::string(6, '\x00'), std::nullopt},
        {"no currents", std::string(6, '\x0A'), std::string(6, '\x01'), "", std::nullopt},
        {"eight of each", "\x01\x02\x03\x04\x05\x06\x07\x08", "\xFF\x01\x02\x03\x04\x05\x06\x07",
         "\x02\x02\x02\x02\x02\xFE\x09\x09",
         Status{{10, 20, 30, 40, 50, 60}, {-10, 10, 20, 30, 40, 50}, {20, 20, 20, 20, 20, -20}, {0, 0, 0, 0, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyLine line;
        proto::pb::UMtrToMain reply;
        auto *f = reply.mutable_motor_feedback()->add_current_finger_status();
        f->set_positions(c.positions);
        f->set_speeds(c.speeds);
        f->set_currents(c.currents);
        std::string payload;
        ASSERT_TRUE(reply.SerializeToString(&payload));
        auto frame = proto::msg_builder().pack_frame(
            std::span(reinterpret_cast<const uint8_t *>(payload.data()), payload.size()), 2,
            1); // motor board to main board
        ASSERT_TRUE(frame);
        // Plays the hand: whatever arrives is answered with the same prepared frame, without
        // looking at the request. It uses the line and the frame by reference, and being declared
        // after them it is joined before they are destroyed.
        std::jthread hand([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd fds[2] = {{line.master_fd(), POLLIN, 0}, {line.wake_fd(), POLLIN, 0}};
                if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
                uint8_t buf[512];
                if (read(line.master_fd(), buf, sizeof buf) > 0)
                    (void)!write(line.master_fd(), frame->data(), frame->size());
            }
        });
        DeviceHandler *h = protobuf_open(line.path().c_str(), kSlave, 115200);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(read_status(h), c.expected);
        protobuf_close(h);
        // The handle is closed while the hand still answers. The stop request alone would not end
        // a poll that has no timeout, so the wake follows to make it return.
        hand.request_stop();
        line.wake();
    }
}

} // namespace
