// Listing ZQWL adapters through the C interface, with the port enumerator
// replaced by a chosen list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "serial/port_list.h"

using namespace torva;
using torva::testing_support::LogCapture;

namespace {

// Checks what list_zqwl_devices returns when the ports come from a fixed list instead of the
// machine. Each test installs an enumerator, asks for the list through the C interface, compares
// it and hands it back to free_zqwl_device_list. The enumerator outlives a single call, so it has
// to be installed before the listing, and the fixture clears it when the test ends.
SerialPortEntry usb(std::string name, uint16_t vid, uint16_t pid) {
    SerialPortEntry e = usb_serial_port(std::move(name), vid, pid);
    e.serial_number = "ZQ0001";
    return e;
}

class ZqwlList : public ::testing::Test {
  protected:
    ~ZqwlList() override { set_port_enumerator(nullptr); }
    void ports(std::vector<SerialPortEntry> entries) {
        // The lambda keeps its own copy of the entries, because it runs after this function has
        // returned and the parameter is gone.
        set_port_enumerator([entries] { return Result<std::vector<SerialPortEntry>>(entries); });
    }
    LogCapture log;
};

} // namespace

TEST_F(ZqwlList, ListsEveryZqwlModelWithItsCapabilitiesInOrder) {
    // Same vendor and product as /dev/ttyACM0 below, so only its kind can keep it off the list.
    SerialPortEntry pci;
    pci.name = "/dev/ttyS0";
    pci.kind = SerialPortEntry::Kind::Pci;
    pci.vid = 0x3562;
    pci.pid = 0x0100;
    ports({usb("/dev/ttyACM3", 0x3562, 0x0104), usb("/dev/ttyUSB0", 0x0403, 0x6001), pci,
           usb("/dev/ttyACM4", 0x3562, 0x0106), usb("/dev/ttyACM0", 0x3562, 0x0100),
           usb("/dev/ttyACM1", 0x3562, 0x0102), usb("/dev/ttyACM2", 0x3562, 0x0105)});
    CZqwlDeviceList *list = list_zqwl_devices();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 4u);
    struct Expected {
        const char *name;
        uint16_t pid;
        bool canfd;
        uint8_t channels;
    };
    // Four of the seven ports remain, in the order given, which follows neither name nor product.
    // Vendor 0x0403 and product 0x0106 drop out as well.
    const Expected expected[] = {{"/dev/ttyACM3", 0x0104, false, 4},
                                 {"/dev/ttyACM0", 0x0100, true, 2},
                                 {"/dev/ttyACM1", 0x0102, false, 2},
                                 {"/dev/ttyACM2", 0x0105, true, 4}};
    for (size_t i = 0; i < 4; ++i) {
        const CZqwlDeviceInfo &d = list->items[i];
        EXPECT_STREQ(d.port_name, expected[i].name);
        EXPECT_EQ(d.device_type, expected[i].pid);
        EXPECT_EQ(d.product_id, expected[i].pid);
        EXPECT_EQ(d.vendor_id, 0x3562);
        EXPECT_EQ(d.supports_canfd, expected[i].canfd);
        EXPECT_EQ(d.channel_count, expected[i].channels);
    }
    free_zqwl_device_list(list);
}

TEST_F(ZqwlList, NoAdapterGivesAnEmptyListAndNullIsAccepted) {
    ports({usb("/dev/ttyUSB0", 0x10C4, 0xEA60)});
    CZqwlDeviceList *list = list_zqwl_devices();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(list->count, 0u);
    free_zqwl_device_list(list);
    free_zqwl_device_list(nullptr);
    EXPECT_TRUE(log.at(log::Level::Error).empty());
}

TEST_F(ZqwlList, AFailedEnumerationIsLoggedAndGivesAnEmptyList) {
    set_port_enumerator([] { return Result<std::vector<SerialPortEntry>>(fail("udev is not available")); });
    CZqwlDeviceList *list = list_zqwl_devices();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(list->count, 0u);
    free_zqwl_device_list(list);
    // The list itself looks just like the one for no adapter, so this single line is what tells
    // the two apart.
    EXPECT_EQ(
        log.at(log::Level::Error),
        std::vector<std::string>{"Failed to list ZQWL devices: IO error: Failed to list ports: udev is not available"});
}
