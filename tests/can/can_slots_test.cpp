// The CAN send and receive slots: host callbacks, installed backends, the
// checks on what a host hands back, and which exchanges wait for which.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "core/log.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/can_sim.h"

using namespace torva;

namespace {

struct Sent {
    uint8_t slave;
    uint32_t id;
    std::vector<uint8_t> data;
};
std::vector<Sent> g_sent;
int g_tx_result = 0;
size_t g_rx_len = 0;
uint32_t g_rx_id = 0;
int g_rx_result = 0;

int record_tx(uint8_t slave, uint32_t id, const uint8_t *data, size_t len) {
    g_sent.push_back({slave, id, {data, data + len}});
    return g_tx_result;
}

// Fills the whole buffer with 0xAB and reports g_rx_len bytes on g_rx_id.
int scripted_rx(uint8_t, uint32_t, uint8_t, uint32_t *out_id, uint8_t *buffer, size_t *out_len) {
    std::fill(buffer, buffer + 512, 0xAB);
    *out_id = g_rx_id;
    *out_len = g_rx_len;
    return g_rx_result;
}

int silent_rx(uint8_t, uint32_t, uint8_t, uint32_t *, uint8_t *, size_t *) { return 0; }

class CanSlots : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init_logging_with_options_impl(3, 0); // Debug
        log::set_observer([this](log::Level level, std::string_view, std::string_view msg) {
            std::lock_guard lock(mutex_);
            if (level == log::Level::Debug) debug_.emplace_back(msg);
        });
        g_sent.clear();
        g_tx_result = 0;
        g_rx_len = 0;
        g_rx_id = 0;
        g_rx_result = 0;
        // The host's callbacks are process-wide: each test starts with none.
        set_can_tx_callback(nullptr);
        set_can_rx_callback(nullptr);
    }
    void TearDown() override { log::set_observer(nullptr); }

    std::vector<std::string> debug_lines() {
        std::lock_guard lock(mutex_);
        return debug_;
    }

    std::mutex mutex_;
    std::vector<std::string> debug_;
};

} // namespace

TEST_F(CanSlots, SendGivesTheHostAtLeastOneByteAndLogsIt) {
    set_can_tx_callback(&record_tx);
    ASSERT_TRUE(can_send(1, 0xD6, std::vector<uint8_t>{0x0A, 0x01}));
    ASSERT_TRUE(can_send(0x7E, 0x7E0108, {}));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].slave, 1);
    EXPECT_EQ(g_sent[0].id, 0xD6u);
    EXPECT_EQ(g_sent[0].data, (std::vector<uint8_t>{0x0A, 0x01}));
    EXPECT_EQ(g_sent[1].data, std::vector<uint8_t>{0});
    auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CAN write: slave_id=0x1, can_id=0xD6, data=[0A, 01]");
    EXPECT_EQ(lines[1], "CAN write: slave_id=0x7E, can_id=0x7E0108, data=[00]");
}

TEST_F(CanSlots, HostCallbackFailuresAreErrors) {
    auto error_of = [](const auto &result) { return result ? std::string("(no error)") : result.error().message; };
    EXPECT_EQ(error_of(can_send(1, 0xD6, {})), "CAN TX callback not set");
    EXPECT_EQ(error_of(can_receive(1, 0xD6, 1)), "CAN FD read callback not set");
    set_can_tx_callback(&record_tx);
    set_can_rx_callback(&scripted_rx);
    g_tx_result = 3;
    g_rx_result = -2;
    EXPECT_EQ(error_of(can_send(1, 0xD6, {})), "CAN TX callback error");
    EXPECT_EQ(error_of(can_receive(1, 0xD6, 1)), "CAN FD read callback error");
}

TEST_F(CanSlots, ReceiveTakesExactlyTheReportedBytes) {
    set_can_rx_callback(&scripted_rx);
    g_rx_id = 0xD6;
    g_rx_len = 3;
    auto frame = can_receive(1, 0xD6, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0xD6u);
    EXPECT_EQ(frame->data, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));

    set_can_rx_callback(&silent_rx); // returns 0 and reports nothing
    frame = can_receive(1, 0xD6, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0u);
    EXPECT_TRUE(frame->data.empty());
}

