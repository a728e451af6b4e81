// Discovery beside what the process already uses: a firmware update whose
// port is closed and reopened while scans poll, a port the host names that no
// listing shows, a record that is refused, and port listings from two
// threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "can/can_slots.h"
#include "dfu/dfu_fixture.h"
#include "dfu/vorn1_update.h"
#include "discovery/serial_hands.h"
#include "link/returns_in_time.h"
#include "serial/serial_port.h"
#include "sim/can_sim.h"
#include "sim/ota_bootloader.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using namespace std::chrono_literals;
using torva::discovery_test::ListedPorts;
using torva::discovery_test::MakerAdapter;
using torva::discovery_test::RtuHand;
using torva::discovery_test::usb_port;
using torva::dfu_test::ModbusOtaHand;
using torva::testing_support::LogCapture;
namespace dfu = torva::dfu_test;

namespace {

size_t count_lines(const LogCapture &log, const std::string &text) {
    auto lines = log.lines();
    return static_cast<size_t>(std::ranges::count_if(lines, [&](const auto &l) { return l.message == text; }));
}

// A serial discovery every 100 ms on another thread, until destroyed: the
// every-transport discovery, then the serial auto-detect of one hand.
class PollingScans {
  public:
    PollingScans() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~PollingScans() {
        thread_.request_stop();
        thread_.join();
    }
    PollingScans(const PollingScans &) = delete;
    PollingScans &operator=(const PollingScans &) = delete;

    size_t rounds() const { return rounds_; }

  private:
    void run(const std::stop_token &stop) {
        std::mutex m;
        std::condition_variable_any pause;
        while (!stop.stop_requested()) {
            free_detected_device_list(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO));
            free_device_config(auto_detect_device(nullptr, 1));
            ++rounds_;
            std::unique_lock lock(m);
            pause.wait_for(lock, stop, 100ms, [] { return false; }); // the polling period, ended early by a stop
        }
    }

    std::atomic<size_t> rounds_{0};
    std::jthread thread_;
};

// The line the scans log for a port that this process owns.
std::string skipped_as_owned(const std::string &port) {
    return "Port " + port + " is completely inaccessible (" + port +
           ": port is busy (in use by this process)). Skipping...";
}

// A Vorn1 hand on the protobuf link, whose port goes away while it reboots.
struct ProtobufOtaHand {
    static constexpr uint8_t kSlave = 10;
    ProtobufOtaHand() : hand(model, kSlave) {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
        model.set_identity(kSlave, sim::Identity{"VN1-0042", "1.4.2"});
        h = protobuf_open(hand.path().c_str(), kSlave, 115200);
        EXPECT_NE(h, nullptr);
        dfu::Recorder::get().clear();
        dfu::Recorder::get().install();
    }
    ~ProtobufOtaHand() {
        hand.boot().release();
        stop_dfu(kSlave);
        protobuf_close(h);
    }
    sim::HandModel model;
    sim::ProtoOtaHand hand;
    DeviceHandler *h = nullptr;
};

// The port listing of a hand behind a stable link, as the system keeps it:
// the link and the device node it leads to now, while it leads to one.
class ListedLinkAndDevice {
  public:
    explicit ListedLinkAndDevice(std::string link) {
        set_port_enumerator([link = std::move(link)] {
            std::vector<SerialPortEntry> out;
            char device[PATH_MAX];
            if (::realpath(link.c_str(), device) != nullptr) {
                out.push_back(usb_port(link));
                out.push_back(usb_port(device));
            }
            return Result<std::vector<SerialPortEntry>>(std::move(out));
        });
    }
    ~ListedLinkAndDevice() { set_port_enumerator(nullptr); }
    ListedLinkAndDevice(const ListedLinkAndDevice &) = delete;
    ListedLinkAndDevice &operator=(const ListedLinkAndDevice &) = delete;
};

// The Vorn1 update's waits, short but with a window of 300 ms between the
// close of the Modbus line and its reopen.
class Vorn1Waits {
  public:
    // 15 reopen tries after a reboot, `reopen_pause` apart: by default the
    // port may stay away 750 ms.
    explicit Vorn1Waits(std::chrono::milliseconds reopen_pause = 50ms) {
        Vorn1Timings t;
        t.bootloader_wait = 20ms;
        t.trigger_pause = 500ms;
        t.reopen_pause = reopen_pause;
        t.hand_info_wait = 300ms;
        t.request_pause = 5ms;
        t.wait_unit = 100ms;
        set_vorn1_timings(t);
    }
    ~Vorn1Waits() { set_vorn1_timings({}); }
};

