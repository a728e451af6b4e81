// A seeded random run of the Modbus RTU client against the simulated hand:
// two hands on one line, several threads, every request answered after a
// random delay of up to 390 ms (each hand in the order it took them), some
// replies lost, some requests refused; the threads pause between calls now
// and then (up to 450 ms), and each writes a register of its own a value,
// another, then the first again. It checks what must always hold:
// - a read returns its own registers' values, as they were during the call;
// - a write succeeds only when the hand accepted one of its own requests,
//   and fails with an exception only when the hand refused one of them; a
//   write of a thread's own register that succeeds leaves the hand holding
//   its values;
// and, once the hand answers in time again (after one more lost reply),
// that each request goes out once.
//
// TORVA_RTU_SEED replays a run (the seed is printed with every failure);
// TORVA_RTU_ROUNDS sets the calls per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "link/device_context.h"
#include "link/device_handler.h"
#include "link/modbus_rtu.h"
#include "qv_torva_sdk.h"
#include "sim/rtu_server.h"
#include "sim/value_history.h"

using namespace torva;
using namespace std::chrono_literals;

namespace {

using SimClock = sim::Clock;

constexpr uint8_t kHands[] = {1, 2};
constexpr uint16_t kReadBase = 2000;   // 8 registers each hand reads, values tagged by hand and address
constexpr uint16_t kAcceptBase = 2100; // 8 registers the hand takes writes to
constexpr uint16_t kRefuseBase = 2200; // 4 registers the hand refuses writes to (exception 3)
constexpr uint16_t kOwnBase = 2110;    // two registers from here per thread, which only it writes
constexpr uint8_t kBusy = 6;            // the exception of a request refused at random

uint64_t env_or(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// A read register's value: which hand and register it belongs to, and its version.
uint16_t tagged(uint8_t hand, uint16_t offset, uint16_t version) {
    return static_cast<uint16_t>(hand << 12 | offset << 8 | (version & 0xFF));
}

// What the hand did with each request, and the versions of the read registers.
class Record {
  public:
    enum class Answer : uint8_t { Echo, Refused, Lost };
    struct Served {
        uint8_t hand;
        uint16_t address;
        uint16_t first_value; // writes
        Answer answer;
        uint8_t code;
    };

    explicit Record(uint64_t seed) : rng_(seed) {}

    // The faults of one request (runs under the hand model's lock).
    sim::Faults decide(uint8_t hand, const sim::LoggedRequest &r) {
        std::lock_guard lock(mutex_);
        sim::Faults f;
        const bool write = r.function == 6 || r.function == 16;
        if (!in_time_) {
            f.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 390)(rng_));
            // A hand's reply is never later than it sends it; the line's
            // thread on a loaded machine could be, past the client's bound.
            f.lost_if_late = 8ms;
            const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
            if (roll < 10) f.silent = true;
            else if (roll < 20) f.exception = kBusy;
        } else {
            // In time: within the try, as a hand at the end of a wire takes up to 60 ms.
            f.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng_));
            if (write && lose_next_write_) {
                f.silent = true;
                lose_next_write_ = false;
                lost_at_ = SimClock::now();
            }
        }
        Served s{hand, r.address, r.values.empty() ? uint16_t{0} : r.values[0], Answer::Echo, 0};
        if (f.silent) {
            s.answer = Answer::Lost;
        } else if (f.exception != 0) {
            s.answer = Answer::Refused;
            s.code = f.exception;
        } else if (r.address >= kRefuseBase && r.address < kRefuseBase + 4) {
            s.answer = Answer::Refused;
            s.code = 3;
        }
        if (write) served_.push_back(s);
        return f;
    }
    // From now on every request is answered in time, but the next write (when asked) goes unanswered.
    // When the echo lost after answer_in_time(true) was lost, if it was.
    std::optional<SimClock::time_point> lost_at() {
        std::lock_guard lock(mutex_);
        return lost_at_;
    }
    void answer_in_time(bool lose_next_write) {
        std::lock_guard lock(mutex_);
        in_time_ = true;
        lose_next_write_ = lose_next_write;
    }
    // Whether the hand gave one of the requests that wrote `value` first to
    // (hand, address) this answer.
    bool answered(uint8_t hand, uint16_t address, uint16_t value, Answer answer, uint8_t code = 0) {
        std::lock_guard lock(mutex_);
        for (const auto &s : served_)
            if (s.hand == hand && s.address == address && s.first_value == value && s.answer == answer &&
                s.code == code)
                return true;
        return false;
    }

    // A new version of a read register, set in the model.
    void bump(sim::HandModel &model, uint8_t hand, uint16_t offset) {
        versions_.bump({hand, offset}, [&](uint16_t version) { return tagged(hand, offset, version); },
                       [&](uint16_t value) { model.set(hand, sim::Bank::Holding, kReadBase + offset, value); });
    }
    void start(sim::HandModel &model) {
        for (uint8_t h : kHands)
            for (uint16_t o = 0; o < 8; ++o) bump(model, h, o);
    }
    // Whether `value` is what (hand, offset) may have held at some moment from `from` to `to`.
    bool held(uint8_t hand, uint16_t offset, uint16_t value, SimClock::time_point from, SimClock::time_point to) {
        return versions_.held({hand, offset}, value, from, to);
    }

  private:
    std::mutex mutex_;
    std::mt19937_64 rng_;
    bool in_time_ = false;
    bool lose_next_write_ = false;
    std::optional<SimClock::time_point> lost_at_;
    std::vector<Served> served_;
    sim::ValueHistory<std::pair<uint8_t, uint16_t>> versions_; // by hand and offset
};

