// The SocketCAN entries: SocketCAN is not available in this library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/log_capture.h"
#include "qv_torva_sdk.h"

using namespace torva;
using torva::testing_support::LogCapture;

// Holds the SocketCAN entries to their fixed refusal: both set-ups return -1, with a port name or
// with null, and each logs the same line at Error, while the close logs it at Debug.
TEST(SocketCan, EveryEntrySaysItIsNotAvailable) {
    LogCapture log;
    EXPECT_EQ(init_socketcan_can("can0", 1'000'000), -1);
    EXPECT_EQ(init_socketcan_canfd(nullptr, 1'000'000, 5'000'000), -1);
    close_socketcan();
    EXPECT_FALSE(is_socketcan_available());
    const std::string text = "SocketCAN is not available in this library";
    EXPECT_EQ(log.at(log::Level::Error), (std::vector<std::string>{text, text}));
    EXPECT_EQ(log.at(log::Level::Debug), std::vector<std::string>{text});
}

// Both records are alive at the same time, so the differing pointers rule out one shared static
// list. The free is also called with null, which it has to accept.
TEST(SocketCan, EachListIsANewEmptyRecordThatItsFreeReleases) {
    CSocketCanDeviceList *a = list_socketcan_devices();
    CSocketCanDeviceList *b = list_socketcan_devices();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->items, nullptr);
    EXPECT_EQ(a->count, 0u);
    free_socketcan_device_list(a);
    free_socketcan_device_list(b);
    free_socketcan_device_list(nullptr);
}
