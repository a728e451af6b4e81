// Discovery on CAN: torva_auto_detect through the simulated ZQWL adapter and
// the simulated maker's USB adapter, the order of every transport, opening a
// handler from a CAN record, and the EtherCAT entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "can/can_slots.h"
#include "discovery/serial_hands.h"
#include "sim/can_sim.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using namespace torva::discovery_test;
using sim::CanSim;

namespace {

// Opening a handler from a CAN record installs its adapter in the CAN slots.
// After each case the slots go back to the host's callbacks, so cases that
// run later in the same process start as they would alone.
struct HostCallbacksAfterEachCase : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        set_can_send_backend({});
        set_can_receive_backend({});
    }
};
[[maybe_unused]] const bool kSlotsReset = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HostCallbacksAfterEachCase);
    return true;
}();

constexpr uint8_t kModeRequest = 2;

const sim::Identity kIdentity{"QVXR2401001", "V2.1.0", 2, 0};

void add_hand(sim::HandModel &model, uint8_t slave, uint32_t own_rate = 0) {
    model.add_slave(slave, HARDWARE_TYPE_VORN2_BASIC);
    model.set_identity(slave, kIdentity);
    model.set_own_rate(slave, own_rate);
}

// A hand found on CAN with its identity read (Vorn2Basic, the model's identity).
Record can_record(int protocol, const std::string &port, int slave, uint32_t data_rate) {
    return {protocol,    port, slave, 1'000'000, data_rate, HARDWARE_TYPE_VORN2_BASIC, SKU_TYPE_MEDIUM_LEFT,
            "QVXR2401001", "V2.1.0"};
}

// One hand on one channel of the maker's adapter.
struct MakerHand {
    MakerHand(CanSim::Personality personality, uint8_t slave, uint8_t channel = 0, uint8_t channels = 1,
              uint32_t own_rate = 0)
        : bus(model, personality) {
        add_hand(model, slave, own_rate);
        maker.attach(channels);
        maker.usb.connect(channel, bus);
    }
    sim::HandModel model;
    CanSim bus;
    MakerAdapter maker;
};

// A ZQWL adapter listed among the serial ports with the given product id.
struct ZqwlAdapter {
    explicit ZqwlAdapter(uint16_t product_id = 0x0100) : product_id(product_id) {}
    SerialPortEntry listed() const { return usb_port(adapter.path(), 0x3562, product_id); }
    // The data rates (bit/s) of the rate commands the adapter saw, in order.
    std::vector<uint32_t> data_rates() const {
        static constexpr uint32_t kRates[] = {5'000'000, 4'000'000, 2'000'000, 1'000'000};
        std::vector<uint32_t> out;
        for (const auto &c : adapter.config_commands())
            if (c.func == 0x42) out.push_back((c.data[2] & 0x0F) < 4 ? kRates[c.data[2] & 0x0F] : 0);
        return out;
    }
    const std::string &path() const { return adapter.path(); }
    uint16_t product_id;
    sim::HandModel model;
    sim::ZqwlSim adapter{model};
};

size_t count_lines(const LogCapture &log, const std::string &prefix) {
    size_t n = 0;
    for (const auto &l : log.lines()) n += l.message.starts_with(prefix);
    return n;
}

} // namespace

// ---- ZQWL adapter ------------------------------------------------------------

// The hand answers only at a 2 Mbit/s data phase: 5 and 4 Mbit/s are tried
// (and the adapter closed after each), 2 Mbit/s finds it, 1 Mbit/s is never
// configured.
TEST(ZqwlCanDiscovery, CanFdHandAnsweringOnlyAtTwoMegabitIsFoundAfterTheFasterRates) {
    LogCapture log;
    MakerAdapter maker;
    ZqwlAdapter zqwl;
    add_hand(zqwl.model, 127, 2'000'000);
    ListedPorts listed({zqwl.listed()});
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CANFD));
    EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, zqwl.path(), 127, 2'000'000)}));
    EXPECT_EQ(zqwl.data_rates(), (std::vector<uint32_t>{5'000'000, 4'000'000, 2'000'000}));
    for (const auto &e : zqwl.model.log().entries()) EXPECT_NE(e.rate, 1'000'000u);
    EXPECT_EQ(count_lines(log, "ZQWL CAN device closed"), 3u); // after 5M, after 4M, at the end
    EXPECT_TRUE(has_line(log, log::Level::Debug, "No Quorvex USB2CANFD device found"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "🔍 Trying CANFD on " + zqwl.path() + "..."));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ Found CANFD device: ID=0x7F at data_baud=2000000 bps"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ CANFD connected at data baudrate: 2000000 bps"));
}