// One call as the register layer makes it: one try, or two when asked;
// `from` and `to` tell when it held the line.
struct Call {
    RtuOutcome outcome;
    SimClock::time_point from, to;
};
using Op = std::function<RtuOutcome(ModbusRtuClient &, RtuTry)>;
// The same on a context the caller holds (calls in a row that no other thread's come between).
Call call_on(DeviceContext &ctx, uint8_t hand, bool retry, const Op &op) {
    Call c;
    c.from = SimClock::now();
    ctx.rtu->set_slave(hand);
    c.outcome = op(*ctx.rtu, RtuTry{});
    if (retry && c.outcome.kind == RtuOutcome::Kind::Timeout) c.outcome = op(*ctx.rtu, RtuTry{.retry = true});
    c.to = SimClock::now();
    return c;
}
Call call(DeviceHandler *h, uint8_t hand, bool retry, const Op &op) {
    return with_device(h, Call{}, [&](DeviceContext &ctx) { return call_on(ctx, hand, retry, op); });
}
// A write of `value` to `address` (`multiple`: to it and the register after it, function 16).
Op write_op(uint16_t address, uint16_t value, bool multiple) {
    return [=](ModbusRtuClient &c, RtuTry t) {
        const uint16_t values[2] = {value, value};
        return multiple ? c.write_multiple_registers(address, values, t) : c.write_single_register(address, value, t);
    };
}

} // namespace

