// The maker's USB-to-CAN FD adapter driven against the simulated adapter:
// opening and set-up, the frames on the bus, and what happens when the USB
// misbehaves. Channel 0 leads to a CAN FD hand, channel 1 to a CAN 2.0 hand.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <numeric>
#include <thread>
#include <vector>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "can/dfu_in_progress.h"
#include "can/quorvex_adapter.h"
#include "link/device_context.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/usb_can_sim.h"

using namespace torva;
using namespace torva::sim;
using torva::testing_support::LogCapture;
using Bytes = std::vector<uint8_t>;
using Level = torva::log::Level;

namespace {

// CAN FD identifiers in these tests carry the slave in bits 16 to 23, the master in bits 8 to 15
// and the payload length in the low byte: 0x7E0108 is slave 0x7E, master 0x01, 8 bytes.
constexpr uint8_t kFdSlave = 0x7E;
constexpr uint8_t kCanSlave = 2;
constexpr uint32_t k1M = 1'000'000;
constexpr uint32_t k5M = 5'000'000;

// Writes each value as four bytes, lowest first, whatever the byte order of the machine running
// the test: 63 becomes 3F 00 00 00. The shift count is 8 * i, since multiplication binds tighter
// than the shift.
Bytes le32(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> 8 * i));
    return out;
}

// Compares whole lines, not parts of them, so a changed word or number format in a driver message
// makes the check fail.
bool has(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A request of the driver as the adapter saw it, without the time-out.
struct Req {
    // The defaulted comparison covers these four fields; the index and time-out are the same for
    // every request, so requests() checks them instead.
    uint8_t type, request;
    uint16_t value;
    Bytes data;
    bool operator==(const Req &) const = default;
};

// Turns the adapter's log since the last clear_log() into comparable values. A wrong index or
// time-out is reported with EXPECT, so the conversion goes on and the caller still gets the whole
// list.
std::vector<Req> requests(const UsbCanSim &usb) {
    std::vector<Req> out;
    for (const ControlRequest &c : usb.control_requests()) {
        EXPECT_EQ(c.index, 0);
        EXPECT_EQ(c.timeout_ms, 1000u);
        out.push_back({c.request_type, c.request, c.value, c.data});
    }
    return out;
}

// The request type 0xC1 is a vendor request to an interface that reads from the device. The driver
// sends it when it opens the adapter and not when it reuses an open one, so tests use it to tell
// the two apart.
const Req kDeviceConfig{0xC1, 5, 0, {}};

// Request 1 sets the arbitration timing and request 7 the data-phase timing; both carry the
// channel in the value field and five 32-bit words in this order. Swapping phase1 and phase2 here
// would change what every set-up test accepts.
Req bit_timing(uint8_t channel, uint32_t phase1, uint32_t phase2, uint32_t sjw, uint32_t brp, bool data = false) {
    return {0x41, static_cast<uint8_t>(data ? 7 : 1), channel, le32({0, phase1, phase2, sjw, brp})};
}

// The second word holds the mode flags: the tests expect 0x110 when CAN FD is asked for and 0x10
// when it is not, so bit 8 is the one that follows the mode.
Req start(uint8_t channel, uint32_t flags) { return {0x41, 2, channel, le32({1, flags})}; }

// The hand model, two simulated buses and the simulated USB are rebuilt for each test, whereas the
// driver is reached through free functions and keeps its open adapter outside this fixture. Tests
// that count opening requests must therefore allow for an adapter that is already open.
class Quorvex : public ::testing::Test {
  protected:
    // Both slaves live in one model, and what separates them is the bus each channel is connected
    // to. A test has to pick channel 0 for kFdSlave and channel 1 for kCanSlave.
    void SetUp() override {
        model.add_slave(kFdSlave, 10);
        model.add_slave(kCanSlave, 10);
        usb.connect(0, fd_bus);
        usb.connect(1, can_bus);
    }

    // A CAN 2.0 receive of `expected` through the CAN slots.
    CanFrame receive(uint32_t expected, uint8_t frames = 1) {
        // A time-out is not a failure here: the slot succeeds with an empty frame, so callers test
        // for empty data. On a real error the check is recorded and an empty frame returned, which
        // keeps receive(...).data usable in one expression. A frames value of 0 asks for a joined
        // multi-frame reply.
        auto f = can_receive(kCanSlave, expected, frames);
        EXPECT_TRUE(f);
        return f ? *f : CanFrame{};
    }

    // The order of these members matters: the buses are constructed from the model, so it must
    // come before them, and destruction runs in reverse, which takes down the USB first and the
    // log last.
    LogCapture log;
    HandModel model;
    CanSim fd_bus{model, CanSim::Personality::CanFd};
    CanSim can_bus{model, CanSim::Personality::Can2};
    UsbCanSim usb;
};

} // namespace

// ---- Opening and set-up ------------------------------------------------------

