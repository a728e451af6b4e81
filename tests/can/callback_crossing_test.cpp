// Calls made from inside the host's CAN transmit callback for another hand.
// Two hands behind the host's CAN callbacks (CAN 2.0 and CAN FD), a handler
// each: thread A reads hand 1, thread B reads hand 2, and inside its transmit
// callback each calls the library for the other's hand while the other does
// the same. Each holds its own handler and its own exchange lock, so each
// call waits for what the other holds: the library lets such a call wait a
// while only, then fail with an Error line, and every call returns. Alone
// (one-sided), the same call from a callback gets its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "link/log_capture.h"
#include "link/returns_in_time.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"

using namespace torva;
using namespace std::chrono_literals;
using sim::CanSim;
using testing_support::returns_in_time;

namespace {

// What the callback calls for the other hand.
enum class Inner {
    OthersHandler, // a getter on the handler the other thread is reading (its device lock)
    SpareHandler,  // a getter on a handler of its own for the other hand (the other's exchange lock)
    Scan,          // scan_can_devices for the other hand's id (CAN 2.0: the other's exchange lock)
    CloseOthersHandler, // thread A closes B's handler; B calls a getter on A's handler
};

struct Case {
    bool fd;
    Inner inner;
    bool crossing; // both threads call from their callbacks; else thread A alone
};

std::string case_text(const Case &c) {
    std::string s = c.fd ? "CanFd" : "Can2";
    s += c.inner == Inner::OthersHandler ? "_GetterOnTheOthersHandler"
         : c.inner == Inner::SpareHandler ? "_GetterOnASpareHandler"
         : c.inner == Inner::Scan         ? "_ScanForTheOthersId"
                                          : "_CloseTheOthersHandler";
    return s + (c.crossing ? "_Crossing" : "_OneSided");
}

const sim::Identity kIdentity[2] = {{"QVMEL2401001", "V1.0.7", 2, 1}, {"QVXTR2402002", "V2.3.1", 1, 1}};

// The two hands, their handlers, and what the calls gave. The transmit
// callback reaches it through `g_rig` (C callbacks carry no user pointer).
struct Rig {
    explicit Rig(const Case &c) : c(c), bus(model, c.fd ? CanSim::Personality::CanFd : CanSim::Personality::Can2) {
        slaves = c.fd ? std::array<uint8_t, 2>{126, 127} : std::array<uint8_t, 2>{1, 2};
        for (int i = 0; i < 2; ++i) {
            model.add_slave(slaves[i], HARDWARE_TYPE_VORN2_BASIC);
            model.set_identity(slaves[i], kIdentity[i]);
        }
        bus.install_host_callbacks();
        set_can_tx_callback(&crossing_tx);
        set_can_rx_callback(&sim_rx);
        for (int i = 0; i < 2; ++i) {
            handlers[i] = open();
            spares[i] = open();
        }
    }
    ~Rig() {
        for (int i = 0; i < 2; ++i) {
            close_device_handler(handlers[i], protocol());
            close_device_handler(spares[i], protocol());
        }
    }

    ::ProtocolType protocol() const { return c.fd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN; }
    DeviceHandler *open() const { return init_device_handler_can(protocol(), 1, 1'000'000, 5'000'000); }

    // The serial number a getter read, or nothing when it failed.
    static std::optional<std::string> serial_of(DeviceHandler *h, uint8_t slave) {
        CDeviceInfo *info = torva_get_device_info(h, slave);
        if (info == nullptr) return std::nullopt;
        std::string serial = info->serial_number ? info->serial_number : "";
        free_device_info(info);
        return serial;
    }

    // Thread i's call for the other hand, from inside its transmit callback.
    void call_for_other(int i) {
        const int other = 1 - i;
        // Both threads hold their own hand's locks before either calls.
        {
            std::unique_lock lock(mutex);
            ++arrived;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return arrived == (c.crossing ? 2 : 1); });
        }
        switch (c.inner) {
        case Inner::OthersHandler: inner[i] = serial_of(handlers[other], slaves[other]); break;
        case Inner::SpareHandler: inner[i] = serial_of(spares[i], slaves[other]); break;
        case Inner::CloseOthersHandler:
            if (i == 0) {
                close_device_handler(handlers[1], protocol());
                handlers[1] = nullptr;
            } else {
                inner[i] = serial_of(handlers[0], slaves[0]);
            }
            break;
        case Inner::Scan: {
            const uint8_t found = scan_can_devices(&slaves[other], 1, 100);
            inner[i] = found == slaves[other] ? std::optional<std::string>(kIdentity[other].serial_number)
                                               : std::nullopt;
            break;
        }
        }
        inner_done[i] = true;
    }

    static int crossing_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len);
    static int sim_rx(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id, uint8_t *data,
                      size_t *len) {
        return g_rig.load()->bus.receive(slave, expected, frames, out_id, data, len);
    }

    static std::atomic<Rig *> g_rig;
    static thread_local int t_reader; // the reader this thread is, until its first transmit

    const Case c;
    sim::HandModel model;
    CanSim bus;
    std::array<uint8_t, 2> slaves{};
    DeviceHandler *handlers[2] = {};
    DeviceHandler *spares[2] = {};

    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::optional<std::string> inner[2];
    bool inner_done[2] = {false, false};
};
std::atomic<Rig *> Rig::g_rig{nullptr};
thread_local int Rig::t_reader = -1;

