// The hand's identity through the C interface: device information record,
// hardware type learnt per slave, touch vendor and its cache.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "device/hand_fixture.h"
#include "device/identity.h"
#include "link/log_capture.h"

using namespace torva;
using namespace torva::device_test;
using torva::testing_support::LogCapture;

namespace {

constexpr uint8_t kSlave = 1;

struct Record {
    int sku, side, hardware_type;
    std::string serial_number, firmware;
    bool operator==(const Record &) const = default;
};

// Reads the record and releases it; nullopt for NULL.
std::optional<Record> device_info(DeviceHandler *h, uint8_t slave = kSlave) {
    CDeviceInfo *info = torva_get_device_info(h, slave);
    if (info == nullptr) return std::nullopt;
    EXPECT_NE(info->hardware_version, nullptr);
    if (info->hardware_version) {
        EXPECT_STREQ(info->hardware_version, "");
    }
    // The texts are copied into strings here, which must happen before the release below. Both
    // pointers have to be non-null for that.
    Record r{info->sku_type, info->hand_type, info->hardware_type, info->serial_number, info->firmware_version};
    free_device_info(info);
    return r;
}

bool has_line(const LogCapture &log, log::Level level, const std::string &text) {
    for (auto &l : log.at(level))
        if (l == text) return true;
    return false;
}

// Every link: the model's identity, as each transport reports it.
struct LinkCase {
    Link link;
    // The table leaves both texts empty; they are the same on each link, so the test compares the
    // members one by one and checks the texts against what it set.
    Record expected;
    uint8_t recorded_type; // what the slave's entry holds afterwards
};

class DeviceInfoOnEveryLink : public ::testing::TestWithParam<LinkCase> {};

} // namespace

// The same identity is read on each link. On the register links the serial number QVXTR gives type
// 11, vendor 3 refines it to 14, and size code 3 stays 3. Over CAN 2.0 the type stays 11 and the
// size becomes 2, a left hand.
TEST_P(DeviceInfoOnEveryLink, ReportsTheIdentityAndRecordsTheHardwareType) {
    const auto &c = GetParam();
    LogCapture log;
    // The handler opens as Vorn2Basic, so a recorded 14 or 11 can only have been learnt from the
    // hand itself.
    SimHand hand(c.link, kSlave, c.link == Link::Protobuf ? HARDWARE_TYPE_VORN1_PROTOBUF : HARDWARE_TYPE_VORN2_BASIC);
    // A Vorn2Touch serial number, small right hand, array-pressure sensors.
    hand.model.set_identity(kSlave, {"QVXTR0123456789", "V1.2.3", 3, 3});
    auto info = device_info(hand.h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sku, c.expected.sku);
    EXPECT_EQ(info->side, c.expected.side);
    EXPECT_EQ(info->hardware_type, c.expected.hardware_type);
    EXPECT_EQ(info->serial_number, "QVXTR0123456789");
    EXPECT_EQ(info->firmware, "V1.2.3");
    EXPECT_EQ(static_cast<uint8_t>(hand.slave_entry(kSlave).hardware_type), c.recorded_type);
    EXPECT_TRUE(has_line(log, log::Level::Info, "slave[1] get_device_info..."));
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeviceInfoOnEveryLink,
    ::testing::Values(
        // Registers: size code as stored, refined by the touch vendor.
        LinkCase{Link::Rtu, {3, 1, 14, "", ""}, 14}, LinkCase{Link::CanFd, {3, 1, 14, "", ""}, 14},
        // CAN 2.0: only code 1 is a right hand; no vendor is read.
        LinkCase{Link::Can2, {2, 0, 11, "", ""}, 11},
        // Protobuf: MINI_RIGHT (3) reads as MediumRight; the type is Vorn1Protobuf.
        LinkCase{Link::Protobuf, {1, 1, 0, "", ""}, 0}),
    [](const auto &info) { return link_name(info.param.link); });