// A host that claims more than it can have delivered is refused: more than its
// 512-byte buffer, or more than one CAN FD frame holds when one frame was asked.
TEST_F(CanSlots, ReceiveRefusesImpossibleLengths) {
    set_can_rx_callback(&scripted_rx);
    g_rx_id = 0x5E;
    struct Case {
        size_t len;
        uint8_t frames;
        bool ok;
    };
    for (auto c : {Case{600, 0, false}, Case{513, 0, false}, Case{512, 0, true}, Case{65, 1, false},
                   Case{64, 1, true}, Case{200, 0, true}}) {
        g_rx_len = c.len;
        auto frame = can_receive(1, 0x5E, c.frames);
        EXPECT_EQ(frame.has_value(), c.ok) << c.len << " bytes, " << int(c.frames) << " frames";
        if (frame) {
            EXPECT_EQ(frame->data.size(), c.len);
        }
    }
}

TEST_F(CanSlots, InstalledBackendsReplaceTheHostCallbacks) {
    set_can_tx_callback(&record_tx);
    set_can_rx_callback(&silent_rx);
    std::vector<uint32_t> backend_sent, discarded;
    set_can_send_backend([&](uint8_t, uint32_t id, std::vector<uint8_t> data) -> Result<void> {
        backend_sent.push_back(id);
        EXPECT_EQ(data, std::vector<uint8_t>{0});
        return fail("adapter down");
    });
    set_can_receive_backend(
        [](uint8_t slave, uint32_t id, uint8_t frames) -> Result<CanFrame> {
            return CanFrame{id, {slave, frames}};
        },
        [&](uint32_t id, bool) {
            discarded.push_back(id);
            return std::vector<CanFrame>{};
        });

    EXPECT_EQ(can_send(2, 0x14E, {}).error().message, "adapter down");
    auto frame = can_receive(2, 0x14E, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, (std::vector<uint8_t>{2, 1}));
    can_discard_pending(0x14E);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(backend_sent, std::vector<uint32_t>{0x14E});
    EXPECT_EQ(discarded, std::vector<uint32_t>{0x14E});
}

TEST(CanHexTexts, FormatHexBytes) {
    std::vector<uint8_t> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(format_hex_bytes(bytes), (std::vector<std::string>{"0x0a", "0xff", "0x00"}));
    EXPECT_EQ(hex_byte_list(bytes), "[0A, FF, 00]");
    EXPECT_EQ(dec_byte_list(bytes), "[10, 255, 0]");
    EXPECT_EQ(hex_byte_list({}), "[]");
}

// ---- Exchanges side by side ----------------------------------------------------

namespace {

// A host whose transmit callback holds back the exchange on one CAN id until
// the test opens the gate; its receive callback answers every exchange.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t held_id = 0;
    bool open = false;
    std::vector<uint32_t> entered; // ids whose transmit began, in order
};
Gate g_gate;

int gated_tx(uint8_t, uint32_t id, const uint8_t *, size_t) {
    std::unique_lock lock(g_gate.mutex);
    g_gate.entered.push_back(id);
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [&] { return id != g_gate.held_id || g_gate.open; });
    return 0;
}

int answering_rx(uint8_t slave, uint32_t expected, uint8_t, uint32_t *out_id, uint8_t *data, size_t *len) {
    *out_id = expected != 0 ? expected : uint32_t{slave} << 7;
    data[0] = 1;
    *len = 1;
    return 0;
}

// How many exchanges on `id` began their transmit.
size_t entered(uint32_t id) {
    std::lock_guard lock(g_gate.mutex);
    return static_cast<size_t>(std::ranges::count(g_gate.entered, id));
}

