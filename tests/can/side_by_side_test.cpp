// Handlers side by side on every CAN backend: two threads, each with a
// handler of its own, read device information and motor status at once, on
// one hand and on two hands, alone and with the CAN id scan probing beside
// them. Every read must give its own hand's values: the serial-number and
// firmware-version reads of one hand answer on one CAN 2.0 identifier, and
// all CAN FD replies of one hand share its slave/master pair, so an exchange
// that took another's reply would return a wrong value with success.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can/can_slots.h"
#include "can/quorvex_adapter.h"
#include "core/log.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/usb_can_sim.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using sim::CanSim;

namespace {

enum class Backend { HostCan2, HostCanFd, ZqwlCan2, ZqwlCanFd, UsbCan2, UsbCanFd };

bool is_fd(Backend b) { return b == Backend::HostCanFd || b == Backend::ZqwlCanFd || b == Backend::UsbCanFd; }

const char *name_of(Backend b) {
    switch (b) {
    case Backend::HostCan2: return "HostCallbacksCan2";
    case Backend::HostCanFd: return "HostCallbacksCanFd";
    case Backend::ZqwlCan2: return "ZqwlCan2";
    case Backend::ZqwlCanFd: return "ZqwlCanFd";
    case Backend::UsbCan2: return "UsbAdapterCan2";
    case Backend::UsbCanFd: return "UsbAdapterCanFd";
    }
    return "?";
}

// Two hands that differ in everything a read returns. Their serial numbers
// name different hardware types (Vorn1Advanced and Vorn2Touch), and neither
// firmware text is a serial number of a known kind.
struct Hand {
    sim::Identity identity;
    uint8_t status_base; // motor status values grow from here
};
const Hand kHandA{{"QVMEL2401001", "V1.0.7", 2, 1}, 10};
const Hand kHandB{{"QVXTR2402002", "V2.3.1", 1, 1}, 40};

// What one read gave, as values.
struct Reading {
    std::string serial, firmware;
    int hardware_type = -1, sku = -1;
    std::vector<int> status;
    bool operator==(const Reading &) const = default;
};

std::optional<Reading> read_info(DeviceHandler *h, uint8_t slave) {
    CDeviceInfo *info = torva_get_device_info(h, slave);
    if (info == nullptr) return std::nullopt;
    Reading r{info->serial_number ? info->serial_number : "", info->firmware_version ? info->firmware_version : "",
              info->hardware_type, info->sku_type, {}};
    free_device_info(info);
    return r;
}

std::optional<std::vector<int>> read_status(DeviceHandler *h, uint8_t slave) {
    CMotorStatusData *s = torva_get_motor_status(h, slave);
    if (s == nullptr) return std::nullopt;
    std::vector<int> v;
    for (int i = 0; i < 6; ++i) v.insert(v.end(), {s->positions[i], s->speeds[i], s->currents[i], s->states[i]});
    free_motor_status_data(s);
    return v;
}

// The hands behind one backend, which is the CAN transport of the process
// for the life of the rig.
class Rig {
  public:
    explicit Rig(Backend backend) : backend_(backend) {
        const bool fd = is_fd(backend);
        slaves_ = fd ? std::array<uint8_t, 2>{126, 127} : std::array<uint8_t, 2>{1, 2};
        // Each reply comes 2 ms after its request, as on a bus: long enough
        // for another thread's request to go out meanwhile.
        sim::Faults on_a_bus;
        on_a_bus.delay = std::chrono::milliseconds(2);
        for (size_t i = 0; i < 2; ++i) {
            const Hand &hand = i == 0 ? kHandA : kHandB;
            model_.add_slave(slaves_[i], HARDWARE_TYPE_VORN2_BASIC);
            model_.set_identity(slaves_[i], hand.identity);
            model_.set_faults(slaves_[i], on_a_bus);
            put_status(slaves_[i], hand.status_base);
        }
        const auto personality = fd ? CanSim::Personality::CanFd : CanSim::Personality::Can2;
        switch (backend) {
        case Backend::HostCan2:
        case Backend::HostCanFd:
            bus_ = std::make_unique<CanSim>(model_, personality);
            bus_->install_host_callbacks();
            break;
        case Backend::ZqwlCan2:
        case Backend::ZqwlCanFd:
            zqwl_ = std::make_unique<sim::ZqwlSim>(model_);
            ready_ = fd ? init_zqwl_canfd(zqwl_->path().c_str(), 1'000'000, 5'000'000) == 0
                        : init_zqwl_can(zqwl_->path().c_str(), 1'000'000) == 0;
            break;
        case Backend::UsbCan2:
        case Backend::UsbCanFd:
            bus_ = std::make_unique<CanSim>(model_, personality);
            usb_ = std::make_unique<sim::UsbCanSim>();
            usb_->set_devices({sim::SimUsbDevice{}});
            usb_->connect(0, *bus_);
            ready_ = quorvex_init(0, fd, 1'000'000, fd ? 5'000'000 : 1'000'000).has_value();
            break;
        }
        for (size_t i = 0; i < 2; ++i)
            put_can2_status(slaves_[i], i == 0 ? kHandA.status_base : kHandB.status_base);
    }
    ~Rig() {
        close_zqwl();
        set_can_backend({}); // the host's callbacks again
    }