TEST_F(Quorvex, CanFdSetUpSendsTheSpecifiedRequestsAndCarriesTheHandsTraffic) {
    model.set_identity(kFdSlave, {"QVXR00012345", "V3.1.4", 2, 0});
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    // Comparing the whole vector fixes the order as well as the content: the configuration is
    // read, both timings are set, and the channel is started last.
    EXPECT_EQ(requests(usb), (std::vector<Req>{kDeviceConfig, bit_timing(0, 63, 16, 16, 1),
                                               bit_timing(0, 12, 3, 3, 1, true), start(0, 0x110)}));
    EXPECT_TRUE(has(log.at(Level::Info),
                    "Quorvex USB2CANFD opened: interface=0, ep_in=0x81, ep_out=0x02, channels=2"));
    EXPECT_TRUE(has(log.at(Level::Info), "Quorvex baudrate configured: arb=1Mbps, data=5Mbps"));
    EXPECT_TRUE(has(log.at(Level::Info), "Quorvex channel 0 started (fd=true, hw_ts=true)"));
    EXPECT_TRUE(has(log.at(Level::Info),
                    "Quorvex CANFD device initialized: channel=0, arb_baud=1000000, data_baud=5000000"));

    // The handler is created after quorvex_init because its traffic goes through the CAN functions
    // that the set-up installs.
    DeviceHandler *h = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    ASSERT_NE(h, nullptr);
    CDeviceInfo *info = torva_get_device_info(h, kFdSlave);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "QVXR00012345");
    EXPECT_STREQ(info->firmware_version, "V3.1.4");
    EXPECT_EQ(info->sku_type, 2);
    // The strings are compared before this call, because nothing reached through info may be read
    // once it is freed.
    free_device_info(info);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);

    // Every request went out as a CAN FD record on channel 0, extended identifier, echo_id 0.
    auto sent = usb.sent();
    // Without this, a driver that sent nothing would pass the loop below, which would then check
    // no record.
    ASSERT_FALSE(sent.empty());
    for (const BulkRecord &r : sent) {
        EXPECT_EQ(r.echo_id, 0u);
        EXPECT_EQ(r.channel, 0);
        EXPECT_EQ(r.flags, 0x06);
        // The shift drops the low byte, which varies with the length of each request. What remains
        // is 0x80 for the extended flag in bit 31, then slave 0x7E and master 0x01.
        EXPECT_EQ(r.id_word >> 8, 0x807E01u);
    }
    // An endpoint address with bit 7 set is an input, so 0x02 is the write side and 0x81 the read
    // side. Reads are short, 10 ms each, and a receive waits longer by repeating them.
    for (const BulkCall &b : usb.bulk_calls()) {
        if (b.endpoint == 0x02) {
            EXPECT_EQ(b.timeout_ms, 100u);
        } else {
            EXPECT_EQ(b.endpoint, 0x81);
            EXPECT_EQ(b.length, 4096);
            EXPECT_EQ(b.timeout_ms, 10u);
        }
    }
}

TEST_F(Quorvex, RatesPickTheirBitTimingsAndUnknownRatesFallBack) {
    struct Case {
        bool fd;
        uint32_t arb, data;
        Req arb_timing, data_timing;
        uint32_t flags;
        const char *configured;
    };
    // Halving the arbitration rate doubles the last timing word: 1 Mbps uses 1, 500 kbps uses 2
    // and 250 kbps uses 4, with the phases unchanged. The log prints whole megabits, so 500000
    // appears as 0Mbps. The last row has two unknown rates, which take the 1 Mbps and 5 Mbps
    // timings while the log still names the rates asked for.
    const Case cases[] = {
        {false, 500'000, k1M, bit_timing(1, 63, 16, 16, 2), bit_timing(1, 63, 16, 16, 1, true), 0x10,
         "Quorvex baudrate configured: arb=0Mbps, data=1Mbps"},
        {true, 250'000, 2'000'000, bit_timing(1, 63, 16, 16, 4), bit_timing(1, 15, 4, 4, 2, true), 0x110,
         "Quorvex baudrate configured: arb=0Mbps, data=2Mbps"},
        {false, 800'000, 3'000'000, bit_timing(1, 63, 16, 16, 1), bit_timing(1, 12, 3, 3, 1, true), 0x10,
         "Quorvex baudrate configured: arb=0Mbps, data=3Mbps"},
    };
    // The data timing is expected in the rows without CAN FD too; the mode shows only in the start
    // flags.
    for (const Case &c : cases) {
        usb.clear_log();
        log.clear();
        ASSERT_TRUE(quorvex_init(1, c.fd, c.arb, c.data));
        auto reqs = requests(usb);
        ASSERT_FALSE(reqs.empty());
        // The configuration request is present only in a round that really opened the adapter, so
        // it is removed before the comparison and later rounds, which reuse the connection,
        // compare equal.
        if (reqs.front() == kDeviceConfig) reqs.erase(reqs.begin());
        EXPECT_EQ(reqs, (std::vector<Req>{c.arb_timing, c.data_timing, start(1, c.flags)})) << c.arb;
        EXPECT_TRUE(has(log.at(Level::Info), c.configured)) << c.arb;
    }
    // These lines are still in the log because the loop clears it at the start of a round and the
    // unknown rates are in the last one. A case added after it would wipe them.
    EXPECT_TRUE(has(log.at(Level::Warn), "Unsupported arbitration baudrate: 800000, using 1Mbps"));
    EXPECT_TRUE(has(log.at(Level::Warn), "Unsupported data baudrate: 3000000, using 5Mbps"));
    EXPECT_TRUE(has(log.at(Level::Info),
                    "Quorvex CAN device initialized: channel=1, arb_baud=800000, data_baud=3000000"));
}

TEST_F(Quorvex, ASecondSetUpReusesTheOpenAdapterAndForgetsBufferedFrames) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    // A frame for 0x111 arrives while the host waits for 0x222: it is kept.
    usb.queue_read({BulkRecord::received(1, 0x111, {1}), BulkRecord::received(1, 0x222, {2})});
    // This receive reads the whole batch, so afterwards the frame for 0x111 sits in the driver's
    // buffer and no longer on the USB.
    EXPECT_EQ(receive(0x222).data, Bytes{2});
    usb.clear_log();
    log.clear();

    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    EXPECT_TRUE(has(log.at(Level::Info), "Quorvex device already open, reusing connection"));
    // The missing configuration request shows that nothing was opened again, yet both timings and
    // the start are sent anew.
    EXPECT_EQ(requests(usb),
              (std::vector<Req>{bit_timing(1, 63, 16, 16, 1), bit_timing(1, 63, 16, 16, 1, true), start(1, 0x10)}));
    auto calls = usb.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "libusb_open"), 0);
    EXPECT_TRUE(receive(0x111).data.empty()); // gone with the set-up
    // A read count above zero shows that the receive found nothing buffered and went to the USB.
    EXPECT_GT(usb.bulk_reads(), 0u);
}

