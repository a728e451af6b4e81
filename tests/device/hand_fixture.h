// One simulated hand reached through the C interface over a chosen link.
//
//   SimHand hand(Link::Rtu, 1, HARDWARE_TYPE_VORN1_BASIC);
//   hand.model.set(1, sim::Bank::Holding, 904, 1);
//   EXPECT_TRUE(get_led_enabled(hand.h, 1));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"
#include "sim/hand_model.h"
#include "sim/proto_server.h"
#include "sim/rtu_server.h"

namespace torva::device_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;

enum class Link { Rtu, CanFd, Can2, Protobuf };

inline std::string link_name(Link l) {
    switch (l) {
    case Link::Rtu: return "Rtu";
    case Link::CanFd: return "CanFd";
    case Link::Can2: return "Can2";
    case Link::Protobuf: return "Protobuf";
    }
    return "?";
}

inline constexpr uint32_t kRtuRate = 460800;

struct SimHand {
    SimHand(Link l, uint8_t slave, uint8_t hardware_type) : link(l) {
        model.add_slave(slave, hardware_type);
        switch (link) {
        case Link::Rtu:
            rtu = std::make_unique<sim::RtuServer>(model);
            h = modbus_open(rtu->path().c_str(), kRtuRate);
            break;
        case Link::CanFd:
        case Link::Can2:
            can = std::make_unique<sim::CanSim>(model, link == Link::CanFd ? sim::CanSim::Personality::CanFd
                                                                          : sim::CanSim::Personality::Can2);
            can->install_host_callbacks();
            h = init_device_handler_with_hw_type(link == Link::CanFd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN, 1,
                                                 slave, hardware_type);
            break;
        case Link::Protobuf:
            proto = std::make_unique<sim::ProtoServer>(model, slave);
            h = protobuf_open(proto->path().c_str(), slave, 115200);
            break;
        }
        EXPECT_NE(h, nullptr);
        if (h != nullptr && link == Link::Rtu) torva_set_hardware_type(h, slave, hardware_type);
    }
    ~SimHand() {
        settle(); // closing a CAN handler does not wait for queued commands that still use the simulator
        switch (link) {
        case Link::Rtu: modbus_close(h); break;
        case Link::CanFd: close_device_handler(h, PROTOCOL_TYPE_CANFD); break;
        case Link::Can2: close_device_handler(h, PROTOCOL_TYPE_CAN); break;
        case Link::Protobuf: protobuf_close(h); break;
        }
    }
    SimHand(const SimHand &) = delete;
    SimHand &operator=(const SimHand &) = delete;

    // Requests the hand received on its link, of any kind.
    size_t traffic() const {
        switch (link) {
        case Link::Rtu:
        case Link::CanFd: return model.log().size();
        case Link::Can2: return can->requests().size();
        case Link::Protobuf: return proto->requests().size();
        }
        return 0;
    }

    // Register reads of `address` (either bank) the hand answered or ignored.
    size_t reads_of(uint16_t address) const {
        size_t n = 0;
        for (auto &e : model.log().entries())
            n += (e.function == 3 || e.function == 4) && e.address <= address && address < e.address + e.count;
        return n;
    }

    // What the library recorded for the slave (read after a blocking call returned).
    SlaveInfo slave_entry(uint8_t slave) const { return h->box.shared->ctx.slaves.at(slave); }

    // Waits until every command queued before it on this handler has run: a
    // blocking call takes its turn after them.
    void settle() const { (void)torva_get_protocol_type(h); }

    Link link;
    sim::HandModel model;
    std::unique_ptr<sim::RtuServer> rtu;
    std::unique_ptr<sim::CanSim> can;
    std::unique_ptr<sim::ProtoServer> proto;
    DeviceHandler *h = nullptr;
};

} // namespace torva::device_test