TEST(RtuRandom, NoReplyIsTakenForAnotherRequestsAndEachRequestGoesOutOnceAgain) {
    const uint64_t seed = env_or("TORVA_RTU_SEED", std::random_device{}());
    const int rounds = static_cast<int>(env_or("TORVA_RTU_ROUNDS", 14));
    SCOPED_TRACE(testing::Message() << "TORVA_RTU_SEED=" << seed);
    RecordProperty("seed", std::to_string(seed));

    sim::HandModel model;
    Record record(seed);
    for (uint8_t hand : kHands) {
        model.add_slave(hand, HARDWARE_TYPE_VORN2_BASIC);
        for (uint16_t o = 0; o < 4; ++o) model.set_exception(hand, kRefuseBase + o, 3);
        model.set_fault_source(hand, [&record, hand](const sim::LoggedRequest &r) { return record.decide(hand, r); });
    }
    record.start(model);
    sim::RtuServer line(model);
    DeviceHandler *h = modbus_open(line.path().c_str(), 460800);
    ASSERT_NE(h, nullptr);

    std::atomic<uint16_t> next_value{1};
    // A value, another, then the first again to thread `t`'s own registers,
    // in a row: a write that succeeds leaves the hand holding its values.
    auto rewrite = [&](std::mt19937_64 &rng, int t) {
        const uint8_t hand = kHands[rng() % 2];
        const bool retry = rng() % 2 == 0;
        const bool multiple = rng() % 2 == 0;
        const auto address = static_cast<uint16_t>(kOwnBase + 2 * t);
        const uint16_t first = next_value++;
        const uint16_t other = next_value++;
        with_device(h, 0, [&](DeviceContext &ctx) {
            for (uint16_t value : {first, other, first}) {
                const RtuOutcome o = call_on(ctx, hand, retry, write_op(address, value, multiple)).outcome;
                EXPECT_NE(o.kind, RtuOutcome::Kind::ClientError) << o.error;
                if (o.kind == RtuOutcome::Kind::Ok) {
                    EXPECT_TRUE(record.answered(hand, address, value, Record::Answer::Echo));
                    for (uint16_t i = 0; i < (multiple ? 2 : 1); ++i)
                        EXPECT_EQ(model.get(hand, sim::Bank::Holding, address + i), value)
                            << "a write of " << value << " to " << address + i
                            << " succeeded, but the hand holds another value";
                }
                if (o.kind == RtuOutcome::Kind::Exception) {
                    EXPECT_TRUE(record.answered(hand, address, value, Record::Answer::Refused, o.exception));
                }
            }
            return 0;
        });
    };
    // One random call; `faulty` when the hand may misbehave. Returns whether it succeeded.
    auto one_call = [&](std::mt19937_64 &rng, bool faulty) {
        const uint8_t hand = kHands[rng() % 2];
        const bool retry = rng() % 2 == 0;
        const int kind = static_cast<int>(rng() % (faulty ? 5 : 3));
        if (kind == 0) { // read one or two registers; a new version now and then
            const uint16_t offset = static_cast<uint16_t>(rng() % 7);
            const uint16_t count = static_cast<uint16_t>(1 + rng() % 2);
            if (rng() % 3 == 0) record.bump(model, hand, static_cast<uint16_t>(offset + rng() % count));
            const auto [o, from, to] = call(h, hand, retry, [&](ModbusRtuClient &c, RtuTry t) {
                return c.read_holding_registers(kReadBase + offset, count, t);
            });
            EXPECT_NE(o.kind, RtuOutcome::Kind::ClientError) << o.error;
            if (o.kind == RtuOutcome::Kind::Exception) {
                EXPECT_EQ(o.exception, kBusy);
            }
            if (o.kind != RtuOutcome::Kind::Ok) return false;
            EXPECT_EQ(o.registers.size(), count);
            for (uint16_t i = 0; i < o.registers.size(); ++i)
                EXPECT_TRUE(record.held(hand, offset + i, o.registers[i], from, to))
                    << "hand " << int(hand) << " register " << kReadBase + offset + i << " gave " << std::hex
                    << o.registers[i];
            return true;
        }
        // Writes of values no other call writes, to a register the hand
        // takes writes to, or (kind 4) to one it refuses them for.
        const uint16_t address = kind == 4 ? kRefuseBase + rng() % 4 : kAcceptBase + rng() % 8;
        const uint16_t value = next_value++;
        const bool multiple = kind == 2 || (kind == 4 && rng() % 2 == 0);
        const RtuOutcome o = call(h, hand, retry, write_op(address, value, multiple)).outcome;
        EXPECT_NE(o.kind, RtuOutcome::Kind::ClientError) << o.error;
        if (o.kind == RtuOutcome::Kind::Ok) {
            EXPECT_TRUE(record.answered(hand, address, value, Record::Answer::Echo))
                << "a write to " << address << " succeeded that the hand never accepted";
        }
        if (o.kind == RtuOutcome::Kind::Exception) {
            EXPECT_TRUE(record.answered(hand, address, value, Record::Answer::Refused, o.exception))
                << "a write to " << address << " failed with exception " << int(o.exception)
                << " the hand never gave it";
        }
        return o.kind == RtuOutcome::Kind::Ok;
    };

    // A hand late, forgetful and refusing, three threads that pause now and
    // then between calls.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(seed * 31 + t);
            for (int i = 0; i < rounds; ++i) {
                if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 451));
                if (rng() % 6 == 0)
                    rewrite(rng, t);
                else
                    one_call(rng, true);
            }
        });
    for (auto &t : threads) t.join();
    threads.clear();

    // The hand answers in time again, but loses the echo of the next write.
    // A control loop (a read, then a write of one block) runs on: once that
    // echo's doubt has passed, each request goes out once and succeeds.
    record.answer_in_time(/*lose_next_write=*/true);
    const auto healthy = SimClock::now();
    std::mt19937_64 rng(seed * 17);
    int counted = 0, succeeded = 0;
    for (int i = 0; counted < 12; ++i) {
        ASSERT_LT(SimClock::now() - healthy, 20s) << "the loop never settled";
        // Once the lost echo's doubt has passed (the replies held after the
        // late phase cost a call each up to a bound once, so it may come late).
        const auto lost = record.lost_at();
        const bool counting = lost && SimClock::now() - *lost > 2 * kLateReplyBound + 200ms;
        if (counting && counted == 0) model.log().clear();
        const uint8_t hand = kHands[i % 2 == 0 ? 0 : 1];
        const uint16_t offset = static_cast<uint16_t>(rng() % 8);
        const auto [read, from, to] = call(h, hand, true, [&](ModbusRtuClient &c, RtuTry t) {
            return c.read_holding_registers(kReadBase + offset, 1, t);
        });
        if (read.kind == RtuOutcome::Kind::Ok) {
            EXPECT_TRUE(record.held(hand, offset, read.registers.at(0), from, to));
        }
        const uint16_t value = next_value++;
        const RtuOutcome write = call(h, 1, false, [&](ModbusRtuClient &c, RtuTry t) {
                                     const uint16_t values[2] = {value, value};
                                     return c.write_multiple_registers(kAcceptBase, values, t);
                                 }).outcome;
        if (write.kind == RtuOutcome::Kind::Ok) {
            EXPECT_TRUE(record.answered(1, kAcceptBase, value, Record::Answer::Echo));
        }
        if (counting) {
            counted += 2;
            succeeded += (read.kind == RtuOutcome::Kind::Ok) + (write.kind == RtuOutcome::Kind::Ok);
        }
    }
    EXPECT_EQ(succeeded, counted);
    EXPECT_EQ(model.log().size(), static_cast<size_t>(counted)) << "requests the hand received";
    modbus_close(h);
}