TEST_F(Quorvex, WithoutAnAdapterNothingIsInstalledAndTheHostCallbacksStillServe) {
    SimUsbDevice mouse;
    mouse.vendor_id = 0x046D;
    mouse.product_id = 0xC077;
    // The device list is not empty but holds only a device with other ids, so the error comes from
    // the search by vendor and product and not from an empty bus.
    usb.set_devices({mouse});
    fd_bus.install_host_callbacks();
    model.set(kFdSlave, Bank::Holding, 10, {0x1234, 0x5678});

    auto r = quorvex_init(0, true, k1M, k5M);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Quorvex USB2CANFD device not found");
    EXPECT_EQ(quorvex_channel_count().error().message(), "Quorvex USB2CANFD device not found");
    EXPECT_EQ(usb.live_contexts(), 0);
    EXPECT_EQ(usb.live_device_lists(), 0);

    // The context is created after the failed set-up and still reads registers, because the host
    // callbacks installed above were not replaced.
    auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    ASSERT_TRUE(ctx);
    auto regs = ctx->read_holding_registers(kFdSlave, 10, 2);
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ(*regs, (std::vector<uint16_t>{0x1234, 0x5678}));
    // Together with the empty USB log on the next line this shows which way the request took; the
    // register values alone would not.
    EXPECT_FALSE(fd_bus.requests().empty());
    EXPECT_TRUE(usb.sent().empty());
}

// Each way an open can fail: the error, and nothing of libusb's left behind.
TEST_F(Quorvex, FailedOpensReportTheirErrorAndReleaseEverything) {
    // Each row arms one fault on a fresh default device. The rows follow the order in which an
    // open proceeds, so later rows have more to give back: a context, a device list, a descriptor,
    // a handle and a claimed interface.
    struct Case {
        const char *name;
        std::function<void(UsbCanSim &)> arm;
        const char *error;
    };
    // Interface 0 has a bulk output but its input is of the interrupt kind, and interface 1 has a
    // bulk input alone. A driver that paired 0x83 with 0x02 across the interfaces would open this
    // device, so the case demands both ends in one setting.
    SimUsbDevice no_bulk;
    no_bulk.interfaces = {{SimAltSetting{0, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}, {0x02}}}},
                          {SimAltSetting{1, {{0x83}}}}};
    SimUsbDevice locked;
    locked.open_result = LIBUSB_ERROR_ACCESS;
    SimUsbDevice unreadable_config;
    unreadable_config.config_result = LIBUSB_ERROR_NOT_FOUND;
    const Case cases[] = {
        {"init", [](UsbCanSim &u) { u.fail_next("libusb_init", LIBUSB_ERROR_NO_MEM); },
         "USB error: Insufficient memory"},
        {"device list", [](UsbCanSim &u) { u.fail_next("libusb_get_device_list", LIBUSB_ERROR_IO); },
         "USB error: Input/Output Error"},
        {"configuration", [&](UsbCanSim &u) { u.set_devices({unreadable_config}); }, "USB error: Entity not found"},
        {"no bulk pair", [&](UsbCanSim &u) { u.set_devices({no_bulk}); }, "USB error: No bulk endpoints found"},
        {"open", [&](UsbCanSim &u) { u.set_devices({locked}); },
         "USB error: Access denied (insufficient permissions)"},
        {"claim", [](UsbCanSim &u) { u.fail_next("libusb_claim_interface", LIBUSB_ERROR_BUSY); },
         "USB error: Resource busy"},
        {"device configuration", [](UsbCanSim &u) { u.fail_control(5, LIBUSB_ERROR_PIPE); },
         "USB error: Pipe error"},
    };
    for (const Case &c : cases) {
        // Puts a working device back first, so a row that replaced the device list does not affect
        // the next one.
        usb.set_devices({SimUsbDevice{}});
        c.arm(usb);
        // The channel count opens the adapter without needing rates or a mode, so the error of the
        // open comes back directly.
        auto r = quorvex_channel_count();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(usb.live_contexts(), 0) << c.name;
        EXPECT_EQ(usb.open_handles(), 0) << c.name;
        EXPECT_EQ(usb.claimed_interfaces(), 0) << c.name;
        EXPECT_EQ(usb.live_device_lists(), 0) << c.name;
        EXPECT_EQ(usb.live_config_descriptors(), 0) << c.name;
    }
    // A failed reset is only a warning.
    usb.set_devices({SimUsbDevice{}});
    usb.fail_next("libusb_reset_device", LIBUSB_ERROR_NOT_FOUND);
    // The adapter opens here right after the failures above, so none of them leaves the driver
    // unable to try again.
    ASSERT_TRUE(quorvex_channel_count());
    EXPECT_TRUE(has(log.at(Level::Warn), "Device reset failed (may be OK): Entity not found"));
    EXPECT_EQ(usb.live_config_descriptors(), 0);
}

