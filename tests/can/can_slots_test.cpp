// The CAN send and receive slots: host callbacks, installed backends, and the
// checks on what a host hands back.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "can/can_slots.h"
#include "core/log.h"
#include "qv_torva_sdk.h"

using namespace torva;

namespace {

struct Sent {
    uint8_t slave;
    uint32_t id;
    std::vector<uint8_t> data;
};
std::vector<Sent> g_sent;
int g_tx_result = 0;
size_t g_rx_len = 0;
uint32_t g_rx_id = 0;
int g_rx_result = 0;

int record_tx(uint8_t slave, uint32_t id, const uint8_t *data, size_t len) {
    g_sent.push_back({slave, id, {data, data + len}});
    return g_tx_result;
}

// Fills the whole buffer with 0xAB and reports g_rx_len bytes on g_rx_id.
int scripted_rx(uint8_t, uint32_t, uint8_t, uint32_t *out_id, uint8_t *buffer, size_t *out_len) {
    std::fill(buffer, buffer + 512, 0xAB);
    *out_id = g_rx_id;
    *out_len = g_rx_len;
    return g_rx_result;
}

int silent_rx(uint8_t, uint32_t, uint8_t, uint32_t *, uint8_t *, size_t *) { return 0; }

class CanSlots : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init_logging_with_options_impl(3, 0); // Debug
        log::set_observer([this](log::Level level, std::string_view, std::string_view msg) {
            std::lock_guard lock(mutex_);
            if (level == log::Level::Debug) debug_.emplace_back(msg);
        });
        g_sent.clear();
    }
    void TearDown() override { log::set_observer(nullptr); }

    std::vector<std::string> debug_lines() {
        std::lock_guard lock(mutex_);
        return debug_;
    }

    std::mutex mutex_;
    std::vector<std::string> debug_;
};

} // namespace

TEST_F(CanSlots, SendGivesTheHostAtLeastOneByteAndLogsIt) {
    set_can_tx_callback(&record_tx);
    ASSERT_TRUE(can_send(1, 0xD6, std::vector<uint8_t>{0x0A, 0x01}));
    ASSERT_TRUE(can_send(0x7E, 0x7E0108, {}));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].slave, 1);
    EXPECT_EQ(g_sent[0].id, 0xD6u);
    EXPECT_EQ(g_sent[0].data, (std::vector<uint8_t>{0x0A, 0x01}));
    EXPECT_EQ(g_sent[1].data, std::vector<uint8_t>{0});
    auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CAN write: slave_id=0x1, can_id=0xD6, data=[0A, 01]");
    EXPECT_EQ(lines[1], "CAN write: slave_id=0x7E, can_id=0x7E0108, data=[00]");
}

TEST_F(CanSlots, HostCallbackFailuresAreErrors) {
    EXPECT_EQ(can_send(1, 0xD6, {}).error().message, "CAN TX callback not set");
    EXPECT_EQ(can_receive(1, 0xD6, 1).error().message, "CAN FD read callback not set");
    set_can_tx_callback(&record_tx);
    set_can_rx_callback(&scripted_rx);
    g_tx_result = 3;
    g_rx_result = -2;
    EXPECT_EQ(can_send(1, 0xD6, {}).error().message, "CAN TX callback error");
    EXPECT_EQ(can_receive(1, 0xD6, 1).error().message, "CAN FD read callback error");
}

TEST_F(CanSlots, ReceiveTakesExactlyTheReportedBytes) {
    set_can_rx_callback(&scripted_rx);
    g_rx_id = 0xD6;
    g_rx_len = 3;
    auto frame = can_receive(1, 0xD6, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0xD6u);
    EXPECT_EQ(frame->data, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));

    set_can_rx_callback(&silent_rx); // returns 0 and reports nothing
    frame = can_receive(1, 0xD6, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0u);
    EXPECT_TRUE(frame->data.empty());
}

// A host that claims more than it can have delivered is refused: more than its
// 512-byte buffer, or more than one CAN FD frame holds when one frame was asked.
TEST_F(CanSlots, ReceiveRefusesImpossibleLengths) {
    set_can_rx_callback(&scripted_rx);
    g_rx_id = 0x5E;
    struct Case {
        size_t len;
        uint8_t frames;
        bool ok;
    };
    for (auto c : {Case{600, 0, false}, Case{513, 0, false}, Case{512, 0, true}, Case{65, 1, false},
                   Case{64, 1, true}, Case{200, 0, true}}) {
        g_rx_len = c.len;
        auto frame = can_receive(1, 0x5E, c.frames);
        EXPECT_EQ(frame.has_value(), c.ok) << c.len << " bytes, " << int(c.frames) << " frames";
        if (frame) {
            EXPECT_EQ(frame->data.size(), c.len);
        }
    }
}

TEST_F(CanSlots, InstalledBackendsReplaceTheHostCallbacks) {
    set_can_tx_callback(&record_tx);
    set_can_rx_callback(&silent_rx);
    std::vector<uint32_t> backend_sent, discarded;
    set_can_send_backend([&](uint8_t, uint32_t id, std::vector<uint8_t> data) -> Result<void> {
        backend_sent.push_back(id);
        EXPECT_EQ(data, std::vector<uint8_t>{0});
        return fail("adapter down");
    });
    set_can_receive_backend(
        [](uint8_t slave, uint32_t id, uint8_t frames) -> Result<CanFrame> {
            return CanFrame{id, {slave, frames}};
        },
        [&](uint32_t id) { discarded.push_back(id); });

    EXPECT_EQ(can_send(2, 0x14E, {}).error().message, "adapter down");
    auto frame = can_receive(2, 0x14E, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, (std::vector<uint8_t>{2, 1}));
    can_discard_pending(0x14E);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(backend_sent, std::vector<uint32_t>{0x14E});
    EXPECT_EQ(discarded, std::vector<uint32_t>{0x14E});
}

TEST(CanHexTexts, FormatHexBytes) {
    std::vector<uint8_t> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(format_hex_bytes(bytes), (std::vector<std::string>{"0x0a", "0xff", "0x00"}));
    EXPECT_EQ(hex_byte_list(bytes), "[0A, FF, 00]");
    EXPECT_EQ(dec_byte_list(bytes), "[10, 255, 0]");
    EXPECT_EQ(hex_byte_list({}), "[]");
}
