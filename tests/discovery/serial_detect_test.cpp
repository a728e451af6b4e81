// The serial auto-detect functions (auto_detect_device, auto_detect_modbus_vorn1,
// auto_detect_modbus_vorn2) and the protobuf probe, against simulated hands
// on pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/serial_detect.h"
#include "discovery/serial_hands.h"
#include "link/log_capture.h"
#include "serial/serial_port.h"

using namespace torva;
using namespace torva::discovery_test;
using torva::testing_support::LogCapture;
using Reads = std::vector<std::pair<uint32_t, uint8_t>>;

namespace {

size_t count_lines(const LogCapture &log, log::Level level, const std::string &text) {
    auto lines = log.at(level);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

} // namespace

// A Vorn2 hand answering only at 1 Mbit/s on slave 127: 460800 is tried
// first (126, 127), then 1 Mbit/s (126, then 127 answers).
TEST(SerialAutoDetect, Vorn2HandAnsweringOnlyAtOneMegabitIsFoundAfterTheRatesAndIdsBeforeIt) {
    RtuHand hand(127, 1000000);
    auto found = take(auto_detect_modbus_vorn2(hand.path().c_str(), 1));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, hand.path(), 1000000, 127}));
    EXPECT_EQ(hand.serial_number_reads(), (Reads{{460800, 126}, {460800, 127}, {1000000, 126}, {1000000, 127}}));
    // The port is closed again: the host can open it at once.
    DeviceHandler *h = modbus_open(hand.path().c_str(), 1000000);
    EXPECT_NE(h, nullptr);
    modbus_close(h);
}

// auto_detect_device tries the Vorn2 quick scan first: a hand of either
// family at 460800 bit/s on 126 is reported by it, and its firmware version
// is read (and logged) before the port is closed.
TEST(SerialAutoDetect, AnyHandAt460800OnSlave126IsFoundByTheFirstScan) {
    LogCapture log;
    RtuHand hand(126);
    auto found = take(auto_detect_device(hand.path().c_str(), 1));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, hand.path(), 460800, 126}));
    EXPECT_EQ(count_lines(log, log::Level::Info, "Found device at baudrate Baud460800, slave_id: 0x7E"), 1u);
    EXPECT_EQ(count_lines(log, log::Level::Info, "Device SN: QVXR2401001, hw_type: Vorn2Basic"), 1u);
    EXPECT_EQ(count_lines(log, log::Level::Info, "Device FW Version: V2.1.0"), 1u);
}

// A hand that gives its serial number but refuses the firmware-version read
// still counts as found.
TEST(SerialAutoDetect, HandWithoutFirmwareVersionIsStillFound) {
    LogCapture log;
    RtuHand hand(126);
    hand.model.set_exception(126, sim::kFirmwareRegister, 2);
    auto found = take(auto_detect_modbus_vorn2(hand.path().c_str(), 1));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, hand.path(), 460800, 126}));
    EXPECT_EQ(count_lines(log, log::Level::Warn, "Failed to get firmware version: Illegal data address"), 1u);
}

// The full list (quick off) finds a Vorn1 hand at id 3; the ids before it
// each cost one try.
TEST(SerialAutoDetect, FullScanFindsVorn1HandAtSlave3) {
    RtuHand hand(3, 115200);
    auto found = take(auto_detect_modbus_vorn1(hand.path().c_str(), 0));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, hand.path(), 115200, 3}));
    EXPECT_EQ(hand.serial_number_reads(), (Reads{{115200, 1}, {115200, 2}, {115200, 3}}));
}

// auto_detect_device with quick off: after the quick scans and the probe
// have failed, the Vorn2 full scan finds a hand at id 3 at 460800 bit/s.
TEST(SerialAutoDetect, AnyHandAtSlave3IsFoundByTheFullScanAfterTheQuickOnes) {
    RtuHand hand(3, 460800);
    auto found = take(auto_detect_device(hand.path().c_str(), 0));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, hand.path(), 460800, 3}));
    auto reads = hand.serial_number_reads();
    // Vorn2 quick, Vorn1 quick, then the Vorn2 full list up to id 3.
    const Reads expected = {{460800, 126}, {460800, 127}, {1000000, 126}, {1000000, 127}, {2000000, 126},
                         {2000000, 127}, {115200, 1},   {115200, 2},    {115200, 10},   {115200, 126},
                         {115200, 127},  {460800, 1},   {460800, 2},    {460800, 10},   {460800, 126},
                         {460800, 127},  {460800, 1},   {460800, 2},    {460800, 3}};
    EXPECT_EQ(reads, expected);
}

// A protobuf hand: both Modbus quick scans fail, the probe finds it.
TEST(SerialAutoDetect, ProtobufHandIsFoundByTheProbe) {
    ProtoHand hand;
    auto found = take(auto_detect_device(hand.path().c_str(), 1));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_PROTOBUF, hand.path(), 115200, 10}));
    // One hand-information request from the app to slave 10.
    auto requests = hand.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, 3);
    EXPECT_EQ(requests[0].destination, 10);
    EXPECT_EQ(requests[0].payload, (std::vector<uint8_t>{0x1A, 0x02, 0x08, 0x01}));
}

TEST(SerialAutoDetect, ProtobufReplyWithoutTheMagicIsNoHand) {
    LogCapture log;
    ProtoHand hand;
    hand.server.set_faults({.garbage = {0x00}});
    EXPECT_EQ(take(auto_detect_device(hand.path().c_str(), 1)), std::nullopt);
    EXPECT_EQ(count_lines(log, log::Level::Debug, "No Protobuf protocol detected on port: " + hand.path()), 1u);
}

