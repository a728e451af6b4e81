// Register access over Modbus RTU against the simulated hand on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/crc.h"

#include "link/device_context.h"
#include "link/device_handler.h"
#include "link/modbus_rtu.h"
#include "log_capture.h"
#include "returns_in_time.h"
#include "qv_torva_sdk.h"
#include "sim/host_callbacks_sim.h"
#include "sim/pty_line.h"
#include "sim/rtu_server.h"

using namespace torva;
using torva::testing_support::LogCapture;
using namespace std::chrono_literals;

namespace {

class Rtu : public ::testing::Test {
  protected:
    void SetUp() override {
        model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
        model.add_slave(2, HARDWARE_TYPE_VORN1_BASIC);
        model.add_slave(3, HARDWARE_TYPE_VORN2_BASIC);
        model.set(1, sim::Bank::Holding, 100, {11, 12, 13});
        model.set(1, sim::Bank::Input, 200, {21, 22});
        model.set(1, sim::Bank::Input, 300, {31, 32});
        model.set(2, sim::Bank::Holding, 100, {41, 42, 43});
        model.set(3, sim::Bank::Holding, 100, {51, 52, 53});
    }
    DeviceContext open_ctx() {
        auto ctx = DeviceContext::open(line.path(), 460800);
        EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message);
        return std::move(*ctx);
    }
    size_t requests_to(uint8_t slave) {
        size_t n = 0;
        for (auto &e : model.log().entries()) n += e.slave == slave;
        return n;
    }

    sim::HandModel model;
    sim::RtuServer line{model};
};

} // namespace

TEST_F(Rtu, RawReadExportsReturnTheModelsValuesAtTheRateSet) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    uint16_t hold[3] = {}, in[2] = {};
    EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 3, hold), 0);
    EXPECT_EQ(torva_read_input_registers(h, 1, 200, 2, in), 0);
    EXPECT_EQ(std::vector<uint16_t>(hold, hold + 3), (std::vector<uint16_t>{11, 12, 13}));
    EXPECT_EQ(std::vector<uint16_t>(in, in + 2), (std::vector<uint16_t>{21, 22}));
    EXPECT_EQ(line.line_rate(), 460800u);
    auto entries = model.log().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rate, 460800u);
    EXPECT_EQ(entries[0].function, 3);
    EXPECT_EQ(entries[1].function, 4);
    // A silent hand: -1, one try only, out untouched.
    uint16_t out[1] = {0xBEEF};
    EXPECT_EQ(torva_read_holding_registers(h, 9, 100, 1, out), -1);
    EXPECT_EQ(out[0], 0xBEEF);
    EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 1, nullptr), -1);
    modbus_close(h);
}

TEST_F(Rtu, PortInUseAndRateZeroAreRefused) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(modbus_open(line.path().c_str(), 115200), nullptr);
    auto second = SerialPort::open_low_latency(line.path(), 115200);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("busy"), std::string::npos);
    modbus_close(h);
    EXPECT_EQ(modbus_open(line.path().c_str(), 0), nullptr);
    DeviceHandler *again = modbus_open(line.path().c_str(), 115200); // released by the close
    EXPECT_NE(again, nullptr);
    modbus_close(again);
}

TEST_F(Rtu, SilentFirstTryThenReplyRetriesOnce) {
    LogCapture log;
    auto ctx = open_ctx();
    log.clear();
    model.set_faults(1, sim::Faults{.silent = true}, 1);
    auto r = ctx.read_holding_registers(1, 100, 3);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::vector<uint16_t>{11, 12, 13}));
    EXPECT_EQ(log.at(log::Level::Warn),
              (std::vector<std::string>{"slave[1] read_holding_registers(address: 100, count: 3) timeout, retry 0/2"}));
    EXPECT_EQ(requests_to(1), 2u);
}

TEST_F(Rtu, FailedTriesEndInTheirLabelledErrors) {
    LogCapture log;
    auto ctx = open_ctx();
    struct Case {
        const char *name;
        sim::Faults faults;
    };
    const Case cases[] = {
        {"silent", {.silent = true}},
        {"bad crc", {.bad_crc = true}},
        {"wrong slave", {.wrong_slave = true}},
        {"short", {.cut = 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model.set_faults(1, c.faults);
        log.clear();
        auto r = ctx.read_holding_registers(1, 100, 3);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "slave[1] read_holding_registers(address: 100, count: 3) failed after 2 attempts");
        EXPECT_EQ(log.at(log::Level::Warn).size(), 2u);
        // Without the retry flag an input read makes one try and fails with "failed".
        auto once = ctx.read_input_registers(1, 200, 2, false);
        ASSERT_FALSE(once);
        EXPECT_EQ(once.error().message, "slave[1] read_input_registers(address: 200, count: 2) failed");
    }
    model.clear_faults(1);
    EXPECT_TRUE(ctx.read_holding_registers(1, 100, 3));
}

TEST_F(Rtu, LateReplyIsNeverTheDataOfALaterRequest) {
    auto ctx = open_ctx();
    model.set_faults(1, sim::Faults{.late = true}, 1);
    const auto start = Clock::now();
    auto abandoned = ctx.read_input_registers(1, 200, 2, false); // its reply comes after the try
    if (abandoned) {
        // Only a thread held up past the late reply's time looks after it came;
        // it takes its own request's reply.
        EXPECT_GE(Clock::now() - start, sim::kLateReply);
        EXPECT_EQ(*abandoned, (std::vector<uint16_t>{21, 22}));
    }
    auto r = ctx.read_input_registers(1, 300, 2, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::vector<uint16_t>{31, 32}));
}

TEST_F(Rtu, SplitRepliesAndSlaveSwitching) {
    auto ctx = open_ctx();
    model.set_faults(1, sim::Faults{.chunk = 3});
    auto r = ctx.read_holding_registers(1, 100, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint16_t>{11, 12, 13}));
    auto r2 = ctx.read_holding_registers(2, 100, 3);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, (std::vector<uint16_t>{41, 42, 43}));
    EXPECT_EQ(ctx.last_slave, 2);
}