// A model without CAN FD: no CAN FD record (the adapter is not touched for
// it); the CAN 2.0 scan finds the hand.
TEST(ZqwlCanDiscovery, ModelWithoutCanFdIsScannedOverCan2Only) {
    LogCapture log;
    MakerAdapter maker;
    ZqwlAdapter zqwl(0x0103);
    add_hand(zqwl.model, 2);
    ListedPorts listed({zqwl.listed()});
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].protocol, PROTOCOL_TYPE_CAN);
    EXPECT_EQ(found[0].port, zqwl.path());
    EXPECT_EQ(found[0].slave_id, 2);
    EXPECT_EQ(found[0].baudrate, 1'000'000u);
    EXPECT_EQ(found[0].data_baudrate, 0u);
    EXPECT_EQ(found[0].serial_number, kIdentity.serial_number);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "No CANFD-capable ZQWL device found"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ Found CAN device: ID=2"));
    for (const auto &f : zqwl.adapter.can_frames()) EXPECT_FALSE(f.fd);
    EXPECT_EQ(zqwl.data_rates(), std::vector<uint32_t>{1'000'000}); // CAN 2.0: the data code of 1 Mbit/s
}

// CAN 2.0 with hands at 1 and 2: the first hand ends the scan unless scan_all.
TEST(ZqwlCanDiscovery, Can2ScanStopsAtTheFirstHandUnlessScanAll) {
    MakerAdapter maker;
    ZqwlAdapter zqwl(0x0102);
    add_hand(zqwl.model, 1);
    add_hand(zqwl.model, 2);
    ListedPorts listed({zqwl.listed()});
    auto first = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CAN));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].slave_id, 1);
    auto all = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_CAN));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].slave_id, 1);
    EXPECT_EQ(all[1].slave_id, 2);
}

// A set-up that fails at one data rate leaves nothing behind for the next:
// the adapter is closed, the next rate opens and configures it afresh, and
// the record carries the rate the channel was really set to.
TEST(ZqwlCanDiscovery, FailedSetUpIsClosedBeforeTheNextDataRate) {
    MakerAdapter maker;
    ZqwlAdapter zqwl;
    add_hand(zqwl.model, 126, 4'000'000);
    ListedPorts listed({zqwl.listed()});
    // Another holder keeps the adapter's port busy until the 5 Mbit/s set-up has failed.
    std::atomic<int> holder = ::open(zqwl.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder.load(), 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> warned = false;
    torva::log::init_logging_with_options_impl(4, 0);
    torva::log::set_observer([&](torva::log::Level level, std::string_view, std::string_view m) {
        if (level != torva::log::Level::Warn || !m.starts_with("Failed to initialize CANFD at 5000000 bps: ")) return;
        warned = true;
        ::close(holder.exchange(-1));
    });
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CANFD));
    torva::log::set_observer(nullptr);
    if (holder >= 0) ::close(holder);
    EXPECT_TRUE(warned);
    EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, zqwl.path(), 126, 4'000'000)}));
    EXPECT_EQ(zqwl.data_rates(), std::vector<uint32_t>{4'000'000}); // 5 Mbit/s was never configured
    for (const auto &e : zqwl.model.log().entries()) EXPECT_EQ(e.rate, 4'000'000u);
}

// ---- The maker's USB adapter ---------------------------------------------------