TEST_F(Quorvex, OpenDetachesTheKernelDriverBeforeClaimingAndCloseReleasesAll) {
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    auto calls = usb.calls();
    // Gives the position of the first call with this name. A name that is absent gives the length
    // of the list, which is greater than any position found.
    auto at = [&](const char *name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    EXPECT_LT(at("libusb_open"), at("libusb_set_auto_detach_kernel_driver"));
    EXPECT_LT(at("libusb_set_auto_detach_kernel_driver"), at("libusb_claim_interface"));
    EXPECT_LT(at("libusb_get_active_config_descriptor"), at("libusb_free_config_descriptor"));
    EXPECT_EQ(usb.live_config_descriptors(), 0);
    EXPECT_EQ(usb.live_device_lists(), 0);
    // One claimed interface while the adapter is open makes the zero after the close meaningful.
    EXPECT_EQ(usb.claimed_interfaces(), 1);

    quorvex_close();
    EXPECT_EQ(usb.live_contexts(), 0);
    EXPECT_EQ(usb.open_handles(), 0);
    EXPECT_EQ(usb.claimed_interfaces(), 0);
    // The installed functions stay and report the closed adapter.
    EXPECT_EQ(can_send(kFdSlave, 0x7E0108, Bytes(8, 0)).error().message,
              "Quorvex CANFD send error: Device not open");
    // The closed adapter shows differently in the two directions: the send above returns an error,
    // while a receive succeeds with an empty frame, just like a time-out, and leaves the cause to
    // the log.
    auto r = can_receive(kFdSlave, 0x7E0108, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->data.empty());
    EXPECT_TRUE(has(log.at(Level::Warn), "Quorvex CANFD receive error: Device not open"));

    // Closing a closed adapter logs both lines again.
    log.clear();
    quorvex_close();
    EXPECT_EQ(log.at(Level::Info), (std::vector<std::string>{"Quorvex USB2CANFD closed", "Quorvex CAN device closed"}));
}

TEST_F(Quorvex, TheFirstSettingWithABulkPairIsChosenWithItsLastEndpointOfEachKind) {
    SimUsbDevice d;
    // Interface 0 has no output and the first setting of interface 1 has only an interrupt input,
    // so both are passed over. The second setting offers 0x83 and 0x85 as inputs and 0x04 and 0x06
    // as outputs, and the later of each kind is expected.
    d.interfaces = {{SimAltSetting{0, {{0x81}}}},
                    {SimAltSetting{1, {{0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT}}},
                     SimAltSetting{1, {{0x83}, {0x04}, {0x85}, {0x06}}}}};
    usb.set_devices({d});
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    EXPECT_TRUE(has(log.at(Level::Info),
                    "Quorvex USB2CANFD opened: interface=1, ep_in=0x85, ep_out=0x06, channels=2"));
    // Real traffic follows the log check, because the log shows only what was chosen and not what
    // the transfers use.
    ASSERT_TRUE(can_send(kFdSlave, 0x7E0108, Bytes(8, 0)));
    ASSERT_TRUE(can_receive(kFdSlave, 0x7E0108, 1));
    std::set<uint8_t> endpoints;
    for (const BulkCall &b : usb.bulk_calls()) endpoints.insert(b.endpoint);
    EXPECT_EQ(endpoints, (std::set<uint8_t>{0x06, 0x85}));
}

TEST_F(Quorvex, ChannelCountOpensTheFirstAdapterAndLeavesItOpen) {
    // The count is byte 3 of the configuration reply plus one: 1 gives 2 channels and 3 gives 4. A
    // reply of three bytes has no byte 3 and counts as one channel instead of failing.
    const std::pair<Bytes, int> replies[] = {
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
        {{0, 0, 0}, 1}, // too short to hold byte 3
    };
    for (const auto &[reply, channels] : replies) {
        SimUsbDevice d;
        d.device_config = reply;
        usb.set_devices({d});
        auto n = quorvex_channel_count();
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, channels);
        EXPECT_EQ(usb.open_handles(), 1);
        // Without this close the next round would reuse the open adapter and never read its own
        // reply.
        quorvex_close();
    }

    // Two adapters: only the first in the list is tried, even when it fails.
    SimUsbDevice first, second;
    first.open_result = LIBUSB_ERROR_BUSY;
    second.address = 9;
    usb.set_devices({first, second});
    EXPECT_EQ(quorvex_channel_count().error().message(), "USB error: Resource busy");
    // With the order reversed the working adapter comes first and the busy one does not matter.
    usb.set_devices({second, first});
    EXPECT_TRUE(quorvex_channel_count());
    log.clear();
    // The adapter left open by the channel count is taken over by the set-up, as the log line
    // below confirms.
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    EXPECT_TRUE(has(log.at(Level::Info), "Quorvex device already open, reusing connection"));
}

TEST_F(Quorvex, ListingShowsEveryAdapterWithTheStringsItCanRead) {
    SimUsbDevice good, locked, odd, other;
    good.bus = 3, good.address = 7;
    locked.bus = 1, locked.address = 2;
    locked.open_result = LIBUSB_ERROR_ACCESS;
    odd.bus = 2, odd.address = 5;
    // These two bytes cannot occur in valid UTF-8, so the serial number is left out while the
    // manufacturer of the same device is still reported.
    odd.serial_number = "\xff\xfe";
    odd.product.clear(); // no string index
    other.product_id = 0x1234;
    usb.set_devices({good, other, locked, odd});

    auto list = list_quorvex_adapters();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    // The result keeps the order of the device list: good, locked, odd. The device with the other
    // product id is skipped, which is why three of the four remain.
    const UsbCanFdDeviceInfo &a = (*list)[0], &b = (*list)[1], &c = (*list)[2];
    EXPECT_EQ(a.bus_number, 3);
    EXPECT_EQ(a.address, 7);
    EXPECT_EQ(a.manufacturer, "Quorvex");
    EXPECT_EQ(a.product, "USB2CANFD");
    EXPECT_EQ(a.serial_number, "QV2CFD0001");
    EXPECT_EQ(b.bus_number, 1);
    EXPECT_EQ(b.address, 2);
    // An adapter that cannot be opened is still listed with its bus and address, because only the
    // strings need an open handle.
    EXPECT_FALSE(b.manufacturer || b.product || b.serial_number);
    EXPECT_EQ(c.manufacturer, "Quorvex");
    EXPECT_FALSE(c.product);
    EXPECT_FALSE(c.serial_number); // not UTF-8
    // Unlike the channel count, a listing closes all it opened, including the handles used to read
    // the strings.
    EXPECT_EQ(usb.live_contexts(), 0);
    EXPECT_EQ(usb.open_handles(), 0);
    EXPECT_EQ(usb.live_device_lists(), 0);

    usb.set_devices({other});
    ASSERT_TRUE(list_quorvex_adapters());
    // No adapter is a successful empty list here, whereas an open reports the same situation as an
    // error.
    EXPECT_TRUE(list_quorvex_adapters()->empty());
    usb.fail_next("libusb_init", LIBUSB_ERROR_OTHER);
    EXPECT_EQ(list_quorvex_adapters().error().message(), "USB error: Other error");
}

