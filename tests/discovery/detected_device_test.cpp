// Detected-device records: their C form and back, and opening a handler from
// one (init_from_detected).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "discovery/detected_device.h"
#include "discovery/serial_hands.h"
#include "link/device_handler.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::discovery_test;
using torva::testing_support::LogCapture;
namespace hw = torva;

namespace {

// The record borrows the buffer of `port`: port_name points into the caller's string, so that
// string must outlive the record, and the record must not go to free_detected_device_strings. The
// const_cast is needed because the C field is a plain char pointer. Fields not set here stay zero
// from the `{}`, so serial_number and firmware_version are NULL.
CDetectedDevice record(uint8_t protocol, const std::string &port, uint8_t slave, uint32_t baud, uint8_t hw) {
    CDetectedDevice d{};
    d.protocol = protocol;
    d.port_name = const_cast<char *>(port.c_str());
    d.slave_id = slave;
    d.baudrate = baud;
    d.hardware_type = hw;
    d.sku_type = SKU_TYPE_MEDIUM_RIGHT;
    return d;
}

// The reference points into the handler's shared context, so use it before the handler is closed.
const SlaveInfo &slave_entry(DeviceHandler *h, uint8_t slave) { return h->box.shared->ctx.slaves.at(slave); }

} // namespace

// Internal to C: hardware type and SKU in their C form; strings copied.
TEST(DetectedDeviceRecord, ToCKeepsTheCodesTheCFormHas) {
    struct Case {
        std::optional<hw::HardwareType> hw;
        std::optional<hw::SkuType> sku;
        uint8_t c_hw, c_sku;
    };
    // The C form loses information at two places: an unknown type and Vorn1Protobuf both become 0,
    // and a missing SKU becomes 1, the same code as MediumRight. The first two rows and the last
    // one pin this down.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, 1},
        {hw::HardwareType::Vorn1Protobuf, hw::SkuType::SmallLeft, 0, 4},
        {hw::HardwareType::Vorn1AdvancedTouch, hw::SkuType::MediumLeft, 4, 2},
        {hw::HardwareType::Vorn2TouchArrayPressure, hw::SkuType::SmallRight, 14, 3},
        {hw::HardwareType::Vorn2VisionTouch, hw::SkuType::MediumRight, 10, 1},
    };
    for (const auto &c : cases) {
        // The last field, the firmware version, is left unset and must come out as a NULL pointer,
        // while the serial number beside it comes out as text.
        DetectedDevice d{hw::ProtocolType::CanFd, "/dev/ttyUSB3", 126, 1000000, 5000000, c.hw, c.sku, "SN1", std::nullopt};
        CDetectedDevice out{};
        ASSERT_TRUE(detected_device_to_c(d, out));
        EXPECT_EQ(out.protocol, PROTOCOL_TYPE_CANFD);
        EXPECT_STREQ(out.port_name, "/dev/ttyUSB3");
        EXPECT_EQ(out.slave_id, 126);
        EXPECT_EQ(out.baudrate, 1000000u);
        EXPECT_EQ(out.data_baudrate, 5000000u);
        EXPECT_EQ(out.hardware_type, c.c_hw);
        EXPECT_EQ(out.sku_type, c.c_sku);
        EXPECT_STREQ(out.serial_number, "SN1");
        EXPECT_EQ(out.firmware_version, nullptr);
        // The strings in `out` are its own copies, so each round releases them before `out` goes
        // out of scope.
        free_detected_device_strings(out);
    }
    // A NUL byte inside: the port name becomes empty, an optional text NULL.
    DetectedDevice d;
    // The explicit length keeps the bytes after the NUL. Built from the literal alone, the string
    // would end at "ab" and the case would test nothing.
    d.port_name = std::string("ab\0c", 4);
    d.firmware_version = std::string("1\0", 2);
    CDetectedDevice out{};
    // An embedded NUL does not fail the conversion; only the text concerned is dropped.
    ASSERT_TRUE(detected_device_to_c(d, out));
    EXPECT_STREQ(out.port_name, "");
    EXPECT_EQ(out.firmware_version, nullptr);
    free_detected_device_strings(out);
}