TEST_F(Rtu, WritesAndTheirFailureRules) {
    LogCapture log;
    auto ctx = open_ctx();
    log.clear();
    const uint16_t values[] = {5, 6, 7};
    ASSERT_TRUE(ctx.write_multiple_registers(1, 400, values, false));
    ASSERT_TRUE(ctx.write_single_register(1, 410, 99, true));
    EXPECT_EQ(model.get(1, sim::Bank::Holding, 400, 3), (std::vector<uint16_t>{5, 6, 7}));
    EXPECT_EQ(model.get(1, sim::Bank::Holding, 410), 99);

    model.set_exception(1, 400, 2);
    log.clear();
    auto ex = ctx.write_multiple_registers(1, 400, values, true);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().message, "Illegal data address");
    EXPECT_EQ(log.at(log::Level::Warn),
              (std::vector<std::string>{"slave[1] write_multiple_registers(address: 400, data: [5, 6, 7]) failed "
                                        "with exception: IllegalDataAddress, retry 0/2"}));
    model.set_exception(1, 400, 0);

    // A multiple write without retry that times out is a failure.
    model.set_faults(1, sim::Faults{.silent = true});
    auto timed_out = ctx.write_multiple_registers(1, 400, values, false);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "slave[1] write_multiple_registers(address: 400, data: [5, 6, 7]) failed");
    auto single = ctx.write_single_register(1, 410, 1, false);
    EXPECT_EQ(single.error().message, "slave[1] write_single_register(address: 410, value: 1) failed");
}

TEST_F(Rtu, CloseWaitsForTheOperationInFlightAndQueuedCommandsStaySafe) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    model.set_faults(1, sim::Faults{.delay = 50ms});
    std::atomic<int> result{-2};
    std::thread reader([&] {
        uint16_t v[3];
        result = torva_read_holding_registers(h, 1, 100, 3, v);
    });
    ASSERT_TRUE(model.log().wait_for([](auto &e) { return !e.empty(); }, 5s));
    // A queued command followed at once by the close: the command holds its own
    // share of the context and runs after the read, before the close.
    spawn_on_device(h, [](DeviceContext &ctx) { return ctx.write_single_register(1, 500, 77, false); });
    modbus_close(h);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(model.get(1, sim::Bank::Holding, 500), 77);
}

// Every read and write reaches exactly the transport the order picks, all of
// them backed by the same hand, and never falls back: the carrier of each
// request in the hand's log tells which transport served it.
TEST_F(Rtu, TransportOrderWithEveryCarrierPresent) {
    using sim::Carrier;
    struct Case {
        const char *name;
        bool registers, operation;
        std::vector<Carrier> expected; // read holding, read input, write multiple, write single
    };
    const Case cases[] = {
        {"register callbacks first", true, true,
         {Carrier::ReadCallback, Carrier::ReadCallback, Carrier::WriteCallback, Carrier::WriteCallback}},
        {"raw operation next", false, true,
         {Carrier::OperationCallback, Carrier::OperationCallback, Carrier::OperationCallback,
          Carrier::OperationCallback}},
        {"RTU last", false, false, {Carrier::Rtu, Carrier::Rtu, Carrier::Rtu, Carrier::Rtu}},
    };
    auto ctx = open_ctx();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::HostCallbacks host(model);
        if (c.registers) host.install_register_callbacks();
        if (c.operation) host.install_operation_callback();
        model.log().clear();
        EXPECT_EQ(*ctx.read_holding_registers(1, 100, 3), (std::vector<uint16_t>{11, 12, 13}));
        EXPECT_EQ(*ctx.read_input_registers(1, 200, 2, true), (std::vector<uint16_t>{21, 22}));
        const uint16_t values[] = {1, 2};
        EXPECT_TRUE(ctx.write_multiple_registers(1, 600, values, true));
        EXPECT_TRUE(ctx.write_single_register(1, 610, 3, true));
        std::vector<Carrier> seen;
        for (auto &e : model.log().entries()) seen.push_back(e.carrier);
        EXPECT_EQ(seen, c.expected);
    }
    // A failing register callback is the read's failure: the raw operation
    // and the RTU line are not tried.
    sim::HostCallbacks host(model);
    host.install_register_callbacks();
    host.install_operation_callback();
    host.set_register_result(-1);
    model.log().clear();
    EXPECT_EQ(ctx.read_holding_registers(1, 100, 3).error().message, "Modbus read holding callback error: -1");
    auto entries = model.log().entries();
    ASSERT_LE(entries.size(), 1u); // at most the refused callback call itself
    for (auto &e : entries) EXPECT_EQ(e.carrier, sim::Carrier::ReadCallback);
}