// ---- Frames ----------------------------------------------------------------------

TEST_F(Quorvex, ClassicSendWritesOneRecordOnTheBoundChannel) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    ASSERT_TRUE(can_send(kCanSlave, 0x356, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(can_send(kCanSlave, 0x12345, Bytes{9}));
    auto sent = usb.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The record has a fixed data field of 64 bytes, so a classic frame of 8 bytes is expected
    // with the values 1 to 8 followed by 56 zeros. Comparing bytes() also covers the padding.
    Bytes data(64, 0);
    std::iota(data.begin(), data.begin() + 8, 1);
    EXPECT_EQ(sent[0].bytes(), (BulkRecord{0, 0x356, 8, 1, 0, data, 0}).bytes());
    // The identifier does not fit in 11 bits, so bit 31 is set on top of it: 0x12345 becomes
    // 0x80012345.
    EXPECT_EQ(sent[1].id_word, 0x80012345u); // above 0x7FF: extended
    EXPECT_EQ(sent[1].dlc, 1);
}

TEST_F(Quorvex, ABatchGivesTheWantedFrameAndKeepsOthersForLater) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    // An echo_id of 0 is what the driver gives the frames it sends. This record has the channel
    // and identifier of the wanted reply, so only the echo_id tells it apart.
    BulkRecord echo = BulkRecord::received(1, 0x356, {0xEE});
    echo.echo_id = 0;
    // Only the last of these five records may be returned. Before it come an echo, an error frame,
    // a frame with another identifier and the wanted identifier on the wrong channel.
    usb.queue_read({echo, BulkRecord::received(1, 0x20000004, {0, 4, 0, 0, 0, 0, 0, 0}),
                    BulkRecord::received(1, 0x111, {0x11}), BulkRecord::received(0, 0x356, {0x00}),
                    BulkRecord::received(1, 0x356, {0x56})});
    EXPECT_EQ(receive(0x356).data, Bytes{0x56});
    EXPECT_TRUE(has(log.at(Level::Debug), "CAN RX: skipping error frame can_id=0x20000004, data=[00, 04, 00, 00, 00, "
                                          "00, 00, 00]"));
    EXPECT_EQ(usb.bulk_reads(), 1u);

    // The other identifier's frame is served without reading the USB again.
    CanFrame other = receive(0x111);
    EXPECT_EQ(other.can_id, 0x111u);
    EXPECT_EQ(other.data, Bytes{0x11});
    EXPECT_EQ(usb.bulk_reads(), 1u);
    // Any identifier: the first buffered frame of the bound channel; the
    // other channel's frame stays out of reach.
    usb.queue_read({BulkRecord::received(1, 0x400, {0x40})});
    CanFrame any = receive(0);
    EXPECT_EQ(any.can_id, 0x400u);
    EXPECT_EQ(usb.bulk_reads(), 2u);
}

TEST_F(Quorvex, MultiFrameRepliesAreJoinedAcrossBulkReads) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    auto id = can2_identifier(kCanSlave, CanCommand::MultiRead, kCanChannelAll);
    ASSERT_TRUE(id);
    // Each chunk starts with an address and a length byte whose top bit marks the last chunk: 0x06
    // is 6 bytes with more to come, 0x84 is 4 bytes and the end. The two zeros after AB are
    // padding beyond that length.
    const Bytes f1{1, 0x06, 'Q', 'V', 'X', 'R', '0', '1'}, f2{1, 0x06, '2', '3', '4', '5', '6', '7'},
        f3{1, 0x84, '8', '9', 'A', 'B', 0, 0};
    usb.queue_read({BulkRecord::received(1, *id, f1)});
    // An empty read between two chunks must not end the collection, since the rest of the reply
    // may still be on its way.
    usb.queue_read(Bytes{}, LIBUSB_ERROR_TIMEOUT);
    usb.queue_read({BulkRecord::received(1, *id, f2)});
    usb.queue_read({BulkRecord::received(1, *id, f3)});
    CanFrame joined = receive(*id, 0);
    EXPECT_EQ(joined.can_id, *id);
    Bytes all = f1;
    all.insert(all.end(), f2.begin(), f2.end());
    all.insert(all.end(), f3.begin(), f3.end());
    // The joined data keeps every header and the padding: three frames of 8 bytes give 24. Taking
    // out the text is left to the caller.
    EXPECT_EQ(joined.data, all);
    EXPECT_TRUE(has(log.at(Level::Debug), "MultiRead frame 3: addr=0x1, len=4, is_last=true"));

    // A reply that stops after two of three frames gives what came.
    usb.queue_read({BulkRecord::received(1, *id, f1), BulkRecord::received(1, *id, f2)});
    // Two frames of 8 bytes come back as a success, so a caller has to look at the last-chunk bit
    // to know whether the reply is complete.
    EXPECT_EQ(receive(*id, 0).data.size(), 16u);
    // A one-byte frame is no chunk: returned as it came.
    usb.queue_read({BulkRecord::received(1, *id, {0x01})});
    EXPECT_EQ(receive(*id, 0).data, Bytes{0x01});

    // The simulated hand's own serial number reply, all chunks in one batch.
    model.set_identity(kCanSlave, {"QVXR-SERIAL-77", "V1", 1, 0});
    // This goes one layer higher than the receives above: the headers are removed and the result
    // is the plain text.
    auto sn = get_can_multi_frames(kCanSlave, MultiFrameReadType::SerialNumber);
    ASSERT_TRUE(sn) << sn.error().message;
    EXPECT_EQ(std::string(sn->begin(), sn->end()), "QVXR-SERIAL-77");
}