    bool ready() const { return ready_; }
    uint8_t slave(size_t i) const { return slaves_[i]; }
    ::ProtocolType protocol() const { return is_fd(backend_) ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN; }
    DeviceHandler *open() const { return init_device_handler_can(protocol(), 1, 1'000'000, 5'000'000); }

  private:
    // Motor status registers 2000-2023 (CAN FD): positions, speeds, currents, states.
    void put_status(uint8_t slave, uint8_t base) {
        std::vector<uint16_t> regs;
        for (int part = 0; part < 4; ++part)
            for (int f = 0; f < 6; ++f) regs.push_back(static_cast<uint16_t>(part == 3 ? f % 4 : base + 10 * part + f));
        model_.set(slave, sim::Bank::Input, 2000, regs);
    }
    // The four CAN 2.0 status reads, values in bytes 2-7.
    void put_can2_status(uint8_t slave, uint8_t base) {
        CanSim *can2 = zqwl_ ? &zqwl_->can2() : bus_.get();
        if (can2 == nullptr || is_fd(backend_)) return;
        for (uint8_t part = 0; part < 4; ++part) {
            std::vector<uint8_t> frame{0, 0};
            for (uint8_t f = 0; f < 6; ++f) frame.push_back(part == 3 ? f % 4 : static_cast<uint8_t>(base + 10 * part + f));
            can2->set_command_reply(slave, static_cast<uint8_t>(5 + part), {frame}); // PositionRead .. StateRead
        }
    }

    Backend backend_;
    std::array<uint8_t, 2> slaves_{};
    sim::HandModel model_;
    std::unique_ptr<CanSim> bus_;
    std::unique_ptr<sim::ZqwlSim> zqwl_;
    std::unique_ptr<sim::UsbCanSim> usb_;
    bool ready_ = true;
};

struct Case {
    Backend backend;
    bool same_hand;
    bool scan_beside;
};

std::string case_text(const Case &c) {
    return std::string(name_of(c.backend)) + (c.same_hand ? "_OneHand" : "_TwoHands") +
           (c.scan_beside ? "_WithCanIdScan" : "");
}
std::string case_name(const ::testing::TestParamInfo<Case> &info) { return case_text(info.param); }
void PrintTo(const Case &c, std::ostream *os) { *os << case_text(c); }

// The receive time-outs the ZQWL adapter logged for the hands' CAN FD pairs
// and for CAN 2.0 identifiers. The simulated adapter is a thread behind a
// pseudo-terminal: on a loaded machine it may answer after the adapter's
// receive window (two 10 ms reads for a CAN 2.0 frame), and that read (or
// scan probe) then fails by its own time-out. Only such reads may fail on
// this adapter, no more of them than time-outs were logged; everywhere else,
// no read may fail.
class ZqwlTimeouts {
  public:
    ZqwlTimeouts() {
        log::init_logging_with_options_impl(3, 0); // Debug: the time-out lines
        log::set_observer([this](log::Level, std::string_view, std::string_view m) {
            if (m.starts_with("ZQWL receive timeout") || m.starts_with("ZQWL receive incomplete") ||
                (m.starts_with("ZQWL CANFD receive timeout") &&
                 (m.find("expected_can_id=0x007E") != m.npos || m.find("expected_can_id=0x007F") != m.npos)))
                ++count_;
        });
    }
    ~ZqwlTimeouts() { log::set_observer(nullptr); }
    int count() const { return count_; }