TEST(DeviceInfo, RegisterPathLogsTheRecordAsJsonAndCachesTheTouchVendor) {
    LogCapture log;
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set_identity(kSlave, {"QVXTR\"01\\", "V1.2.3", 3, 3});
    ASSERT_TRUE(device_info(hand.h));
    EXPECT_TRUE(has_line(log, log::Level::Info,
                         R"(DeviceInfo: "{\"sku_type\":\"SmallRight\",\"hand_type\":\"Right\",)"
                         R"(\"hardware_type\":\"Vorn2TouchArrayPressure\",\"serial_number\":\"QVXTR\\\"01\\\\\",)"
                         R"(\"firmware_version\":\"V1.2.3\",\"hardware_version\":\"\"}")"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, R"(SN: "QVXTR\"01\\")"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, R"(Firmware version: "V1.2.3")"));
    EXPECT_TRUE(has_line(log, log::Level::Info, "TouchVendor for slave 1: ArrayPressure"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "hw_type: Vorn2TouchArrayPressure"));
    EXPECT_EQ(hand.reads_of(970), 1u);

    // The vendor is cached: neither a second record nor the vendor getter asks again.
    auto again = device_info(hand.h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hardware_type, 14);
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_ARRAY_PRESSURE);
    EXPECT_EQ(hand.reads_of(970), 1u);
}

// Serial number and touch vendor decide the hardware type on the register path.
struct TypeCase {
    const char *serial_number;
    uint16_t vendor_register;
    int hardware_type;
    // Zero for a serial number that names no touch hand of the Vorn2 family: the vendor is not
    // asked for, whatever the register holds.
    size_t vendor_reads;
};

class HardwareTypeFromIdentity : public ::testing::TestWithParam<TypeCase> {};

// Serial number first, vendor second: QVXTR gives 11, and vendors 2, 3 and 4 turn it into 12, 14
// and 13. Vendors 0, 1 and 7 leave 11. Only the low byte counts, so 0x0103 acts as vendor 3.
TEST_P(HardwareTypeFromIdentity, FollowsSerialNumberAndVendor) {
    const auto &c = GetParam();
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set_identity(kSlave, {c.serial_number, "V1", 1, 0});
    // Written after set_identity, which supplies a vendor of its own, so that the row's full
    // 16-bit value is what the library reads.
    hand.model.set(kSlave, sim::Bank::Holding, 970, c.vendor_register);
    auto info = device_info(hand.h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hardware_type, c.hardware_type);
    EXPECT_EQ(static_cast<int>(hand.slave_entry(kSlave).hardware_type), c.hardware_type);
    EXPECT_EQ(hand.reads_of(970), c.vendor_reads);
}

INSTANTIATE_TEST_SUITE_P(Table, HardwareTypeFromIdentity,
                         ::testing::Values(TypeCase{"QVXTR01", 0, 11, 1}, TypeCase{"QVXTR01", 1, 11, 1},
                                           TypeCase{"QVXTR01", 2, 12, 1}, TypeCase{"QVXTR01", 0x0103, 14, 1},
                                           TypeCase{"QVXTR01", 4, 13, 1}, TypeCase{"QVXTR01", 7, 11, 1},
                                           TypeCase{"QVXR01", 3, 10, 0}, TypeCase{"QVMRR01", 3, 1, 0},
                                           TypeCase{"QVMTR101", 3, 2, 0}));

// Size and side come from one read of register 901.
struct SkuCase {
    // The low byte is the size code: 258 is 0x0102 and gives size 2. Codes outside 1 to 4, such as
    // 0 and 7, give size 1.
    uint16_t sku_register;
    int sku, side;
};

class SizeAndSide : public ::testing::TestWithParam<SkuCase> {};

TEST_P(SizeAndSide, ComeFromOneReadOfTheSizeRegister) {
    const auto &c = GetParam();
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set_identity(kSlave, {"QVXR01", "V1", 1, 0});
    hand.model.set(kSlave, sim::Bank::Holding, 901, c.sku_register);
    auto info = device_info(hand.h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sku, c.sku);
    EXPECT_EQ(info->side, c.side);
    EXPECT_EQ(hand.reads_of(901), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeAndSide,
                         ::testing::Values(SkuCase{258, 2, 0}, SkuCase{0, 1, 1}, SkuCase{7, 1, 1}, SkuCase{1, 1, 1},
                                           SkuCase{3, 3, 1}, SkuCase{4, 4, 0}));

TEST(DeviceInfo, EmptyTextsFailTheRecordButTheTypeIsLearntFromTheSerialNumber) {
    LogCapture log;
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set_identity(kSlave, {"", "V1", 1, 0});
    EXPECT_EQ(device_info(hand.h), std::nullopt);
    EXPECT_EQ(hand.reads_of(3000), 0u); // nothing read after the empty serial number

    // This time the serial number is good and only the firmware text is missing. The record still
    // fails, but the type was stored once the serial number was known, so the entry moves from
    // Vorn2Basic to Vorn1Basic. A failed record can thus change the slave's entry.
    hand.model.set_identity(kSlave, {"QVMRR01", "", 1, 0});
    EXPECT_EQ(device_info(hand.h), std::nullopt);
    EXPECT_EQ(hand.slave_entry(kSlave).hardware_type, torva::HardwareType::Vorn1Basic);
    EXPECT_TRUE(has_line(log, log::Level::Debug, R"(Firmware version: "")"));
}

TEST(DeviceInfo, AnUnreadableTouchVendorKeepsVorn2Touch) {
    LogCapture log;
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.set_identity(kSlave, {"QVXTR01", "V1", 1, 2});
    // The vendor read now fails with an exception. That is not fatal: the type drops back to what
    // the serial number alone gives, 11, and the record is still returned.
    hand.model.set_exception(kSlave, 970, 2);
    auto info = device_info(hand.h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hardware_type, 11);
    bool warned = false;
    for (auto &l : log.at(log::Level::Warn))
        warned |= l.starts_with("Failed to get TouchVendor for slave 1: ") && l.ends_with(", keeping Vorn2Touch");
    EXPECT_TRUE(warned);
    EXPECT_EQ(hand.slave_entry(kSlave).touch_vendor, 0); // nothing cached
}

TEST(DeviceInfo, SlaveIdsPastTheTableFailWithoutTraffic) {
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.log().clear();
    EXPECT_EQ(device_info(hand.h, 248), std::nullopt);
    EXPECT_EQ(torva_get_touch_vendor(hand.h, 255), 0);
    EXPECT_EQ(hand.traffic(), 0u);
    EXPECT_EQ(device_info(nullptr), std::nullopt);
    free_device_info(nullptr);
}

TEST(DeviceInfo, CanTwoTextsLoseTrailingZerosAndAnEmptySizeCodeFails) {
    SimHand hand(Link::Can2, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    // The explicit lengths keep the zeros in the strings. An octal escape takes at most three
    // digits, so \0002 is a zero byte followed by the character 2, and the firmware is four bytes:
    // V, a zero, 2 and a zero.
    hand.model.set_identity(kSlave, {std::string("ABC\0\0\0", 6), std::string("V\0002\0", 4), 1, 0});
    auto info = device_info(hand.h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial_number, "ABC");
    EXPECT_EQ(info->firmware, "V2"); // a zero inside is kept by the record, dropped in the C string
    EXPECT_EQ(info->sku, 1);
    EXPECT_EQ(info->side, 1);

    hand.can->set_param(kSlave, 1, {}); // the SkuType reply carries no value byte
    // One missing value fails the whole record instead of giving a default size.
    EXPECT_EQ(device_info(hand.h), std::nullopt);
}

TEST(DeviceInfo, ProtobufHandTypesAndSilence) {
    SimHand hand(Link::Protobuf, kSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
    // Hand codes 1 and 3 both read as size 1, right; 2, 4 and 0 read as size 2, left. Small hands
    // thus cannot be told from medium ones over this link.
    for (auto [code, sku, side] : {std::tuple{1, 1, 1}, {2, 2, 0}, {3, 1, 1}, {4, 2, 0}, {0, 2, 0}}) {
        hand.model.set_identity(kSlave, {"SN", "FW", static_cast<uint8_t>(code), 0});
        auto info = device_info(hand.h);
        ASSERT_TRUE(info) << code;
        EXPECT_EQ(info->sku, sku) << code;
        EXPECT_EQ(info->side, side) << code;
    }
    // The hand answered five times before this, so a null now shows that the record is asked for
    // afresh and not kept from earlier calls.
    hand.proto->set_faults({.silent = true});
    EXPECT_EQ(device_info(hand.h), std::nullopt);
}

TEST(TouchVendor, NonTactileHandsGiveUnknownWithAWarningAndNoTraffic) {
    LogCapture log;
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_BASIC);
    hand.model.log().clear();
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_UNKNOWN);
    EXPECT_EQ(hand.traffic(), 0u);
    EXPECT_TRUE(has_line(log, log::Level::Warn, "get_touch_vendor: while not tactile sensor device"));
}

TEST(TouchVendor, OnlyKnownVendorsAreCached) {
    SimHand hand(Link::Rtu, kSlave, HARDWARE_TYPE_VORN2_TOUCH);
    hand.model.set(kSlave, sim::Bank::Holding, 970, 7);
    // Vendor 7 is not known, so both calls ask the hand, which makes two reads. After the change
    // to 2 the next call makes the third read and fills the cache, and the one after that makes
    // none, which leaves the count at 3.
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_UNKNOWN);
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_UNKNOWN);
    EXPECT_EQ(hand.reads_of(970), 2u);
    hand.model.set(kSlave, sim::Bank::Holding, 970, 2);
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_PRESSURE);
    EXPECT_EQ(torva_get_touch_vendor(hand.h, kSlave), TOUCH_VENDOR_PRESSURE);
    EXPECT_EQ(hand.reads_of(970), 3u);
    // A failed read leaves nothing cached.
    SimHand other(Link::Rtu, 2, HARDWARE_TYPE_VORN2_TOUCH);
    other.model.set_exception(2, 970, 2);
    EXPECT_EQ(torva_get_touch_vendor(other.h, 2), TOUCH_VENDOR_UNKNOWN);
    EXPECT_EQ(other.slave_entry(2).touch_vendor, 0);
}