TEST_F(Quorvex, TouchReadsCollectAsManyFramesAsTheFirstAnnounces) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    auto id = can2_identifier(kCanSlave, CanCommand::TouchSensorRead, 2);
    ASSERT_TRUE(id);
    // The three frames are spread over two reads, so the collection has to go on past the end of a
    // batch; the first byte of each frame stays in the joined data.
    usb.queue_read({BulkRecord::received(1, *id, {0x31, 1}), BulkRecord::received(1, *id, {0x32, 2})});
    usb.queue_read({BulkRecord::received(1, *id, {0x33, 3})});
    EXPECT_EQ(receive(*id, 0).data, (Bytes{0x31, 1, 0x32, 2, 0x33, 3}));
    // A frame that announces no total stands alone; so does a one-byte frame.
    usb.queue_read({BulkRecord::received(1, *id, {0x30, 5, 5})});
    EXPECT_EQ(receive(*id, 0).data, (Bytes{0x30, 5, 5}));
    usb.queue_read({BulkRecord::received(1, *id, {0x05})});
    EXPECT_EQ(receive(*id, 0).data, (Bytes{0x05}));
}

TEST_F(Quorvex, CanFdReceiveTakesTheReplyOfItsSlaveAndMasterOnly) {
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    usb.set_echo(false);
    // The first frame comes from slave 0x7D, the second names master 0x02, and the third fits
    // both. Its low byte is 0x0C although 0x0D was asked for, so the length part of the identifier
    // must not take part in the match.
    usb.queue_read({BulkRecord::received(0, 0x807D0108, {1}), BulkRecord::received(0, 0x807E020C, {2}),
                    BulkRecord::received(0, 0x807E010C, {3})});
    auto f = can_receive(kFdSlave, 0x7E010D, 1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x7E010Cu);
    EXPECT_EQ(f->data, Bytes{3});
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: waiting for slave=0x7E, master=0x01, dfu=false"));
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: got can_id=0x007D0108, slave=0x7D, master=0x01"));
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: matched for slave_id=0x7E"));
}

// Replies of one slave differ in identifier by their length: frames that
// came in one batch are handed out in the order they came, whatever their
// identifiers, so a reply never overtakes an earlier one of the same hand.
TEST_F(Quorvex, BufferedFramesComeOutInTheOrderTheyCameIn) {
    struct Case {
        bool fd;
        uint8_t channel, slave;
        uint32_t expected;
        std::vector<uint32_t> ids; // as the adapter reports them, in arrival order
    };
    // None of the rows is in ascending or descending order, so a buffer sorted by identifier would
    // fail each of them. The last row passes 0 as the expected identifier, which accepts any frame
    // of the channel.
    const Case cases[] = {
        {true, 0, kFdSlave, 0x7E0108, {0x807E0108, 0x807E0106, 0x807E0105, 0x807E010B}},
        {true, 0, kFdSlave, 0x7E0108, {0x807E010B, 0x807E0105, 0x807E0108, 0x807E0106}},
        {false, 1, kCanSlave, 0, {0x400, 0x356, 0x111, 0x222}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ids.front());
        ASSERT_TRUE(quorvex_init(c.channel, c.fd, k1M, c.fd ? k5M : k1M));
        usb.set_echo(false);
        std::vector<BulkRecord> batch;
        // The payload is the arrival position, from 1, so the loop below can check the order
        // without relying on the identifiers.
        for (size_t i = 0; i < c.ids.size(); ++i)
            batch.push_back(BulkRecord::received(c.channel, c.ids[i], {static_cast<uint8_t>(i + 1)}));
        usb.queue_read(batch);
        for (size_t i = 0; i < c.ids.size(); ++i) {
            auto f = can_receive(c.slave, c.expected, 1);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->data, Bytes{static_cast<uint8_t>(i + 1)}) << "frame " << i;
            // The adapter reports extended identifiers with bit 31 set, and the mask keeps the 29
            // identifier bits: 0x807E0108 is handed out as 0x7E0108.
            EXPECT_EQ(f->can_id, c.ids[i] & 0x1FFFFFFF) << "frame " << i;
        }
        // One read for four receives means the last three were served from the buffer, which is
        // the path whose order matters here. Clearing the log then restarts the count for the next
        // case.
        EXPECT_EQ(usb.bulk_reads(), 1u);
        usb.clear_log();
    }
}