  private:
    std::atomic<int> count_{0};
};

// What one reading thread saw.
struct Tally {
    int reads = 0, failed = 0, wrong = 0;
    std::string first_wrong;
};

constexpr int kRounds = 60; // each a device-information and a motor-status read: 120 reads per thread

void read_rounds(DeviceHandler *h, uint8_t slave, const Reading &want, Tally &t) {
    for (int i = 0; i < kRounds; ++i) {
        auto info = read_info(h, slave);
        auto status = read_status(h, slave);
        t.reads += 2;
        t.failed += !info + !status;
        if (!info || !status) continue;
        info->status = std::move(*status);
        if (*info == want) continue;
        ++t.wrong;
        if (t.first_wrong.empty())
            t.first_wrong = info->serial + " / " + info->firmware + " / type " + std::to_string(info->hardware_type);
    }
}

class SideBySide : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(SideBySide, EveryReadGivesItsOwnHandsValues) {
    const Case c = GetParam();
    const bool zqwl = c.backend == Backend::ZqwlCan2 || c.backend == Backend::ZqwlCanFd;
    std::optional<ZqwlTimeouts> timeouts;
    if (zqwl) timeouts.emplace();
    Rig rig(c.backend);
    ASSERT_TRUE(rig.ready());
    DeviceHandler *handlers[2] = {rig.open(), rig.open()};
    ASSERT_NE(handlers[0], nullptr);
    ASSERT_NE(handlers[1], nullptr);
    const uint8_t slaves[2] = {rig.slave(0), c.same_hand ? rig.slave(0) : rig.slave(1)};

    // Each hand's values, read alone (again after a time-out of the
    // simulated ZQWL adapter): its own identity, and different from the
    // other hand's.
    Reading want[2];
    for (int i = 0; i < 2; ++i) {
        std::optional<Reading> info;
        std::optional<std::vector<int>> status;
        for (int attempt = 0; attempt < 5 && !(info && status); ++attempt) {
            info = read_info(handlers[i], slaves[i]);
            status = read_status(handlers[i], slaves[i]);
        }
        ASSERT_TRUE(info && status) << i;
        info->status = *status;
        want[i] = *info;
    }
    EXPECT_EQ(want[0].serial, kHandA.identity.serial_number);
    EXPECT_EQ(want[0].firmware, kHandA.identity.firmware);
    EXPECT_EQ(want[0].hardware_type, HARDWARE_TYPE_VORN1_ADVANCED);
    if (!c.same_hand) {
        EXPECT_EQ(want[1].serial, kHandB.identity.serial_number);
        EXPECT_EQ(want[1].hardware_type, HARDWARE_TYPE_VORN2_TOUCH);
        EXPECT_NE(want[0].status, want[1].status);
    }

    const int timeouts_before = timeouts ? timeouts->count() : 0;
    // Beside them, the CAN id scan probes the first hand's id (over CAN FD no
    // CAN 2.0 hand answers it) until both readers are done.
    std::atomic<bool> reading = true;
    std::vector<uint8_t> scan_results;
    std::thread scanner;
    if (c.scan_beside)
        scanner = std::thread([&] {
            const uint8_t candidate = rig.slave(0);
            while (reading || scan_results.size() < 2) scan_results.push_back(scan_can_devices(&candidate, 1, 100));
        });
    Tally tallies[2];
    {
        std::jthread readers[2];
        for (int i = 0; i < 2; ++i)
            readers[i] = std::jthread([&, i] { read_rounds(handlers[i], slaves[i], want[i], tallies[i]); });
    }
    reading = false;
    if (scanner.joinable()) scanner.join();

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tallies[i].reads, 2 * kRounds) << "thread " << i;
        EXPECT_EQ(tallies[i].wrong, 0) << "thread " << i << ", first: " << tallies[i].first_wrong;
    }
    // Over CAN FD no CAN 2.0 hand answers the scan; over CAN 2.0 the first
    // hand does, and a scan that misses it failed like a read.
    const uint8_t scan_finds = is_fd(c.backend) ? 0 : rig.slave(0);
    int scan_misses = 0;
    for (uint8_t found : scan_results) {
        if (found == scan_finds) continue;
        EXPECT_EQ(found, 0) << "the scan found another hand";
        ++scan_misses;
    }
    const int allowed = timeouts ? timeouts->count() - timeouts_before : 0;
    EXPECT_LE(tallies[0].failed + tallies[1].failed + scan_misses, allowed)
        << "failed reads " << tallies[0].failed << " and " << tallies[1].failed << ", scans without the hand "
        << scan_misses << " of " << scan_results.size() << "; receive time-outs " << allowed;
    for (DeviceHandler *h : handlers) close_device_handler(h, rig.protocol());
}

std::vector<Case> every_backend() {
    std::vector<Case> cases;
    for (Backend b : {Backend::HostCan2, Backend::HostCanFd, Backend::ZqwlCan2, Backend::ZqwlCanFd, Backend::UsbCan2,
                      Backend::UsbCanFd})
        for (bool same : {true, false})
            for (bool scan : {false, true}) cases.push_back({b, same, scan});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCanBackend, SideBySide, ::testing::ValuesIn(every_backend()), case_name);
