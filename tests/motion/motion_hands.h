// The simulated hands the motion tests drive through the C interface: one
// on a Modbus RTU line, one behind the CAN 2.0 host callbacks, one on a
// CAN FD bus and one protobuf hand, each with a helper that waits for what
// the hand received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <vector>

#include "link/device_handler.h"
#include "proto/decoder.h"
#include "proto/schema.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/hand_model.h"
#include "sim/motion_hand.h"
#include "sim/proto_server.h"
#include "sim/rtu_server.h"

namespace torva::motion_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;

inline constexpr uint8_t kSlave = 1;
inline constexpr auto kWait = 3s;

// One register write as the hand received it.
struct Write {
    uint16_t address = 0;
    Regs values;
    bool operator==(const Write &) const = default;
};

inline void PrintTo(const Write &w, std::ostream *os) {
    *os << "{" << w.address << ": [";
    for (size_t i = 0; i < w.values.size(); ++i) *os << (i ? ", " : "") << w.values[i];
    *os << "]}";
}

inline bool is_write(const sim::LoggedRequest &r) { return r.function == 6 || r.function == 16; }

inline std::vector<Write> writes_in(const sim::RequestLog::Entries &entries) {
    std::vector<Write> out;
    for (const auto &e : entries)
        if (is_write(e)) out.push_back({e.address, e.values});
    return out;
}

// Blocks until every command queued on `h` before this call has run.
inline void settle(DeviceHandler *h) {
    with_device(h, 0, [](DeviceContext &) { return 0; });
}

inline void set_stored_hardware_type(DeviceHandler *h, uint8_t slave, uint8_t type) {
    with_device(h, 0, [&](DeviceContext &ctx) {
        ctx.slaves[slave].hardware_type = hardware_type_from_c(type);
        return 0;
    });
}

// A hand on the register path: Modbus RTU on a pseudo-terminal, or Modbus in
// CAN FD frames behind the host's CAN callbacks.
class RegisterHand {
  public:
    enum class Link { Rtu, CanFd };

    RegisterHand(Link link, uint8_t hardware_type) {
        model.add_slave(kSlave, hardware_type);
        if (link == Link::Rtu) {
            rtu.emplace(model);
            h = modbus_open(rtu->path().c_str(), 460800);
            protocol = PROTOCOL_TYPE_MODBUS;
            set_stored_hardware_type(h, kSlave, hardware_type);
        } else {
            canfd.emplace(model, sim::CanSim::Personality::CanFd);
            canfd->install_host_callbacks();
            h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CANFD, 1, kSlave, hardware_type);
            protocol = PROTOCOL_TYPE_CANFD;
        }
    }
    // Closing a CAN handler does not wait for its queued commands: let them
    // finish before the simulated hand goes away under them.
    ~RegisterHand() {
        settle(h);
        close_device_handler(h, protocol);
    }

    std::vector<Write> writes() const { return writes_in(model.log().entries()); }
    // Waits until at least `n` writes arrived.
    std::vector<Write> wait_writes(size_t n) const {
        model.log().wait_for([n](const auto &e) { return writes_in(e).size() >= n; }, kWait);
        return writes();
    }
    // Every write of the commands queued so far.
    std::vector<Write> settled_writes() {
        settle(h);
        return writes();
    }

    sim::HandModel model;
    sim::MotionHand motion{model};
    std::optional<sim::RtuServer> rtu;
    std::optional<sim::CanSim> canfd;
    DeviceHandler *h = nullptr;
    uint8_t protocol = PROTOCOL_TYPE_MODBUS;
};

// A hand on the CAN 2.0 protocol behind the host's CAN callbacks. A hand
// that `moves` follows the motion commands and answers the status reads
// (sim::MotionHand); the others answer only what a test sets.
class Can2Hand {
  public:
    explicit Can2Hand(uint8_t hardware_type, bool moves = false) {
        model.add_slave(kSlave, hardware_type);
        if (moves) motion.emplace(model);
        sim.install_host_callbacks();
        h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, kSlave, hardware_type);
    }
    ~Can2Hand() {
        settle(h);
        close_device_handler(h, PROTOCOL_TYPE_CAN);
    }

    std::vector<sim::CanRequest> wait_frames(size_t n) const {
        sim.wait_for_requests(n, kWait);
        return sim.requests();
    }
    std::vector<sim::CanRequest> settled_frames() {
        settle(h);
        return sim.requests();
    }

    sim::HandModel model;
    std::optional<sim::MotionHand> motion;
    sim::CanSim sim{model, sim::CanSim::Personality::Can2};
    DeviceHandler *h = nullptr;
};

// The protobuf hand on a pseudo-terminal.
class ProtoHand {
  public:
    ProtoHand() {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
        server.emplace(model, kSlave);
        h = protobuf_open(server->path().c_str(), kSlave, 115200);
    }
    ~ProtoHand() { protobuf_close(h); }

    // The requests decoded, once at least `n` arrived.
    std::vector<proto::pb::UMainToMtr> wait_requests(size_t n) const {
        server->wait_for_requests(n, kWait);
        std::vector<proto::pb::UMainToMtr> out;
        for (const auto &r : server->requests()) {
            auto m = proto::decode_as<proto::pb::UMainToMtr>(r.payload);
            EXPECT_TRUE(m.has_value());
            out.push_back(m ? *m : proto::pb::UMainToMtr{});
        }
        return out;
    }
    // Every request of the commands queued so far: a status read behind them
    // is answered only after the hand has read everything before it.
    std::vector<proto::pb::UMainToMtr> settled_requests() {
        free_motor_status_data(torva_get_motor_status(h, kSlave));
        auto all = wait_requests(server->requests().size());
        if (!all.empty()) all.pop_back();
        return all;
    }

    sim::HandModel model;
    std::optional<sim::ProtoServer> server;
    DeviceHandler *h = nullptr;
};

// A motor status record as the host got it (every field).
struct Status {
    std::vector<uint16_t> positions;
    std::vector<int16_t> speeds, currents;
    std::vector<uint8_t> states;
    bool operator==(const Status &) const = default;
};
inline void PrintTo(const Status &s, std::ostream *os) {
    auto list = [os](const char *name, const auto &v) {
        *os << name << "[";
        for (auto x : v) *os << +x << " ";
        *os << "] ";
    };
    list("p", s.positions);
    list("s", s.speeds);
    list("c", s.currents);
    list("st", s.states);
}

// The motor status through the C interface, or nullopt for NULL.
inline std::optional<Status> read_status(DeviceHandler *h, uint8_t slave = kSlave) {
    std::unique_ptr<CMotorStatusData, void (*)(CMotorStatusData *)> r(torva_get_motor_status(h, slave),
                                                                       free_motor_status_data);
    if (!r) return std::nullopt;
    return Status{{r->positions, r->positions + 6},
                  {r->speeds, r->speeds + 6},
                  {r->currents, r->currents + 6},
                  {r->states, r->states + 6}};
}

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

} // namespace torva::motion_test
