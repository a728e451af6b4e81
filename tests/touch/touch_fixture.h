// Shared set-up of the touch tests: a Modbus RTU handler on the simulated
// hand's pseudo-terminal line, and helpers to read the request log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"

namespace touch_test {

using namespace std::chrono_literals;
using Regs = std::vector<uint16_t>;
using torva::sim::Bank;
using torva::sim::LoggedRequest;

// The slave's recorded hardware type, as the device-information read would
// leave it. Set under the device lock, after the commands queued before it:
// the worker may still be running them.
inline void set_hw(DeviceHandler *h, uint8_t slave, uint8_t hw) {
    torva::with_device(h, 0, [&](torva::DeviceContext &ctx) {
        ctx.slaves[slave].hardware_type = static_cast<torva::HardwareType>(hw);
        return 0;
    });
}

// Register writes in the log, in arrival order.
inline std::vector<LoggedRequest> writes(const torva::sim::HandModel &model) {
    std::vector<LoggedRequest> out;
    for (auto &e : model.log().entries())
        if (e.function == 16 || e.function == 6) out.push_back(e);
    return out;
}

// The failure text of an operation's result, or "(success)".
template <typename R> std::string error_of(const R &r) { return r ? std::string("(success)") : r.error().message; }

// Waits until the log holds at least `n` requests.
inline bool wait_requests(const torva::sim::HandModel &model, size_t n) {
    return model.log().wait_for([n](const auto &e) { return e.size() >= n; }, 3s);
}

class RtuHand : public ::testing::Test {
  protected:
    void SetUp() override {
        for (uint8_t s : {1, 2}) model.add_slave(s, HARDWARE_TYPE_VORN2_TOUCH);
        h = modbus_open(line.path().c_str(), 460800);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { modbus_close(h); }

    torva::sim::HandModel model;
    torva::sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
};

} // namespace touch_test
