// Replies on a UART a little faster than the rate it was given: a prompt
// hand's reply is whole before the request and the reply would take on the
// line at the nominal rate, and it is still the answer to the request just
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "core/crc.h"
#include "link/modbus_rtu.h"
#include "qv_torva_sdk.h"
#include "sim/hand_model.h"
#include "sim/rtu_server.h"
#include "uart_pty.h"

using namespace torva;

namespace {

// A paced line 5 % faster than `baud`, on a clock of its own, to a hand that
// answers every request at once: the reply is readable, whole, at the write
// plus the time request and reply take at 1.05 × baud. Holding registers
// keep what is written (at first 0x1000 + address); an input register reads
// 16 × address + the number of the request, so every read has values of its
// own.
class FastUartHand final : public RtuLine {
  public:
    explicit FastUartHand(uint32_t baud) : baud_(baud) {
        for (size_t a = 0; a < holding.size(); ++a) holding[a] = static_cast<uint16_t>(0x1000 + a);
    }
    std::array<uint16_t, 512> holding{};
    size_t requests = 0;
    Clock::time_point last_written, reply_whole;

    Clock::time_point now() const override { return now_; }
    Result<void> write_all(std::span<const uint8_t> f, Deadline) override {
        const uint8_t function = f[1];
        const uint16_t address = static_cast<uint16_t>(f[2] << 8 | f[3]);
        const uint16_t word = static_cast<uint16_t>(f[4] << 8 | f[5]);
        std::vector<uint8_t> reply(f.begin(), f.begin() + 6);
        if (function == 3 || function == 4) {
            reply.resize(2);
            reply.push_back(static_cast<uint8_t>(2 * word));
            for (uint16_t i = 0; i < word; ++i) {
                const uint16_t a = static_cast<uint16_t>(address + i);
                const uint16_t v = function == 3 ? holding[a] : static_cast<uint16_t>(16 * a + requests);
                reply.push_back(static_cast<uint8_t>(v >> 8));
                reply.push_back(static_cast<uint8_t>(v));
            }
        } else if (function == 6) {
            holding[address] = word;
        } else if (function == 16) {
            for (uint16_t i = 0; i < word; ++i)
                holding[address + i] = static_cast<uint16_t>(f[7 + 2 * i] << 8 | f[8 + 2 * i]);
        }
        const uint16_t crc = crc16_modbus(reply);
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        reply.push_back(static_cast<uint8_t>(crc >> 8));
        // bits / (1.05 × baud) seconds, rounded up to the clock's tick.
        const int64_t bits = static_cast<int64_t>(10 * (f.size() + reply.size()));
        const int64_t ns = (bits * 100'000'000'000 + 105 * int64_t{baud_} - 1) / (105 * int64_t{baud_});
        ++requests;
        last_written = now_;
        reply_whole = now_ + std::chrono::nanoseconds(ns);
        pending_ = std::move(reply);
        return {};
    }
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        if (!*wait_readable(deadline) || pending_.size() > buffer.size()) return size_t{0};
        std::ranges::copy(pending_, buffer.begin());
        const size_t n = pending_.size();
        pending_.clear();
        return n;
    }
    Result<bool> wait_readable(Deadline deadline) override {
        if (!pending_.empty() && reply_whole <= std::max(now_, deadline)) {
            now_ = std::max(now_, reply_whole);
            return true;
        }
        now_ = std::max(now_, deadline);
        return false;
    }
    void discard_input() override {
        if (reply_whole <= now_) pending_.clear();
    }
    uint32_t baud_rate() const override { return baud_; }
    bool paced() const override { return true; }

