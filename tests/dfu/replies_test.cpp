// What each bootloader reply makes the update do, and the serial sink that
// answers replies as they are read.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "dfu/dfu_replies.h"
#include "dfu_fixture.h"
#include "link/serial_link.h"

using namespace torva;
using namespace torva::dfu_test;
using PT = torva::ProtocolType;

namespace {

// Builds a complete reply frame: 0xA5, address, payload length, payload, then the low 8 bits of
// the sum of all the bytes before it. For address 1 and payload F3 00 the sum is 0x19B, so the
// frame is A5 01 02 F3 00 9B. The length is a single byte, so the payload must stay within 255
// bytes.
Bytes reply_frame(uint8_t address, Bytes data) {
    Bytes f{0xA5, address, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t x : f)
        sum = static_cast<uint8_t>(sum + x);
    f.push_back(sum);
    return f;
}

std::shared_ptr<const Bytes> image_of(Bytes image) { return std::make_shared<const Bytes>(std::move(image)); }

// Unwraps the result for the tests. An error is recorded as a non-fatal failure with its message,
// and an empty action comes back so that the caller never dereferences an error.
DfuReplyAction act(const DfuTransfer &t, const DfuResponse &r) {
    auto a = dfu_reply_action(t, r);
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a ? *a : DfuReplyAction{};
}

} // namespace

TEST(DfuReplies, SmallestImageOnASerialLine) {
    // One byte more than a 60-byte chunk, so the transfer takes exactly two chunks and the second
    // holds a single byte.
    const Bytes image = random_bytes(61);
    const DfuTransfer t{image, dfu_image_crc32(image), 1, PT::Modbus, DfuLink::Serial};

    // Status 0 accepts the start and is answered with the chunk at offset 0. That first chunk
    // carries no progress value.
    auto started = act(t, DfuStartUpgradeReply{1, 0});
    EXPECT_EQ(started.state, torva::DfuState::Started);
    EXPECT_EQ(started.command, *build_transfer_data_cmd(1, 0, std::span(image).first(60), PT::Modbus));
    EXPECT_FALSE(started.progress);

    // The offset in the reply selects the next chunk. Progress counts the chunk about to be sent,
    // (60 + 1) / 61 = 1.0, so it reaches 1 before the hand has confirmed the last byte.
    auto last = act(t, DfuTransferDataReply{1, 60});
    EXPECT_EQ(last.command, *build_transfer_data_cmd(1, 60, std::span(image).subspan(60), PT::Modbus));
    ASSERT_TRUE(last.progress);
    EXPECT_FLOAT_EQ(*last.progress, 1.0f);

    LogCapture log;
    // Offset 61 equals the image size, so no chunk is left and TransferDone with the image's CRC
    // follows.
    auto done = act(t, DfuTransferDataReply{0x22, 61});
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Send Transfer Done"));
    // Addressed to whoever sent the last TransferData reply.
    EXPECT_EQ(done.command, *build_transfer_done_cmd(0x22, dfu_image_crc32(image), PT::Modbus));
    EXPECT_FALSE(done.progress);
    EXPECT_FALSE(done.state);

    // A DeviceInfo reply in the middle starts over, addressed to the slave.
    auto again = act(t, DfuDeviceInfo{0x22, "1.0.0", "1.0.0"});
    EXPECT_EQ(again.state, torva::DfuState::Starting);
    EXPECT_EQ(again.command, *build_start_upgrade_cmd(1, 61, PT::Modbus));
}