// Two channels, the hand on channel 1: channel 0 is probed first, the record
// names "quorvex:1" and the rates the hand answered at; a handler opened from
// it reaches the hand.
TEST(MakerAdapterDiscovery, HandOnTheSecondChannelIsNamedByItsChannel) {
    LogCapture log;
    sim::HandModel fd_model, can2_model;
    add_hand(fd_model, 126);
    add_hand(can2_model, 1);
    CanSim fd_bus(fd_model, CanSim::Personality::CanFd), can2_bus(can2_model, CanSim::Personality::Can2);
    MakerAdapter maker;
    maker.attach(2);
    maker.usb.connect(1, fd_bus);
    ListedPorts listed({});

    auto fd = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CANFD));
    EXPECT_EQ(fd, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, "quorvex:1", 126, 5'000'000)}));
    EXPECT_EQ(maker.data_rates(0), (std::vector<uint32_t>{5'000'000, 2'000'000, 1'000'000}));
    EXPECT_EQ(maker.data_rates(1), std::vector<uint32_t>{5'000'000});
    EXPECT_TRUE(has_line(log, log::Level::Info, "🔍 Trying Quorvex CANFD on Bus 001 Device 004..."));
    EXPECT_TRUE(
        has_line(log, log::Level::Info, "✅ Found Quorvex CANFD device: channel=1 ID=0x7E at data_baud=5000000 bps"));
    EXPECT_EQ(maker.usb.open_handles(), 0); // closed after the scan

    // Opened from the record: the channel and rates of the record, the hand answers.
    CDetectedDevice record{};
    record.protocol = PROTOCOL_TYPE_CANFD;
    record.port_name = const_cast<char *>("quorvex:1");
    record.slave_id = 126;
    record.baudrate = 1'000'000;
    record.data_baudrate = 5'000'000;
    record.hardware_type = HARDWARE_TYPE_VORN2_BASIC;
    DeviceHandler *h = init_from_detected(&record);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_line(log, log::Level::Info, "Quorvex CANFD initialized: channel=1, arb_baud=1000000, data_baud=5000000"));
    CDeviceInfo *info = torva_get_device_info(h, 126);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, kIdentity.serial_number.c_str());
    free_device_info(info);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);

    maker.usb.connect(1, can2_bus);
    auto can2 = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CAN));
    ASSERT_EQ(can2.size(), 1u);
    EXPECT_EQ(can2[0].port, "quorvex:1");
    EXPECT_EQ(can2[0].protocol, PROTOCOL_TYPE_CAN);
    EXPECT_EQ(can2[0].slave_id, 1);
    EXPECT_EQ(can2[0].baudrate, 1'000'000u);
    EXPECT_EQ(can2[0].data_baudrate, 0u);
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ Found Quorvex CAN device: channel=1 ID=1"));
}

// The data rates are tried fastest first on each channel; the first that
// answers ends that channel's rates, also with scan_all.
TEST(MakerAdapterDiscovery, CanFdDataRatesAreTriedFastestFirstUntilTheHandAnswers) {
    struct Case {
        uint32_t own_rate;
        std::vector<uint32_t> tried;
    };
    for (const Case &c : {Case{0, {5'000'000}}, Case{2'000'000, {5'000'000, 2'000'000}},
                          Case{1'000'000, {5'000'000, 2'000'000, 1'000'000}}}) {
        LogCapture log;
        MakerHand hand(CanSim::Personality::CanFd, 127, 0, 1, c.own_rate);
        ListedPorts listed({});
        const uint32_t rate = c.tried.back();
        auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_CANFD));
        EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, "quorvex:0", 127, rate)})) << rate;
        EXPECT_EQ(hand.maker.data_rates(0), c.tried) << rate;
        EXPECT_TRUE(has_line(log, log::Level::Info,
                             "✅ Quorvex CANFD channel=0 connected at data baudrate: " + std::to_string(rate) + " bps"));
    }
}

// Channel 0 cannot be started: a warning, the adapter is closed, channel 1 is
// still scanned.
TEST(MakerAdapterDiscovery, AChannelThatFailsToStartIsSkipped) {
    LogCapture log;
    MakerHand hand(CanSim::Personality::Can2, 2, 1, 2);
    hand.maker.usb.fail_control(kModeRequest, LIBUSB_ERROR_PIPE);
    ListedPorts listed({});
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CAN));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, "quorvex:1");
    EXPECT_TRUE(has_line(log, log::Level::Warn, "Failed to initialize Quorvex CAN channel 0: USB error: Pipe error"));
}

// A hand that answers its probe but not its identity is still recorded.
TEST(MakerAdapterDiscovery, HandWhoseIdentityCannotBeReadIsRecordedWithoutIt) {
    MakerHand hand(CanSim::Personality::CanFd, 126);
    hand.model.set_exception(126, sim::kSerialNumberRegister, 4);
    ListedPorts listed({});
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CANFD));
    // In C an unknown hardware type reads 0 and an unknown SKU MediumRight.
    EXPECT_EQ(found, (std::vector<Record>{{PROTOCOL_TYPE_CANFD, "quorvex:0", 126, 1'000'000, 5'000'000, 0,
                                           SKU_TYPE_MEDIUM_RIGHT, std::nullopt, std::nullopt}}));
}