  private:
    uint32_t baud_;
    std::vector<uint8_t> pending_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

class RtuLineFasterThanItsRate : public ::testing::TestWithParam<uint32_t> {};

// Reads of both banks and of one to thirteen registers, with writes of one
// and of several registers among them: each call takes its own reply to its
// one request, the moment that reply is whole.
TEST_P(RtuLineFasterThanItsRate, EveryCallTakesItsOwnPromptReplyInOneRoundTrip) {
    auto line = std::make_unique<FastUartHand>(GetParam());
    FastUartHand &hand = *line;
    ModbusRtuClient client(std::move(line), 1);
    std::array<uint16_t, 512> holding = hand.holding;
    for (size_t call = 0; call < 300; ++call) {
        SCOPED_TRACE(::testing::Message() << "call " << call);
        RtuOutcome out;
        std::vector<uint16_t> expected;
        if (call % 100 == 40) {
            const uint16_t address = static_cast<uint16_t>(100 + call % 16), value = static_cast<uint16_t>(0x4000 + call);
            out = client.write_single_register(address, value);
            holding[address] = value;
        } else if (call % 100 == 81) {
            std::vector<uint16_t> values;
            for (size_t i = 0; i < 1 + call % 5; ++i) values.push_back(static_cast<uint16_t>(0x5000 + call + i));
            out = client.write_multiple_registers(104, values);
            std::ranges::copy(values, holding.begin() + 104);
        } else if (call % 2 == 0) {
            const uint16_t address = static_cast<uint16_t>(100 + call % 11), count = static_cast<uint16_t>(1 + call % 13);
            out = client.read_holding_registers(address, count);
            expected.assign(holding.begin() + address, holding.begin() + address + count);
        } else {
            const uint16_t address = static_cast<uint16_t>(200 + call % 7), count = static_cast<uint16_t>(1 + call % 9);
            out = client.read_input_registers(address, count);
            for (uint16_t a = address; a < address + count; ++a) expected.push_back(static_cast<uint16_t>(16 * a + call));
        }
        ASSERT_EQ(out.kind, RtuOutcome::Kind::Ok) << out.error;
        EXPECT_EQ(out.registers, expected);
        ASSERT_EQ(hand.requests, call + 1);
        EXPECT_EQ(hand.now(), hand.reply_whole);
    }
    EXPECT_EQ(hand.holding, holding);
}

INSTANTIATE_TEST_SUITE_P(Rates, RtuLineFasterThanItsRate, ::testing::Values(115200u, 5'000'000u));

// The same through the C interface: the simulated hand on a pseudo-terminal
// that counts as a UART answers after 95 % of the time request and reply
// take on the line at the rate given. At 9500 bit/s a byte takes 20/19 ms,
// so that is one millisecond for every byte of request and reply.
TEST(RtuLineRate, AUartHandFivePercentFastAnswersEveryReadOfTheCInterface) {
    sim::HandModel model;
    model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
    std::vector<uint16_t> holding, input;
    for (uint16_t i = 0; i < 16; ++i) {
        holding.push_back(static_cast<uint16_t>(1000 + 7 * i));
        input.push_back(static_cast<uint16_t>(2000 + 3 * i));
    }
    model.set(1, sim::Bank::Holding, 100, holding);
    model.set(1, sim::Bank::Input, 200, input);
    sim::RtuServer line(model);
    const link_test::UartPty uart(line.path());
    DeviceHandler *h = modbus_open(line.path().c_str(), 9500);
    ASSERT_NE(h, nullptr);
    ASSERT_GT(uart.reports(), 0) << "the library never asked fstat about the port";

    struct Read {
        bool input;
        uint16_t offset, count;
    };
    const Read reads[] = {{false, 0, 8}, {true, 2, 10}, {false, 3, 12}, {true, 0, 9}, {false, 1, 11},
                          {true, 5, 8},  {false, 4, 10}, {true, 1, 12}, {false, 0, 9}, {true, 4, 11}};
    for (const Read &r : reads) {
        SCOPED_TRACE(::testing::Message() << (r.input ? "input " : "holding ") << r.offset << " +" << r.count);
        model.set_faults(1, sim::Faults{.delay = std::chrono::milliseconds(8 + 5 + 2 * r.count)});
        std::vector<uint16_t> got(r.count);
        const int32_t rc = r.input ? torva_read_input_registers(h, 1, 200 + r.offset, r.count, got.data())
                                   : torva_read_holding_registers(h, 1, 100 + r.offset, r.count, got.data());
        ASSERT_EQ(rc, 0);
        const auto &bank = r.input ? input : holding;
        EXPECT_EQ(got, std::vector<uint16_t>(bank.begin() + r.offset, bank.begin() + r.offset + r.count));
    }
    EXPECT_EQ(model.log().entries().size(), std::size(reads));
    modbus_close(h);
}

} // namespace

namespace {

// A paced line at 19200 bit/s on a clock of its own, whose replies the test
// schedules: each is whole at the time given, in time order.
class ScheduledUartLine final : public RtuLine {
  public:
    struct Reply {
        Clock::time_point whole;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::vector<uint8_t>> written;
    std::vector<Clock::time_point> written_at;
    std::vector<Reply> replies; // kept in time order
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);