TEST(DfuReplies, EndsAndTheirLogLines) {
    const Bytes image = random_bytes(130);
    // The two transfers differ only in protocol and link, so differences in the log lines below
    // come from those alone.
    const DfuTransfer serial{image, dfu_image_crc32(image), 0x7F, PT::Modbus, DfuLink::Serial};
    const DfuTransfer can{image, dfu_image_crc32(image), 0x7F, PT::CanFd, DfuLink::Can};
    LogCapture log;

    // An exit reply ends the update and leaves nothing to send. On the serial link it is logged as
    // an Error with the reason's name, where 9 has none and becomes "InvalidReason"; on CAN reason
    // 3 gives an Info line with the bare number.
    auto exit3 = act(serial, DfuExitUpgradeReply{0x7F, 3});
    EXPECT_EQ(exit3.end, torva::DfuState::Aborted);
    EXPECT_TRUE(exit3.command.empty());
    act(serial, DfuExitUpgradeReply{0x7F, 9});
    act(can, DfuExitUpgradeReply{0x7F, 3});
    EXPECT_TRUE(contains(log.at(log::Level::Error),
                         "Device ID: 0x7f, Exit Upgrade with reason: 3 (\"FirmwareFileCorrupted\")"));
    EXPECT_TRUE(
        contains(log.at(log::Level::Error), "Device ID: 0x7f, Exit Upgrade with reason: 9 (\"InvalidReason\")"));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Device ID: 0x7f, Exit Upgrade: 3"));

    EXPECT_EQ(act(can, DfuTransferDoneReply{0x7F, 0}).end, torva::DfuState::Completed);
    // Only the status separates this from the completed case above: 0 completes, while 5 aborts
    // and also fills in a failure that carries the number.
    auto failed = act(can, DfuTransferDoneReply{0x7F, 5});
    EXPECT_EQ(failed.end, torva::DfuState::Aborted);
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->message, "Transfer done failed, status: 5");

    // A refused start changes no state by itself; it is answered with an ExitUpgrade command
    // giving reason 4.
    auto refused = act(serial, DfuStartUpgradeReply{0x7F, 7});
    EXPECT_FALSE(refused.state);
    EXPECT_EQ(refused.command, *build_exit_upgrade_cmd(0x7F, 4, PT::Modbus));
    EXPECT_TRUE(contains(log.at(log::Level::Info), "Start Upgrade: failed, status: 7"));
}

// The sink on a real port half: what it writes shows in the serial_write log lines.
class DfuSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = TransferPort::open(line.path(), 115200);
        ASSERT_TRUE(opened) << opened.error().message;
        port = *opened;
        // Copies of a stop_source share one stop state, so a stop requested through the session is
        // visible in the test's own source and in the tokens taken from it.
        session->listen_token = stop;
        // Hooks and state are set under the session's lock. The hooks go in first, so the switch
        // to Transfer already reaches the state hook.
        session->locked([&] {
            session->state_hook =
                std::make_shared<const DfuStateHook>([this](torva::DfuState s) { states.push_back(s); });
            session->progress_hook = std::make_shared<const DfuProgressHook>([this](float p) { progress.push_back(p); });
            session->set_state(torva::DfuState::Transfer);
        });
        // Drops the Transfer entry made by the setup, leaving only what a test itself causes.
        states.clear();
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (auto &l : log.at(log::Level::Debug))
            if (l.starts_with("serial_write ")) out.push_back(l);
        return out;
    }

    // Members are destroyed in reverse order, so the capture outlives the line and the fixture's
    // hold on the port, and the port is let go before its line closes.
    LogCapture log;
    sim::PtyLine line;
    std::shared_ptr<TransferPort> port;
    std::shared_ptr<DfuSession> session = std::make_shared<DfuSession>();
    std::stop_source stop;
    std::vector<torva::DfuState> states;
    std::vector<float> progress;
};

TEST_F(DfuSinkTest, RepliesAfterTheEndChangeNothing) {
    DfuReplySink sink(image_of(random_bytes(100)), port, session, 1, stop.get_token());
    // Setting Aborted also requests the stop, which the next line checks through the shared
    // source.
    session->locked([&] { session->set_state(torva::DfuState::Aborted); }); // as stop_dfu does
    EXPECT_TRUE(stop.stop_requested());
    // One read holds two complete frames, a data reply for offset 0x3C = 60 and a TransferDone
    // with status 0. In a running update they would cause a write and a completion.
    Bytes late = reply_frame(1, {0xF2, 0x00, 0x00, 0x3C});
    auto done = reply_frame(1, {0xF3, 0x00});
    late.insert(late.end(), done.begin(), done.end());
    sink(late);
    EXPECT_EQ(states, (std::vector<torva::DfuState>{torva::DfuState::Aborted}));
    EXPECT_TRUE(writes().empty());
    auto debug = log.at(log::Level::Debug);
    // The count is two because each frame is dropped with its own line, not the read as a whole.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "[1] DFU reply ignored: the update has ended"), 2);
}