// Runs the update of `slave` on `port` while a discovery polls every 100 ms,
// until the update reports Completed. The scans skip the port throughout.
void update_beside_polling_scans(DeviceHandler *h, uint8_t slave, const std::string &port, const std::string &file,
                                 uint64_t wait_secs) {
    LogCapture log;
    MakerAdapter no_usb_adapter;
    ListedPorts listed({usb_port(port)});
    {
        PollingScans scans;
        // The scans are under way (and have met the handler's port) before the update starts.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (scans.rounds() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(scans.rounds(), 1u);
        start_dfu(h, slave, file.c_str(), wait_secs);
        ASSERT_TRUE(dfu::Recorder::get().wait_state(slave, DFU_STATE_COMPLETED, 30s))
            << "states: " << ::testing::PrintToString(dfu::Recorder::get().states(slave));
    }
    EXPECT_EQ(dfu::Recorder::get().states(slave), dfu::kHappyStates);
    EXPECT_GE(count_lines(log, skipped_as_owned(port)), 1u);
}

} // namespace

// ---- A port the process owns is never taken by a scan ------------------------

// The update closes its port and reopens it at the bootloader's rate; the
// scans that poll meanwhile skip the port, so the reopen finds it free.
TEST(ScansBesideAnUpdate, Vorn2OverModbusCompletesWithItsImage) {
    dfu::SerialHand hand;
    hand.set_rate_code(5);
    const dfu::Bytes image = dfu::random_bytes(3000, 21);
    dfu::TempFile file(image);
    update_beside_polling_scans(hand.h, dfu::kSlave, hand.line.path(), file.path(), 0);
    EXPECT_EQ(hand.boot.image(dfu::kSlave), image);
}

// The Vorn1 update leaves its port closed while the hand enters its bootloader (300 ms here).
TEST(ScansBesideAnUpdate, Vorn1OverModbusCompletesWithItsImage) {
    Vorn1Waits waits;
    ModbusOtaHand hand;
    const dfu::Bytes image = dfu::random_bytes(1500, 22);
    dfu::TempFile file(dfu::ota_file(image));
    update_beside_polling_scans(hand.h, dfu::kSlave, hand.line.path(), file.path(), 3);
    EXPECT_EQ(hand.boot.image(), image);
}

// The protobuf hand's port goes away while it reboots and comes back.
TEST(ScansBesideAnUpdate, Vorn1OverTheProtobufLinkCompletesWithItsImage) {
    Vorn1Waits waits;
    ProtobufOtaHand hand;
    hand.hand.set_reboot_time(300ms);
    const dfu::Bytes image = dfu::random_bytes(1200, 23);
    dfu::TempFile file(dfu::ota_file(image));
    update_beside_polling_scans(hand.h, ProtobufOtaHand::kSlave, hand.hand.path(), file.path(), 1);
    EXPECT_EQ(hand.hand.boot().image(), image);
    EXPECT_EQ(hand.hand.reboots(), 1u);
}

// A hand opened by its stable link reboots into its bootloader during the
// update and comes back behind the same link on another device node, as a
// re-enumerated USB serial device does; the listing shows the link and the
// device it leads to at the time. The scans skip the port under every name
// it has had, before the reboot and after it, open neither device, and the
// update completes. The update's reopen tries are 2 s apart: the scans meet
// the new device both before the update has reopened it (the hand is back
// 300 ms after the reboot) and while the transfer holds it.
TEST(ScansBesideAnUpdate, AHandBackBehindItsLinkOnAnotherDeviceIsSkipped) {
    Vorn1Waits waits(2000ms);
    LogCapture log;
    MakerAdapter no_usb_adapter;
    ProtobufOtaHand hand;
    hand.hand.set_reboot_time(300ms);
    const std::string link = hand.hand.path();
    ListedLinkAndDevice listed(link);
    const dfu::Bytes image = dfu::random_bytes(1200, 24);
    dfu::TempFile file(dfu::ota_file(image));
    auto &boot = hand.hand.boot();
    // The transfer waits at its first chunk until the scans have met the new device.
    boot.hold_answer(sim::OtaKind::FirmwareData, 1);
    auto requests_of = [&](sim::OtaKind kind) {
        return static_cast<size_t>(std::ranges::count_if(boot.requests(), [&](auto &r) { return r.kind == kind; }));
    };
    {
        PollingScans scans;
        // The scans have met the handler's port under both names before the update starts.
        ASSERT_TRUE(testing_support::eventually([&] { return scans.rounds() >= 1; }, 30s));
        start_dfu(hand.h, ProtobufOtaHand::kSlave, file.path().c_str(), 1);
        ASSERT_TRUE(boot.wait_for(
            [](const auto &r) { return std::ranges::any_of(r, [](auto &q) { return q.kind == sim::OtaKind::FirmwareData; }); },
            30s))
            << "states: " << ::testing::PrintToString(dfu::Recorder::get().states(ProtobufOtaHand::kSlave));
        // Two more rounds: one of them ran whole while the link led to the new device.
        const size_t back = scans.rounds();
        ASSERT_TRUE(testing_support::eventually([&] { return scans.rounds() >= back + 2; }, 60s));
    }
    const auto uses = hand.hand.port_uses();
    ASSERT_TRUE(boot.release());
    ASSERT_TRUE(dfu::Recorder::get().wait_state(ProtobufOtaHand::kSlave, DFU_STATE_COMPLETED, 30s))
        << "states: " << ::testing::PrintToString(dfu::Recorder::get().states(ProtobufOtaHand::kSlave));
    EXPECT_EQ(dfu::Recorder::get().states(ProtobufOtaHand::kSlave), dfu::kHappyStates);
    EXPECT_EQ(boot.image(), image);

    ASSERT_EQ(hand.hand.reboots(), 1u);
    ASSERT_EQ(uses.size(), 2u);
    const std::string &before = uses[0].device, &after = uses[1].device;
    EXPECT_NE(before, after);
    // The new device was opened by the update alone, which held it until now.
    EXPECT_EQ(uses[1].opens, 1u) << after;
    EXPECT_EQ(uses[1].closes, 0u) << after << " was opened and let go of beside the update";
    for (const auto &name : {link, before, after})
        EXPECT_GE(count_lines(log, skipped_as_owned(name)), 1u) << name;
    // The one hand-information request the hand's application received is the update's own.
    EXPECT_EQ(requests_of(sim::OtaKind::HandInfo), 1u);
}

