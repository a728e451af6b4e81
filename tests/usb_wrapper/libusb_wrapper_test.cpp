// The library's thin libusb wrapper, linked against a stand-in libusb
// (standin/, built as libusb_standin.so) that passes every call to the simulated
// adapter: the libusb functions the driver really calls, in their order.
#include <gtest/gtest.h>

#include <link.h>

#include <string>
#include <vector>

#include "can/quorvex_adapter.h"
#include "link/device_context.h"
#include "sim/can_sim.h"
#include "sim/usb_can_sim.h"
#include "standin/libusb_standin.h"

using namespace torva;
using namespace torva::sim;
using Calls = std::vector<std::string>;

namespace {

class LibusbWrapper : public ::testing::Test {
  protected:
    void SetUp() override {
        model.add_slave(0x7E, 10);
        // A value that is easy to recognise, so that the read in the first test shows the reply
        // really came from this register.
        model.set(0x7E, Bank::Holding, 10, {0xCAFE});
        usb.connect(0, bus);
        libusb_standin_set_target(&usb);
        quorvex_set_settle_time(std::chrono::milliseconds(0));
    }
    void TearDown() override {
        // Closing makes libusb calls of its own, so it has to come before the target is taken
        // away.
        quorvex_close();
        libusb_standin_set_target(nullptr);
    }

    HandModel model;
    CanSim bus{model, CanSim::Personality::CanFd};
    UsbCanSim usb{UsbCanSim::Install::None}; // the driver keeps its real wrapper
};

int find_libusb(dl_phdr_info *info, size_t, void *found) {
    if (std::string(info->dlpi_name).find("libusb-1.0") != std::string::npos) *static_cast<bool *>(found) = true;
    return 0;
}

} // namespace

TEST_F(LibusbWrapper, OpenExchangeAndCloseMakeTheseLibusbCalls) {
    bool real_libusb_loaded = false;
    // Were the real library loaded as well, some calls could go to it and never show in the lists
    // below.
    dl_iterate_phdr(&find_libusb, &real_libusb_loaded);
    EXPECT_FALSE(real_libusb_loaded);

    ASSERT_TRUE(quorvex_init(0, true, 1'000'000, 5'000'000));
    auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
    ASSERT_TRUE(ctx);
    auto regs = ctx->read_holding_registers(0x7E, 10, 1);
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ(*regs, std::vector<uint16_t>{0xCAFE});
    // Closed here and not left to TearDown, so that the release, close and exit calls are in the
    // list being compared.
    quorvex_close();

    const Calls expected{
        "libusb_init",
        "libusb_get_device_list",
        "libusb_get_device_descriptor",
        "libusb_get_active_config_descriptor",
        "libusb_free_config_descriptor",
        "libusb_open",
        "libusb_free_device_list",
        "libusb_set_auto_detach_kernel_driver",
        "libusb_reset_device",
        "libusb_claim_interface",
        "libusb_control_transfer", // device configuration
        "libusb_control_transfer", // bit timing
        "libusb_control_transfer", // data bit timing
        "libusb_control_transfer", // start
        "libusb_bulk_transfer",    // the request
        "libusb_bulk_transfer",    // echo and reply
        "libusb_release_interface",
        "libusb_close",
        "libusb_exit",
    };
    EXPECT_EQ(usb.calls(), expected);
    // This counter covers the whole process and is never reset, so the equality needs this test to
    // be the first in the process to make libusb calls.
    EXPECT_EQ(libusb_standin_call_count(), expected.size());

    // The arguments pass through unchanged.
    auto bulk = usb.bulk_calls();
    ASSERT_EQ(bulk.size(), 2u);
    // Bit 7 of a USB endpoint address gives the direction: 0x02 goes out to the adapter and 0x81
    // comes in.
    EXPECT_EQ(bulk[0].endpoint, 0x02);
    EXPECT_EQ(bulk[0].length, 80);
    EXPECT_EQ(bulk[0].timeout_ms, 100u);
    EXPECT_EQ(bulk[1].endpoint, 0x81);
    EXPECT_EQ(bulk[1].length, 4096);
    EXPECT_EQ(bulk[1].timeout_ms, 10u);
    auto control = usb.control_requests();
    ASSERT_EQ(control.size(), 4u);
    // 0xC1 marks a vendor request to an interface with data going to the host, so the first
    // transfer reads its 12 bytes.
    EXPECT_EQ(control[0].request_type, 0xC1);
    EXPECT_EQ(control[0].request, 5);
    EXPECT_EQ(control[0].length, 12);
    EXPECT_EQ(control[3].request, 2);
    EXPECT_EQ(control[3].data, (std::vector<uint8_t>{1, 0, 0, 0, 0x10, 0x01, 0, 0}));
    EXPECT_EQ(usb.live_contexts(), 0);
}

TEST_F(LibusbWrapper, AFailedClaimClosesTheHandleAndEndsTheContext) {
    usb.fail_next("libusb_claim_interface", LIBUSB_ERROR_BUSY);
    auto r = quorvex_init(0, true, 1'000'000, 5'000'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB error: Resource busy");
    Calls calls = usb.calls();
    ASSERT_GE(calls.size(), 3u);
    // Only the last three calls are compared. There is no release among them because the claim
    // failed, yet the handle is still closed and then the context ended.
    EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
              (Calls{"libusb_claim_interface", "libusb_close", "libusb_exit"}));
}

TEST_F(LibusbWrapper, ListingReadsTheStringsAndLeavesNothingOpen) {
    auto list = list_quorvex_adapters();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].product, "USB2CANFD");
    // Listing opens the device for its three strings without resetting or claiming it, and closes
    // the handle before it frees the list and ends the context.
    EXPECT_EQ(usb.calls(), (Calls{"libusb_init", "libusb_get_device_list", "libusb_get_device_descriptor",
                                  "libusb_get_bus_number", "libusb_get_device_address", "libusb_open",
                                  "libusb_get_string_descriptor_ascii", "libusb_get_string_descriptor_ascii",
                                  "libusb_get_string_descriptor_ascii", "libusb_close", "libusb_free_device_list",
                                  "libusb_exit"}));
}
