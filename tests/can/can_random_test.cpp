// A seeded random run on each CAN way (behind the host's callbacks, the ZQWL
// adapter, the maker's USB adapter; CAN FD and CAN 2.0): two threads talk to
// one hand that answers each request after a random delay of up to twice the
// way's receive time (in the order it took them), loses some replies,
// damages some (another function, a byte count that does not fit, no values,
// a bad CRC) and refuses some requests; the threads pause between calls now and then (up to
// the bound and a little more), and each writes a register (parameter) of its
// own a value, another, then the first again, with no call of the other
// thread in between. It checks what must always hold:
// - a read returns its own registers' (parameter's) value, as it was during
//   the call;
// - a write succeeds only when the hand accepted one of its own requests (a
//   refused or unacknowledged write never passes); a write of a thread's own
//   register that succeeds leaves the hand holding its value;
// and, once the hand answers in time again (after one more lost reply), that
// each request goes out once and succeeds.
//
// TORVA_CAN_SEED replays a run (the seed is printed with every failure).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "can/canfd_modbus.h"
#include "can_ways.h"
#include "sim/value_history.h"

namespace can_random {

using namespace torva;
using namespace torva::can_ways;

using SimClock = sim::Clock;

constexpr uint8_t kMaster = 1;
constexpr uint16_t kReadBase = 2000;   // CAN FD: 8 registers read, values tagged by register and version
constexpr uint16_t kAcceptBase = 2100; // CAN FD: 8 registers the hand takes writes to
constexpr uint16_t kRefuseBase = 2200; // CAN FD: 4 registers the hand refuses writes to (exception 3)
constexpr uint16_t kOwnBase = 2120;    // CAN FD: two registers from here per thread, which only it writes
constexpr uint8_t kReadParam = 16;     // CAN 2.0: 6 parameters read (the protected currents)
constexpr uint8_t kWriteParam = 8;     // CAN 2.0: 3 parameters written
constexpr uint8_t kOwnParam = 11;      // CAN 2.0: one parameter from here per thread, which only it writes
constexpr uint8_t kBusy = 6;
constexpr uint8_t kParamConfig = static_cast<uint8_t>(CanCommand::ParamConfig);

uint16_t tagged(uint16_t offset, uint16_t version) { return static_cast<uint16_t>(offset << 8 | (version & 0xFF)); }

// What the hand did with each write, and the versions of what is read.
class Record {
  public:
    enum class Answer : uint8_t { Accepted, Refused, Lost };

    Record(uint64_t seed, bool fd, std::chrono::milliseconds receive_time)
        : rng_(seed), fd_(fd), receive_time_(receive_time) {}

    // The faults of one request (runs under the hand model's lock).
    sim::Faults decide(const sim::LoggedRequest &r) {
        std::lock_guard lock(mutex_);
        sim::Faults f;
        const bool write = fd_ ? (r.function == 6 || r.function == 16) : r.function == kParamConfig;
        const auto within = [&](double times) {
            return std::chrono::milliseconds(std::uniform_int_distribution<int>(
                0, static_cast<int>(times * static_cast<double>(receive_time_.count())))(rng_));
        };
        if (!in_time_) {
            f.delay = within(2.0);
            const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
            if (roll < 10) f.silent = true;
            else if (roll < 20 && fd_) f.exception = kBusy;
            else if (roll < 26) damage(r, write, f);
        } else {
            f.delay = within(0.25);
            if (write && lose_next_write_) {
                f.silent = true;
                lose_next_write_ = false;
                lost_at_ = SimClock::now();
            }
        }
        if (!write) return f;
        const uint16_t value = fd_ ? (r.values.empty() ? 0 : r.values[0])
                                   : static_cast<uint16_t>(r.values.size() > 2 ? r.values[1] | r.values[2] << 8 : 0);
        Answer a = Answer::Accepted;
        if (f.silent) a = Answer::Lost;
        else if (f.exception != 0 || (fd_ && r.address >= kRefuseBase && r.address < kRefuseBase + 4)) a = Answer::Refused;
        served_.push_back({r.address, value, a});
        return f;
    }
    // A reply the hand sends damaged (the request itself is carried out):
    // another function, a byte count that does not fit, no values, a bad CRC.
    void damage(const sim::LoggedRequest &r, bool write, sim::Faults &f) {
        if (!fd_) {
            if (!write) f.cut = 2; // the parameter byte without its value
            return;
        }
        const size_t reply_length = write ? 8 : 5 + 2 * size_t{r.count};
        switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
        case 0: f.rewrite = [](std::vector<uint8_t> &b) { b[1] = b[1] == 3 ? 4 : 3; }; break;
        case 1:
            if (!write) {
                f.rewrite = [](std::vector<uint8_t> &b) { b[2] = static_cast<uint8_t>(b[2] + 2); };
                break;
            }
            [[fallthrough]];
        case 2: f.cut = reply_length - 2; break;
        default: f.bad_crc = true;
        }
    }
    // When the reply lost after answer_in_time(true) was lost, if it was.
    std::optional<SimClock::time_point> lost_at() {
        std::lock_guard lock(mutex_);
        return lost_at_;
    }
    void answer_in_time(bool lose_next_write) {
        std::lock_guard lock(mutex_);
        in_time_ = true;
        lose_next_write_ = lose_next_write;
    }
    bool accepted(uint16_t address, uint16_t value) {
        std::lock_guard lock(mutex_);
        for (const auto &s : served_)
            if (s.address == address && s.value == value && s.answer == Answer::Accepted) return true;
        return false;
    }