// The kernel makes the rebooting hand's new device node before udev links
// it. A scan in that window finds the node listed (and the host may name it)
// but opens it for no probe: it appeared while the update's link led nowhere.
// Once the link is there, the update reopens the node through it, alone, and
// completes.
TEST(ScansBesideAnUpdate, ANewNodeIsNotOpenedBeforeItsLinkExists) {
    Vorn1Waits waits(200ms); // 50 reopen tries for 10 wait seconds: the link may be late
    LogCapture log;
    MakerAdapter no_usb_adapter;
    ProtobufOtaHand hand;
    hand.hand.set_reboot_time(50ms);
    hand.hand.hold_link();
    const dfu::Bytes image = dfu::random_bytes(1200, 25);
    dfu::TempFile file(dfu::ota_file(image));
    std::thread update([&] { start_dfu(hand.h, ProtobufOtaHand::kSlave, file.path().c_str(), 10); });
    std::optional<std::string> node;
    ASSERT_TRUE(testing_support::eventually([&] { return (node = hand.hand.unlinked_node()).has_value(); }, 30s));
    {
        ListedPorts listed({usb_port(*node)});
        EXPECT_TRUE(discovery_test::take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO)).empty());
        free_device_config(auto_detect_device(node->c_str(), 1));
    }
    const auto uses = hand.hand.port_uses();
    EXPECT_TRUE(hand.hand.release_link());
    update.join();
    ASSERT_TRUE(dfu::Recorder::get().wait_state(ProtobufOtaHand::kSlave, DFU_STATE_COMPLETED, 30s))
        << "states: " << ::testing::PrintToString(dfu::Recorder::get().states(ProtobufOtaHand::kSlave));
    EXPECT_EQ(hand.hand.boot().image(), image);
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[1].device, *node);
    EXPECT_EQ(uses[1].opens, 0u) << *node << " was opened before its link existed";
    EXPECT_GE(count_lines(log, skipped_as_owned(*node)), 2u);
    EXPECT_EQ(hand.hand.port_uses()[1].opens, 1u) << "the update's own open";
}

// An owner's claim ends with its port: once the handler is closed, the next
// scan opens the port and finds the hand.
TEST(ScansBesideAHandler, TheClosedHandlersPortIsScannedAgain) {
    LogCapture log;
    MakerAdapter no_usb_adapter;
    RtuHand hand(126);
    ListedPorts listed({usb_port(hand.path())});
    DeviceHandler *h = modbus_open(hand.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(discovery_test::take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO)).empty());
    EXPECT_EQ(count_lines(log, skipped_as_owned(hand.path())), 1u);
    modbus_close(h);
    auto found = discovery_test::take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 126);
}

// ---- A port the host names is scanned --------------------------------------