// C to internal: 0 is unknown, 5-9 read as Vorn2Basic, codes outside the
// C range as unknown; strings are read as UTF-8 with replacement.
TEST(DetectedDeviceRecord, FromCReadsTheHostsRecord) {
    struct Case {
        uint8_t c_hw;
        std::optional<hw::HardwareType> hw;
    };
    // The rows sit around the edges of the code range: 7 stands for the 5-9 group, 14 is the last
    // code with a type, 15 the first without one, and 255 the largest the field can hold.
    const Case cases[] = {{0, std::nullopt},
                          {1, hw::HardwareType::Vorn1Basic},
                          {4, hw::HardwareType::Vorn1AdvancedTouch},
                          {7, hw::HardwareType::Vorn2Basic},
                          {12, hw::HardwareType::Vorn2TouchPressure},
                          {14, hw::HardwareType::Vorn2TouchArrayPressure},
                          {15, std::nullopt},
                          {255, std::nullopt}};
    for (const auto &c : cases) {
        // The literal is split because a hex escape takes every hex digit that follows, so "\xFF7"
        // would be read as one oversized escape. The byte 0xFF never occurs in valid UTF-8.
        std::string port = "COM\xFF" "7";
        CDetectedDevice in = record(PROTOCOL_TYPE_MODBUS, port, 3, 460800, c.c_hw);
        // Replaces the SKU that record() fills in; code 0 must read as no SKU.
        in.sku_type = 0;
        auto d = detected_device_from_c(in);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->hardware_type, c.hw) << int(c.c_hw);
        // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and the
        // "7" after it survives.
        EXPECT_EQ(d->port_name, "COM\xEF\xBF\xBD" "7");
        EXPECT_EQ(d->sku_type, std::nullopt);
        EXPECT_EQ(d->serial_number, std::nullopt);
        EXPECT_EQ(d->slave_id, 3);
        EXPECT_EQ(d->baudrate, 460800u);
    }
    // An all-zero record has a NULL port_name, and without a port there is no record to return.
    CDetectedDevice no_port{};
    EXPECT_EQ(detected_device_from_c(no_port), std::nullopt);
}

// A Modbus record opens a working handler and records the hand's type (a
// pressure-touch hand also gets its touch vendor).
TEST(InitFromDetected, ModbusRecordOpensAWorkingHandler) {
    LogCapture log;
    RtuHand hand(126);
    // RtuHand sets its slaves up as Vorn2Basic, so the simulated hand is changed to the type that
    // the record below claims.
    hand.model.set_hardware_type(126, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE);
    CDetectedDevice d = record(PROTOCOL_TYPE_MODBUS, hand.path(), 126, 460800, HARDWARE_TYPE_VORN2_TOUCH_PRESSURE);
    DeviceHandler *h = init_from_detected(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(torva_get_protocol_type(h), PROTOCOL_TYPE_MODBUS);
    EXPECT_EQ(torva_get_baudrate(h), 460800u);
    EXPECT_EQ(slave_entry(h, 126).hardware_type, hw::HardwareType::Vorn2TouchPressure);
    EXPECT_EQ(slave_entry(h, 126).touch_vendor, TOUCH_VENDOR_PRESSURE);
    EXPECT_TRUE(has_line(log, log::Level::Info, "Initialized context for Vorn2TouchPressure device (slave 0x7E)"));
    // Starts at 0 so that the 2 expected below can only have come from the read.
    uint16_t sku = 0;
    EXPECT_EQ(torva_read_holding_registers(h, 126, sim::kSkuRegister, 1, &sku), 0);
    EXPECT_EQ(sku, 2);
    close_device_handler(h, d.protocol);
    // Closed: the port can be opened again.
    DeviceHandler *again = modbus_open(hand.path().c_str(), 460800);
    EXPECT_NE(again, nullptr);
    modbus_close(again);
}

// Records straight from torva_auto_detect open handlers; a protobuf record
// (type unknown once it crossed the boundary) still marks slave 10 as a
// protobuf hand.
TEST(InitFromDetected, RecordsFromAutoDetectOpenHandlers) {
    RtuHand modbus_hand(126);
    ProtoHand proto_hand;
    proto_hand.model.set_identity(10, {"QVMRR2401002", "P1.0.0", 1, 0});
    // The pairs hold copies of the paths, and both hands outlive the loop, so each port stays
    // valid for its round.
    for (auto [port, protocol] : {std::pair{modbus_hand.path(), PROTOCOL_TYPE_MODBUS},
                                  std::pair{proto_hand.path(), PROTOCOL_TYPE_PROTOBUF}}) {
        SCOPED_TRACE(port);
        CDetectedDeviceList *list = torva_auto_detect(false, port.c_str(), protocol);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 1u);
        // `d` refers into the list, so the list is released last, after the closing call has used
        // d.protocol.
        const CDetectedDevice &d = list->items[0];
        DeviceHandler *h = init_from_detected(&d);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(torva_get_protocol_type(h), protocol);
        CDeviceInfo *info = torva_get_device_info(h, d.slave_id);
        ASSERT_NE(info, nullptr);
        // The protobuf serial number is the one set above; the other is RtuHand's default.
        EXPECT_STREQ(info->serial_number, protocol == PROTOCOL_TYPE_PROTOBUF ? "QVMRR2401002" : "QVXR2401001");
        free_device_info(info);
        if (protocol == PROTOCOL_TYPE_PROTOBUF) {
            EXPECT_EQ(torva_get_baudrate(h), 115200u);
            EXPECT_EQ(slave_entry(h, 10).hardware_type, hw::HardwareType::Vorn1Protobuf);
        }
        close_device_handler(h, d.protocol);
        free_detected_device_list(list);
    }
}

