// The ZQWL adapter's line going wrong under a working handler: the adapter is
// unplugged and another one plugged in behind the same port name, and a
// stray header byte claims more bytes than follow it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using namespace std::chrono_literals;
using torva::testing_support::LogCapture;
using Bytes = std::vector<uint8_t>;
using sim::ZqwlSim;

namespace {

constexpr uint8_t kSlave = 1;
const char *const kSerial = "QVXR0123456789AB";
const char *const kFirmware = "V2.0.1";

bool identity_ok(DeviceHandler *h) {
    CDeviceInfo *info = torva_get_device_info(h, kSlave);
    if (info == nullptr) return false;
    const bool ok = std::string(info->serial_number) == kSerial && std::string(info->firmware_version) == kFirmware;
    free_device_info(info);
    return ok;
}

int init(const std::string &port, bool canfd) {
    return canfd ? init_zqwl_canfd(port.c_str(), 1'000'000, 5'000'000) : init_zqwl_can(port.c_str(), 1'000'000);
}

DeviceHandler *open_handler(bool canfd) {
    return init_device_handler_with_hw_type(canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN, 1, kSlave,
                                            HARDWARE_TYPE_VORN2_BASIC);
}

void close_handler(DeviceHandler *h, bool canfd) {
    close_device_handler(h, canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);
}

// Until the adapter has put everything on the line.
void wait_idle(const ZqwlSim &adapter) {
    const auto deadline = sim::Clock::now() + 5s;
    while (!adapter.idle() && sim::Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(adapter.idle());
}

bool has_line_starting(const LogCapture &log, log::Level level, const std::string &start) {
    auto lines = log.at(level);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(start); });
}

// A port name that leads to whichever adapter is plugged in, as a udev by-id link does.
class Link {
  public:
    Link() : path_(::testing::TempDir() + "zqwl_by_id_" + std::to_string(::getpid())) {}
    ~Link() { std::filesystem::remove(path_); }
    void point_to(const std::string &target) {
        std::filesystem::remove(path_);
        std::filesystem::create_symlink(target, path_);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace

// The adapter behind the link is unplugged and another one is plugged in.
// The dead port is closed, with a line that says why: when a request meets
// it, or at the latest when the next set-up finds it hung up. That set-up
// then configures the new adapter, and the handler's getter works again.
TEST(ZqwlReplug, ANewAdapterBehindTheSameNameIsSetUpAfresh) {
    struct Case {
        const char *name;
        bool canfd;
        bool request_while_unplugged;
    };
    for (const Case &c : {Case{"CAN FD, idle while unplugged", true, false},
                          Case{"CAN FD, a request while unplugged", true, true},
                          Case{"CAN 2.0, idle while unplugged", false, false},
                          Case{"CAN 2.0, a request while unplugged", false, true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        sim::HandModel model;
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        model.set_identity(kSlave, {kSerial, kFirmware, 1, 0});
        Link link;
        auto first = std::make_unique<ZqwlSim>(model);
        link.point_to(first->path());
        ASSERT_EQ(init(link.path(), c.canfd), 0);
        DeviceHandler *h = open_handler(c.canfd);
        ASSERT_TRUE(identity_ok(h));

        first.reset(); // unplugged
        if (c.request_while_unplugged) {
            EXPECT_FALSE(identity_ok(h));
        }
        ZqwlSim second(model);
        link.point_to(second.path());

        ASSERT_EQ(init(link.path(), c.canfd), 0);
        EXPECT_TRUE(has_line_starting(log, log::Level::Warn, "ZQWL device on " + link.path() + " failed ("));
        EXPECT_FALSE(has_line_starting(log, log::Level::Info, "ZQWL device already open on"));
        auto commands = second.config_commands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].func, 0x42);
        EXPECT_EQ(commands[1].func, 0x44);
        EXPECT_TRUE(second.can0_enabled());
        EXPECT_TRUE(identity_ok(h));
        EXPECT_TRUE(identity_ok(h));
        close_handler(h, c.canfd); // closes the adapter too
    }
}

// A stray message head whose claimed length is longer than what follows it
// (a CAN header with a 127-byte length, a configuration head) gives way to the
// whole frames behind it: the request that meets it succeeds, and so does
// every later one.
TEST(ZqwlStrayHeader, TheRequestThatMeetsItAndEveryLaterOneSucceed) {
    struct Case {
        const char *name;
        Bytes stray;
    };
    const Case strays[] = {{"CAN header, 127 bytes claimed", {0x5A, 0x7F}}, {"configuration head", {0x49, 0x3B}}};
    for (bool canfd : {true, false}) {
        for (const Case &c : strays) {
            SCOPED_TRACE(std::string(canfd ? "CAN FD, " : "CAN 2.0, ") + c.name);
            LogCapture log;
            sim::HandModel model;
            model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
            model.set_identity(kSlave, {kSerial, kFirmware, 1, 0});
            ZqwlSim adapter(model);
            ASSERT_EQ(init(adapter.path(), canfd), 0);
            DeviceHandler *h = open_handler(canfd);
            ASSERT_TRUE(identity_ok(h));

            adapter.inject(c.stray);
            wait_idle(adapter);
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(identity_ok(h)) << "request " << i + 1;
            EXPECT_TRUE(has_line_starting(log, log::Level::Warn, "Dropping incomplete frame (need "));
            close_handler(h, canfd); // closes the adapter too
        }
    }
}