// The probe looks at the first four bytes of its one read and nothing else.
TEST(ProtobufProbe, AcceptsAnyReplyThatBeginsWithTheMagic) {
    struct Case {
        const char *name;
        sim::ProtoFaults faults;
        std::string error; // empty: found; "{}" stands for the port
    };
    const Case cases[] = {
        {"whole reply", {}, ""},
        {"damaged CRC", {.bad_crc = true}, ""},
        {"noise before the magic", {.garbage = {'Q'}}, "No Protobuf protocol detected on port: {}"},
        {"silent hand", {.silent = true}, "deadline has elapsed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProtoHand hand;
        hand.server.set_faults(c.faults);
        auto r = get_motorboard_info(hand.path());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->protocol, torva::ProtocolType::Protobuf);
            EXPECT_EQ(r->baudrate, torva::Baudrate::Baud115200);
            EXPECT_EQ(r->slave_id, 10);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, fmt::format(fmt::runtime(c.error), hand.path()));
        }
        // The probe's port is closed whatever the outcome.
        auto again = SerialPort::open_low_latency(hand.path(), 115200);
        EXPECT_TRUE(again) << again.error().message;
    }
}

// Listed ports: only known bridges are probed, in list order, until a hand
// answers; later ports are never opened.
TEST(SerialAutoDetect, ListedPortsAreWalkedUntilTheFirstHand) {
    LogCapture log;
    RtuHand unknown_bridge(126), silent(std::vector<uint8_t>{}), with_hand(126), after(126);
    ListedPorts listed({usb_port(unknown_bridge.path(), 0x1234, 0x5678), usb_port(silent.path()),
                        usb_port(with_hand.path(), 0x0403, 0x6001), usb_port(after.path(), 0x067B, 0x2303)});
    auto found = take(auto_detect_modbus_vorn2(nullptr, 1));
    EXPECT_EQ(found, (Config{PROTOCOL_TYPE_MODBUS, with_hand.path(), 460800, 126}));
    EXPECT_EQ(unknown_bridge.model.log().size(), 0u);
    EXPECT_EQ(silent.request_rates().size(), 6u); // three rates, two ids
    EXPECT_EQ(after.model.log().size(), 0u);
    EXPECT_EQ(count_lines(log, log::Level::Warn, "Found multiple USB ports, will try each one"), 1u);
    EXPECT_EQ(count_lines(log, log::Level::Info, "Trying port: " + silent.path()), 1u);
    EXPECT_EQ(count_lines(log, log::Level::Debug,
                          "Failed to detect device on port " + silent.path() +
                              ": Failed to detect Vorn2 device on port: " + silent.path()),
              1u);
    EXPECT_EQ(count_lines(log, log::Level::Info, "Successfully detected device on port: " + with_hand.path()), 1u);
}

TEST(SerialAutoDetect, NoKnownBridgeListedGivesNull) {
    RtuHand hand(126);
    ListedPorts listed({usb_port(hand.path(), 0x1234, 0x5678)});
    EXPECT_EQ(take(auto_detect_device(nullptr, 1)), std::nullopt);
    EXPECT_EQ(take(auto_detect_modbus_vorn1(nullptr, 1)), std::nullopt);
    EXPECT_EQ(take(auto_detect_modbus_vorn2(nullptr, 1)), std::nullopt);
    EXPECT_EQ(hand.model.log().size(), 0u);
}

// A port that cannot be opened: each rate is tried once (the name is probed
// like any other, the empty one included).
TEST(SerialAutoDetect, PortThatCannotBeOpenedGivesNull) {
    LogCapture log;
    for (const char *name : {"", "/dev/no-such-port"}) {
        SCOPED_TRACE(name);
        log.clear();
        EXPECT_EQ(take(auto_detect_modbus_vorn2(name, 1)), std::nullopt);
        auto lines = log.at(log::Level::Debug);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) {
                                    return l.starts_with(fmt::format("Failed to open port {} with ", name));
                                }),
                  3);
    }
}

// A port held by an open handler is skipped at once and its connection is
// not disturbed: the hand sees no scan traffic and the handler still works.
TEST(SerialAutoDetect, PortHeldByAnOpenHandlerIsSkipped) {
    LogCapture log;
    RtuHand hand(126);
    DeviceHandler *h = modbus_open(hand.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(take(auto_detect_device(hand.path().c_str(), 1)), std::nullopt);
    EXPECT_EQ(hand.model.log().size(), 0u);
    auto lines = log.at(log::Level::Debug);
    // One open attempt per scan, not one per rate.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) {
                                return l.starts_with("Port " + hand.path() + " is completely inaccessible (") &&
                                       l.find("busy") != std::string::npos;
                            }),
              2);
    uint16_t sku = 0;
    EXPECT_EQ(torva_read_holding_registers(h, 126, sim::kSkuRegister, 1, &sku), 0);
    EXPECT_EQ(sku, 2);
    modbus_close(h);
}

TEST(SerialAutoDetect, FreeDeviceConfigAcceptsNullAndANullPortName) {
    free_device_config(nullptr);
    auto *c = static_cast<CDeviceConfig *>(std::calloc(1, sizeof(CDeviceConfig)));
    ASSERT_NE(c, nullptr);
    free_device_config(c); // ASan would report a bad free
}