// Records that cannot be opened: NULL with one Error line, and no port left open.
TEST(InitFromDetected, RefusedRecordsGiveNullWithTheirErrorLine) {
    LogCapture log;
    RtuHand hand(126);
    // `device` only borrows its port name from `hand`, which is declared first and so outlives the
    // cases.
    struct Case {
        CDetectedDevice device;
        std::string error;
    };
    const Case cases[] = {
        // Rate 0 would hang up the line: refused like modbus_open refuses it.
        {record(PROTOCOL_TYPE_MODBUS, hand.path(), 126, 0, 0),
         "Failed to initialize device: Invalid baud rate 0: it would hang up the line"},
        {record(PROTOCOL_TYPE_AUTO, hand.path(), 126, 460800, 0),
         "Failed to initialize device: Unsupported protocol: Auto"},
        {record(PROTOCOL_TYPE_ETHERCAT, hand.path(), 126, 460800, 0),
         "Failed to initialize device: Unsupported protocol: EtherCAT"},
        // A known type for a slave id outside the table.
        {record(PROTOCOL_TYPE_MODBUS, hand.path(), 248, 460800, HARDWARE_TYPE_VORN2_BASIC),
         "Failed to initialize device: Invalid slave ID 248 for a Vorn2Basic device"},
        {record(PROTOCOL_TYPE_PROTOBUF, hand.path(), 248, 0, 0), "Failed to initialize device: Invalid slave ID: 248"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // Emptied before each call, so comparing the whole vector below proves that this record
        // logged exactly one Error line.
        log.clear();
        EXPECT_EQ(init_from_detected(&c.device), nullptr);
        EXPECT_EQ(log.at(log::Level::Error), std::vector<std::string>{c.error});
    }
    log.clear();
    EXPECT_EQ(init_from_detected(nullptr), nullptr);
    // Valid apart from the port name cleared next, so the missing name alone causes the refusal.
    CDetectedDevice no_port = record(PROTOCOL_TYPE_MODBUS, hand.path(), 126, 460800, 0);
    no_port.port_name = nullptr;
    EXPECT_EQ(init_from_detected(&no_port), nullptr);
    // Both calls since the last clear are checked together, so the lines must appear in call
    // order.
    EXPECT_EQ(log.at(log::Level::Error), (std::vector<std::string>{"Device pointer is null",
                                                                   "Failed to convert CDetectedDevice: port_name is null"}));
    // Nothing above holds the port.
    DeviceHandler *h = modbus_open(hand.path().c_str(), 460800);
    EXPECT_NE(h, nullptr);
    modbus_close(h);
    // No request reached the hand: the records were refused before any Modbus traffic, and opening
    // and closing the port sends none either.
    EXPECT_EQ(hand.model.log().size(), 0u);
}
