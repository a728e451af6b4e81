// One simulated hand on each CAN way, set up as a host would: behind the
// host's CAN callbacks (a host that keeps what its bus delivered, or one that
// drops it before each send), behind the ZQWL adapter on a pseudo-terminal,
// or behind the maker's USB adapter stand-in, for CAN FD or CAN 2.0; and the
// receive time of that way, by which tests time a late hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/usb_can_sim.h"
#include "sim/zqwl_sim.h"

namespace torva::can_ways {

using sim::CanSim;
using namespace std::chrono_literals;

constexpr uint8_t kHand = 3;
constexpr auto kHostWait = 40ms; // the simulated host's receive time-out

// A 16-bit CAN 2.0 parameter value as the hand sends it (low byte first).
inline std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// HostFailsEmpty: a host that keeps what its bus delivered and whose
// receive reports failure (-1) when nothing came, as the guide's does.
enum class Way : uint8_t { HostKeeps, HostDrops, Zqwl, Usb, HostFailsEmpty };

struct WayRow {
    Way way;
    bool fd;
    double late; // times the way's receive time; 0: in time
    // How long the simulated host's receive waits (host callbacks only).
    std::chrono::milliseconds host_wait = kHostWait;
};

inline std::string row_name(const WayRow &r) {
    static const char *const kWays[] = {"HostKeepsFrames", "HostDropsFrames", "Zqwl", "UsbAdapter",
                                        "HostFailsWhenNothingCame"};
    return std::string(kWays[static_cast<int>(r.way)]) + (r.fd ? "CanFd" : "Can2") +
           (r.late == 0 ? std::string("_InTime") : "_Late" + std::to_string(static_cast<int>(r.late * 100)));
}

// One way to the hand, set up as a host would, and the hand's fault source.
class WayRig {
  public:
    explicit WayRig(const WayRow &row) : row_(row) {
        model_.add_slave(kHand, HARDWARE_TYPE_VORN2_TOUCH);
        const auto personality = row.fd ? CanSim::Personality::CanFd : CanSim::Personality::Can2;
        const uint32_t data_rate = row.fd ? 5'000'000 : 1'000'000;
        auto id = can2_identifier(kHand, CanCommand::ParamRead, kCanChannelAll);
        std::optional<CanBackend> backend;
        switch (row.way) {
        case Way::HostKeeps:
        case Way::HostDrops:
        case Way::HostFailsEmpty: {
            bus_ = std::make_unique<CanSim>(model_, personality);
            bus_->set_receive_timeout(row.host_wait);
            sim::HostFaults host;
            host.drop_before_send = row.way == Way::HostDrops;
            host.rx_nothing_fails = row.way == Way::HostFailsEmpty;
            bus_->set_host_faults(host);
            bus_->install_host_callbacks();
            receive_time_ = row.host_wait;
            break;
        }
        case Way::Zqwl: {
            zqwl_ = std::make_unique<sim::ZqwlSim>(model_);
            auto set_up = zqwl_setup(zqwl_->path(), 1'000'000, data_rate, row.fd);
            if (set_up) backend = std::move(*set_up);
            break;
        }
        case Way::Usb: {
            bus_ = std::make_unique<CanSim>(model_, personality);
            usb_ = std::make_unique<sim::UsbCanSim>();
            usb_->set_devices({sim::SimUsbDevice{}});
            usb_->set_reads_wait(true);
            usb_->connect(0, *bus_);
            auto set_up = quorvex_setup(0, row.fd, 1'000'000, data_rate);
            if (set_up) backend = std::move(*set_up);
            break;
        }
        }
        if (backend) {
            receive_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(backend->receive_timeout(*id, 1));
            set_can_backend(std::move(*backend));
        }
        h_ = init_device_handler_can_with_hw_type(protocol(), 1, kHand, 1'000'000, data_rate, HARDWARE_TYPE_VORN2_TOUCH);
    }
    ~WayRig() {
        if (h_ != nullptr) close_device_handler(h_, protocol());
        close_zqwl();
        set_can_backend({});
    }

    bool ready() const { return h_ != nullptr && receive_time_.count() > 0; }
    DeviceHandler *h() const { return h_; }
    sim::HandModel &model() { return model_; }
    CanSim &can2() { return zqwl_ ? zqwl_->can2() : *bus_; }
    // The bus of the row's protocol (its request log).
    CanSim &bus() { return zqwl_ ? (row_.fd ? zqwl_->canfd() : zqwl_->can2()) : *bus_; }
    std::chrono::milliseconds receive_time() const { return receive_time_; }
    // How late each reply comes in this row.
    std::chrono::milliseconds delay() const {
        return std::chrono::milliseconds(static_cast<int>(row_.late * static_cast<double>(receive_time_.count())));
    }
    // Every request is answered after delay(), or as `adjust` changes its faults.
    void answer(std::function<void(const sim::LoggedRequest &, sim::Faults &)> adjust = {}) {
        const auto d = delay();
        model_.set_fault_source(kHand, [d, adjust](const sim::LoggedRequest &r) {
            sim::Faults f{.delay = d};
            if (adjust) adjust(r, f);
            return f;
        });
    }

  private:
    ::ProtocolType protocol() const { return row_.fd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN; }

    WayRow row_;
    sim::HandModel model_;
    std::unique_ptr<CanSim> bus_;
    std::unique_ptr<sim::ZqwlSim> zqwl_;
    std::unique_ptr<sim::UsbCanSim> usb_;
    std::chrono::milliseconds receive_time_{0};
    DeviceHandler *h_ = nullptr;
};

} // namespace torva::can_ways