    // A new version of what is read at `offset`, set by `put`.
    template <typename Put> void bump(uint16_t offset, Put &&put) {
        versions_.bump(offset, [&](uint16_t version) { return tagged(offset, version); }, put);
    }
    // Whether `value` is what `offset` may have held at some moment from `from` to `to`.
    bool held(uint16_t offset, uint16_t value, SimClock::time_point from, SimClock::time_point to) {
        return versions_.held(offset, value, from, to);
    }

  private:
    struct Served {
        uint16_t address;
        uint16_t value;
        Answer answer;
    };
    std::mutex mutex_;
    std::mt19937_64 rng_;
    const bool fd_;
    const std::chrono::milliseconds receive_time_;
    bool in_time_ = false;
    bool lose_next_write_ = false;
    std::optional<SimClock::time_point> lost_at_;
    std::vector<Served> served_;
    sim::ValueHistory<uint16_t> versions_;
};

class CanRandom : public ::testing::TestWithParam<WayRow> {
  protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }

    bool fd() const { return GetParam().fd; }
    // Sets what `offset` reads as.
    void put(uint16_t offset, uint16_t value) {
        if (fd())
            rig.model().set(kHand, sim::Bank::Holding, kReadBase + offset, value);
        else
            rig.can2().set_param(kHand, static_cast<uint8_t>(kReadParam + offset), le16(value));
    }
    // One read; `from`-`to` when it ran. Nothing when it failed.
    std::optional<uint16_t> read(uint16_t offset) {
        if (fd()) {
            auto r = canfd_read_registers(kMaster, kHand, 3, kReadBase + offset, 1);
            if (!r) return std::nullopt;
            EXPECT_EQ(r->size(), 1u);
            return r->empty() ? std::nullopt : std::optional<uint16_t>(r->front());
        }
        auto r = get_can_params(kHand, static_cast<CanParam>(kReadParam + offset));
        // A damaged reply may name the parameter without its value: the
        // getters fail then (they check the length), and so does this read.
        if (!r || r->size() < 2) return std::nullopt;
        return std::optional<uint16_t>((*r)[0] | (*r)[1] << 8);
    }
    // One write of `value` to `address` (CAN 2.0: the parameter).
    bool write_at(uint16_t address, uint16_t value, bool single) {
        if (fd()) {
            const uint16_t values[2] = {value, value};
            return canfd_write_registers(kMaster, kHand, address, std::span<const uint16_t>(values, single ? 1 : 2),
                                         single)
                .has_value();
        }
        return set_can_params(kHand, static_cast<CanParam>(address), le16(value)).has_value();
    }
    // One write of `value` to `slot` (CAN FD: `refused` picks a register the hand refuses).
    bool write(uint16_t slot, uint16_t value, bool refused, bool single, uint16_t *address) {
        *address = static_cast<uint16_t>(fd() ? (refused ? kRefuseBase + slot % 4 : kAcceptBase + slot % 8)
                                              : kWriteParam + slot % 3);
        return write_at(*address, value, single);
    }
    // Thread `t`'s own register (parameter), which no other thread writes.
    uint16_t own(int t) const { return static_cast<uint16_t>(fd() ? kOwnBase + 2 * t : kOwnParam + t); }
    // Whether the hand holds `value` at `address` (a block write's both registers).
    bool holds(uint16_t address, uint16_t value, bool single) {
        if (!fd()) {
            const auto p = rig.can2().param(kHand, static_cast<uint8_t>(address));
            return p.size() >= 2 && (p[0] | p[1] << 8) == value;
        }
        for (uint16_t i = 0; i < (single ? 1 : 2); ++i)
            if (rig.model().get(kHand, sim::Bank::Holding, static_cast<uint16_t>(address + i)) != value) return false;
        return true;
    }

    WayRig rig{GetParam()};
};

uint64_t seed_from_env() {
    const char *v = std::getenv("TORVA_CAN_SEED");
    return v != nullptr ? std::strtoull(v, nullptr, 10) : std::random_device{}();
}

