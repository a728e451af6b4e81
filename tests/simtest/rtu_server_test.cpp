// The simulated RTU line answers raw requests written to its pseudo-terminal
// through a plain termios descriptor, independent of the library's client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"

using namespace torva::sim;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes framed(Bytes frame) {
    append_crc(frame);
    return frame;
}

class RtuLine : public ::testing::Test {
  protected:
    void SetUp() override {
        model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
        model.add_slave(2, HARDWARE_TYPE_VORN1_BASIC);
        model.set(1, Bank::Holding, 10, {0x1234, 0xABCD});
        model.set(1, Bank::Input, 3000, {0x0102, 0x0304, 0x0506});
        fd = open(line.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        cfsetspeed(&tio, B460800);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    }
    void TearDown() override { close(fd); }

    // Sends `request` and collects what arrives until `want` bytes are there or `wait` passes.
    Bytes exchange(const Bytes &request, size_t want, Clock::duration wait = 1s) {
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        Bytes got;
        auto deadline = Clock::now() + wait;
        while (got.size() < want && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            uint8_t buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    HandModel model;
    RtuServer line{model};
    int fd = -1;
};

TEST_F(RtuLine, AnswersEachFunctionFromTheModelAndLogsIt) {
    struct Case {
        Bytes request, reply;
        uint8_t function;
        uint16_t address, count;
    } cases[] = {
        {{1, 3, 0, 10, 0, 2}, {1, 3, 4, 0x12, 0x34, 0xAB, 0xCD}, 3, 10, 2},
        {{1, 4, 0x0B, 0xB8, 0, 3}, {1, 4, 6, 1, 2, 3, 4, 5, 6}, 4, 3000, 3},
        {{1, 6, 0, 20, 0xBE, 0xEF}, {1, 6, 0, 20, 0xBE, 0xEF}, 6, 20, 1},
        {{1, 16, 0, 30, 0, 2, 4, 0, 7, 0, 8}, {1, 16, 0, 30, 0, 2}, 16, 30, 2},
        {{1, 3, 0xFF, 0xFF, 0, 2}, {1, 0x83, 2}, 3, 0xFFFF, 2}, // past the last register
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        model.log().clear();
        Bytes want = framed(c.reply);
        EXPECT_EQ(exchange(framed(c.request), want.size()), want);
        auto log = model.log().entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rate, 460800u);
        EXPECT_EQ(log[0].slave, 1);
        EXPECT_EQ(log[0].function, c.function);
        EXPECT_EQ(log[0].address, c.address);
        EXPECT_EQ(log[0].count, c.count);
    }
    EXPECT_EQ(model.get(1, Bank::Holding, 20), 0xBEEF);
    EXPECT_EQ(model.get(1, Bank::Holding, 30, 2), (std::vector<uint16_t>{7, 8}));
}

TEST_F(RtuLine, FaultKnobsShapeTheReply) {
    const Bytes request = framed({2, 3, 0, 10, 0, 1});
    const Bytes good = framed({2, 3, 2, 0, 0});
    Bytes wrong_slave = framed({3, 3, 2, 0, 0});
    Bytes bad_crc = good;
    bad_crc.back() ^= 0xFF;
    struct Case {
        const char *name;
        Faults faults;
        Bytes reply;
    } cases[] = {
        {"bad crc", {.bad_crc = true}, bad_crc},
        {"wrong slave", {.wrong_slave = true}, wrong_slave},
        {"short", {.cut = 3}, Bytes(good.begin(), good.end() - 3)},
        {"chunks", {.chunk = 2}, good},
        {"delayed", {.delay = 30ms}, good},
        {"silent", {.silent = true}, {}},
        {"refused", {.exception = 6}, framed({2, 0x83, 6})},
        // A line whose thread is held up (here 30 ms before it queues the
        // reply) past a reply's time by more than allowed loses the reply.
        {"lost when late", {.lost_if_late = 5ms, .before_reply = [] { std::this_thread::sleep_for(30ms); }}, {}},
        {"late but in time", {.lost_if_late = 100ms, .before_reply = [] { std::this_thread::sleep_for(30ms); }}, good},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model.set_faults(2, c.faults, 1);
        EXPECT_EQ(exchange(request, std::max<size_t>(c.reply.size(), 1), c.reply.empty() ? 150ms : 1s), c.reply);
        EXPECT_EQ(exchange(request, good.size()), good) << "faults last one request";
    }
}

TEST_F(RtuLine, DropsBadFramesUnloggedAndRecovers) {
    Bytes bad_crc = framed({1, 3, 0, 10, 0, 1});
    bad_crc.back() ^= 1;
    EXPECT_TRUE(exchange(bad_crc, 1, 100ms).empty());
    EXPECT_TRUE(exchange({1, 3, 0}, 1, 2 * kFrameGap).empty()); // cut short, then silence
    // Bytes written here count from when the server reads them: let it have
    // them before the silence that follows is timed.
    const auto limit = Clock::now() + 10s;
    while (line.received_bytes() < bad_crc.size() + 3 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(line.received_bytes(), bad_crc.size() + 3);
    std::this_thread::sleep_for(2 * kFrameGap); // the silence itself
    EXPECT_EQ(exchange(framed({1, 3, 0, 10, 0, 1}), 7), framed({1, 3, 2, 0x12, 0x34}));
    EXPECT_EQ(model.log().size(), 1u);
}

TEST_F(RtuLine, ExceptionCodeForAnyRequestTouchingTheRegister) {
    model.set_exception(1, 11, 4);
    EXPECT_EQ(exchange(framed({1, 3, 0, 10, 0, 2}), 5), framed({1, 0x83, 4}));
    EXPECT_EQ(exchange(framed({1, 6, 0, 11, 0, 1}), 5), framed({1, 0x86, 4}));
    EXPECT_EQ(model.get(1, Bank::Holding, 11), 0xABCD) << "a refused write changes nothing";
    EXPECT_EQ(exchange(framed({1, 3, 0, 10, 0, 1}), 7), framed({1, 3, 2, 0x12, 0x34}));
    model.set_exception(1, 11, 0);
    EXPECT_EQ(exchange(framed({1, 3, 0, 11, 0, 1}), 7), framed({1, 3, 2, 0xAB, 0xCD}));
}

// A hand that is late with one reply still takes in the requests after it,
// and answers them in turn, after the late one; another hand on the line is
// not held up by it.
TEST_F(RtuLine, ALateReplyComesAfterTheTryAndItsHandAnswersInTurn) {
    // Late by far more than a busy machine may hold this thread up between
    // the requests, so the other hand's reply always comes first.
    constexpr auto kLate = 1s;
    model.set(2, Bank::Holding, 10, {0x5678});
    model.set_faults(1, {.delay = kLate}, 1);
    auto sent = Clock::now();
    const Bytes late = framed({1, 3, 2, 0x12, 0x34});
    EXPECT_TRUE(exchange(framed({1, 3, 0, 10, 0, 1}), 1, 100ms).empty());
    const Bytes other_hand = framed({2, 3, 2, 0x56, 0x78});
    EXPECT_EQ(exchange(framed({2, 3, 0, 10, 0, 1}), other_hand.size()), other_hand);
    const Bytes in_turn = framed({1, 3, 2, 0xAB, 0xCD});
    Bytes both = late;
    both.insert(both.end(), in_turn.begin(), in_turn.end());
    EXPECT_EQ(exchange(framed({1, 3, 0, 11, 0, 1}), both.size(), 2 * kLate), both);
    EXPECT_GE(Clock::now() - sent, kLate);
    EXPECT_EQ(model.log().size(), 3u); // all taken in while the first reply waited
}

TEST_F(RtuLine, HandWithOwnRateIgnoresOtherRatesButIsLogged) {
    model.set_own_rate(1, 115200);
    EXPECT_TRUE(exchange(framed({1, 3, 0, 10, 0, 1}), 1, 150ms).empty());
    // On a busy machine the hand may log the request after the wait ends.
    ASSERT_TRUE(model.log().wait_for([](auto &log) { return log.size() == 1; }, 5s));
    EXPECT_EQ(model.log().entries()[0].rate, 460800u);
    EXPECT_EQ(line.line_rate(), 460800u);
    model.set_own_rate(1, 460800);
    EXPECT_EQ(exchange(framed({1, 3, 0, 10, 0, 1}), 7).size(), 7u);
}

TEST_F(RtuLine, WriteHookSeesWritesAndLogCanBeAwaited) {
    std::vector<uint16_t> seen;
    model.on_write([&](uint8_t, uint16_t address, std::span<const uint16_t> values) {
        seen.assign(values.begin(), values.end());
        model.set(1, Bank::Input, address, values[0] + 1); // behaviour attached to a write
    });
    Bytes request = framed({1, 6, 0, 40, 0, 5});
    ASSERT_EQ(write(fd, request.data(), request.size()), 8);
    EXPECT_TRUE(model.log().wait_for(
        [](auto &log) { return log.size() == 1 && log[0].values == std::vector<uint16_t>{5}; }, 1s));
    EXPECT_EQ(seen, std::vector<uint16_t>{5});
    EXPECT_EQ(model.get(1, Bank::Input, 40), 6);
}

TEST(HandModelText, PacksTwoCharactersPerRegisterHighByteFirst) {
    HandModel model;
    model.add_slave(5, HARDWARE_TYPE_VORN2_TOUCH);
    model.set_identity(5, {.serial_number = "QVMRL1", .firmware = "v1.2.3", .sku = 2, .touch_vendor = 3});
    EXPECT_EQ(model.get(5, Bank::Input, kSerialNumberRegister, 4), (std::vector<uint16_t>{0x5156, 0x4D52, 0x4C31, 0}));
    EXPECT_EQ(model.text(5, Bank::Input, kFirmwareRegister, kIdentityTextRegisters), "v1.2.3");
    EXPECT_EQ(model.get(5, Bank::Holding, kSkuRegister), 2);
    EXPECT_EQ(model.get(5, Bank::Holding, kTouchVendorRegister), 3);
    EXPECT_THROW(model.get(6, Bank::Input, 0), std::out_of_range);
}

} // namespace