// After one reply the hand dropped, every later request to a hand that
// answers succeeds at its first try: the wait for the lost reply never eats
// into the next try's own 100 ms. The hand's request count shows the tries.
// A read of the same function is the one exception: the same read again goes
// out after the lost reply's window, while that reply could still come
// (overdue), so the reply it gets could be the lost one's, with the values of
// then; a read of other registers could be answered by the lost one's reply,
// damaged in its byte count. Either is asked once more once nothing of the
// first can come any more.
TEST_F(Rtu, OneDroppedReplyCostsOneFailure) {
    using Regs = std::vector<uint16_t>;
    struct Case {
        const char *name;
        std::function<void(DeviceHandler *)> call;
        size_t requests; // the dropped one included
    };
    const Case cases[] = {
        {"the same read again",
         [](DeviceHandler *h) {
             uint16_t v[3] = {};
             EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 3, v), 0);
             EXPECT_EQ(Regs(v, v + 3), (Regs{11, 12, 13}));
         },
         3},
        {"a different read",
         [](DeviceHandler *h) {
             uint16_t v[2] = {};
             EXPECT_EQ(torva_read_input_registers(h, 1, 200, 2, v), 0);
             EXPECT_EQ(Regs(v, v + 2), (Regs{21, 22}));
         },
         2},
        {"a write",
         [this](DeviceHandler *h) {
             set_led_enabled(h, 1, true);
             (void)torva_get_protocol_type(h); // waits for the queued write
             EXPECT_EQ(model.get(1, sim::Bank::Holding, 904), 1);
         },
         2},
        {"a read to another slave",
         [](DeviceHandler *h) {
             uint16_t v[3] = {};
             EXPECT_EQ(torva_read_holding_registers(h, 2, 100, 3, v), 0);
             EXPECT_EQ(Regs(v, v + 3), (Regs{41, 42, 43}));
         },
         2},
        {"a two-try holding read",
         [this](DeviceHandler *h) {
             model.set(1, sim::Bank::Holding, 904, 1);
             EXPECT_TRUE(get_led_enabled(h, 1));
         },
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
        ASSERT_NE(h, nullptr);
        model.set(1, sim::Bank::Holding, 904, 0);
        model.set_faults(1, sim::Faults{.silent = true}, 1);
        uint16_t v[3];
        EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 3, v), -1); // the dropped reply
        c.call(h);
        modbus_close(h);
        EXPECT_EQ(model.log().size(), c.requests);
        model.log().clear();
    }
}

// A hand that stops answering for a while (a polling program's one-try
// reads of one shape go unanswered, as a collector's do) and then answers
// every request at once. The read that meets its return pays for the
// requests left unanswered: it holds, sends again and takes the reply to
// that request, which the hand gave at once. The read after it costs a round
// trip: it does not read on to the end of its try for a reply that could
// only come past the bound. Two silences, so that one stall of a loaded
// machine does not fail it; a read that read on would take its whole
// 100 ms try.
TEST_F(Rtu, TheReadAfterTheOneThatPaidForASilenceCostsARoundTrip) {
    using Regs = std::vector<uint16_t>;
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    constexpr size_t kUnanswered = 5;
    Clock::duration fastest = Clock::duration::max();
    for (int silence = 0; silence < 2; ++silence) {
        SCOPED_TRACE(silence);
        model.set_faults(1, sim::Faults{.silent = true}, kUnanswered);
        uint16_t v[2] = {};
        for (size_t i = 0; i < kUnanswered; ++i) EXPECT_EQ(torva_read_input_registers(h, 1, 200, 2, v), -1);
        const size_t before = model.log().size();
        EXPECT_EQ(torva_read_input_registers(h, 1, 200, 2, v), 0) << "the read that pays, answered at once";
        EXPECT_EQ(Regs(v, v + 2), (Regs{21, 22}));
        EXPECT_LE(model.log().size() - before, 2u) << "requests of the read that pays";
        const size_t paid = model.log().size();
        v[0] = v[1] = 0;
        const auto start = Clock::now();
        EXPECT_EQ(torva_read_input_registers(h, 1, 200, 2, v), 0);
        fastest = std::min(fastest, Clock::now() - start);
        EXPECT_EQ(Regs(v, v + 2), (Regs{21, 22}));
        EXPECT_EQ(model.log().size() - paid, 1u) << "requests of the read after it";
    }
    EXPECT_LT(fastest, kRtuTryTimeout) << "the read after the one that paid took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()
                                       << " ms at the fastest of two silences";
    modbus_close(h);
}

TEST_F(Rtu, AScanFindsEveryPresentSlaveWithOneTryPerId) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    std::vector<int> results;
    for (uint8_t slave : {1, 9, 2, 3}) {
        uint16_t v[3] = {};
        results.push_back(torva_read_holding_registers(h, slave, 100, 3, v));
    }
    modbus_close(h);
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, 0}));
    std::vector<uint8_t> asked;
    for (auto &e : model.log().entries()) asked.push_back(e.slave);
    EXPECT_EQ(asked, (std::vector<uint8_t>{1, 9, 2, 3}));
}

// The hand answers a one-try read 160 ms after it: the next call of the same
// request gets the registers as they are now, never the late reply's.
TEST_F(Rtu, ALateReplyNeverAnswersTheNextCallOfTheSameRequest) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    model.set_faults(1, sim::Faults{.delay = 160ms}, 1);
    uint16_t v[3] = {};
    const auto start = Clock::now();
    if (torva_read_holding_registers(h, 1, 100, 3, v) == 0) {
        // Only a thread held up past 160 ms looks after the reply came.
        EXPECT_GE(Clock::now() - start, 160ms);
        EXPECT_EQ(std::vector<uint16_t>(v, v + 3), (std::vector<uint16_t>{11, 12, 13}));
    }
    model.set(1, sim::Bank::Holding, 100, {61, 62, 63});
    int r = torva_read_holding_registers(h, 1, 100, 3, v);
    if (r == 0) {
        EXPECT_EQ(std::vector<uint16_t>(v, v + 3), (std::vector<uint16_t>{61, 62, 63}));
    }
    // A retry within one call may take its own earlier try's late reply: it
    // answers the same question. Both tries are answered late here, the
    // first during the second.
    model.set_faults(1, sim::Faults{.delay = 130ms}, 2);
    auto regs = with_device(h, Result<std::vector<uint16_t>>(fail("")),
                            [](DeviceContext &ctx) { return ctx.read_holding_registers(1, 100, 3); });
    ASSERT_TRUE(regs);
    EXPECT_EQ(*regs, (std::vector<uint16_t>{61, 62, 63}));
    modbus_close(h);
}

