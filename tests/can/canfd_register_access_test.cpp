// Register reads and writes of a CAN FD connection travel as Modbus frames in
// CAN FD frames to the simulated hand behind the host's CAN callbacks.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "link/device_context.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"

using namespace torva;
using namespace torva::sim;
using Regs = std::vector<uint16_t>;

namespace {

constexpr uint8_t kSlave = 3;

// Member order matters: the simulator is built on the model, and destruction runs in reverse, so
// the context goes first while the bus and hand still exist.
class CanFdConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        model_.add_slave(kSlave, 10);
        sim_.install_host_callbacks();
        auto ctx = DeviceContext::create(torva::ProtocolType::CanFd, 1);
        ASSERT_TRUE(ctx) << ctx.error().message;
        ctx_.emplace(std::move(*ctx));
    }

    HandModel model_;
    CanSim sim_{model_, CanSim::Personality::CanFd};
    // Empty until SetUp fills it, because the context is created only after the callbacks are
    // installed and creation can fail.
    std::optional<DeviceContext> ctx_;
};

} // namespace

// The first request covers registers 100 to 128, so the second starts at 100 + 29 = 129. Values
// 7000 to 7029 are all distinct, so a chunk stored at the wrong offset would fail the comparison.
TEST_F(CanFdConnection, ThirtyInputRegistersGoOutAsTwentyNineAndOne) {
    Regs values(30);
    std::iota(values.begin(), values.end(), 7000);
    model_.set(kSlave, Bank::Input, 100, values);
    auto regs = ctx_->read_input_registers_retry(kSlave, 100, 30);
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ(*regs, values);
    auto logged = model_.log().entries();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].count, 29);
    EXPECT_EQ(logged[1].address, 129);
    EXPECT_EQ(logged[1].count, 1);
}

// The first request carries values 1 to 27 for registers 300 to 326; the second writes 28 to
// register 327.
TEST_F(CanFdConnection, TwentyEightValuesGoOutAsTwentySevenAndOneAndAreConfirmed) {
    Regs values(28);
    std::iota(values.begin(), values.end(), 1);
    ASSERT_TRUE(ctx_->write_multiple_registers(kSlave, 300, values, true));
    EXPECT_EQ(model_.get(kSlave, Bank::Holding, 300, 28), values);
    auto logged = model_.log().entries();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].count, 27);
    EXPECT_EQ(logged[1].address, 327);
    ASSERT_TRUE(ctx_->write_single_register(kSlave, 5, 42, true));
    EXPECT_EQ(model_.get(kSlave, Bank::Holding, 5), 42);
}

TEST_F(CanFdConnection, SilentHandFailsBoth) {
    Faults silent;
    silent.silent = true;
    model_.set_faults(kSlave, silent);
    EXPECT_EQ(ctx_->read_input_registers_retry(kSlave, 100, 30).error().message, "No response from slave");
    EXPECT_EQ(ctx_->write_multiple_registers(kSlave, 300, Regs(28, 1), true).error().message,
              "No response from slave");
    // With false as the last argument, the write still waits for a reply and reports its absence.
    EXPECT_EQ(ctx_->write_single_register(kSlave, 300, 1, false).error().message, "No response from slave");
    // One request per operation. Sending the second chunks too would give 2 + 2 + 1 = 5, and
    // repeating an unanswered request would also raise the count.
    EXPECT_EQ(sim_.requests().size(), 3u); // the first unanswered chunk ends each operation
}

// The raw read exports use the RTU line only: on a CAN FD handler they fail
// without putting anything on the bus.
TEST(CanFdExports, RawReadsSendNothing) {
    HandModel model;
    model.add_slave(kSlave, 10);
    CanSim sim(model, CanSim::Personality::CanFd);
    sim.install_host_callbacks();
    DeviceHandler *h = init_device_handler(PROTOCOL_TYPE_CANFD, 1);
    ASSERT_NE(h, nullptr);
    uint16_t values[4] = {};
    EXPECT_EQ(torva_read_holding_registers(h, kSlave, 0, 4, values), -1);
    EXPECT_EQ(torva_read_input_registers(h, kSlave, 0, 4, values), -1);
    // A result of -1 alone could also follow a failed exchange; the empty list shows that no
    // request left, not even while the handler was opened.
    EXPECT_TRUE(sim.requests().empty());
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
}