// ---- Every transport ------------------------------------------------------------

namespace {

// A hand on every transport: the maker's adapter (CAN FD on channel 0,
// CAN 2.0 on channel 1), a ZQWL adapter (CAN FD at 127, CAN 2.0 at 2), a
// Modbus hand and a protobuf hand on listed serial ports.
struct EveryTransport {
    EveryTransport() {
        add_hand(maker_fd_model, 126);
        add_hand(maker_can2_model, 1);
        add_hand(zqwl.model, 127);
        add_hand(zqwl.model, 2);
        maker.attach(2);
        maker.usb.connect(0, maker_fd_bus);
        maker.usb.connect(1, maker_can2_bus);
    }
    sim::HandModel maker_fd_model, maker_can2_model;
    CanSim maker_fd_bus{maker_fd_model, CanSim::Personality::CanFd};
    CanSim maker_can2_bus{maker_can2_model, CanSim::Personality::Can2};
    MakerAdapter maker;
    ZqwlAdapter zqwl;
    RtuHand modbus{126};
    ProtoHand proto;
    ListedPorts listed{{zqwl.listed(), usb_port(modbus.path()), usb_port(proto.path(), 0x0403, 0x6015)}};
};

} // namespace

TEST(EveryTransportDiscovery, ScanAllReturnsTheHandsInTransportOrder) {
    LogCapture log;
    EveryTransport all;
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO));
    std::vector<std::pair<int, std::string>> order;
    for (const auto &r : found) order.emplace_back(r.protocol, r.port);
    EXPECT_EQ(order, (std::vector<std::pair<int, std::string>>{{PROTOCOL_TYPE_CANFD, "quorvex:0"},
                                                               {PROTOCOL_TYPE_CAN, "quorvex:1"},
                                                               {PROTOCOL_TYPE_CANFD, all.zqwl.path()},
                                                               {PROTOCOL_TYPE_CAN, all.zqwl.path()},
                                                               {PROTOCOL_TYPE_MODBUS, all.modbus.path()},
                                                               {PROTOCOL_TYPE_PROTOBUF, all.proto.path()}}));
    EXPECT_TRUE(has_line(log, log::Level::Debug,
                         "Port check: has_zqwl=true, has_serial=true, has_socketcan=false, has_quorvex=true"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "Quorvex is available"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "ZQWL is available"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ Auto-detect: Found 6 device(s)"));
}

// Without scan_all the maker's CAN FD hand ends the scan: no frame, command
// or request reaches any other transport.
TEST(EveryTransportDiscovery, FirstHandEndsTheScanBeforeAnyOtherTransport) {
    EveryTransport all;
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO));
    EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, "quorvex:0", 126, 5'000'000)}));
    EXPECT_TRUE(all.maker_can2_bus.requests().empty());
    EXPECT_TRUE(all.zqwl.adapter.config_commands().empty());
    EXPECT_TRUE(all.zqwl.adapter.can_frames().empty());
    EXPECT_EQ(all.modbus.model.log().size(), 0u);
    EXPECT_TRUE(all.proto.server.requests().empty());
    EXPECT_EQ(all.maker.data_rates(1), std::vector<uint32_t>{}); // channel 1 never set up
}

// Protocol CAN: a hand on the maker's adapter means the ZQWL adapter is not
// scanned, even with scan_all.
TEST(EveryTransportDiscovery, CanHandOnTheMakersAdapterLeavesZqwlAlone) {
    EveryTransport all;
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_CAN));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, "quorvex:1");
    EXPECT_TRUE(all.zqwl.adapter.config_commands().empty());
}

// A port listing that fails hides the serial transports, not the maker's
// USB adapter.
TEST(EveryTransportDiscovery, FailedPortListingStillFindsTheMakersAdapter) {
    LogCapture log;
    MakerHand hand(CanSim::Personality::CanFd, 126);
    set_port_enumerator([] { return Result<std::vector<SerialPortEntry>>(fail("no device database")); });
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO));
    set_port_enumerator(nullptr);
    EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, "quorvex:0", 126, 5'000'000)}));
    EXPECT_TRUE(has_line(log, log::Level::Debug,
                         "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_quorvex=true"));
}

