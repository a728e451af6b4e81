/*
 * Tests the link layer from the device context up to the exported C functions. Stub host callbacks
 * append what they were asked to do to one shared list, so comparing that list shows which
 * transport a request took and how it was split. The callbacks are process-wide, so tests that
 * install them use a fixture that empties the list first and removes the callbacks afterwards.
 * Other tests open a simulated serial line, run threads through the ticket lock, or replace the
 * port enumerator, and need no hardware.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/crc.h"
#include "link/device_context.h"
#include "link/device_handler.h"
#include "link/host_callbacks.h"
#include "serial/port_list.h"
#include "log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/pty_line.h"

using namespace torva;
using torva::testing_support::LogCapture;

namespace {

// A global because the callbacks are plain function pointers. It has no lock: the stubs run on the
// test's own thread, inside the request that triggers them.
std::vector<std::string> g_calls;
int hold_cb(uint8_t, uint16_t, uint16_t *out, uint16_t n) {
    g_calls.push_back("holding");
    // The values start at 100 rather than 0, so a buffer the callback did not fill cannot pass for
    // an answer, and the boolean wrapper has a non-zero register to convert.
    for (uint16_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(100 + i);
    return 0;
}
int input_cb(uint8_t, uint16_t, uint16_t *, uint16_t) {
    // Leaves the output buffer alone, since the order table looks only at which callback ran.
    g_calls.push_back("input");
    return 0;
}
int write_cb(uint8_t, uint16_t, const uint16_t *, uint16_t n) {
    // The register count tells the two writes of the order table apart: "write:3" for the multiple
    // write, "write:1" for the single one.
    g_calls.push_back("write:" + std::to_string(n));
    return 0;
}
// Answers reads with up to 4 registers of value 7 and writes with an echo.
int op_cb(const uint8_t *f, int len, ModbusOperationCompletion done, void *ctx) {
    // A reply starts with the same slave ID and function code as its request.
    std::vector<uint8_t> r(f, f + 2);
    if (f[1] == 3 || f[1] == 4) {
        // The count is sent high byte first: 04 00 in bytes 4 and 5 gives 1024.
        uint16_t n = static_cast<uint16_t>(f[4] << 8 | f[5]);
        g_calls.push_back("op:" + std::to_string(f[1]) + ":" + std::to_string(n));
        const uint16_t answered = std::min<uint16_t>(n, 4); // one frame cannot carry more here
        // The byte count is a single byte, so capping at 4 registers (8 bytes) keeps it in range;
        // 1024 registers would need 2048.
        r.push_back(static_cast<uint8_t>(answered * 2));
        for (uint16_t i = 0; i < answered; ++i) {
            r.push_back(0);
            r.push_back(7);
        }
    } else {
        g_calls.push_back("op:" + std::to_string(f[1]));
        // The first six bytes are slave, function, address, and then the value (function 6) or the
        // register count (function 16). The register data of a multiple write is not part of its
        // reply.
        r.assign(f, f + 6);
    }
    uint16_t c = crc16_modbus(r);
    // Modbus RTU sends the CRC low byte first, unlike the register values.
    r.push_back(static_cast<uint8_t>(c & 0xFF));
    r.push_back(static_cast<uint8_t>(c >> 8));
    (void)len;
    // The completion runs before this function returns. The reply is a local vector, so its bytes
    // are gone afterwards and the receiver has to take what it needs during the call.
    done(r.data(), static_cast<int>(r.size()), 0, ctx);
    return 0;
}

class Transports : public ::testing::Test {
  protected:
    void SetUp() override { g_calls.clear(); }
    // Without this a stub would stay installed for later tests and answer requests they expect to
    // fail or to reach another transport.
    void TearDown() override {
        set_read_holding_callback(nullptr);
        set_read_input_callback(nullptr);
        set_write_callback(nullptr);
        set_operation_callback(nullptr);
    }
};

} // namespace

// Checks that the second argument ends up as the master ID for both CAN kinds, that the slaves
// start with known defaults, and that the serial protocols are refused here.
TEST(DeviceContextCreate, FieldsAndRefusals) {
    auto canfd = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    ASSERT_TRUE(canfd);
    EXPECT_TRUE(canfd->use_canfd);
    EXPECT_EQ(canfd->canfd_master_id, 1);
    for (const auto &s : canfd->slaves) {
        EXPECT_EQ(s.hardware_type, torva::HardwareType::Vorn2Basic);
        EXPECT_EQ(s.unit_mode, torva::FingerUnitMode::Normalized);
        EXPECT_EQ(s.touch_vendor, 0);
    }
    auto can = DeviceContext::create(torva::ProtocolType::Can, 7);
    EXPECT_FALSE(can->use_canfd);
    EXPECT_EQ(can->canfd_master_id, 7);
    EXPECT_EQ(DeviceContext::create(torva::ProtocolType::Modbus, 0).error().message,
              "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
    EXPECT_FALSE(DeviceContext::create(torva::ProtocolType::Protobuf, 0));
    // 247 is the highest unicast address in Modbus, so the pair tests both sides of the upper
    // limit.
    EXPECT_FALSE(can->slave_info(248));
    EXPECT_TRUE(can->slave_info(247));
}

// Closing takes the client out: later requests fail as on a context that
// never had one, and the port is free for whoever opens it next.
TEST(DeviceContextClose, LeavesNoClientBehind) {
    torva::sim::PtyLine line;
    auto ctx = DeviceContext::open(line.path(), 115200);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->close_modbus());
    EXPECT_FALSE(ctx->rtu);
    // The context object outlives its client, so a request after the close must return an error
    // instead of using the client that is gone.
    EXPECT_EQ(ctx->read_holding_registers(1, 1001, 1).error().message, "Modbus RTU context is not initialized");
    EXPECT_TRUE(torva::SerialPort::open_low_latency(line.path(), 115200));
    EXPECT_TRUE(ctx->close_modbus()); // a second close has nothing left to do
}

// Each read and write reaches exactly the transport the order selects, and
// never falls back.
TEST_F(Transports, OrderTable) {
    // The four flags say which callbacks are installed; expected lists the calls for a holding
    // read, an input read, a multiple write and a single write, in that order.
    struct Case {
        const char *name;
        bool hold, input, write, op;
        std::vector<std::string> expected;
    };
    // In the third row only the input read has a register callback, so the other three go to the
    // raw operation. In the last row both reads have no transport and leave no entry.
    const Case cases[] = {
        {"holding callback wins", true, true, true, true, {"holding", "input", "write:3", "write:1"}},
        {"raw operation when no register callback", false, false, false, true, {"op:3:2", "op:4:2", "op:16", "op:6"}},
        {"input callback only", false, true, false, true, {"op:3:2", "input", "op:16", "op:6"}},
        {"write callback only", false, false, true, false, {"write:3", "write:1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        set_read_holding_callback(c.hold ? &hold_cb : nullptr);
        set_read_input_callback(c.input ? &input_cb : nullptr);
        set_write_callback(c.write ? &write_cb : nullptr);
        set_operation_callback(c.op ? &op_cb : nullptr);
        // A new context for each row, created without a serial client, so only the callbacks can
        // carry a request.
        auto ctx = *DeviceContext::create(torva::ProtocolType::Auto, 0);
        (void)ctx.read_holding_registers(1, 10, 2);
        (void)ctx.read_input_registers(1, 10, 2, true);
        const uint16_t v[] = {1, 2, 3};
        (void)ctx.write_multiple_registers(1, 10, v, true);
        (void)ctx.write_single_register(1, 10, 5, false);
        std::vector<std::string> expected = c.expected;
        if (!c.op) expected.erase(std::remove_if(expected.begin(), expected.end(),
                                                 [](auto &s) { return s.starts_with("op"); }),
                                  expected.end());
        EXPECT_EQ(g_calls, expected);
    }
}

// With no callback and no serial client, reads and writes fail with the same text, and the
// single-register read puts "Failed, " in front of it.
TEST_F(Transports, NoTransportAndSingleRegisterWrappers) {
    LogCapture log;
    auto ctx = *DeviceContext::create(torva::ProtocolType::Auto, 0);
    EXPECT_EQ(ctx.read_holding_registers(2, 10, 1).error().message, "Modbus RTU context is not initialized");
    EXPECT_EQ(ctx.write_single_register(2, 10, 1, true).error().message, "Modbus RTU context is not initialized");
    EXPECT_EQ(ctx.read_holding_register(2, 10).error().message, "Failed, Modbus RTU context is not initialized");
    auto traces = log.at(log::Level::Trace);
    // An assertion rather than an expectation, because the next lines index the first two entries.
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[0], "slave[2] read_holding_registers(address: 10, count: 1)");
    EXPECT_EQ(traces[1], "slave[2] write_single_register(address: 10, value: 1)");
    set_read_holding_callback(&hold_cb);
    EXPECT_EQ(*ctx.read_holding_register(2, 10), 100);
    // Any interpretation of 100 as a flag depends on non-zero meaning true.
    EXPECT_EQ(*ctx.read_holding_register_bool(2, 10), true);
}

TEST_F(Transports, RawInputReadsAreSplitAt1024) {
    set_operation_callback(&op_cb);
    auto ctx = *DeviceContext::create(torva::ProtocolType::Auto, 0);
    // 2500 registers go out as 1024 + 1024 + 452. The stub answers 4 to each, so 3 × 4 = 12
    // registers come back, the number in the error text.
    auto r = ctx.read_input_registers(1, 0, 2500, true);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"op:4:1024", "op:4:1024", "op:4:452"}));
    // Each answer carried 4 registers, not the 2500 asked: that is a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Expected 2500 registers in the reply, got 12");
    // The same stub satisfies a request for exactly 4, which shows that the failure above came
    // from the count and not from the reply format.
    auto four = ctx.read_input_registers(1, 0, 4, true);
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (std::vector<uint16_t>{7, 7, 7, 7}));
}

TEST(DeviceLockOrder, TicketsAreServedInCallOrder) {
    DeviceLock lock;
    std::vector<int> order;
    std::mutex m;
    // Taken before the workers' tickets, so none of them can get a turn until this thread has
    // released the lock.
    uint64_t first = lock.take_ticket();
    std::vector<std::thread> threads;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 5; ++i) tickets.push_back(lock.take_ticket());
    for (int i = 4; i >= 0; --i) // start them in reverse order
        threads.emplace_back([&, i] {
            // The tickets vector is complete before the first thread starts and is not changed
            // again, so reading it by reference needs no lock.
            lock.wait_turn(tickets[i]);
            {
                std::lock_guard g(m);
                order.push_back(i);
            }
            lock.release();
        });
    // Returns at once, since this is the oldest ticket. By the release below the threads have been
    // started in the order 4 to 0, so a result of 0 to 4 can only come from the tickets.
    lock.wait_turn(first);
    EXPECT_TRUE(lock.held_by_this_thread());
    lock.release();
    for (auto &t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(HandlerExports, InitFamily) {
    LogCapture log;
    DeviceHandler *h = init_device_handler_with_hw_type(2, 0, 1, 12);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->box.shared->ctx.slaves[1].hardware_type, torva::HardwareType::Vorn2TouchPressure);
    auto infos = log.at(log::Level::Info);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "init_device_handler_with_hw_type: Set hw_type for slave 1: Vorn2TouchPressure"),
              infos.end());
    close_device_handler(h, 9);
    DeviceHandler *h7 = init_device_handler_with_hw_type(2, 0, 1, 7);
    EXPECT_EQ(h7->box.shared->ctx.slaves[1].hardware_type, torva::HardwareType::Vorn2Basic);
    close_device_handler(h7, 2);
    // The slave ID limit applies here too: 248 gives a null handler.
    EXPECT_EQ(init_device_handler_with_hw_type(2, 0, 248, 12), nullptr);
    DeviceHandler *c = init_device_handler_can(2, 0, 1000000, 5000000);
    EXPECT_EQ(c->box.shared->ctx.can_arb_baudrate, 1000000u);
    EXPECT_EQ(c->box.shared->ctx.can_data_baudrate, 5000000u);
    close_device_handler(c, 2);
    EXPECT_EQ(init_device_handler(1, 0), nullptr);
    EXPECT_EQ(init_device_handler(5, 0), nullptr);
    EXPECT_EQ(init_device_handler(6, 0), nullptr);
    EXPECT_EQ(modbus_open(nullptr, 115200), nullptr);
    EXPECT_EQ(protobuf_open(nullptr, 1, 0), nullptr);
    modbus_close(nullptr);
    close_device_handler(nullptr, 1);
    // Left uninitialised because the null handler must be refused before the buffer matters.
    uint16_t v[2];
    EXPECT_EQ(torva_read_holding_registers(nullptr, 1, 0, 2, v), -1);
}

// Rate 0 would hang the line up: the port's open refuses it, with errno
// EINVAL and, as for any port that cannot be opened, Debug lines only.
TEST(HandlerExports, ModbusOpenAtRateZeroFailsWithEinvalAndNoErrorLine) {
    sim::PtyLine line;
    LogCapture log;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(modbus_open(line.path().c_str(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Higher level numbers are more detailed, so each captured line has to be Debug or Trace.
    for (const auto &l : log.lines())
        EXPECT_GT(static_cast<int>(l.level), static_cast<int>(log::Level::Info)) << l.message;
    auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "opening serial_port: " + line.path() + ", baudrate: 0"),
              debug.end());
    DeviceHandler *h = modbus_open(line.path().c_str(), 115200); // the refusal left the port free
    EXPECT_NE(h, nullptr);
    modbus_close(h);
}

TEST(HandlerExports, BlockingCallFromInsideItsOwnOperationFailsInsteadOfHanging) {
    DeviceHandler *h = init_device_handler(0, 0);
    // The second argument is the result when the operation cannot run, and the two calls use
    // different ones. A result of -1 means the outer operation ran and the inner was refused; -7
    // would mean the outer was refused, and 1 that the inner ran.
    int inner = with_device(h, -7, [&](DeviceContext &) { return with_device(h, -1, [](DeviceContext &) { return 1; }); });
    EXPECT_EQ(inner, -1);
    close_device_handler(h, 0);
}

TEST(PortList, KnownBridgeFilterAndUsbOnly) {
    LogCapture log;
    // The fixed list makes the result independent of the machine's ports. The third entry has the
    // same IDs as the second, so only its name can explain its absence below; the last is dropped
    // for not being USB.
    set_port_enumerator([] {
        std::vector<SerialPortEntry> v;
        auto usb = usb_serial_port;
        v.push_back(usb("/dev/ttyUSB0", 0x0403, 0x6014));
        v.push_back(usb("/dev/ttyUSB1", 0x0403, 0x6015));
        v.push_back(usb("/dev/cu.usbserial-1", 0x0403, 0x6015));
        SerialPortEntry pci;
        pci.name = "/dev/ttyS0";
        pci.kind = SerialPortEntry::Kind::Pci;
        v.push_back(pci);
        return Result<std::vector<SerialPortEntry>>(v);
    });
    auto usb = list_usb_serial_ports();
    EXPECT_EQ(serial_port_names(usb), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    // The two remaining ports differ only in product ID, 0x6014 against 0x6015, and the filter
    // keeps the latter.
    EXPECT_EQ(serial_port_names(filter_known_serial_adapters(usb)), (std::vector<std::string>{"/dev/ttyUSB1"}));
    auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Found multiple USB ports: 2"), debug.end());
    list_available_ports(); // the export runs the same two steps
    // Takes the fixed list out again, since the enumerator is shared by the whole process.
    set_port_enumerator(nullptr);
}