// A reply later still, past the wait for it: it is dropped from the input
// before the next request it would match, not taken as its reply.
TEST_F(Rtu, AVeryLateReplyWaitingInTheInputIsDropped) {
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    uint16_t v[3] = {};
    EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 3, v), 0);
    // The line counts a reply once its write returned, which may be after
    // the library read it.
    constexpr size_t kReply = 11;
    EXPECT_TRUE(torva::testing_support::eventually([&] { return line.sent_bytes() >= kReply; }, 5s));
    const size_t before = line.sent_bytes();
    model.set_faults(1, sim::Faults{.delay = 600ms}, 1);
    const auto start = Clock::now();
    if (torva_read_holding_registers(h, 1, 100, 3, v) == 0) { // as above, a thread held up that long takes it
        EXPECT_GE(Clock::now() - start, 600ms);
    }
    model.set(1, sim::Bank::Holding, 100, {71, 72, 73});
    auto deadline = Clock::now() + 5s;
    while (line.sent_bytes() < before + kReply && Clock::now() < deadline) std::this_thread::sleep_for(1ms); // polling
    ASSERT_GE(line.sent_bytes(), before + kReply); // the late reply is in the library's input now
    EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 3, v), 0);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 3), (std::vector<uint16_t>{71, 72, 73}));
    modbus_close(h);
}