// Nothing attached: after the opening line only the port check and the
// final warning; no scanner runs and the adapter is never opened.
TEST(EveryTransportDiscovery, NothingAttachedGivesAnEmptyListWithoutScanning) {
    LogCapture log;
    MakerAdapter maker;
    ListedPorts listed({});
    auto *list = torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(list->count, 0u);
    free_detected_device_list(list);
    EXPECT_TRUE(has_line(log, log::Level::Debug,
                         "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_quorvex=false"));
    EXPECT_TRUE(has_line(log, log::Level::Warn, "❌ Auto-detect: No devices found"));
    for (const auto &l : log.lines()) EXPECT_FALSE(l.message.starts_with("🔍 Trying")) << l.message;
    EXPECT_EQ(maker.usb.open_handles(), 0);
    EXPECT_TRUE(std::ranges::none_of(maker.usb.calls(), [](const std::string &c) { return c == "libusb_open"; }));
}

// ---- Discovery beside the handlers that use the CAN transport -------------------

namespace {

// Reads of one CAN FD hand on a handler of its own thread, from the start
// until told to stop and `after` more reads then, each checked against the
// hand's identity.
class HandReader {
  public:
    HandReader(DeviceHandler *h, uint8_t slave) : h_(h), slave_(slave) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // Stops after `after` more reads; returns (reads, failed or wrong reads).
    std::pair<int, int> finish(int after) {
        after_ = after;
        thread_.request_stop();
        thread_.join();
        return {reads_, bad_};
    }

  private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) read();
        for (int i = after_.load(); i > 0; --i) read();
    }
    void read() {
        CDeviceInfo *info = torva_get_device_info(h_, slave_);
        ++reads_;
        bad_ += info == nullptr || info->serial_number == nullptr || info->serial_number != kIdentity.serial_number;
        free_device_info(info);
    }
    DeviceHandler *h_;
    uint8_t slave_;
    std::atomic<int> after_{0};
    int reads_ = 0, bad_ = 0;
    std::jthread thread_;
};

CDetectedDevice fd_record(const char *port, uint8_t slave) {
    CDetectedDevice record{};
    record.protocol = PROTOCOL_TYPE_CANFD;
    record.port_name = const_cast<char *>(port);
    record.slave_id = slave;
    record.baudrate = 1'000'000;
    record.data_baudrate = 5'000'000;
    record.hardware_type = HARDWARE_TYPE_VORN2_BASIC;
    return record;
}

// A scan of every transport (scan_all) while `h` reads hand `slave`, and 20
// reads after it; every read must give the hand's identity. The protocol and
// port of each record found.
std::vector<std::pair<int, std::string>> scan_every_transport_beside(DeviceHandler *h, uint8_t slave) {
    HandReader reader(h, slave);
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO));
    auto [reads, bad] = reader.finish(20);
    EXPECT_EQ(bad, 0) << "of " << reads;
    std::vector<std::pair<int, std::string>> out;
    for (const auto &r : found) out.emplace_back(r.protocol, r.port);
    return out;
}

} // namespace