// A time-out empties what its own channel buffered; the frames of another
// channel stay for the exchanges of that channel (a handler there may be
// waiting for one of them).
TEST_F(Quorvex, CanFdTimeoutKeepsOtherChannelsFramesAndWaitsLongerDuringAnUpdate) {
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    // Eleven frames of the other channel wait in the buffer after a receive.
    std::vector<BulkRecord> other_channel;
    for (uint32_t i = 0; i < 11; ++i) other_channel.push_back(BulkRecord::received(1, 0x100 + i, {1}));
    usb.queue_read(other_channel);
    // The reply is in a batch of its own, so the receive must first buffer the eleven frames and
    // then read again.
    usb.queue_read({BulkRecord::received(0, 0x807E0105, {1})});
    ASSERT_FALSE(can_receive(kFdSlave, 0x7E0108, 1)->data.empty());

    usb.clear_log();
    EXPECT_TRUE(can_receive(kFdSlave, 0x7E0108, 1)->data.empty());
    // The wait is counted in reads: 20 reads of at most 10 ms each bound it at about 200 ms.
    EXPECT_EQ(usb.bulk_reads(), 20u);
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: frame_buffer has 11 frames before recv"));
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD timeout for slave_id=0x7E, expected_can_id=0x007E0108"));
    log.clear();
    EXPECT_TRUE(can_receive(kFdSlave, 0x7E0108, 1)->data.empty());
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: frame_buffer has 11 frames before recv")); // still there

    // During an update: a reply after 150 empty reads still counts.
    dfu_can_update_started();
    // 150 empty reads are far beyond the 20 that end a normal receive, so the reply queued after
    // them is reached only if the update really lengthens the wait.
    for (int i = 0; i < 150; ++i) usb.queue_read(Bytes{}, LIBUSB_ERROR_TIMEOUT);
    usb.queue_read({BulkRecord::received(0, 0x807E0105, {0x7E, 3, 2, 0, 1})});
    log.clear();
    auto f = can_receive(kFdSlave, 0x7E0108, 1);
    // The update is ended before the assertion, because a failing ASSERT leaves the test at once
    // and would leave the update mark set for the tests that follow.
    dfu_can_update_ended();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x7E0105u);
    EXPECT_TRUE(has(log.at(Level::Debug), "Quorvex CANFD RX: waiting for slave=0x7E, master=0x01, dfu=true"));
}

TEST_F(Quorvex, ABufferFullOfUnaskedFramesDropsTheOldest) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    // 24 batches of 51 frames with identifiers 0x100 on, nobody asks for them.
    for (uint32_t batch = 0; batch < 24; ++batch) {
        // 24 batches of 51 make 1224 frames. The highest identifier is 0x100 + 1223 = 0x5C7, so
        // none of them equals the 0x7FF awaited below and all stay within 11 bits.
        std::vector<BulkRecord> records;
        for (uint32_t i = 0; i < 51; ++i) records.push_back(BulkRecord::received(1, 0x100 + batch * 51 + i, {1}));
        usb.queue_read(records);
    }
    // These receives exist to move the batches into the buffer. They time out, and on CAN 2.0 that
    // must leave the buffered frames in place, or the checks below would find nothing.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(receive(0x7FF).data.empty()); // 8 reads each
    const size_t reads = usb.bulk_reads();
    ASSERT_EQ(reads, 24u);
    EXPECT_FALSE(receive(0x100 + 1223).data.empty()); // the newest
    // The buffer holds 1024 frames, so 1224 - 1024 = 200 are dropped, numbers 0 to 199, and number
    // 200 is the oldest one left.
    EXPECT_FALSE(receive(0x100 + 200).data.empty());  // the oldest kept
    EXPECT_EQ(usb.bulk_reads(), reads);
    EXPECT_TRUE(receive(0x100 + 199).data.empty()); // dropped: the receive had to read
    EXPECT_GT(usb.bulk_reads(), reads);
}

// ---- The USB misbehaving -------------------------------------------------------

TEST_F(Quorvex, PartialBulkWritesComplete) {
    model.set(kFdSlave, Bank::Holding, 10, {0xBEEF});
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    // Each step is the number of bytes accepted and the result. The driver must go on from byte
    // 30, then 50, then 51, since a time-out or an interruption that still moved bytes counts as
    // progress; the last step takes the remainder.
    usb.script_writes({{30, 0}, {20, LIBUSB_ERROR_TIMEOUT}, {1, LIBUSB_ERROR_INTERRUPTED}, {80, 0}});
    auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    auto r = ctx->read_holding_registers(kFdSlave, 10, 1);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, std::vector<uint16_t>{0xBEEF});
    int writes = 0;
    for (const BulkCall &b : usb.bulk_calls()) writes += b.endpoint == 0x02;
    EXPECT_EQ(writes, 4);
    // The four pieces must form one record. Restarting from the first byte after a partial write
    // would spoil it.
    ASSERT_EQ(usb.sent().size(), 1u);
}

TEST_F(Quorvex, BadWritesEndTheSendWithAnError) {
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    struct Case {
        std::vector<UsbCanSim::WriteStep> steps;
        const char *error;
    };
    // A send ends when a write moves nothing, whether the result is success, a time-out or an
    // interruption. A pipe error ends it even though 10 bytes went through.
    const Case cases[] = {
        {{{0, 0}}, "Quorvex CANFD send error: USB error: Bulk write transferred no data"},
        {{{40, 0}, {0, 0}}, "Quorvex CANFD send error: USB error: Bulk write transferred no data"},
        {{{0, LIBUSB_ERROR_TIMEOUT}}, "Quorvex CANFD send error: USB error: Operation timed out"},
        {{{0, LIBUSB_ERROR_INTERRUPTED}},
         "Quorvex CANFD send error: USB error: System call interrupted (perhaps due to signal)"},
        {{{10, LIBUSB_ERROR_PIPE}}, "Quorvex CANFD send error: USB error: Pipe error"},
    };
    for (const Case &c : cases) {
        usb.script_writes(c.steps);
        usb.clear_log();
        EXPECT_EQ(can_send(kFdSlave, 0x7E0108, Bytes(8, 1)).error().message, c.error);
        // One bulk call for each scripted step shows that the driver does not try again after the
        // failing one.
        EXPECT_EQ(usb.bulk_calls().size(), c.steps.size());
    }
    usb.clear_log();
    // 65 bytes are one more than a record can hold, and the frame is refused before any transfer,
    // so no part of it reaches the adapter.
    EXPECT_EQ(can_send(kFdSlave, 0x7E0141, Bytes(65, 1)).error().message,
              "Quorvex CANFD send error: Invalid frame: Data length 65 exceeds 64 bytes");
    EXPECT_TRUE(usb.bulk_calls().empty());
}