// The light identity reads that scanning and serial detection use: one try on
// the RTU line (or the CAN 2.0 parameter), no other transport.
TEST(ScanReads, SizeCodeSerialNumberAndFirmwareOnTheRtuLineOnly) {
    LogCapture log;
    sim::HandModel model;
    model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
    model.set_identity(kSlave, {"QVXR01", "V9", 4, 0});
    sim::RtuServer line(model);
    // The context is declared after model and line, so it is destroyed first, while the simulated
    // line still exists.
    auto ctx = DeviceContext::open(line.path(), kRtuRate);
    ASSERT_TRUE(ctx) << ctx.error().message;
    EXPECT_EQ(get_sku_type(*ctx, kSlave), torva::SkuType::SmallLeft);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "GetSkuType, values: [4]"));
    EXPECT_EQ(read_serial_number(*ctx, kSlave), "QVXR01");
    EXPECT_EQ(read_firmware_version(*ctx, kSlave), "V9");
    // Despite its name this returns a SkuType, the same value as get_sku_type, and not just left
    // or right.
    EXPECT_EQ(get_hand_type(*ctx, kSlave), torva::SkuType::SmallLeft);

    sim::Faults silent;
    silent.silent = true;
    model.set_faults(kSlave, silent);
    // Clears the lines of the good reads. The failing reads must then write nothing at all, as the
    // check on log.lines() below demands.
    log.clear();
    EXPECT_EQ(get_sku_type(*ctx, kSlave).error().message, "Read failed (silent mode for scanning)");
    EXPECT_EQ(read_serial_number(*ctx, kSlave).error().message, "Timeout while reading SN");
    EXPECT_EQ(read_firmware_version(*ctx, kSlave).error().message, "Timeout while reading FW version");
    EXPECT_TRUE(log.lines().empty());

    // A CAN FD connection has no RTU line for them.
    sim::CanSim can(model, sim::CanSim::Personality::CanFd);
    // The callbacks go in before the context is created, as in SimHand, so a stray request would
    // reach the simulator and be counted.
    can.install_host_callbacks();
    auto fd = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    ASSERT_TRUE(fd);
    EXPECT_EQ(get_sku_type(*fd, kSlave).error().message, "Modbus RTU context is not initialized");
    EXPECT_EQ(read_serial_number(*fd, kSlave).error().message, "Modbus context not available");
    EXPECT_TRUE(can.requests().empty());
}