// One exchange: the key, the id it is sent on and the id its reply is awaited on.
struct Ex {
    CanReplyKey key;
    uint32_t send_id;
    uint32_t reply_id;
    Result<CanFrame> run() const {
        const uint8_t data[] = {1};
        return can_request(key, static_cast<uint8_t>(send_id >> 7 & 0xF), send_id, data, reply_id, 1);
    }
};
const Ex kSku1{CanReplyKey::identifier(0xD6), 0xD6, 0xD6};         // hand 1, CAN 2.0
const Ex kSku2{CanReplyKey::identifier(0x156), 0x156, 0x156};      // hand 2, CAN 2.0
const Ex kAnyReply{CanReplyKey::any_identifier(), 0x80, 0};        // a firmware-update command to hand 1
const Ex kFd7E{CanReplyKey::fd_pair(0x7E0108), 0x7E0108, 0x7E0108}; // hand 126, master 1
const Ex kFd7ELong{CanReplyKey::fd_pair(0x7E0110), 0x7E0110, 0x7E0110};
const Ex kFd7F{CanReplyKey::fd_pair(0x7F0108), 0x7F0108, 0x7F0108};   // hand 127
const Ex kFd7EMaster2{CanReplyKey::fd_pair(0x7E0208), 0x7E0208, 0x7E0208};

} // namespace