// A handler on channel 0 of the maker's adapter reads its hand all through a
// scan of every transport and after it: channel 0 is neither set up again
// nor probed, the other channel and the other transports are scanned, and
// the adapter stays open.
TEST(DiscoveryBesideAHandler, AHandlerOnTheMakersAdapterKeepsItsAnswers) {
    LogCapture log;
    EveryTransport all;
    const auto record = fd_record("quorvex:0", 126);
    DeviceHandler *h = init_from_detected(&record);
    ASSERT_NE(h, nullptr);
    const auto channel0_rates = all.maker.data_rates(0);
    EXPECT_EQ(scan_every_transport_beside(h, 126),
              (std::vector<std::pair<int, std::string>>{{PROTOCOL_TYPE_CAN, "quorvex:1"},
                                                        {PROTOCOL_TYPE_CANFD, all.zqwl.path()},
                                                        {PROTOCOL_TYPE_CAN, all.zqwl.path()},
                                                        {PROTOCOL_TYPE_MODBUS, all.modbus.path()},
                                                        {PROTOCOL_TYPE_PROTOBUF, all.proto.path()}}));
    EXPECT_EQ(all.maker.data_rates(0), channel0_rates); // channel 0 was not set up again
    EXPECT_EQ(all.maker.usb.open_handles(), 1);         // nor the adapter closed
    EXPECT_EQ(count_lines(log, "Quorvex channel 0 is in use by an open CAN handler: not scanned"), 2u);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

// A handler on the ZQWL adapter reads its hand all through a scan of every
// transport and after it: the adapter is neither set up again nor closed,
// and the maker's adapter and the serial ports are still scanned.
TEST(DiscoveryBesideAHandler, AHandlerOnTheZqwlAdapterKeepsItsAnswers) {
    LogCapture log;
    EveryTransport all;
    const auto record = fd_record(all.zqwl.path().c_str(), 127);
    DeviceHandler *h = init_from_detected(&record);
    ASSERT_NE(h, nullptr);
    const size_t configured = all.zqwl.adapter.config_commands().size();
    EXPECT_EQ(scan_every_transport_beside(h, 127),
              (std::vector<std::pair<int, std::string>>{{PROTOCOL_TYPE_CANFD, "quorvex:0"},
                                                        {PROTOCOL_TYPE_CAN, "quorvex:1"},
                                                        {PROTOCOL_TYPE_MODBUS, all.modbus.path()},
                                                        {PROTOCOL_TYPE_PROTOBUF, all.proto.path()}}));
    EXPECT_EQ(all.zqwl.adapter.config_commands().size(), configured);
    EXPECT_FALSE(has_line(log, log::Level::Info, "ZQWL CAN device closed"));
    EXPECT_EQ(count_lines(log, "ZQWL adapter is in use by an open CAN handler: not scanned"), 2u);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

// A handler on the host's own CAN callbacks works before and after a scan
// that found a hand on the maker's adapter: the scan leaves the CAN slots as
// they were, so its frames still go to the host.
TEST(DiscoveryBesideAHandler, AHandlerOnTheHostsCallbacksWorksAgainAfterTheScan) {
    sim::HandModel host_model;
    add_hand(host_model, 3);
    CanSim host(host_model, CanSim::Personality::Can2);
    host.install_host_callbacks();
    MakerHand maker(CanSim::Personality::CanFd, 126);
    ListedPorts listed({});
    DeviceHandler *h = init_device_handler_can(PROTOCOL_TYPE_CAN, 0, 1'000'000, 0);
    ASSERT_NE(h, nullptr);
    auto serial = [&] {
        CDeviceInfo *info = torva_get_device_info(h, 3);
        std::string sn = info && info->serial_number ? info->serial_number : "(failed)";
        free_device_info(info);
        return sn;
    };
    EXPECT_EQ(serial(), kIdentity.serial_number);

    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_CANFD));
    EXPECT_EQ(found, (std::vector<Record>{can_record(PROTOCOL_TYPE_CANFD, "quorvex:0", 126, 5'000'000)}));

    host.clear_requests();
    const size_t maker_frames = maker.bus.requests().size();
    EXPECT_EQ(serial(), kIdentity.serial_number);
    EXPECT_FALSE(host.requests().empty());
    EXPECT_EQ(maker.bus.requests().size(), maker_frames); // nothing went to the adapter
    close_device_handler(h, PROTOCOL_TYPE_CAN);
}

// Two discoveries at once run one after the other: each finds both hands,
// each at the one data rate it answers at.
TEST(DiscoveryBesideAHandler, TwoDiscoveriesAtOnceEachFindEveryHand) {
    MakerHand maker(CanSim::Personality::CanFd, 127, 0, 1, 2'000'000);
    ZqwlAdapter zqwl;
    add_hand(zqwl.model, 126, 2'000'000);
    ListedPorts listed({zqwl.listed()});
    const std::vector<Record> want{can_record(PROTOCOL_TYPE_CANFD, "quorvex:0", 127, 2'000'000),
                                   can_record(PROTOCOL_TYPE_CANFD, zqwl.path(), 126, 2'000'000)};
    std::vector<Record> found[2];
    {
        std::jthread scans[2];
        for (int i = 0; i < 2; ++i)
            scans[i] = std::jthread([&, i] { found[i] = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO)); });
    }
    EXPECT_EQ(found[0], want);
    EXPECT_EQ(found[1], want);
}

// ---- Opening a handler from a CAN record --------------------------------------