TEST_F(DfuSinkTest, AnswersEachReplyOfOneReadInOrder) {
    const Bytes image = random_bytes(200);
    DfuReplySink sink(image_of(image), port, session, 1, stop.get_token());
    // Noise, a reply from another address, then a reply split across two reads.
    Bytes read1{0x00, 0x42};
    // The payloads ask for offsets 0x3C = 60 and 0x78 = 120. The first comes from 0x22 and is
    // still answered.
    auto a = reply_frame(0x22, {0xF2, 0x00, 0x00, 0x3C});
    auto b = reply_frame(0x01, {0xF2, 0x00, 0x00, 0x78});
    read1.insert(read1.end(), a.begin(), a.end());
    // Only A5 01 04 of the second reply is in this read, so the sink has to keep these three bytes
    // until the next call.
    read1.insert(read1.end(), b.begin(), b.begin() + 3);
    sink(read1);
    ASSERT_EQ(writes().size(), 1u);
    sink(Bytes(b.begin() + 3, b.end()));
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    // Both chunks go to the slave, in the order asked: offset 60, then 120.
    EXPECT_TRUE(w[0].starts_with("serial_write 68 bytes: [A5, 01, 40, F2, 00, 00, 3C,")) << w[0];
    EXPECT_TRUE(w[1].starts_with("serial_write 68 bytes: [A5, 01, 40, F2, 00, 00, 78,")) << w[1];
    EXPECT_TRUE(states.empty()) << "Transfer is reported once, not per chunk";
    // Each value is the requested offset plus the 60 bytes being sent, over the image size of 200.
    EXPECT_EQ(progress, (std::vector<float>{120.0f / 200.0f, 180.0f / 200.0f}));
}

// The port gives out mid-transfer (the adapter was pulled): the update ends
// in Aborted with an Error line instead of waiting for replies for ever; an
// update that was stopped first is left as it is.
TEST(DfuSink, APortThatEndsMidTransferAbortsARunningUpdate) {
    for (bool stopped_first : {false, true}) {
        SCOPED_TRACE(stopped_first ? "stopped first" : "running");
        LogCapture log;
        auto session = std::make_shared<DfuSession>();
        std::vector<torva::DfuState> seen;
        std::stop_source listen;
        session->locked([&] {
            session->state_hook = std::make_shared<const DfuStateHook>([&](torva::DfuState s) { seen.push_back(s); });
            session->listen_token = listen;
            // Assigned directly, without set_state, so the hook does not run and the list stays
            // empty until an Aborted arrives.
            session->state = torva::DfuState::Transfer;
            if (stopped_first) session->set_state(torva::DfuState::Aborted); // as stop_dfu does
        });
        // Held by pointer so that the line can be destroyed at a chosen moment while the port
        // stays open.
        auto dying = std::make_unique<sim::PtyLine>();
        auto port = TransferPort::open(dying->path(), 115200);
        ASSERT_TRUE(port) << port.error().message;
        auto sink = std::make_shared<DfuReplySink>(image_of(random_bytes(100)), *port, session, 1, listen.get_token());
        std::thread reader([&] { listen_dfu_replies(*port, listen.get_token(), sink); });
        dying.reset(); // the line hangs up under the reader
        // The join returns only once listening has ended by itself. It also has to come before the
        // checks, because in the running case the reader thread is the one that fills the list.
        reader.join();
        EXPECT_EQ(seen, (std::vector<torva::DfuState>{torva::DfuState::Aborted})); // reported once either way
        EXPECT_EQ(contains(log.at(log::Level::Error), "[1] DFU reply stream ended before the update finished"),
                  !stopped_first);
    }
}