// Behind the host's callbacks an exchange waits only for the exchanges whose
// replies it could take: the same CAN 2.0 id, the same CAN FD slave and
// master, or (a reply on any id) every CAN 2.0 exchange. Exchanges with other
// hands run while one is held in its transmit callback.
TEST(CanExchanges, WaitOnlyForExchangesWhoseRepliesTheyCouldTake) {
    set_can_tx_callback(&gated_tx);
    set_can_rx_callback(&answering_rx);
    struct Case {
        const char *name;
        Ex held, other;
        bool waits;
    };
    const Case cases[] = {
        {"same CAN 2.0 id", kSku1, kSku1, true},
        {"another hand's CAN 2.0 id", kSku1, kSku2, false},
        {"a CAN FD pair beside a CAN 2.0 id", kSku1, kFd7E, false},
        {"a reply on any id beside a CAN 2.0 id", kSku1, kAnyReply, true},
        {"a CAN 2.0 id beside a reply on any id", kAnyReply, kSku2, true},
        {"a CAN FD pair beside a reply on any id", kAnyReply, kFd7E, false},
        {"same CAN FD slave and master", kFd7E, kFd7ELong, true},
        {"another CAN FD slave", kFd7E, kFd7F, false},
        {"another CAN FD master", kFd7E, kFd7EMaster2, false},
        {"a CAN 2.0 id beside a CAN FD pair", kFd7E, kSku1, false},
    };
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    for (const Case &c : cases) {
        {
            std::lock_guard lock(g_gate.mutex);
            g_gate.entered.clear();
            g_gate.open = false;
            g_gate.held_id = c.held.send_id;
        }
        std::jthread held([&] { EXPECT_TRUE(c.held.run()) << c.name; });
        for (auto until = deadline(); entered(c.held.send_id) == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        EXPECT_EQ(entered(c.held.send_id), 1u) << c.name;

        std::atomic<bool> done = false;
        std::jthread other([&] {
            EXPECT_TRUE(c.other.run()) << c.name;
            done = true;
        });
        if (c.waits) {
            // While the held exchange is in its transmit callback, the other
            // one never reaches its own (watched for a while).
            const size_t before = c.other.send_id == c.held.send_id ? 1 : 0;
            bool early = false;
            for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                 !early && std::chrono::steady_clock::now() < until;)
                early = done || entered(c.other.send_id) > before;
            EXPECT_FALSE(early) << c.name << ": ran beside an exchange whose reply it could take";
        } else {
            for (auto until = deadline(); !done && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            EXPECT_TRUE(done) << c.name << ": waited for an exchange it could not be confused with";
        }
        {
            std::lock_guard lock(g_gate.mutex);
            g_gate.open = true;
        }
        g_gate.changed.notify_all();
        held.join();
        other.join();
        EXPECT_TRUE(done) << c.name;
    }
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}

namespace {

sim::CanSim *g_sim = nullptr;
std::atomic<int> g_probe_from_callback{-1}; // the hand to probe from the next transmit callback
uint8_t g_probe_found = 0xFF;

int probing_tx(uint8_t slave, uint32_t id, const uint8_t *data, size_t len) {
    if (const int hand = g_probe_from_callback.exchange(-1); hand >= 0) {
        const auto candidate = static_cast<uint8_t>(hand);
        g_probe_found = scan_can_devices(&candidate, 1, 100);
    }
    return g_sim->transmit(slave, id, {data, len});
}

int sim_rx(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id, uint8_t *data, size_t *len) {
    return g_sim->receive(slave, expected, frames, out_id, data, len);
}

} // namespace

// A host callback may call the library back for another hand while its own
// exchange runs. A call that would wait for the replies its own exchange
// waits for is refused with an Error line instead of waiting for itself.
TEST(CanExchanges, AHostCallbackMayProbeAnotherHandButNotItsOwnReplies) {
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    log::init_logging_with_options_impl(3, 0);
    log::set_observer([&](log::Level level, std::string_view, std::string_view msg) {
        std::lock_guard lock(errors_mutex);
        if (level == log::Level::Error) errors.emplace_back(msg);
    });
    sim::HandModel model;
    model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
    model.add_slave(2, HARDWARE_TYPE_VORN2_BASIC);
    sim::CanSim sim(model, sim::CanSim::Personality::Can2);
    g_sim = &sim;
    set_can_tx_callback(&probing_tx);
    set_can_rx_callback(&sim_rx);

    g_probe_from_callback = 2; // another identifier
    EXPECT_TRUE(get_can_params(1, CanParam::SkuType));
    EXPECT_EQ(g_probe_found, 2);
    EXPECT_TRUE(errors.empty());

    g_probe_from_callback = 1; // the identifier the callback's own exchange waits on
    EXPECT_TRUE(get_can_params(1, CanParam::SkuType));
    EXPECT_EQ(g_probe_found, 0);
    log::set_observer(nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{"CAN request on can_id 0xD6 from inside an exchange of this thread "
                                               "that waits for the same replies would wait for itself"});
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}

// ---- Exchanges started inside another's host callback ---------------------------

namespace {

// The exchange the transmit callback starts inside the outer exchange's (the
// one sent on `outer_id`), and what it gave.
struct Nested {
    uint32_t outer_id = 0;
    const Ex *inner = nullptr;
    std::atomic<bool> started{false};
    std::optional<Result<CanFrame>> result;
};
Nested g_nested;

int nesting_tx(uint8_t slave, uint32_t id, const uint8_t *data, size_t len) {
    if (id == g_nested.outer_id && g_nested.inner != nullptr && !g_nested.started.exchange(true))
        g_nested.result = g_nested.inner->run();
    return gated_tx(slave, id, data, len);
}

void set_gate(uint32_t held_id, bool open) {
    std::lock_guard lock(g_gate.mutex);
    g_gate.entered.clear();
    g_gate.held_id = held_id;
    g_gate.open = open;
}

void open_gate() {
    {
        std::lock_guard lock(g_gate.mutex);
        g_gate.open = true;
    }
    g_gate.changed.notify_all();
}

template <typename T> bool ready_in_time(std::future<T> &f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

} // namespace

// An exchange started from a host callback of another (its thread holds an
// exchange lock) takes a free lock at once, waits for a held one at most its
// own receive time-out (behind the host's callbacks the library allows
// 1000 ms) and then fails with an Error line; so does one that takes every
// CAN 2.0 identifier's lock (a firmware-update command), which leaves none
// of them taken. A holder that lets go in time is waited for.
TEST(CanExchanges, AnExchangeInsideAnothersCallbackWaitsAtMostItsReceiveTimeout) {
    set_can_tx_callback(&nesting_tx);
    set_can_rx_callback(&answering_rx);
    enum class Other { None, Holds, LetsGo };
    struct Case {
        const char *name;
        Ex outer, inner;
        Other other; // another thread's exchange on hand 1's identifier, held at the gate
        bool inner_succeeds;
    };
    const Case cases[] = {
        {"a free identifier", kFd7E, kSku2, Other::Holds, true},
        {"a free CAN FD pair", kSku2, kFd7F, Other::Holds, true},
        {"every identifier, all free", kFd7E, kAnyReply, Other::None, true},
        {"an identifier held by another", kFd7E, kSku1, Other::Holds, false},
        {"every identifier, one held by another", kFd7E, kAnyReply, Other::Holds, false},
        {"an identifier another lets go meanwhile", kFd7E, kSku1, Other::LetsGo, true},
        {"every identifier, one another lets go meanwhile", kFd7E, kAnyReply, Other::LetsGo, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log_lines;
        set_gate(c.other == Other::None ? 0 : kSku1.send_id, false);
        std::future<bool> other;
        if (c.other != Other::None) {
            other = std::async(std::launch::async, [] { return kSku1.run().has_value(); });
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 entered(kSku1.send_id) == 0 && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            ASSERT_EQ(entered(kSku1.send_id), 1u);
        }
        g_nested.result.reset();
        g_nested.started = false;
        g_nested.inner = &c.inner;
        g_nested.outer_id = c.outer.send_id;
        auto outer = std::async(std::launch::async, [&] { return c.outer.run().has_value(); });
        if (c.other == Other::LetsGo) {
            // Once the inner exchange waits for the held identifier, its holder finishes.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 !can_exchange_lock_waited_for(CanReplyKey::identifier(kSku1.send_id)) &&
                 std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            open_gate();
        }
        const bool in_time = ready_in_time(outer);
        open_gate(); // lets a wait that had no bound end too
        if (!in_time) {
            ADD_FAILURE() << "the exchange inside the callback waited without bound";
            continue;
        }
        EXPECT_TRUE(outer.get());
        if (other.valid()) {
            ASSERT_TRUE(ready_in_time(other));
            EXPECT_TRUE(other.get());
        }
        ASSERT_TRUE(g_nested.result.has_value());
        EXPECT_EQ(g_nested.result->has_value(), c.inner_succeeds);
        const std::string gave_up = fmt::format(
            "CAN request on can_id 0x{:X} from inside an exchange of this thread gave up after waiting 1000 ms (its "
            "receive time-out) for another exchange that waits for the same replies: that one may be waiting for "
            "this thread",
            c.inner.send_id);
        EXPECT_EQ(log_lines.at(log::Level::Error),
                  c.inner_succeeds ? std::vector<std::string>{} : std::vector<std::string>{gave_up});
        // Nothing is left locked: an exchange on every lock involved runs at once.
        set_gate(0, true);
        for (const Ex *e : {&kSku1, &kSku2, &kAnyReply, &kFd7E, &kFd7F}) {
            auto again = std::async(std::launch::async, [e] { return e->run().has_value(); });
            ASSERT_TRUE(ready_in_time(again));
            EXPECT_TRUE(again.get());
        }
    }
    g_nested.inner = nullptr;
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}

// Behind an adapter the wait is the adapter's own receive time-out: a call
// from a callback (here from a channel's send, as a host callback sits in the
// host's half) waits for another channel's exchange lock no longer than that
// channel's receive would wait for a reply.
TEST(CanExchanges, TheWaitInsideACallbackIsTheBackendsOwnReceiveTimeout) {
    testing_support::LogCapture log_lines;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false, holder_in = false;
    const auto slow_channel_lock = std::make_shared<FifoMutex>();
    const CanBackend slow_channel{
        [&](uint8_t slave, uint32_t, std::vector<uint8_t>) -> Result<void> {
            if (slave != 9) return {};
            std::unique_lock lock(gate_mutex); // the holder's exchange stays in its send until the gate opens
            holder_in = true;
            gate_changed.notify_all();
            gate_changed.wait(lock, [&] { return gate_open; });
            return {};
        },
        [](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> { return CanFrame{id, {1}}; }, {}, slow_channel_lock,
        [](uint32_t, uint8_t) { return std::chrono::milliseconds(40); }};
    auto holder = std::async(std::launch::async, [&] {
        ScopedCanBackend channel(slow_channel);
        const uint8_t data[] = {1};
        return can_request(CanReplyKey::identifier(0x480), 9, 0x480, data, 0x480, 1).has_value();
    });
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return holder_in; }));
    }
    std::optional<Result<CanFrame>> inner;
    const CanBackend outer_channel{[&](uint8_t, uint32_t, std::vector<uint8_t>) -> Result<void> {
                                       ScopedCanBackend other(slow_channel);
                                       const uint8_t data[] = {2};
                                       inner = can_request(CanReplyKey::identifier(0x500), 10, 0x500, data, 0x500, 1);
                                       return {};
                                   },
                                   [](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> { return CanFrame{id, {1}}; },
                                   {}, std::make_shared<FifoMutex>(), {}};
    auto outer = std::async(std::launch::async, [&] {
        ScopedCanBackend channel(outer_channel);
        const uint8_t data[] = {3};
        return can_request(CanReplyKey::identifier(0x580), 11, 0x580, data, 0x580, 1).has_value();
    });
    const bool in_time = ready_in_time(outer);
    {
        std::lock_guard lock(gate_mutex); // lets a wait that had no bound end too
        gate_open = true;
    }
    gate_changed.notify_all();
    ASSERT_TRUE(in_time) << "the exchange inside the callback waited without bound";
    EXPECT_TRUE(outer.get());
    ASSERT_TRUE(ready_in_time(holder));
    EXPECT_TRUE(holder.get());
    ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(inner->has_value());
    EXPECT_EQ(log_lines.at(log::Level::Error),
              std::vector<std::string>{"CAN request on can_id 0x500 from inside an exchange of this thread gave up after "
                                       "waiting 40 ms (its receive time-out) for another exchange that waits for the "
                                       "same replies: that one may be waiting for this thread"});
}

// ---- Replacing the installed backend -----------------------------------------------

namespace {

// A backend as an adapter's set-up installs it: functions with captures, an
// exchange lock and a receive time-out.
CanBackend adapter_like(const std::shared_ptr<FifoMutex> &lock, int n) {
    return {[n](uint8_t, uint32_t, std::vector<uint8_t>) -> Result<void> { return n >= 0 ? Result<void>{} : fail("x"); },
            [n](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> { return CanFrame{id, {static_cast<uint8_t>(n)}}; },
            [](uint32_t, bool) { return std::vector<CanFrame>{}; }, lock,
            [](uint32_t, uint8_t) { return std::chrono::milliseconds(20); }};
}

bool heap_is_glibcs() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false; // the sanitizer's allocator: mallinfo2 does not see it
#else
    return true;
#endif
}

} // namespace

// Each adapter set-up replaces the slots' backend, and so does a return to
// the host's callbacks: the objects the slots keep for late readers are
// reused, so a hundred thousand replacements leave the heap as it was.
TEST(CanSlotBackends, ReplacingTheBackendManyTimesKeepsTheHeapBounded) {
    const auto lock = std::make_shared<FifoMutex>();
    set_can_backend(adapter_like(lock, 0));
    set_can_backend(adapter_like(lock, 1));
    set_can_backend({});
    const size_t kept_before = can_slot_backends_kept();
    const size_t heap_before = mallinfo2().uordblks;
    for (int i = 0; i < 100'000; ++i) {
        set_can_backend(adapter_like(lock, i));
        set_can_backend({});
    }
    const size_t heap_after = mallinfo2().uordblks;
    EXPECT_EQ(can_slot_backends_kept(), kept_before);
    EXPECT_LE(kept_before, 2u); // the one installed and one replaced
    if (heap_is_glibcs()) {
        EXPECT_LT(heap_after, heap_before + 64 * 1024) << "grew by " << (heap_after - heap_before) << " bytes";
    }
    // The slots still work after all that.
    set_can_backend(adapter_like(lock, 7));
    auto frame = can_receive(1, 0x80, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, std::vector<uint8_t>{7});
    set_can_backend({});
}

namespace {

// What one backend's functions carry: its number and a check of it. A
// function that ran on a backend already let go would read freed memory
// (AddressSanitizer) or a check that does not match.
struct Mark {
    explicit Mark(uint32_t n) : n(n), check(~n) {}
    ~Mark() { check = n; }
    uint32_t n, check;
    bool whole() const { return check == ~n; }
};

constexpr uint32_t kHostMark = 0xFFFFFFFF;
thread_local uint32_t t_sent_by = 0; // the mark of the backend the last send went through

int host_mark_tx(uint8_t, uint32_t, const uint8_t *, size_t) {
    t_sent_by = kHostMark;
    return 0;
}
int host_mark_rx(uint8_t, uint32_t id, uint8_t, uint32_t *out_id, uint8_t *data, size_t *len) {
    *out_id = id;
    std::memcpy(data, &kHostMark, 4);
    *len = 4;
    return 0;
}

CanBackend marked(uint32_t n, std::atomic<int> &broken) {
    auto mark = std::make_shared<const Mark>(n);
    return {[mark, &broken](uint8_t, uint32_t, std::vector<uint8_t>) -> Result<void> {
                if (!mark->whole()) ++broken;
                t_sent_by = mark->n;
                return {};
            },
            [mark, &broken](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> {
                if (!mark->whole()) ++broken;
                std::vector<uint8_t> data(4);
                std::memcpy(data.data(), &mark->n, 4);
                return CanFrame{id, std::move(data)};
            },
            [mark, &broken](uint32_t, bool) {
                if (!mark->whole()) ++broken;
                return std::vector<CanFrame>{};
            },
            {}, [mark](uint32_t, uint8_t) { return std::chrono::milliseconds(mark->n % 7); }};
}

} // namespace

// Readers go through the slots while a setter replaces the backend again and
// again (now and then with the host's callbacks): each exchange runs whole
// on the one backend it pinned (its send and receive from the same
// installation, or both from the host's callbacks), and never on functions
// that were let go. Run under AddressSanitizer and ThreadSanitizer too.
//
// Each replacement waits for the exchanges still on the old backend, so its
// cost is that of a reader preempted while pinned: on two loaded cores under
// a sanitizer, milliseconds. The setter therefore stops after 20,000
// replacements, or once it made 1,000 and two seconds of work have passed,
// whichever comes first; what is checked does not depend on which.
TEST(CanSlotBackends, ReadersBesideASetterUseWholeLiveBackends) {
    set_can_tx_callback(&host_mark_tx);
    set_can_rx_callback(&host_mark_rx);
    std::atomic<int> broken{0}, mixed{0};
    std::atomic<bool> setting{true};
    std::atomic<long> exchanges{0};
    std::vector<std::future<void>> readers;
    for (int r = 0; r < 4; ++r)
        readers.push_back(std::async(std::launch::async, [&, r] {
            const uint32_t id = 0x7E0108u + (static_cast<uint32_t>(r) << 16); // a CAN FD pair of its own
            const uint8_t data[] = {1};
            while (setting.load() || exchanges.load() < 1000) {
                auto frame = can_request(CanReplyKey::fd_pair(id), static_cast<uint8_t>(id >> 16), id, data, id, 1);
                if (!frame || frame->data.size() != 4) {
                    ++mixed;
                    continue;
                }
                uint32_t received_by = 0;
                std::memcpy(&received_by, frame->data.data(), 4);
                if (received_by != t_sent_by) ++mixed;
                ++exchanges;
                (void)can_send(1, 0x80, data);
            }
        }));
    auto setter = std::async(std::launch::async, [&] {
        const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (uint32_t i = 0; i < 20'000; ++i) {
            if (i >= 1'000 && std::chrono::steady_clock::now() > budget_end) break;
            if (i % 5 == 4)
                set_can_backend({});
            else
                set_can_backend(marked(i, broken));
        }
        setting = false;
    });
    ASSERT_TRUE(ready_in_time(setter));
    for (auto &r : readers) ASSERT_TRUE(ready_in_time(r));
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_LE(can_slot_backends_kept(), 2u);
    set_can_backend({});
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
}