// The port name picks the maker's adapter and its channel.
TEST(CanRecordOpen, QuorvexPortNamesSelectTheirChannel) {
    MakerAdapter maker;
    maker.attach(4);
    struct Case {
        const char *name;
        int channel;
    };
    for (const Case &c : {Case{"quorvex", 0}, Case{"quorvex:1", 1}, Case{"quorvex:+02", 2}, Case{"quorvex:x", 0},
                          Case{"quorvex:", 0}, Case{"quorvex:-1", 0}, Case{"quorvex:300", 0}}) {
        LogCapture log;
        CDetectedDevice record{};
        record.protocol = PROTOCOL_TYPE_CANFD;
        record.port_name = const_cast<char *>(c.name);
        DeviceHandler *h = init_from_detected(&record);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_TRUE(has_line(log, log::Level::Info,
                             "Quorvex CANFD initialized: channel=" + std::to_string(c.channel) +
                                 ", arb_baud=1000000, data_baud=5000000"))
            << c.name;
        close_device_handler(h, PROTOCOL_TYPE_CANFD);
    }
    LogCapture log;
    CDetectedDevice record{};
    record.protocol = PROTOCOL_TYPE_CAN;
    record.port_name = const_cast<char *>("quorvex:1");
    record.slave_id = 2;
    record.hardware_type = HARDWARE_TYPE_VORN2_TOUCH_PRESSURE;
    DeviceHandler *h = init_from_detected(&record);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(has_line(log, log::Level::Info, "Quorvex CAN initialized: channel=1, baudrate=1000000"));
    // On the maker's adapter only the hardware type is recorded: no further line.
    EXPECT_EQ(count_lines(log, "Initialized context for"), 0u);
    close_device_handler(h, PROTOCOL_TYPE_CAN);
}

// Any other port is a ZQWL adapter: rates 0 mean 1 and 5 Mbit/s, a known
// hardware type sets the touch vendor and is logged; the handler reaches the
// hand and closing it closes the adapter.
TEST(CanRecordOpen, OtherPortsOpenAZqwlAdapterWithTheDefaultRates) {
    LogCapture log;
    MakerAdapter maker;
    ZqwlAdapter zqwl;
    add_hand(zqwl.model, 126);
    CDetectedDevice record{};
    record.protocol = PROTOCOL_TYPE_CANFD;
    record.port_name = const_cast<char *>(zqwl.path().c_str());
    record.slave_id = 126;
    record.hardware_type = HARDWARE_TYPE_VORN2_TOUCH_PRESSURE;
    DeviceHandler *h = init_from_detected(&record);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zqwl.adapter.rate_byte(), 0x00); // 1 Mbit/s arbitration, 5 Mbit/s data
    EXPECT_TRUE(has_line(log, log::Level::Info,
                         "ZQWL CANFD initialized: port=" + zqwl.path() + ", arb_baud=1000000, data_baud=5000000"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "Initialized context for Vorn2TouchPressure device (slave 0x7E)"));
    CDeviceInfo *info = torva_get_device_info(h, 126);
    ASSERT_NE(info, nullptr);
    free_device_info(info);
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
    EXPECT_TRUE(has_line(log, log::Level::Info, "ZQWL CAN device closed"));

    // A rate the adapter does not take fails with the driver's text.
    record.protocol = PROTOCOL_TYPE_CAN;
    record.baudrate = 300'000;
    EXPECT_EQ(init_from_detected(&record), nullptr);
    EXPECT_TRUE(has_line(log, log::Level::Error,
                         "Failed to initialize device: IO error: Unsupported arbitration baudrate: 300000"));
}

// ---- EtherCAT ------------------------------------------------------------------

TEST(EtherCat, EntriesOnlySayThatEtherCatIsNotAvailable) {
    LogCapture log;
    void (*const entries[])(DeviceHandler *) = {ethercat_reserve_master, ethercat_setup_sdo, ethercat_start_dfu,
                                                ethercat_start_loop, ethercat_stop_loop};
    for (auto entry : entries) entry(nullptr);
    EXPECT_TRUE(log.at(log::Level::Error).empty());
    // The entries never look behind the pointer.
    alignas(8) char not_a_handler[8] = {};
    for (auto entry : entries) entry(reinterpret_cast<DeviceHandler *>(not_a_handler));
    EXPECT_EQ(log.at(log::Level::Error),
              (std::vector<std::string>{"EtherCAT is only supported on Linux with the 'ethercat' feature enabled",
                                        "EtherCAT SDO setup is only supported on Linux with the 'ethercat' feature enabled",
                                        "EtherCAT DFU is only supported on Linux with the 'ethercat' feature enabled",
                                        "EtherCAT is only supported on Linux with the 'ethercat' feature enabled",
                                        "EtherCAT is only supported on Linux with the 'ethercat' feature enabled"}));
}