// Every transport with a named port: the serial scanners take the port
// whatever the listing holds, such as nothing at all, or the port as a
// built-in UART (no USB port).
TEST(NamedPortDiscovery, ANamedPortIsScannedWhateverTheListingHolds) {
    MakerAdapter no_usb_adapter;
    RtuHand hand(126);
    SerialPortEntry builtin;
    builtin.name = hand.path();
    builtin.kind = SerialPortEntry::Kind::Pci;
    for (const auto &listing : {std::vector<SerialPortEntry>{}, std::vector<SerialPortEntry>{builtin}}) {
        SCOPED_TRACE(listing.size());
        ListedPorts listed(listing);
        auto found = discovery_test::take(torva_auto_detect(false, hand.path().c_str(), PROTOCOL_TYPE_AUTO));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].protocol, PROTOCOL_TYPE_MODBUS);
        EXPECT_EQ(found[0].port, hand.path());
        EXPECT_EQ(found[0].slave_id, 126);
    }
    // Without a name, an empty listing still scans nothing.
    ListedPorts nothing({});
    const size_t requests = hand.model.log().size();
    EXPECT_TRUE(discovery_test::take(torva_auto_detect(false, nullptr, PROTOCOL_TYPE_AUTO)).empty());
    EXPECT_EQ(hand.model.log().size(), requests);
}

// ---- A refused record opens nothing -------------------------------------------

// A CAN or CAN FD record with a known hardware type and a slave id above 247
// is refused before any adapter is touched: the ZQWL port stays free, the
// maker's adapter unopened, and a handler working through the host's CAN
// callbacks keeps its transport.
TEST(RefusedRecord, OpensNoAdapterAndLeavesTheHostsCallbacksServing) {
    LogCapture log;
    MakerAdapter maker;
    maker.attach();
    sim::HandModel host_hand;
    host_hand.add_slave(126, HARDWARE_TYPE_VORN2_BASIC);
    host_hand.set_identity(126, {"QVXR2401001", "V2.1.0", 2, 0});
    sim::CanSim host_bus(host_hand, sim::CanSim::Personality::CanFd);
    host_bus.install_host_callbacks();
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, 126, HARDWARE_TYPE_VORN2_BASIC);
    ASSERT_NE(h, nullptr);
    auto serial_number = [&]() -> std::string {
        CDeviceInfo *info = torva_get_device_info(h, 126);
        if (info == nullptr) return "(failed)";
        std::string sn = info->serial_number;
        free_device_info(info);
        return sn;
    };
    ASSERT_EQ(serial_number(), "QVXR2401001");

    sim::HandModel zqwl_hand;
    sim::ZqwlSim zqwl(zqwl_hand);
    struct Case {
        uint8_t protocol;
        std::string port;
        uint8_t slave;
    };
    for (const Case &c : {Case{PROTOCOL_TYPE_CANFD, zqwl.path(), 248}, Case{PROTOCOL_TYPE_CAN, zqwl.path(), 250},
                          Case{PROTOCOL_TYPE_CANFD, "quorvex", 255}, Case{PROTOCOL_TYPE_CAN, "quorvex:1", 249}}) {
        SCOPED_TRACE(c.port + " slave " + std::to_string(c.slave));
        CDetectedDevice record{};
        record.protocol = c.protocol;
        record.port_name = const_cast<char *>(c.port.c_str());
        record.slave_id = c.slave;
        record.hardware_type = HARDWARE_TYPE_VORN2_TOUCH;
        EXPECT_EQ(init_from_detected(&record), nullptr);
        EXPECT_EQ(count_lines(log, "Failed to initialize device: Invalid slave ID " + std::to_string(c.slave) +
                                       " for a Vorn2Touch device"),
                  1u);
        EXPECT_TRUE(zqwl.config_commands().empty());
        EXPECT_TRUE(SerialPort::open_low_latency(zqwl.path(), 115200)) << "the ZQWL port is held";
        EXPECT_TRUE(std::ranges::none_of(maker.usb.calls(), [](const std::string &call) { return call == "libusb_open"; }));
        EXPECT_EQ(serial_number(), "QVXR2401001");
    }
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}

// ---- Port listings from two threads at once ----------------------------------

// The system's port listing, from two threads at once: each gets the whole
// listing (ThreadSanitizer watches the listing library's shared state).
TEST(PortListing, TwoThreadsListingAtOnceEachGetTheWholeList) {
    auto names = [] {
        std::vector<std::string> out;
        if (auto ports = enumerate_serial_ports())
            for (const auto &p : *ports) out.push_back(p.name);
        return out;
    };
    const auto alone = names();
    std::atomic<int> differing{0};
    auto list = [&] {
        for (int i = 0; i < 20; ++i) {
            differing += names() != alone;
            CZqwlDeviceList *zqwl = list_zqwl_devices();
            free_zqwl_device_list(zqwl);
        }
    };
    {
        std::jthread a(list), b(list);
    }
    EXPECT_EQ(differing, 0);
}