TEST_P(CanRandom, NoReplyIsTakenForAnotherRequestsAndEachRequestGoesOutOnceAgain) {
    const uint64_t seed = seed_from_env();
    SCOPED_TRACE(testing::Message() << "TORVA_CAN_SEED=" << seed);
    RecordProperty("seed", std::to_string(seed));
    Record record(seed, fd(), rig.receive_time());
    for (uint16_t o = 0; o < 6; ++o) record.bump(o, [&](uint16_t v) { put(o, v); });
    for (uint16_t o = 0; o < 4; ++o) rig.model().set_exception(kHand, kRefuseBase + o, 3);
    rig.model().set_fault_source(kHand, [&record](const sim::LoggedRequest &r) { return record.decide(r); });

    std::atomic<uint16_t> next_value{1};
    auto one_call = [&](std::mt19937_64 &rng) {
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0) { // a read; a new version now and then
            const auto offset = static_cast<uint16_t>(rng() % 6);
            if (rng() % 3 == 0) record.bump(offset, [&](uint16_t v) { put(offset, v); });
            const auto from = SimClock::now();
            const auto got = read(offset);
            const auto to = SimClock::now();
            if (got) {
                EXPECT_TRUE(record.held(offset, *got, from, to)) << "read " << offset << " gave " << std::hex << *got;
            }
            return;
        }
        const uint16_t value = next_value++;
        uint16_t address = 0;
        if (write(static_cast<uint16_t>(rng()), value, kind == 2, rng() % 2 == 0, &address)) {
            EXPECT_TRUE(record.accepted(address, value))
                << "a write to " << address << " succeeded that the hand never accepted";
        }
    };

    // A value, another, then the first again to thread `t`'s own register,
    // with no call of the other thread in between: a write that succeeds
    // leaves the hand holding its value.
    std::shared_mutex in_a_row; // held shared by a single call, alone by these three
    auto rewrite = [&](std::mt19937_64 &rng, int t) {
        std::unique_lock alone(in_a_row);
        const bool single = rng() % 2 == 0;
        const uint16_t first = next_value++;
        const uint16_t other = next_value++;
        for (uint16_t value : {first, other, first}) {
            if (write_at(own(t), value, single)) {
                EXPECT_TRUE(record.accepted(own(t), value));
                EXPECT_TRUE(holds(own(t), value, single))
                    << "a write of " << value << " to " << own(t) << " succeeded, but the hand holds another value";
            }
        }
    };

    // A hand late, forgetful and refusing; two threads that pause now and
    // then between calls.
    const auto longest_pause = kCanLateReplyBound * rig.receive_time() + 50ms;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(t));
            for (int i = 0; i < 6; ++i) {
                if (rng() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (longest_pause.count() + 1)));
                if (rng() % 6 == 0) {
                    rewrite(rng, t);
                } else {
                    std::shared_lock shared(in_a_row);
                    one_call(rng);
                }
            }
        });
    for (auto &t : threads) t.join();

    // The hand answers in time again, but loses the reply to the next write.
    // Once that doubt has passed, a loop of a read and a write sends each
    // request once and each succeeds.
    record.answer_in_time(/*lose_next_write=*/true);
    const auto healthy = SimClock::now();
    const auto bound = kCanLateReplyBound * rig.receive_time();
    std::mt19937_64 rng(seed * 17);
    int counted = 0, succeeded = 0;
    for (int i = 0; counted < 8; ++i) {
        ASSERT_LT(SimClock::now() - healthy, 30s) << "the loop never settled";
        // Once the lost reply's doubt has passed.
        const auto lost = record.lost_at();
        const bool counting = lost && SimClock::now() - *lost > 2 * bound + 200ms;
        if (counting && counted == 0) rig.bus().clear_requests();
        const auto offset = static_cast<uint16_t>(rng() % 6);
        const auto from = SimClock::now();
        const auto got = read(offset);
        if (got) {
            EXPECT_TRUE(record.held(offset, *got, from, SimClock::now()));
        }
        uint16_t address = 0;
        const uint16_t value = next_value++;
        const bool wrote = write(0, value, false, false, &address);
        if (wrote) {
            EXPECT_TRUE(record.accepted(address, value));
        }
        if (counting) {
            counted += 2;
            succeeded += got.has_value() + wrote;
        }
    }
    EXPECT_EQ(succeeded, counted);
    const auto sent = rig.bus().requests();
    std::string shown;
    for (const auto &r : sent) shown += fmt::format(" {:X}:{}", r.can_id, fmt::join(r.data, ","));
    EXPECT_EQ(sent.size(), static_cast<size_t>(counted)) << "requests the hand received:" << shown;
    // Every record of a doubt has ended.
    if (fd()) {
        EXPECT_EQ(can_replies_owed(CanReplyKey::fd_pair(uint32_t{kHand} << 16 | uint32_t{kMaster} << 8)), 0u);
    } else {
        for (auto command : {CanCommand::ParamRead, CanCommand::ParamConfig})
            EXPECT_EQ(can_replies_owed(CanReplyKey::identifier(*can2_identifier(kHand, command, kCanChannelAll))), 0u);
    }
}

std::vector<WayRow> random_rows() {
    std::vector<WayRow> out;
    for (Way way : {Way::HostKeeps, Way::Zqwl, Way::Usb})
        for (bool fd : {true, false}) out.push_back({way, fd, 0});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ways, CanRandom, ::testing::ValuesIn(random_rows()), [](const auto &info) {
    const std::string name = row_name(info.param);
    return name.substr(0, name.find('_'));
});

} // namespace can_random
