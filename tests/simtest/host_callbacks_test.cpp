// The host callbacks answer from the model and complete raw operations in each chosen way.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "sim/host_callbacks_sim.h"

using namespace torva::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Tests the host callbacks against a simulated hand in two ways: register reads and writes return
// their result directly, while a raw operation hands its reply to a completion function. That
// function, record, stores what it was given in one list shared by the tests, and the assertions
// compare the entries with framed Modbus replies. A completion may come from another thread, so
// the tests wait for it before they read the list.
struct Completed {
    bool null_reply;
    Bytes bytes;
    int length, status;
    void *context;
    std::thread::id thread;
};
std::mutex completed_mutex;
std::vector<Completed> completed;

// Copies the reply only when there is a pointer and a positive length, but keeps the length as
// given. A null reply with length 9 and a reply with length -1 thus both leave bytes empty and
// stay distinguishable.
void record(const uint8_t *reply, int length, int status, void *context) {
    std::lock_guard lock(completed_mutex);
    Completed c{reply == nullptr, {}, length, status, context, std::this_thread::get_id()};
    if (reply && length > 0) c.bytes.assign(reply, reply + length);
    completed.push_back(c);
}

// Takes the frame by value, so the CRC goes on a copy: the 7 bytes of a two-register reply become
// 9.
Bytes framed(Bytes frame) {
    append_crc(frame);
    return frame;
}

class HostCallbacksSim : public ::testing::Test {
  protected:
    void SetUp() override {
        model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
        model.set(1, Bank::Holding, 10, {0x1234, 0xABCD});
        model.set(1, Bank::Input, 20, {5, 6, 7});
        // The list is global and would otherwise carry completions over from the previous test.
        completed.clear();
    }
    int operate(const Bytes &frame) {
        return HostCallbacks::operation(frame.data(), static_cast<int>(frame.size()), &record, &marker);
    }
    HandModel model;
    HostCallbacks host{model};
    int marker = 0;
    // Asks slave 1 for two holding registers from address 10, the pair set in SetUp, so the good
    // reply carries 4 data bytes: 0x1234, then 0xABCD.
    const Bytes read_request = framed({1, 3, 0, 10, 0, 2});
    const Bytes good = framed({1, 3, 4, 0x12, 0x34, 0xAB, 0xCD});
};

TEST_F(HostCallbacksSim, RegisterCallbacksServeTheModelAndLogTheirCarrier) {
    uint16_t out[3] = {};
    EXPECT_EQ(HostCallbacks::read_input(1, 20, out, 3), 0);
    EXPECT_EQ((std::vector<uint16_t>(out, out + 3)), (std::vector<uint16_t>{5, 6, 7}));
    const uint16_t values[] = {9, 8};
    EXPECT_EQ(HostCallbacks::write(1, 30, values, 2), 0);
    EXPECT_EQ(model.get(1, Bank::Holding, 30, 2), (std::vector<uint16_t>{9, 8}));
    EXPECT_EQ(HostCallbacks::read_holding(9, 0, out, 1), -1) << "no hand 9";
    // The forced result lasts for one call: the next read gets -5, the one after it succeeds.
    host.set_register_result(-5, 1);
    EXPECT_EQ(HostCallbacks::read_holding(1, 10, out, 1), -5);
    EXPECT_EQ(HostCallbacks::read_holding(1, 10, out, 1), 0);
    EXPECT_EQ(out[0], 0x1234);

    auto log = model.log().entries();
    // One write and four reads, the read of absent hand 9 and the forced failure included.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].carrier, Carrier::ReadCallback);
    EXPECT_EQ(log[0].function, 4);
    EXPECT_EQ(log[1].carrier, Carrier::WriteCallback);
    EXPECT_EQ(log[1].values, (std::vector<uint16_t>{9, 8}));
}

TEST_F(HostCallbacksSim, OperationRepliesInEachShapeInline) {
    Bytes bad_crc = good;
    bad_crc.back() ^= 0xFF;
    struct Case {
        Reply reply;
        Bytes bytes;
        int length, status;
        bool null_reply;
    } cases[] = {
        {Reply::Good, good, 9, 0, false},
        {Reply::BadCrc, bad_crc, 9, 0, false},
        {Reply::WrongSlave, framed({2, 3, 4, 0x12, 0x34, 0xAB, 0xCD}), 9, 0, false},
        {Reply::ExceptionFunction, framed({1, 0x83, 4, 0x12, 0x34, 0xAB, 0xCD}), 9, 0, false},
        {Reply::FailedStatus, good, 9, 7, false},
        {Reply::Short, Bytes(good.begin(), good.begin() + 5), 5, 0, false},
        {Reply::NegativeLength, {}, -1, 0, false},
        {Reply::NullReply, {}, 9, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        completed.clear();
        // The last argument limits the shape to one operation.
        host.set_completion(When::Inline, c.reply, 1);
        ASSERT_EQ(operate(read_request), 0);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].bytes, c.bytes);
        EXPECT_EQ(completed[0].length, c.length);
        EXPECT_EQ(completed[0].status, c.status);
        EXPECT_EQ(completed[0].null_reply, c.null_reply);
        EXPECT_EQ(completed[0].context, &marker);
    }
    // Register 11 is the second one the request covers, so the whole read is refused: function 3
    // comes back as 0x83 with code 2.
    model.set_exception(1, 11, 2);
    ASSERT_EQ(operate(read_request), 0);
    EXPECT_EQ(completed.back().bytes, framed({1, 0x83, 2})) << "back to Good after one use";
    ASSERT_EQ(operate(framed({7, 3, 0, 10, 0, 2})), 0);
    EXPECT_EQ(completed.back().status, -1) << "no hand 7 answers";
}

TEST_F(HostCallbacksSim, OperationCompletesWhenAsked) {
    auto deadline = [] { return Clock::now() + 2s; };
    host.set_completion(When::Later);
    ASSERT_EQ(operate(read_request), 0);
    ASSERT_TRUE(host.wait_completions(1, deadline()));
    EXPECT_NE(completed[0].thread, std::this_thread::get_id());

    host.set_completion(When::Twice);
    ASSERT_EQ(operate(read_request), 0);
    EXPECT_EQ(host.completions(), 2u) << "first one inline";
    // Waiting for the second completion keeps the counts below exact.
    ASSERT_TRUE(host.wait_completions(3, deadline()));

    host.set_completion(When::Held);
    ASSERT_EQ(operate(read_request), 0);
    EXPECT_EQ(host.completions(), 3u);
    EXPECT_EQ(host.release_held(), 1u);
    EXPECT_EQ(completed.back().bytes, good);

    host.set_completion(When::Refused);
    EXPECT_EQ(operate(read_request), -1);
    EXPECT_EQ(host.completions(), 4u);
    // Four requests and four completions: Twice gave two, Refused none.
    EXPECT_EQ(model.log().size(), 4u) << "the refused request is logged too";
}

} // namespace
