// torva_auto_detect over the serial transports (Modbus and protobuf ports),
// the detected-device list and its release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "discovery/serial_hands.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::discovery_test;
using torva::testing_support::LogCapture;

namespace {

Record modbus_record(const std::string &port, int slave, uint32_t rate) {
    return {PROTOCOL_TYPE_MODBUS, port, slave, rate, 0, HARDWARE_TYPE_VORN2_BASIC, SKU_TYPE_MEDIUM_LEFT,
            "QVXR2401001", "V2.1.0"};
}

} // namespace

// Every transport, first hand: a Modbus hand on a CP210x-listed port is
// found at the first plan entry; its neighbour id is not probed, the
// protobuf scan does not run.
TEST(AutoDetect, ModbusHandOnAListedPortIsReturnedWithItsIdentity) {
    LogCapture log;
    MakerAdapter no_usb_adapter;
    RtuHand hand(std::vector<uint8_t>{126, 127});
    ListedPorts listed({usb_port(hand.path())});
    auto found = take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO));
    EXPECT_EQ(found, (std::vector<Record>{modbus_record(hand.path(), 126, 460800)}));
    for (auto &e : hand.model.log().entries()) EXPECT_EQ(e.slave, 126);
    EXPECT_TRUE(has_line(log, log::Level::Info, "🔍 Auto-detect: scan_all=false, port=None, protocol=None"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "Serial is available"));
    EXPECT_TRUE(has_line(log, log::Level::Info,
                         "✅ Found Modbus device: port=" + hand.path() + ", ID=0x7E, baudrate=Baud460800, hw=Vorn2Basic"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ Auto-detect: Found 1 device(s)"));
    EXPECT_FALSE(has_line(log, log::Level::Info, "🔍 Trying Protobuf on " + hand.path() + "..."));
}

// Scan-all over every transport: the Modbus scanner walks the ports in list
// order, keeping to the rate a hand was found at, then the protobuf scanner
// finds the protobuf hand.
TEST(AutoDetect, ScanAllReturnsEveryHandInTransportAndPortOrder) {
    MakerAdapter no_usb_adapter;
    RtuHand fast(126), slow(std::vector<uint8_t>{1, 2}, 115200);
    ProtoHand proto;
    ListedPorts listed({usb_port(fast.path()), usb_port(slow.path()), usb_port(proto.path(), 0x0403, 0x6015)});
    auto found = take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_AUTO));
    EXPECT_EQ(found, (std::vector<Record>{modbus_record(fast.path(), 126, 460800),
                                          modbus_record(slow.path(), 1, 115200),
                                          modbus_record(slow.path(), 2, 115200),
                                          {PROTOCOL_TYPE_PROTOBUF, proto.path(), 10, 115200, 0,
                                           HARDWARE_TYPE_VORN1_PROTOBUF, SKU_TYPE_MEDIUM_RIGHT, std::nullopt,
                                           std::nullopt}}));
    // Found at 460800: only the other 460800 entry was tried on that port.
    auto fast_rates = fast.request_rates();
    EXPECT_TRUE(std::ranges::all_of(fast_rates, [](uint32_t r) { return r == 460800; }));
    EXPECT_TRUE(std::ranges::any_of(fast.model.log().entries(), [](auto &e) { return e.slave == 2; }));
    // Found at 115200: no later entry was tried on that port.
    auto slow_entries = slow.model.log().entries();
    auto first_115200 = std::ranges::find_if(slow_entries, [](auto &e) { return e.rate == 115200; });
    EXPECT_TRUE(std::all_of(first_115200, slow_entries.end(), [](auto &e) { return e.rate == 115200; }));
}

// One protocol on a named port: only that scanner runs, only on that port.
TEST(AutoDetect, NamedPortAndProtocolKeepTheScanToThem) {
    ProtoHand proto;
    RtuHand other(126);
    ListedPorts listed({usb_port(other.path())});
    auto found = take(torva_auto_detect(false, proto.path().c_str(), PROTOCOL_TYPE_PROTOBUF));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].protocol, PROTOCOL_TYPE_PROTOBUF);
    EXPECT_EQ(found[0].port, proto.path());
    EXPECT_EQ(other.model.log().size(), 0u);
}