int Rig::crossing_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    Rig *rig = g_rig.load();
    if (const int i = t_reader; i >= 0) {
        t_reader = -1;
        rig->call_for_other(i);
    }
    return rig->bus.transmit(slave, can_id, {data, len});
}

// How many Error lines of `lines` say a call from a callback gave up waiting.
int gave_up_count(const testing_support::LogCapture &lines) {
    const auto errors = lines.at(log::Level::Error);
    return static_cast<int>(std::ranges::count_if(
        errors, [](const std::string &msg) { return msg.find("gave up after waiting") != msg.npos; }));
}

class CallbackCrossing : public ::testing::TestWithParam<Case> {};

// Runs the readers of `rig` (both when crossing, else thread A), each
// reading its own hand's serial number into `outer`. False when they hang.
bool run_readers(Rig &rig, std::optional<std::string> (&outer)[2]) {
    return returns_in_time([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < (rig.c.crossing ? 2 : 1); ++i)
            threads.emplace_back([&, i] {
                Rig::t_reader = i;
                outer[i] = Rig::serial_of(rig.handlers[i], rig.slaves[i]);
            });
        for (auto &t : threads) t.join();
    });
}

} // namespace

TEST_P(CallbackCrossing, EveryCallReturns) {
    const Case c = GetParam();
    testing_support::LogCapture lines;
    auto rig = std::make_unique<Rig>(c);
    Rig::g_rig = rig.get();
    ASSERT_NE(rig->handlers[0], nullptr);
    ASSERT_NE(rig->handlers[1], nullptr);

    std::optional<std::string> outer[2];
    const int readers = c.crossing ? 2 : 1;
    if (!run_readers(*rig, outer)) {
        (void)rig.release(); // still in use by the calls that hang
        FAIL() << "calls made from the host's CAN callbacks for each other's hand never returned";
    }

    int failed = 0;
    for (int i = 0; i < readers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outer[i], kIdentity[i].serial_number); // the outer read, with its own hand's value
        EXPECT_TRUE(rig->inner_done[i]);
        // The inner call: the other hand's value, or a failure.
        if (rig->inner[i])
            EXPECT_EQ(*rig->inner[i], kIdentity[1 - i].serial_number);
        else
            ++failed;
    }
    if (c.crossing) {
        // Each failure said why in an Error line.
        EXPECT_EQ(gave_up_count(lines), failed);
    } else {
        EXPECT_EQ(failed, 0) << "a call from a callback for a hand nothing else uses failed";
        EXPECT_EQ(gave_up_count(lines), 0);
    }
    // Nothing was left held: every handler reads its hand again.
    for (int i = 0; i < 2; ++i) {
        std::optional<std::string> again, spare_again;
        ASSERT_TRUE(returns_in_time([&] {
            again = Rig::serial_of(rig->handlers[i], rig->slaves[i]);
            spare_again = Rig::serial_of(rig->spares[1 - i], rig->slaves[i]);
        }));
        EXPECT_EQ(again, kIdentity[i].serial_number);
        EXPECT_EQ(spare_again, kIdentity[i].serial_number);
    }
    rig.reset();
    Rig::g_rig = nullptr;
}

std::vector<Case> every_case() {
    std::vector<Case> cases;
    for (bool fd : {false, true})
        for (Inner inner : {Inner::OthersHandler, Inner::SpareHandler, Inner::Scan})
            for (bool crossing : {true, false})
                if (!(fd && inner == Inner::Scan)) cases.push_back({fd, inner, crossing});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(HostCanCallbacks, CallbackCrossing, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_text(info.param); });

// Thread A's callback closes the handler thread B is reading, while B's
// callback calls a getter on A's handler: the close waits for the busy
// handler a while only and then leaves its steps to the handler's queue, so
// both reads, the close and the getter return.
TEST(CallbackCrossingClose, ACloseFromACallbackBesideTheOtherHandsReadReturns) {
    for (bool fd : {false, true}) {
        SCOPED_TRACE(fd ? "CAN FD" : "CAN 2.0");
        testing_support::LogCapture lines;
        auto rig = std::make_unique<Rig>(Case{fd, Inner::CloseOthersHandler, true});
        Rig::g_rig = rig.get();
        std::optional<std::string> outer[2];
        if (!run_readers(*rig, outer)) {
            (void)rig.release(); // still in use by the calls that hang
            FAIL() << "a close from one callback and a getter from the other never returned";
        }
        EXPECT_EQ(outer[0], kIdentity[0].serial_number);
        EXPECT_EQ(outer[1], kIdentity[1].serial_number);
        EXPECT_TRUE(rig->inner_done[0]);
        EXPECT_TRUE(rig->inner_done[1]);
        EXPECT_EQ(rig->handlers[1], nullptr);
        if (rig->inner[1])
            EXPECT_EQ(*rig->inner[1], kIdentity[0].serial_number);
        else
            EXPECT_EQ(gave_up_count(lines), 1);
        // Hand 2 reads on another handler; hand 1 on its own.
        std::optional<std::string> again[2];
        ASSERT_TRUE(returns_in_time([&] {
            again[0] = Rig::serial_of(rig->handlers[0], rig->slaves[0]);
            again[1] = Rig::serial_of(rig->spares[0], rig->slaves[1]);
        }));
        EXPECT_EQ(again[0], kIdentity[0].serial_number);
        EXPECT_EQ(again[1], kIdentity[1].serial_number);
        rig.reset();
        Rig::g_rig = nullptr;
    }
}