TEST_F(Quorvex, BadReadsEndTheReceiveAndPartialRecordsCount) {
    ASSERT_TRUE(quorvex_init(1, false, k1M, k1M));
    // Bytes delivered before a time-out count; a cut-off last record too.
    Bytes bytes = BulkRecord::received(1, 0x111, {1}).bytes();
    Bytes cut = BulkRecord::received(1, 0x222, {1, 2, 3, 4, 5, 6, 7, 8}).bytes();
    // 16 bytes are the 12-byte header and 4 data bytes, so the frame is delivered with 1 to 4
    // although its length field says 8.
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + 16);
    usb.queue_read(bytes, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(receive(0x111).data, Bytes{1});
    EXPECT_EQ(receive(0x222).data, (Bytes{1, 2, 3, 4}));
    // Less than a header after the last whole record is dropped.
    bytes = BulkRecord::received(1, 0x333, {3}).bytes();
    Bytes stub = BulkRecord::received(1, 0x444, {4}).bytes();
    // 11 bytes are one short of a header, so there is no complete identifier and length to use and
    // the rest is discarded.
    bytes.insert(bytes.end(), stub.begin(), stub.begin() + 11);
    usb.queue_read(bytes);
    EXPECT_EQ(receive(0x333).data, Bytes{3});
    EXPECT_TRUE(receive(0x444).data.empty());

    usb.queue_read(Bytes{}, LIBUSB_ERROR_INTERRUPTED);
    usb.clear_log();
    EXPECT_TRUE(receive(0x111).data.empty());
    // An interrupted read that delivered nothing ends the receive after one read, whereas a plain
    // time-out lets it go on polling. The caller sees an empty frame in both cases.
    EXPECT_EQ(usb.bulk_reads(), 1u);
    EXPECT_TRUE(has(log.at(Level::Warn),
                    "Quorvex receive error: USB error: System call interrupted (perhaps due to signal)"));
}

TEST_F(Quorvex, ADisconnectFailsCallsAtOnceAndTheAdapterOpensAgainWhenBack) {
    model.set(kFdSlave, Bank::Holding, 10, {7});
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    ASSERT_TRUE(ctx->read_holding_registers(kFdSlave, 10, 1));

    usb.disconnect();
    usb.clear_log();
    auto r = ctx->read_holding_registers(kFdSlave, 10, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("No such device (it may have been disconnected)"), std::string::npos)
        << r.error().message;
    EXPECT_LE(usb.bulk_calls().size(), 2u); // at most one try per RTU-style attempt, no waiting loop
    // The driver gives up the handle and the context by itself when the device is gone, with no
    // call to quorvex_close(), so later calls report a closed device.
    EXPECT_EQ(usb.open_handles(), 0);
    EXPECT_EQ(usb.live_contexts(), 0);
    EXPECT_EQ(can_send(kFdSlave, 0x7E0108, Bytes(8, 0)).error().message,
              "Quorvex CANFD send error: Device not open");

    // A disconnect while waiting for a reply ends the wait at once as well.
    usb.reconnect();
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));
    // The context made before the disconnect works again, because it reaches the adapter through
    // the installed functions and holds no handle of its own.
    ASSERT_TRUE(ctx->read_holding_registers(kFdSlave, 10, 1));
    // The request goes out before the disconnect, so the receive below starts on an adapter the
    // driver still believes to be open.
    ASSERT_TRUE(can_send(kFdSlave, 0x7E0108, Bytes(8, 0)));
    usb.disconnect();
    usb.clear_log();
    EXPECT_TRUE(can_receive(kFdSlave, 0x7E0108, 1)->data.empty());
    // One read, where a silent hand would cost 20, shows that the loss of the device is not
    // treated as a time-out.
    EXPECT_EQ(usb.bulk_reads(), 1u);
}

// Two connections on one adapter, each asking its own hand: neither takes
// and drops the other's reply.
TEST(QuorvexConcurrency, TwoCanFdConnectionsGetEveryReply) {
    // Both hands sit on channel 0 and answer the same master, so the slave part of the identifier
    // is all that separates their replies.
    HandModel model;
    model.add_slave(1, 10);
    model.add_slave(2, 10);
    model.set(1, Bank::Holding, 10, {111});
    model.set(2, Bank::Holding, 10, {222});
    CanSim bus(model, CanSim::Personality::CanFd);
    UsbCanSim usb;
    usb.connect(0, bus);
    ASSERT_TRUE(quorvex_init(0, true, k1M, k5M));

    // Both hands take a few milliseconds to answer, so either connection may
    // be polling the adapter when the other's reply comes in.
    Faults slow;
    slow.delay = std::chrono::milliseconds(3);
    model.set_faults(1, slow);
    model.set_faults(2, slow);
    // Both threads add to this counter, so it has to be atomic. It is read only after both have
    // been joined.
    std::atomic<int> failures{0};
    // Each thread makes its own context and counts its failures, and the main thread does the
    // check. The test for an error comes first, so the value is read only from a successful
    // result.
    auto client = [&](uint8_t slave, uint16_t expected, int requests) {
        auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
        for (int i = 0; i < requests; ++i) {
            auto r = ctx->read_holding_registers(slave, 10, 1);
            if (!r || (*r)[0] != expected) ++failures;
        }
    };
    std::thread a(client, 1, 111, 25), b(client, 2, 222, 25);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);

    // A CAN FD time-out of one hand leaves the next request to the other intact.
    Faults silent;
    silent.silent = true;
    model.set_faults(1, silent);
    model.clear_faults(2);
    auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    // The silent hand makes this request run into its time-out, and the next one shows that
    // emptying the channel's buffer on the way did not harm the other hand's reply.
    EXPECT_FALSE(ctx->read_holding_registers(1, 10, 1));
    auto r = ctx->read_holding_registers(2, 10, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], 222);
}
