// A reply that has begun on the line when its try ends is read to its end,
// and no request is written over it: a try's 100 ms is the wait for a reply
// to begin, as Modbus masters take it, and the line is half-duplex (RS-485).
//
// The hand sits on a wire at the rate the port was opened with, through the
// C interface: a request crosses the line (10 bits a byte), the hand answers,
// and its reply crosses the line a byte at a time. The first reply of a row
// begins inside its try and ends after it; every later request is answered
// at once. The first call returns what the hand answered, each later call
// makes one request, returns its own values and ends within a round trip,
// and the hand never sees a byte of a request while it writes a reply. On a
// port taken for a UART the same holds with replies judged by their time on
// the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "sim/hand_model.h"
#include "sim/rtu_server.h"
#include "uart_pty.h"

using namespace torva;
using namespace std::chrono_literals;

namespace frame_begun {

constexpr uint8_t kSlave = 1;
constexpr uint16_t kBlockA = 100, kBlockB = 200; // holding registers read as blocks
constexpr uint16_t kMaxSpeedBase = 957;          // + FingerId
constexpr uint16_t kLedRegister = 904;
constexpr auto kTry = 100ms;
// Well over one round trip of the slowest line here, well under the 400 ms
// a call pays when it holds for a reply it took for lost.
constexpr auto kRoundTripLimit = 250ms;

enum class First { OneTryRead, GetterOfTwoTries, SettingOfTwoTries, QueuedCommand };

struct Row {
    First first;
    uint32_t baud;
    bool uart;
    // Where the first reply ends after its try (negative: inside it). Its
    // first byte stays inside the try: on a line too fast for that, it ends
    // as late as its length allows.
    std::chrono::microseconds ends_after_try;
};

const char *first_name(First f) {
    switch (f) {
    case First::OneTryRead: return "OneTryRead";
    case First::GetterOfTwoTries: return "GetterOfTwoTries";
    case First::SettingOfTwoTries: return "SettingOfTwoTries";
    case First::QueuedCommand: return "QueuedCommand";
    }
    return "?";
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << first_name(r.first) << " at " << r.baud << (r.uart ? " (UART)" : "") << ", ends "
        << r.ends_after_try.count() << " us after its try";
}

std::chrono::nanoseconds byte_time(uint32_t baud) { return std::chrono::nanoseconds(10'000'000'000LL / baud); }

// A block read long enough to end well after its try with its first byte
// inside it (on a fast line, more registers).
uint16_t block_count(uint32_t baud) { return baud > 20000 ? 60 : 10; }

class FrameBegun : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        const Row &row = GetParam();
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        std::vector<uint16_t> a, b;
        for (uint16_t i = 0; i < 125; ++i) {
            a.push_back(static_cast<uint16_t>(1000 + i));
            b.push_back(static_cast<uint16_t>(2000 + i));
        }
        model.set(kSlave, sim::Bank::Holding, kBlockA, a);
        model.set(kSlave, sim::Bank::Holding, kBlockB, b);
        for (uint16_t f = 1; f <= 6; ++f) model.set(kSlave, sim::Bank::Holding, kMaxSpeedBase + f, 300 + f);
        model.set(kSlave, sim::Bank::Holding, kLedRegister, 0);
        model.set_fault_source(kSlave, [this, row](const sim::LoggedRequest &r) { return answer(row, r); });
        line.emplace(model);
        if (row.uart) uart.emplace(line->path());
        h = modbus_open(line->path().c_str(), row.baud);
        ASSERT_NE(h, nullptr);
        if (row.uart) {
            ASSERT_GT(uart->reports(), 0) << "the library never asked fstat about the port";
        }
        with_device(h, 0, [](DeviceContext &ctx) {
            ctx.slaves[kSlave].hardware_type = hardware_type_from_c(HARDWARE_TYPE_VORN2_BASIC);
            return 0;
        });
    }
    void TearDown() override {
        if (h != nullptr) modbus_close(h);
    }

    // The hand on the wire: the first request's reply is late as the row
    // says, every other one comes at once, after the request's own time on
    // the line.
    sim::Faults answer(const Row &row, const sim::LoggedRequest &r) {
        const auto bt = byte_time(row.baud);
        const int64_t request = r.function == 16 ? 9 + 2 * r.count : 8;
        const int64_t reply = r.function == 3 || r.function == 4 ? 5 + 2 * r.count : 8;
        const std::chrono::nanoseconds reply_span = (reply - 1) * bt; // from its first byte to its last
        sim::Faults f{.paced = true};
        if (late_first.exchange(false)) {
            const auto after = std::min<std::chrono::nanoseconds>(row.ends_after_try, reply_span - 300us);
            f.delay = std::chrono::duration_cast<std::chrono::microseconds>(kTry + after - reply_span);
        } else {
            f.delay = std::chrono::duration_cast<std::chrono::microseconds>(request * bt);
        }
        return f;
    }

    size_t requests() const { return model.log().entries().size(); }

    // One later call: one request, its own value, within a round trip.
    // Behind a queued command it waits for that one too: one request and
    // its try more. `since` counts the requests from before the command was
    // queued (its request may go out before the call begins, or after).
    void later(const char *what, const std::function<bool()> &call, std::optional<size_t> since = std::nullopt) {
        SCOPED_TRACE(what);
        const bool behind_command = since.has_value();
        const size_t before = since.value_or(requests());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(call()) << "it returned another value or failed";
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(requests() - before, behind_command ? 2u : 1u) << "a request went out more than once";
        EXPECT_LT(took, behind_command ? kTry + kRoundTripLimit : kRoundTripLimit)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    bool read_block(uint16_t address, uint16_t first_value) {
        const uint16_t n = block_count(GetParam().baud);
        std::vector<uint16_t> got(n);
        if (torva_read_holding_registers(h, kSlave, address, n, got.data()) != 0) return false;
        for (uint16_t i = 0; i < n; ++i)
            if (got[i] != first_value + i) return false;
        return true;
    }

    sim::HandModel model;
    std::optional<sim::RtuServer> line;
    std::optional<link_test::UartPty> uart;
    DeviceHandler *h = nullptr;
    std::atomic<bool> late_first{true};
};

TEST_P(FrameBegun, TheReplyIsTakenAndTheCallsAfterItEachCostARoundTrip) {
    const Row &row = GetParam();
    switch (row.first) {
    case First::OneTryRead:
        EXPECT_TRUE(read_block(kBlockA, 1000)) << "the read whose reply began inside its try";
        EXPECT_EQ(requests(), 1u);
        break;
    case First::GetterOfTwoTries:
        EXPECT_EQ(torva_get_finger_max_speed(h, kSlave, FINGER_ID_THUMB), 301);
        EXPECT_EQ(requests(), 1u) << "its first try took the reply";
        break;
    case First::SettingOfTwoTries: {
        const size_t since = requests();
        set_led_enabled(h, kSlave, true);
        // The getter queued behind it waits for it, then asks once.
        later("get_led_enabled behind the setting", [&] { return get_led_enabled(h, kSlave); }, since);
        break;
    }
    case First::QueuedCommand: {
        const uint16_t positions[6] = {10, 20, 30, 40, 50, 60};
        const size_t since = requests();
        torva_set_finger_positions(h, kSlave, positions, 6);
        later("a read queued behind the command", [&] { return read_block(kBlockB, 2000); }, since);
        break;
    }
    }
    later("a block read", [&] { return read_block(kBlockA, 1000); });
    later("a getter", [&] { return torva_get_finger_max_speed(h, kSlave, FINGER_ID_INDEX) == 303; });
    later("another block read", [&] { return read_block(kBlockB, 2000); });
    later("another getter", [&] { return torva_get_finger_max_speed(h, kSlave, FINGER_ID_RING) == 305; });
    EXPECT_EQ(line->bytes_over_replies(), 0u) << "a request was written while a reply was on the line";
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const First first : {First::OneTryRead, First::GetterOfTwoTries, First::SettingOfTwoTries, First::QueuedCommand})
        for (const uint32_t baud : {9600u, 19200u, 115200u})
            for (const bool uart : {false, true}) out.push_back({first, baud, uart, first == First::OneTryRead ? 6ms : 3ms});
    // Controls: the first reply whole inside its try.
    out.push_back({First::OneTryRead, 19200, false, -5ms});
    out.push_back({First::GetterOfTwoTries, 19200, true, -5ms});
    return out;
}

std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    const Row &r = info.param;
    return std::string(first_name(r.first)) + "_" + std::to_string(r.baud) + (r.uart ? "_Uart" : "_Pty") +
           (r.ends_after_try.count() < 0 ? "_Control" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameBegun, ::testing::ValuesIn(rows()), row_name);

} // namespace frame_begun