// Bytes that look like the start of the reply but fail their CRC are skipped
// and the search goes on: the whole reply after them is taken.
TEST_F(Rtu, ADamagedCandidateBeforeTheReplyIsSkipped) {
    LogCapture log;
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    model.set_faults(1, sim::Faults{.lead = {0x01, 0x03, 0x02, 0x00, 0x01}}, 1);
    uint16_t v[1] = {};
    EXPECT_EQ(torva_read_holding_registers(h, 1, 100, 1, v), 0);
    EXPECT_EQ(v[0], 11);
    // With only damaged replies the try ends at its deadline, as an invalid CRC.
    model.set_faults(1, sim::Faults{.bad_crc = true}, 1);
    log.clear();
    EXPECT_FALSE(get_led_enabled(h, 1));
    modbus_close(h);
    auto warns = log.at(log::Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_NE(warns[0].find("failed: Protocol(InvalidCrc [01, 03, 02,"), std::string::npos) << warns[0];
}

// A line that always has bytes to give, none of them a reply (here a stand-in
// port on /dev/zero, which a pty reader would keep up with): the try still
// ends at its deadline, and so does the wait for a late reply before a new
// call of the same request.
TEST(RtuFlood, TriesEndAtTheirDeadlineWhileBytesKeepArriving) {
    int fd = ::open("/dev/zero", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto port = SerialPort::adopt(fd, "/dev/zero", 460800);
    ASSERT_TRUE(port);
    ModbusRtuClient client(*port, 1);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        auto start = Clock::now();
        RtuOutcome o = client.read_holding_registers(100, 3);
        auto took = Clock::now() - start;
        EXPECT_EQ(o.kind, RtuOutcome::Kind::Timeout);
        // One try, and on the second call the bounded wait for the first's late reply before it.
        auto bound = call == 0 ? kRtuTryTimeout : kRtuTryTimeout + kLateReplyWindow + kRtuTryTimeout;
        EXPECT_LT(took, bound + 150ms);
    }
}

namespace {

// The test plays the hand on the master side of a pseudo-terminal, one byte
// at a time where it matters: which request it saw, and which reply it sends
// when.
class PlayedHand {
  public:
    PlayedHand() { line.make_raw(); }

    // The next request frame of `length` bytes, or what came within 5 s.
    std::vector<uint8_t> request(size_t length) {
        std::vector<uint8_t> out;
        const auto until = Clock::now() + 5s;
        while (out.size() < length && Clock::now() < until) {
            if (!line.wait(until).input) break;
            uint8_t b[64];
            ssize_t n = ::read(line.master_fd(), b, std::min(sizeof b, length - out.size()));
            if (n > 0) out.insert(out.end(), b, b + n);
        }
        return out;
    }
    void send(std::vector<uint8_t> reply) {
        const uint16_t c = crc16_modbus(reply);
        reply.push_back(static_cast<uint8_t>(c & 0xFF));
        reply.push_back(static_cast<uint8_t>(c >> 8));
        ASSERT_EQ(::write(line.master_fd(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    }
    void echo(const std::vector<uint8_t> &request) { send({request.begin(), request.begin() + 6}); }
    void exception(const std::vector<uint8_t> &request, uint8_t code) {
        send({request[0], static_cast<uint8_t>(request[1] | 0x80), code});
    }

    sim::PtyLine line;
};

} // namespace

// A write does not wait for the late reply of an earlier write: it goes out
// at once. A late reply that could be the earlier write's answer (an echo of
// the same registers, or any exception) is not taken, whatever it says: the
// late replies are let pass and the write is made again. Only the late
// echo of the very same values answers it; an exception answers only the
// call it was owed to. The hand here answers the first write only after it
// has seen the second.
TEST(RtuLateWrite, ALateReplyToAnotherWriteNeverAnswersThisOne) {
    const std::vector<uint16_t> a = {1, 2, 3}, b = {4, 5, 6};
    constexpr size_t kFrame = 9 + 2 * 3;
    struct Case {
        const char *name;
        bool first_echoed;                                // the first write's late answer: echo, else exception 3
        std::vector<uint16_t> second;                     // values of the second write
        bool second_refused;                              // the hand refuses the second write
        RtuOutcome::Kind kind;                            // what the second write gives
        size_t second_sent;                               // times the hand receives it
    };
    const Case cases[] = {
        {"late exception, other values accepted", false, b, false, RtuOutcome::Kind::Ok, 2},
        {"late exception, other values refused as well", false, b, true, RtuOutcome::Kind::Exception, 2},
        {"late echo, other values refused", true, b, true, RtuOutcome::Kind::Exception, 2},
        {"late echo, other values accepted", true, b, false, RtuOutcome::Kind::Ok, 2},
        // The same values: an echo of the earlier write answers this one
        // (the hand holds the values either way), an exception does not
        // (it refused the other call, this one it may accept).
        {"late echo, the same values", true, a, false, RtuOutcome::Kind::Ok, 1},
        {"late exception, the same values, accepted", false, a, false, RtuOutcome::Kind::Ok, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlayedHand hand;
        auto port = SerialPort::open_low_latency(hand.line.path(), 460800);
        ASSERT_TRUE(port);
        ModbusRtuClient client(*port, 1);
        std::vector<std::vector<uint8_t>> seen;
        std::thread played([&] {
            // Each step only once the request before it came whole.
            auto next = [&] {
                seen.push_back(hand.request(kFrame));
                return seen.back().size() == kFrame;
            };
            if (!next()) return; // the first write: no answer in its try
            if (!next()) return; // the second goes out without a wait
            if (c.first_echoed) // the first one's late answer
                hand.echo(seen[0]);
            else
                hand.exception(seen[0], 3);
            if (c.second_sent == 1 || !next()) return; // asked again
            if (c.second_refused)
                hand.exception(seen.back(), 2);
            else
                hand.echo(seen.back());
        });
        EXPECT_EQ(client.write_multiple_registers(100, a).kind, RtuOutcome::Kind::Timeout);
        RtuOutcome o = client.write_multiple_registers(100, c.second);
        played.join();
        EXPECT_EQ(o.kind, c.kind);
        if (c.kind == RtuOutcome::Kind::Exception) {
            EXPECT_EQ(o.exception, c.second_refused ? 2 : 3);
        }
        ASSERT_EQ(seen.size(), 1 + c.second_sent);
        for (size_t i = 1; i < seen.size(); ++i) {
            ASSERT_EQ(seen[i].size(), kFrame);
            EXPECT_EQ(seen[i][8], c.second[0]); // low byte of the first value
        }
    }
}

// A read whose reply never came, then a read of the same shape the hand
// answers at once: the second read goes out right after the first one's try
// (it does not first wait for the lost reply), takes its own values, and
// asks at most twice (once more only where its reply may have been the lost
// one's). Timed where the requests reached the hand.
TEST(RtuLostRead, TheNextReadOfItsShapeGoesOutAtOnceAndTakesItsOwnValues) {
    PlayedHand hand;
    auto port = SerialPort::open_low_latency(hand.line.path(), 460800);
    ASSERT_TRUE(port);
    ModbusRtuClient client(*port, 1);
    constexpr size_t kFrame = 8;
    std::atomic<bool> done{false};
    std::vector<std::pair<Clock::time_point, std::vector<uint8_t>>> seen;
    std::thread played([&] {
        std::vector<uint8_t> in;
        while (!done) {
            if (!hand.line.wait(Clock::now() + 20ms).input) continue;
            uint8_t b[64];
            const ssize_t n = ::read(hand.line.master_fd(), b, sizeof b);
            if (n > 0) in.insert(in.end(), b, b + n);
            while (in.size() >= kFrame) {
                std::vector<uint8_t> req(in.begin(), in.begin() + kFrame);
                in.erase(in.begin(), in.begin() + kFrame);
                seen.emplace_back(Clock::now(), req);
                if (seen.size() == 1) continue; // the first read's reply never comes
                // Answered at once, with a value of the register it asks for.
                hand.send({req[0], 3, 2, req[2], req[3]});
            }
        }
    });
    EXPECT_EQ(client.read_holding_registers(2000, 1).kind, RtuOutcome::Kind::Timeout);
    const RtuOutcome o = client.read_holding_registers(2004, 1);
    done = true;
    played.join();
    ASSERT_EQ(o.kind, RtuOutcome::Kind::Ok);
    EXPECT_EQ(o.registers, (std::vector<uint16_t>{2004}));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 3u) << "requests of the second read";
    // Its try of 100 ms ends the first read; waiting for the lost reply
    // would hold the second read back to 250 ms after it.
    EXPECT_LT(seen[1].first - seen[0].first, 200ms) << "the second read went out at once";
}

namespace {

// A line on a virtual clock at 19200 bit/s: each request written is handed
// to `answer`, which schedules the hand's replies (their bytes, whole at a
// given moment); the clock moves only while the client waits.
class ScriptedRtuLine final : public RtuLine {
  public:
    struct Reply {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };
    using Answer = std::function<std::vector<Reply>(size_t request, Clock::time_point written)>;
    explicit ScriptedRtuLine(Answer answer) : answer_(std::move(answer)) {}
    std::vector<Clock::time_point> written;

    Clock::time_point now() const override { return now_; }
    void advance_to(Clock::time_point t) { now_ = std::max(now_, t); }
    Result<void> write_all(std::span<const uint8_t> data, Deadline) override {
        written.push_back(now_);
        for (auto &r : answer_(written.size() - 1, now_)) {
            const auto at = std::ranges::upper_bound(pending_, r.at, {}, &Reply::at);
            pending_.insert(at, std::move(r));
        }
        (void)data;
        return {};
    }
    Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
        if (!*wait_readable(deadline)) return size_t{0};
        size_t n = 0;
        while (!pending_.empty() && pending_.front().at <= now_ && n + pending_.front().bytes.size() <= buffer.size()) {
            std::ranges::copy(pending_.front().bytes, buffer.begin() + static_cast<ptrdiff_t>(n));
            n += pending_.front().bytes.size();
            pending_.erase(pending_.begin());
        }
        return n;
    }
    Result<bool> wait_readable(Deadline deadline) override {
        if (!pending_.empty() && pending_.front().at <= std::max(now_, deadline)) {
            advance_to(pending_.front().at);
            return true;
        }
        advance_to(deadline);
        return false;
    }
    void discard_input() override {
        std::erase_if(pending_, [&](const Reply &r) { return r.at <= now_; });
    }
    uint32_t baud_rate() const override { return 19200; }
    static Clock::duration on_line(size_t bytes) { return std::chrono::microseconds(bytes * 10'000'000 / 19200); }

  private:
    Answer answer_;
    std::vector<Reply> pending_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

std::vector<uint8_t> with_rtu_crc(std::vector<uint8_t> f) {
    const uint16_t crc = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// A read of register 2000 of slave 1 whose request is met, as soon as the
// request and it take on the line, by the frame `stray`, and 1 ms after its
// own time on the line by its own reply (the value 2000): what the read
// returned, how many requests went out, and when it returned after the
// request.
struct ReadAfterStray {
    RtuOutcome read;
    size_t requests = 0;
    Clock::duration took{};
};

ReadAfterStray read_after_stray(const std::vector<uint8_t> &stray) {
    using ScriptedReply = ScriptedRtuLine::Reply;
    const size_t stray_end = 8 + stray.size();
    auto line = std::make_unique<ScriptedRtuLine>([&](size_t, Clock::time_point written) {
        return std::vector{ScriptedReply{written + ScriptedRtuLine::on_line(stray_end), stray},
                           ScriptedReply{written + ScriptedRtuLine::on_line(stray_end + 7) + 1ms,
                                         with_rtu_crc({1, 3, 2, 0x07, 0xD0})}};
    });
    ScriptedRtuLine &hand = *line;
    ModbusRtuClient client(std::move(line), 1);
    ReadAfterStray out{client.read_holding_registers(2000, 1)};
    out.requests = hand.written.size();
    if (!hand.written.empty()) out.took = hand.now() - hand.written[0];
    return out;
}

} // namespace

// A reply whole before the request just written could have been answered
// (the request and the reply take their time on the line) answers an older
// request: here the damaged answer, two registers, to a read of one, whole
// just inside its bound but after the client stopped expecting a reply of
// one register. The retry written a moment before takes its own reply, and
// the reads after it take theirs, not each the one before's.
TEST(RtuLateDamagedReply, AReplyWholeBeforeTheRetryCouldBeAnsweredIsNotTheRetrys) {
    using ScriptedReply = ScriptedRtuLine::Reply;
    auto line = std::make_unique<ScriptedRtuLine>([](size_t request, Clock::time_point written) {
        const auto asked = [&](uint16_t value, size_t registers) {
            std::vector<uint8_t> f{1, 3, static_cast<uint8_t>(2 * registers)};
            for (size_t i = 0; i < registers; ++i) {
                f.push_back(static_cast<uint8_t>((value + i) >> 8));
                f.push_back(static_cast<uint8_t>(value + i));
            }
            return with_rtu_crc(f);
        };
        const auto at_once = [&](size_t bytes) { return written + ScriptedRtuLine::on_line(8 + bytes) + 1ms; };
        switch (request) {
        case 0: // damaged (a byte count of two registers), whole just before the bound
            return std::vector{ScriptedReply{written + 400ms + ScriptedRtuLine::on_line(8 + 9) - 300us,
                                             asked(0x8000, 2)}};
        case 1: return std::vector{ScriptedReply{at_once(7), asked(2000, 1)}};
        case 2: return std::vector{ScriptedReply{at_once(11), asked(2008, 3)}};
        default: return std::vector{ScriptedReply{at_once(11), asked(2012, 3)}};
        }
    });
    ScriptedRtuLine &hand = *line;
    ModbusRtuClient client(std::move(line), 1);
    EXPECT_EQ(client.read_holding_registers(2000, 1).kind, RtuOutcome::Kind::Timeout);
    // The call asks again once the first request's reply can no longer come
    // in the window the client allows for a reply of one register.
    hand.advance_to(hand.written[0] + 400ms + ScriptedRtuLine::on_line(8 + 7) + 200us);
    const RtuOutcome retry = client.read_holding_registers(2000, 1, RtuTry{.retry = true});
    ASSERT_EQ(hand.written.size(), 2u);
    ASSERT_EQ(retry.kind, RtuOutcome::Kind::Ok) << retry.error;
    EXPECT_EQ(retry.registers, (std::vector<uint16_t>{2000}));
    const RtuOutcome next = client.read_holding_registers(2008, 3);
    ASSERT_EQ(next.kind, RtuOutcome::Kind::Ok) << next.error;
    EXPECT_EQ(next.registers, (std::vector<uint16_t>{2008, 2009, 2010}));
    const RtuOutcome last = client.read_holding_registers(2012, 3);
    ASSERT_EQ(last.kind, RtuOutcome::Kind::Ok) << last.error;
    EXPECT_EQ(last.registers, (std::vector<uint16_t>{2012, 2013, 2014}));
}

// Another slave on the line answers something nobody asked it, and its
// frame's bytes happen to hold a whole exception of this slave (the right
// CRC and all). The frame is passed over as one: the read takes its own
// reply, in one try.
TEST(RtuOtherSlave, AFrameOfASlaveNobodyAskedIsNotReadForOneOfOurs) {
    const std::vector<uint8_t> inside = with_rtu_crc({1, 0x83, 2}); // "illegal data address"
    std::vector<uint8_t> other{3, 3, 6, 0xAA};
    other.insert(other.end(), inside.begin(), inside.end());
    const ReadAfterStray r = read_after_stray(with_rtu_crc(other));
    ASSERT_EQ(r.read.kind, RtuOutcome::Kind::Ok) << r.read.error << " exception " << int(r.read.exception);
    EXPECT_EQ(r.read.registers, (std::vector<uint16_t>{2000}));
    EXPECT_EQ(r.requests, 1u);
}

// Noise on the line holds, just before this slave's reply, what reads as a
// whole exception of this slave (the right CRC and all) for a function the
// client never sends. No slave answers a function it was not asked: the
// frame is passed over, and the read takes its own reply, in one try.
TEST(RtuNoise, AFrameOfAFunctionNeverAskedIsNotReadAsTheReply) {
    const ReadAfterStray r = read_after_stray(with_rtu_crc({1, 0xC2, 0xBE}));
    ASSERT_EQ(r.read.kind, RtuOutcome::Kind::Ok) << r.read.error;
    EXPECT_EQ(r.read.registers, (std::vector<uint16_t>{2000}));
    EXPECT_EQ(r.requests, 1u);
    EXPECT_LE(r.took, ScriptedRtuLine::on_line(8 + 5 + 7) + 1ms);
}

// A reply of another slave asked before comes cut short on the line (its
// slave, function and byte count, then nothing), and this slave's reply
// follows it at once. The cut frame's length would take in the reply after
// it: the read takes its own reply when it is whole, not at its deadline.
TEST(RtuCutFrame, AReplyCutShortDoesNotHideTheWholeReplyAfterIt) {
    using ScriptedReply = ScriptedRtuLine::Reply;
    const std::vector<uint8_t> own = with_rtu_crc({1, 3, 2, 0x07, 0xD0});
    auto line = std::make_unique<ScriptedRtuLine>([&](size_t request, Clock::time_point written) {
        if (request == 0) return std::vector<ScriptedReply>{}; // its reply comes cut, during the next read
        return std::vector{ScriptedReply{written + 1ms, {2, 3, 6}},
                           ScriptedReply{written + ScriptedRtuLine::on_line(8 + 7) + 2ms, own}};
    });
    ScriptedRtuLine &hand = *line;
    ModbusRtuClient client(std::move(line), 2);
    EXPECT_EQ(client.read_holding_registers(2100, 3).kind, RtuOutcome::Kind::Timeout);
    client.set_slave(1);
    const RtuOutcome read = client.read_holding_registers(2000, 1);
    ASSERT_EQ(read.kind, RtuOutcome::Kind::Ok) << read.error;
    EXPECT_EQ(read.registers, (std::vector<uint16_t>{2000}));
    EXPECT_EQ(hand.written.size(), 2u);
    EXPECT_LE(hand.now() - hand.written[1], ScriptedRtuLine::on_line(8 + 7) + 2ms);
}

// A frame comes cut by its last byte, and the reply after it starts at once:
// its first byte makes the cut frame's CRC come out right (one time in 256).
// The cut frame is another request's reply (a read of slave 2 that timed
// out) or a frame of a slave nobody asked; it and the reply may reach the
// client in one read or in two. The read finds its own reply starting in
// the frame's last byte: it succeeds, in one try, as soon as its reply is whole.
TEST(RtuCutFrame, AFrameWhoseCrcCameRightOnTheNextReplysFirstByteDoesNotHideIt) {
    using ScriptedReply = ScriptedRtuLine::Reply;
    const std::vector<uint8_t> own = with_rtu_crc({1, 3, 2, 0x07, 0xD0});
    // `head` and a last value byte whose CRC ends in the own reply's first byte.
    const auto ending_in_own = [&](std::vector<uint8_t> head) {
        for (unsigned v = 0; v < 256; ++v) {
            std::vector<uint8_t> f = head;
            f.push_back(static_cast<uint8_t>(v));
            f = with_rtu_crc(f);
            if (f.back() == own.front()) return f;
        }
        ADD_FAILURE() << "no value byte gives that CRC";
        return head;
    };
    struct Case {
        const char *what;
        bool asked_before; // slave 2 was asked a read of 3 registers first
        std::vector<uint8_t> frame;
        bool one_read;
    };
    const std::vector<uint8_t> slave2_reply = ending_in_own({2, 3, 6, 0, 1, 0, 2, 0});
    const std::vector<uint8_t> unasked = ending_in_own({4, 6, 0x20, 0x10, 0});
    const Case cases[] = {
        {"another request's reply, then the rest in a later read", true, slave2_reply, false},
        {"another request's reply, all in one read", true, slave2_reply, true},
        {"a frame of a slave nobody asked, then the rest in a later read", false, unasked, false},
        {"a frame of a slave nobody asked, all in one read", false, unasked, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t read_at = c.asked_before ? 1 : 0;
        auto line = std::make_unique<ScriptedRtuLine>([&](size_t request, Clock::time_point written) {
            if (request != read_at) return std::vector<ScriptedReply>{};
            std::vector<uint8_t> cut(c.frame.begin(), c.frame.end() - 1);
            const auto whole = written + ScriptedRtuLine::on_line(8 + cut.size() + own.size()) + 1ms;
            if (c.one_read) {
                cut.insert(cut.end(), own.begin(), own.end());
                return std::vector{ScriptedReply{whole, cut}};
            }
            return std::vector{ScriptedReply{written + ScriptedRtuLine::on_line(8 + cut.size()), cut},
                               ScriptedReply{whole, own}};
        });
        ScriptedRtuLine &hand = *line;
        ModbusRtuClient client(std::move(line), 2);
        if (c.asked_before) {
            EXPECT_EQ(client.read_holding_registers(2100, 3).kind, RtuOutcome::Kind::Timeout);
        }
        client.set_slave(1);
        const RtuOutcome read = client.read_holding_registers(2000, 1);
        EXPECT_EQ(read.kind, RtuOutcome::Kind::Ok) << read.error;
        EXPECT_EQ(read.registers, (std::vector<uint16_t>{2000}));
        EXPECT_EQ(hand.written.size(), read_at + 1);
        if (hand.written.size() == read_at + 1) {
            EXPECT_LE(hand.now() - hand.written[read_at],
                      ScriptedRtuLine::on_line(8 + c.frame.size() - 1 + own.size()) + 1ms);
        }
    }
}

namespace {

// What the scripted hand sends for one request: nothing, or a read's reply
// of `registers` registers (values from 100 times the request's number on),
// whole `after` the request and the reply took on the line, once or twice.
struct ScriptedAnswer {
    bool answered = true;
    Clock::duration after = 1ms;
    uint16_t registers = 0;
    bool twice = false;
};

std::unique_ptr<ScriptedRtuLine> scripted_hand(std::vector<ScriptedAnswer> answers) {
    return std::make_unique<ScriptedRtuLine>(
        [answers = std::move(answers)](size_t request, Clock::time_point written) {
            std::vector<ScriptedRtuLine::Reply> out;
            if (request >= answers.size() || !answers[request].answered) return out;
            const ScriptedAnswer &a = answers[request];
            std::vector<uint8_t> f{1, 3, static_cast<uint8_t>(2 * a.registers)};
            for (uint16_t i = 0; i < a.registers; ++i) {
                const auto v = static_cast<uint16_t>(100 * request + i);
                f.push_back(static_cast<uint8_t>(v >> 8));
                f.push_back(static_cast<uint8_t>(v));
            }
            f = with_rtu_crc(f);
            const auto at = written + ScriptedRtuLine::on_line(8 + f.size()) + a.after;
            out.push_back({at, f});
            if (a.twice) out.push_back({at + ScriptedRtuLine::on_line(f.size()) + 2ms, f});
            return out;
        });
}

} // namespace

// A read of one register whose reply may have been an earlier request's
// pays: it reads on until its own reply can no longer come in time, then
// asks again, once. The try that asks again ends at its own deadline, and
// the call sends no third request, whatever comes in that try (here a
// damaged reply, the byte count of more registers, once or twice).
TEST(RtuAskAgain, ACallThatPaysSendsTwiceAndEndsWithinTheBoundAndOneTry) {
    struct Read {
        uint16_t address;
        uint16_t count;
        bool retry; // a second try where the first timed out
    };
    struct Case {
        const char *name;
        std::vector<ScriptedAnswer> answers; // by request
        std::vector<Read> before;            // the calls before the one that pays
    };
    const ScriptedAnswer lost{.answered = false};
    const Case cases[] = {
        {"after a lost reply, asked again and answered damaged",
         {lost, {.registers = 1}, {.registers = 4}},
         {{2000, 1, false}}},
        {"after a read answered past its try, asked again and answered damaged twice",
         {lost, {.registers = 1}, {.after = 160ms, .registers = 2}, {.registers = 1}, {.registers = 3, .twice = true}},
         {{2000, 1, true}, {2004, 2, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto line = scripted_hand(c.answers);
        ScriptedRtuLine &hand = *line;
        ModbusRtuClient client(std::move(line), 1);
        for (const Read &r : c.before) {
            RtuOutcome o = client.read_holding_registers(r.address, r.count);
            if (r.retry && o.kind == RtuOutcome::Kind::Timeout)
                o = client.read_holding_registers(r.address, r.count, RtuTry{.retry = true});
        }
        ASSERT_EQ(hand.written.size(), c.answers.size() - 2) << "requests before the call that pays";
        const auto start = hand.now();
        const RtuOutcome paid = client.read_holding_registers(2000, 1);
        EXPECT_NE(paid.kind, RtuOutcome::Kind::Ok) << "it took a damaged reply";
        EXPECT_EQ(hand.written.size(), c.answers.size()) << "requests of the call that pays";
        EXPECT_LE(hand.now() - start, kLateReplyBound + ScriptedRtuLine::on_line(8 + 7) + 1ms + kRtuTryTimeout);
    }
}

// The read that pays for earlier requests of its slave and function whose
// replies never came (one read's, or both tries of a getter's) lets its
// first reply pass, which may be theirs, reads on until its own reply can
// no longer come in time and asks again. The hand answers that at once:
// the read takes that reply, with the bound and a round trip, not another
// whole try; the read after it takes its own reply within one try.
TEST(RtuAskAgain, AReadThatPaysAndIsAnsweredAtOnceCostsTheBoundAndARoundTrip) {
    struct Case {
        const char *name;
        std::vector<ScriptedAnswer> answers; // by request
        bool retried;                        // the read before made a second try
        uint16_t address, count;             // the read that pays
    };
    const ScriptedAnswer lost{.answered = false};
    const Case cases[] = {
        {"after one lost reply", {lost, {.registers = 1}, {.registers = 1}}, false, 2000, 1},
        {"after both tries of the same read lost theirs", {lost, lost, {.registers = 1}, {.registers = 1}}, true, 2000,
         1},
        {"after both tries of another read of its function lost theirs",
         {lost, lost, {.registers = 2}, {.registers = 2}},
         true,
         2004,
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = c.answers;
        answers.push_back({.registers = c.count}); // the read after it
        auto line = scripted_hand(answers);
        ScriptedRtuLine &hand = *line;
        ModbusRtuClient client(std::move(line), 1);
        EXPECT_EQ(client.read_holding_registers(2000, 1).kind, RtuOutcome::Kind::Timeout);
        if (c.retried) {
            EXPECT_EQ(client.read_holding_registers(2000, 1, RtuTry{.retry = true}).kind, RtuOutcome::Kind::Timeout);
        }
        const auto on_line = ScriptedRtuLine::on_line(8 + 5 + 2 * c.count);
        const auto round_trip = on_line + 1ms;
        auto start = hand.now();
        const RtuOutcome paid = client.read_holding_registers(c.address, c.count);
        ASSERT_EQ(paid.kind, RtuOutcome::Kind::Ok) << paid.error;
        ASSERT_EQ(hand.written.size(), c.answers.size()) << "it asked again, once";
        const auto again = static_cast<uint16_t>(100 * (hand.written.size() - 1));
        EXPECT_EQ(paid.registers[0], again) << "the reply to the request it sent again";
        EXPECT_LE(hand.now() - start, kLateReplyBound + on_line + round_trip + 1ms);
        start = hand.now();
        const RtuOutcome next = client.read_holding_registers(c.address, c.count);
        ASSERT_EQ(next.kind, RtuOutcome::Kind::Ok) << next.error;
        EXPECT_EQ(hand.written.size(), answers.size());
        EXPECT_EQ(next.registers[0], again + 100);
        EXPECT_LE(hand.now() - start, kRtuTryTimeout + 1ms);
    }
}