    void schedule(Clock::time_point whole, std::vector<uint8_t> bytes) {
        const uint16_t crc = crc16_modbus(bytes);
        bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
        bytes.push_back(static_cast<uint8_t>(crc >> 8));
        const auto at = std::ranges::upper_bound(replies, whole, {}, &Reply::whole);
        replies.insert(at, Reply{whole, std::move(bytes)});
    }
    Clock::time_point now() const override { return now_; }
    Result<void> write_all(std::span<const uint8_t> f, Deadline) override {
        written.emplace_back(f.begin(), f.end());
        written_at.push_back(now_);
        return {};
    }
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        if (!*wait_readable(deadline)) return size_t{0};
        size_t n = 0;
        while (!replies.empty() && replies.front().whole <= now_ && n + replies.front().bytes.size() <= buffer.size()) {
            std::ranges::copy(replies.front().bytes, buffer.begin() + static_cast<std::ptrdiff_t>(n));
            n += replies.front().bytes.size();
            replies.erase(replies.begin());
        }
        return n;
    }
    Result<bool> wait_readable(Deadline deadline) override {
        if (!replies.empty() && replies.front().whole <= std::max(now_, deadline)) {
            now_ = std::max(now_, replies.front().whole);
            return true;
        }
        now_ = std::max(now_, deadline);
        return false;
    }
    void discard_input() override {
        while (!replies.empty() && replies.front().whole <= now_)
            replies.erase(replies.begin());
    }
    uint32_t baud_rate() const override { return 19200; }
    bool paced() const override { return true; }
};

// Two reads go unanswered; their replies come past their bounds, the
// second whole 5.8 ms after the next read of the same registers was
// written: sooner than that request (8 bytes) and a reply of its length
// (11 bytes) can take on the line at 19200 bit/s (9.9 ms, 8.9 ms with the
// line's margin), though not sooner than the shortest reply (an exception)
// could. It cannot be the answer to the request just written: the read
// waits for its own and returns its values.
TEST(RtuLineRate, AReplyWholeSoonerThanItsLengthAllowsIsNotTakenForTheRequestJustWritten) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    auto owned = std::make_unique<ScheduledUartLine>();
    ScheduledUartLine &line = *owned;
    ModbusRtuClient client(std::move(owned), 1);
    const auto t0 = line.now_;
    const auto next = t0 + milliseconds(720);
    line.schedule(next + microseconds(500), {1, 3, 6, 0, 1, 0, 1, 0, 1});
    line.schedule(next + microseconds(5800), {1, 3, 6, 0, 1, 0, 1, 0, 1});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(client.read_holding_registers(100, 3).kind, RtuOutcome::Kind::Timeout);
    ASSERT_LT(line.now_, next);
    line.now_ = next;
    // Its own reply comes at once: 15 ms after its request.
    line.schedule(next + milliseconds(15), {1, 3, 6, 0, 2, 0, 2, 0, 2});
    const RtuOutcome read = client.read_holding_registers(100, 3);
    ASSERT_EQ(read.kind, RtuOutcome::Kind::Ok) << read.error;
    EXPECT_EQ(read.registers, (std::vector<uint16_t>{2, 2, 2}));
    EXPECT_EQ(line.written.size(), 3u);
}

} // namespace
