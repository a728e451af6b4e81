/*
 * Tests the raw Modbus path, in which the library builds a frame, hands it to a host callback and
 * checks the reply given to a completion function, and the simpler register callbacks beside it. A
 * global script decides what the stub host answers, from which thread, how many times, and whether
 * it refuses. Each raw test sets the script and then calls the operation, which returns the
 * decoded registers or an error. The script keeps the last completion and its context, so a test
 * can also complete an operation after it has ended.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/crc.h"
#include "link/host_callbacks.h"
#include "log_capture.h"

using namespace torva;
using torva::testing_support::LogCapture;

namespace {

// Appends the CRC low byte first, so a test can damage one part of a reply and still get past the
// CRC check.
std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
    uint16_t c = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
    return f;
}

// The reply the host callback below hands back, and how.
struct HostScript {
    std::vector<uint8_t> reply;
    const uint8_t *reply_ptr = nullptr; // overrides reply.data() when set_null
    // Passes a null pointer in place of the reply bytes; the length is still passed as scripted.
    bool set_null = false;
    // Lets the reported length disagree with the buffer, such as -4.
    int len_override = 0;
    bool use_len_override = false;
    int status = 0;
    // Non-zero makes the stub refuse the operation without completing it.
    int result = 0;
    enum class Mode { Inline, Thread, Twice, Never } mode = Mode::Inline;
    // Still empty after an operation when the frame was refused before it reached the host.
    std::vector<uint8_t> seen_frame;
    ModbusOperationCompletion completion = nullptr;
    void *context = nullptr;
};
HostScript g_script;

// The script is read in full before the completion is called. In Thread mode the test is still
// waiting at that point, so it cannot change the script underneath this.
void complete_once() {
    const uint8_t *p = g_script.set_null ? nullptr : g_script.reply.data();
    int len = g_script.use_len_override ? g_script.len_override : static_cast<int>(g_script.reply.size());
    g_script.completion(p, len, g_script.status, g_script.context);
}

int host_operation(const uint8_t *frame, int len, ModbusOperationCompletion done, void *ctx) {
    g_script.seen_frame.assign(frame, frame + len);
    g_script.completion = done;
    g_script.context = ctx;
    // Comes after the completion and context are stored, so a test can still complete an operation
    // the host has refused.
    if (g_script.result != 0) return g_script.result;
    switch (g_script.mode) {
    case HostScript::Mode::Inline: complete_once(); break;
    case HostScript::Mode::Twice:
        complete_once();
        complete_once();
        break;
    case HostScript::Mode::Thread: std::thread([] { complete_once(); }).detach(); break;
    case HostScript::Mode::Never: break;
    }
    return 0;
}

class RawOperation : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh script for each test, since a mode or override left over would change the next
        // test's replies.
        g_script = HostScript{};
        set_operation_callback(&host_operation);
    }
    void TearDown() override { set_operation_callback(nullptr); }
    std::vector<uint8_t> read_frame() {
        // Slave 1, function 3, two registers from 0x10: a valid reply therefore carries a byte
        // count of 4 and is 3 + 4 + 2 = 9 bytes long.
        return *encode_modbus_rtu_request({ModbusRequest::Kind::ReadHolding, 0x10, 2, {}}, 1);
    }
};

} // namespace

TEST(EncodeRequest, FramesOfEachKind) {
    auto read = encode_modbus_rtu_request({ModbusRequest::Kind::ReadHolding, 0, 1, {}}, 1);
    EXPECT_EQ(*read, (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    // The request's count field is 0 here; the frame's count comes from the three values. The size
    // is 7 header bytes + 6 data bytes + 2 CRC bytes = 15.
    auto multi = encode_modbus_rtu_request({ModbusRequest::Kind::WriteMultiple, 0x0102, 0, {1, 2, 3}}, 7);
    ASSERT_EQ(multi->size(), 15u);
    EXPECT_EQ((*multi)[1], 16);
    EXPECT_EQ((*multi)[5], 3);
    EXPECT_EQ((*multi)[6], 6);
    // The CRC over a frame that includes its own CRC, low byte first, is zero.
    EXPECT_EQ(crc16_modbus(*multi), 0);
    auto single = encode_modbus_rtu_request({ModbusRequest::Kind::WriteSingle, 5, 0, {0xABCD}}, 2);
    EXPECT_EQ(*single, with_crc({2, 6, 0, 5, 0xAB, 0xCD}));
    // 128 registers are 256 data bytes, one more than the byte-count field can hold.
    auto too_long = encode_modbus_rtu_request(
        {ModbusRequest::Kind::WriteMultiple, 0, 0, std::vector<uint16_t>(128, 1)}, 1);
    EXPECT_FALSE(too_long);
}

TEST_F(RawOperation, ReplyChecksTable) {
    LogCapture log;
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        int status;
        std::string error; // empty: success
    };
    // Each bad reply fails one check while its CRC is right, except in the CRC and status rows. A
    // 5-byte exception reply stops at the length check; with one more byte it gets as far as the
    // function code, where 0x83 is 131. The status row's two bytes have no valid CRC, yet the
    // error names the status, so that is looked at first.
    const std::vector<Case> cases = {
        {"good", with_crc({1, 3, 4, 0x01, 0x02, 0x03, 0x04}), 0, ""},
        {"swapped crc",
         [] {
             auto f = with_crc({1, 3, 4, 0x01, 0x02, 0x03, 0x04});
             // Bytes 7 and 8 are the CRC of the 9-byte reply, so this turns it into high byte
             // first.
             std::swap(f[7], f[8]);
             return f;
         }(),
         0, "CRC mismatch"},
        {"wrong slave", with_crc({2, 3, 4, 1, 2, 3, 4}), 0, "Slave ID mismatch: expected 1, got 2"},
        {"exception 5 bytes", with_crc({1, 0x83, 2}), 0, "Received data length is less than 6 bytes"},
        {"exception 6 bytes", with_crc({1, 0x83, 2, 0}), 0, "Function code mismatch: expected 3, got 131"},
        {"odd byte count", with_crc({1, 3, 3, 1, 2, 3}), 0, "Received data length is not even"},
        {"byte count mismatch", with_crc({1, 3, 6, 1, 2, 3, 4}), 0, "Byte count mismatch: expected 4, got 6"},
        {"status", {1, 2}, 7, "Modbus operation failed with status: 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_script.reply = c.reply;
        g_script.status = c.status;
        auto r = callback_modbus_operation(read_frame());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // Registers arrive high byte first: 01 02 becomes 0x0102.
            EXPECT_EQ(*r, (std::vector<uint16_t>{0x0102, 0x0304}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    auto warns = log.at(log::Level::Warn);
    EXPECT_NE(std::find(warns.begin(), warns.end(), "Received data slave ID 2 does not match expected slave ID 1"),
              warns.end());
}

TEST_F(RawOperation, WriteRepliesMustEchoTheRequest) {
    // The value 300 is 0x012C, so the first altered reply below, ending in 01 2D, claims that 301
    // was written.
    auto frame = *encode_modbus_rtu_request({ModbusRequest::Kind::WriteSingle, 5, 0, {300}}, 1);
    g_script.reply = frame; // exact echo
    auto ok = callback_modbus_operation(frame);
    ASSERT_TRUE(ok);
    // A write has no registers to return, so success is an empty vector.
    EXPECT_TRUE(ok->empty());
    g_script.reply = with_crc({1, 6, 0, 5, 0x01, 0x2D});
    EXPECT_EQ(callback_modbus_operation(frame).error().message, "Modbus write response does not echo the request");
    // The right value with one extra byte and a matching CRC: the length has to agree as well.
    g_script.reply = with_crc({1, 6, 0, 5, 0x01, 0x2C, 0});
    EXPECT_EQ(callback_modbus_operation(frame).error().message, "Modbus write response does not echo the request");
}

TEST_F(RawOperation, HostSideFailuresAndBadLengthsAreRefusedSafely) {
    EXPECT_EQ(callback_modbus_operation({1, 3, 0, 0, 0}).error().message,
              "Modbus operation values must have at least 6 elements");
    EXPECT_TRUE(g_script.seen_frame.empty()); // the host was not called
    g_script.result = -1;
    EXPECT_EQ(callback_modbus_operation(read_frame()).error().message, "Modbus write operation failed with code: -1");
    // A completion after the refusal is harmless.
    g_script.reply = with_crc({1, 3, 4, 1, 2, 3, 4});
    // Uses the context of the refused call, which has already returned, so that context must still
    // be usable or be recognised as finished.
    complete_once();
    g_script.result = 0;
    g_script.use_len_override = true;
    g_script.len_override = -4;
    EXPECT_FALSE(callback_modbus_operation(read_frame()));
    // The length of 9 would suit this request, which leaves the null pointer as the reason to
    // fail.
    g_script.set_null = true;
    g_script.len_override = 9;
    EXPECT_FALSE(callback_modbus_operation(read_frame()));
    set_operation_callback(nullptr);
    EXPECT_EQ(callback_modbus_operation(read_frame()).error().message, "Modbus write callback not set");
}

TEST_F(RawOperation, CompletionFromAnotherThreadOrTwiceOrLate) {
    g_script.reply = with_crc({1, 3, 4, 0, 7, 0, 8});
    // The operation has to block until the detached thread completes it, because the stub itself
    // returns at once.
    g_script.mode = HostScript::Mode::Thread;
    auto r = callback_modbus_operation(read_frame());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint16_t>{7, 8}));
    g_script.mode = HostScript::Mode::Twice;
    ASSERT_TRUE(callback_modbus_operation(read_frame()));
    complete_once(); // a third, late completion after the result was taken
    g_script.mode = HostScript::Mode::Inline;
    // A new operation still gets its own result, so the late completion has not been carried over
    // into it.
    EXPECT_TRUE(callback_modbus_operation(read_frame()));
}

namespace {
// Reports success without writing, so the zeros expected below show that the library clears the
// buffer before the call.
int read_cb_zero(uint8_t, uint16_t, uint16_t *, uint16_t) { return 0; }
int read_cb_fail(uint8_t, uint16_t, uint16_t *, uint16_t) { return -1; }
int write_cb_fail(uint8_t, uint16_t, const uint16_t *, uint16_t) { return 3; }
} // namespace

// Does not use the fixture, so it removes its own callbacks. The input callback is not set here,
// and the check on it relies on earlier tests having removed theirs.
TEST(HostRegisterCallbacks, ResultsAndNotSetTexts) {
    set_read_holding_callback(&read_cb_zero);
    EXPECT_EQ(*invoke_modbus_read_holding_callback(1, 0, 3), (std::vector<uint16_t>{0, 0, 0}));
    set_read_holding_callback(&read_cb_fail);
    EXPECT_EQ(invoke_modbus_read_holding_callback(1, 0, 3).error().message, "Modbus read holding callback error: -1");
    set_read_holding_callback(nullptr);
    EXPECT_EQ(invoke_modbus_read_holding_callback(1, 0, 3).error().message, "Modbus read holding callback not set");
    EXPECT_EQ(invoke_modbus_read_input_callback(1, 0, 3).error().message, "Modbus read input callback not set");
    const uint16_t v[] = {1};
    EXPECT_EQ(invoke_modbus_write_callback(1, 0, v).error().message, "Modbus write callback not set");
    set_write_callback(&write_cb_fail);
    // The stub returns 3, but unlike the read error this text does not include the code.
    EXPECT_EQ(invoke_modbus_write_callback(1, 0, v).error().message, "Modbus write callback error");
    set_write_callback(nullptr);
}