// A hand that answers the size-code read but not its identity gives no
// record; the scan goes on to the next id.
TEST(AutoDetect, CandidateWhoseIdentityFailsGivesNoRecord) {
    LogCapture log;
    RtuHand hand(std::vector<uint8_t>{126, 127});
    hand.model.set_exception(126, sim::kSerialNumberRegister, 4);
    auto found = take(torva_auto_detect(false, hand.path().c_str(), PROTOCOL_TYPE_MODBUS));
    EXPECT_EQ(found, (std::vector<Record>{modbus_record(hand.path(), 127, 460800)}));
    auto warns = log.at(log::Level::Warn);
    EXPECT_TRUE(std::ranges::any_of(warns, [](const std::string &l) {
        return l.starts_with("Failed to get device info for ID 0x7E: ");
    }));
}

TEST(AutoDetect, UnsupportedProtocolGivesAnEmptyList) {
    LogCapture log;
    auto *list = torva_auto_detect(true, nullptr, PROTOCOL_TYPE_ETHERCAT);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(list->count, 0u);
    free_detected_device_list(list);
    EXPECT_TRUE(has_line(log, log::Level::Warn, "Unsupported protocol for auto-detect: Some(EtherCAT)"));
    EXPECT_TRUE(has_line(log, log::Level::Warn, "❌ Auto-detect: No devices found"));
    free_detected_device_list(nullptr);
}

// Nothing attached: the transport check finds nothing and no scanner runs;
// a port list that cannot be read is the same. Ports of other kinds, and
// USB ports of a ZQWL adapter, are no serial transport.
TEST(AutoDetect, NoSerialTransportRunsNoScanner) {
    LogCapture log;
    MakerAdapter no_usb_adapter;
    SerialPortEntry pci;
    pci.name = "/dev/ttyS0";
    pci.kind = SerialPortEntry::Kind::Pci;
    {
        ListedPorts listed({pci});
        EXPECT_TRUE(take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO)).empty());
        EXPECT_TRUE(has_line(log, log::Level::Debug,
                             "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_quorvex=false"));
        log.clear();
    }
    {
        ListedPorts listed({usb_port("/dev/ttyACM7", 0x3562, 0x0100)});
        EXPECT_TRUE(take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO)).empty());
        EXPECT_TRUE(has_line(log, log::Level::Debug,
                             "Port check: has_zqwl=true, has_serial=false, has_socketcan=false, has_quorvex=false"));
        log.clear();
    }
    set_port_enumerator([] { return Result<std::vector<SerialPortEntry>>(fail("no device database")); });
    EXPECT_TRUE(take(torva_auto_detect(true, nullptr, 255)).empty());
    set_port_enumerator(nullptr);
    for (auto &l : log.lines()) EXPECT_FALSE(l.message.starts_with("🔍 Trying")) << l.message;
    EXPECT_TRUE(has_line(log, log::Level::Warn, "❌ Auto-detect: No devices found"));
}

// The Modbus scanner alone, no port given and no known bridge: empty.
TEST(AutoDetect, NoKnownBridgeGivesAnEmptyModbusScan) {
    LogCapture log;
    RtuHand hand(126);
    ListedPorts listed({usb_port(hand.path(), 0x1234, 0x5678)});
    EXPECT_TRUE(take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_MODBUS)).empty());
    EXPECT_TRUE(take(torva_auto_detect(true, nullptr, PROTOCOL_TYPE_PROTOBUF)).empty());
    EXPECT_EQ(hand.model.log().size(), 0u);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "No serial ports found"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "No serial ports found for Protobuf detection"));
}

// A port held by an open handler: skipped at once, the connection untouched.
TEST(AutoDetect, PortHeldByAnOpenHandlerIsSkipped) {
    LogCapture log;
    RtuHand hand(126);
    DeviceHandler *h = modbus_open(hand.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(take(torva_auto_detect(true, hand.path().c_str(), PROTOCOL_TYPE_MODBUS)).empty());
    EXPECT_EQ(hand.model.log().size(), 0u);
    auto lines = log.at(log::Level::Debug);
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [&](const std::string &l) {
                                        return l.starts_with("Port " + hand.path() + " is completely inaccessible");
                                    }),
              1);
    uint16_t sku = 0;
    EXPECT_EQ(torva_read_holding_registers(h, 126, sim::kSkuRegister, 1, &sku), 0);
    modbus_close(h);
}
