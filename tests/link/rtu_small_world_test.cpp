// The Modbus RTU client over every case of a small world (sim/small_world.h):
// the client talks over a scripted line on a virtual clock, at 19200 bit/s
// (10 bits a byte on the line), to a hand that answers each request as the
// world's script says. Calls are made as the register layer makes them: one
// or two tries, a second try at once after a failed first (an exception ends
// a block write at once). The bound is the header's: kLateReplyBound after
// the request, besides the line times of request and reply.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "core/crc.h"
#include "link/modbus_rtu.h"
#include "sim/small_world.h"

namespace rtu_small_world {

using namespace torva;
using namespace torva::small_world;

constexpr uint8_t kSlave = 1;
constexpr uint32_t kBaud = 19200;
constexpr uint16_t kReadBase = 2000;  // the world's reads: one register each, 2000 + call
constexpr uint16_t kWriteBase = 2100; // the world's writes: one register, or three from here

Duration line_time(size_t bytes) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(bytes * 10 * 1'000'000'000ULL / kBaud));
}

uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

void put_crc(std::vector<uint8_t> &f) {
    const uint16_t crc = crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
}

// The request in a frame the client wrote.
Op parse_request(std::span<const uint8_t> d) {
    Op op;
    op.function = d[1];
    op.address = be16(d, 2);
    op.count = be16(d, 4);
    op.write = op.function == 6 || op.function == 16;
    if (op.function == 6) {
        op.count = 1;
        op.values = {be16(d, 4)};
    }
    if (op.function == 16)
        for (uint16_t i = 0; i < op.count; ++i)
            op.values.push_back(be16(d, 7 + 2 * i));
    return op;
}

// The bytes of the hand's reply to `s`.
std::vector<uint8_t> reply_frame(const Sent &s, std::span<const uint8_t> request) {
    std::vector<uint8_t> f;
    f.reserve(5 + 2 * s.answer.size() + 3);
    f.push_back(kSlave);
    if (s.refused) {
        f.push_back(static_cast<uint8_t>(s.op.function | 0x80));
        f.push_back(s.code);
    } else if (s.op.write) {
        f.insert(f.end(), request.begin() + 1, request.begin() + 6);
    } else {
        f.push_back(s.op.function);
        f.push_back(static_cast<uint8_t>(2 * s.answer.size()));
        for (uint16_t v : s.answer) {
            f.push_back(static_cast<uint8_t>(v >> 8));
            f.push_back(static_cast<uint8_t>(v));
        }
    }
    put_crc(f);
    return f;
}

size_t reply_length(const Op &op, bool refused) {
    if (refused) return 5;
    return op.write ? 8 : 5 + 2u * op.count;
}

// The world's side of the line: what the client wrote reaches the hand, the
// hand's replies wait to be read, all on the world's clock.
class RtuWay final : public Way {
  public:
    explicit RtuWay(double past_factor) : past_factor_(past_factor) {}

    void begin(World &w) override {
        w_ = &w;
        line_free_ = w.now;
        w.hand.timings = {.in_time = milliseconds(5),
                          .try_time = kRtuTryTimeout,
                          .late_window = milliseconds(200),
                          .overdue = milliseconds(330),
                          .bound = kLateReplyBound,
                          .past_factor = past_factor_};
        client_ = std::make_unique<ModbusRtuClient>(std::make_unique<Line>(*this), kSlave);
    }

    std::vector<TryResult> call(World &w, const CallSpec &c) override {
        std::vector<TryResult> out;
        for (int i = 0; i < c.tries; ++i) {
            w.attempt = i;
            const RtuTry t{.retry = i > 0};
            RtuOutcome o;
            switch (c.kind) {
            case CallSpec::Kind::Read: o = client_->read_holding_registers(c.address, 1, t); break;
            case CallSpec::Kind::WriteSingle: o = client_->write_single_register(c.address, c.values.at(0), t); break;
            case CallSpec::Kind::WriteMultiple: o = client_->write_multiple_registers(c.address, c.values, t); break;
            case CallSpec::Kind::Param: ADD_FAILURE() << "no parameters on Modbus RTU"; return out;
            }
            TryResult r;
            switch (o.kind) {
            case RtuOutcome::Kind::Ok: r.kind = TryResult::Kind::Ok; break;
            case RtuOutcome::Kind::Exception:
                r.kind = TryResult::Kind::Exception;
                r.code = o.exception;
                break;
            case RtuOutcome::Kind::Timeout: r.why = "timeout"; break;
            case RtuOutcome::Kind::ClientError: r.why = o.error; break;
            }
            r.values = std::move(o.registers);
            const auto kind = r.kind;
            out.push_back(std::move(r));
            if (kind == TryResult::Kind::Ok) break;
            if (kind == TryResult::Kind::Exception && c.kind == CallSpec::Kind::WriteMultiple) break;
        }
        return out;
    }

  private:
    class Line final : public RtuLine {
      public:
        explicit Line(RtuWay &way) : way_(way) {}
        Clock::time_point now() const override { return way_.w_->now; }
        Result<void> write_all(std::span<const uint8_t> data, Deadline) override {
            way_.write(data);
            return {};
        }
        Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
            if (!way_.wait(deadline)) return size_t{0};
            const size_t n = std::min(buffer.size(), way_.ready_.size());
            std::copy_n(way_.ready_.begin(), n, buffer.begin());
            way_.ready_.erase(way_.ready_.begin(), way_.ready_.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }
        Result<bool> wait_readable(Deadline deadline) override { return way_.wait(deadline); }
        void discard_input() override {
            way_.arrive();
            way_.ready_.clear();
        }
        uint32_t baud_rate() const override { return kBaud; }

      private:
        RtuWay &way_;
    };

    void write(std::span<const uint8_t> data) {
        arrive();
        ASSERT_GE(data.size(), 8u);
        const uint16_t crc = crc16_modbus(data.first(data.size() - 2));
        ASSERT_EQ(data[data.size() - 2] | data[data.size() - 1] << 8, crc) << "a request with a wrong CRC";
        const Op op = parse_request(data);
        const Fate fate = w_->next_fate();
        // A request written while the one before is still on the line goes out behind it.
        const auto arrives = std::max(w_->now, line_free_) + line_time(data.size());
        line_free_ = arrives;
        const Sent &s = w_->hand.take(
            op, w_->now, arrives - w_->now, [&](bool refused) { return line_time(reply_length(op, refused)); }, fate,
            w_->call, w_->attempt);
        if (s.reply_at) pending_.push_back({*s.reply_at, reply_frame(s, data)});
    }
    // Moves what has arrived by now into the input.
    void arrive() {
        while (!pending_.empty() && pending_.front().first <= w_->now) {
            ready_.insert(ready_.end(), pending_.front().second.begin(), pending_.front().second.end());
            pending_.pop_front();
        }
    }
    // Waits until input is there or `deadline` passes; whether it is there.
    bool wait(Clock::time_point deadline) {
        arrive();
        if (!ready_.empty()) return true;
        if (!pending_.empty() && pending_.front().first <= deadline) {
            w_->now = std::max(w_->now, pending_.front().first);
            arrive();
            return true;
        }
        w_->now = std::max(w_->now, deadline);
        return false;
    }

    double past_factor_;
    World *w_ = nullptr;
    Clock::time_point line_free_{}; // when the last request has left
    std::unique_ptr<ModbusRtuClient> client_;
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> pending_; // in time order: the hand answers in order
    std::vector<uint8_t> ready_;
};

// ---- the worlds ---------------------------------------------------------------

enum class Family : uint8_t { Reads, SingleWrites, BlockWrites };

struct Row {
    Family family;
    bool past_bound;
    double past_factor;
};

std::string row_name(const Row &r) {
    static const char *const kNames[] = {"Reads", "SingleRegisterWrites", "BlockWrites"};
    std::string name = kNames[static_cast<int>(r.family)];
    if (r.past_bound) name += fmt::format("_OneReplyAt{}xTheBound", static_cast<int>(r.past_factor * 10));
    return name;
}

void PrintTo(const Row &r, std::ostream *os) { *os << row_name(r); }

CallSpec world_call(Family f, size_t k, uint16_t value, int tries) {
    switch (f) {
    case Family::Reads: return {CallSpec::Kind::Read, static_cast<uint16_t>(kReadBase + k), {}, tries};
    case Family::SingleWrites: return {CallSpec::Kind::WriteSingle, kWriteBase, {value}, tries};
    case Family::BlockWrites: return {CallSpec::Kind::WriteMultiple, kWriteBase, {value, value, value}, tries};
    }
    return {};
}

std::vector<WorldSpec> world_specs(const Row &row) {
    // Calls of one or two tries, at most four requests in all.
    const std::vector<std::vector<int>> shapes = {{1},    {2},       {1, 1},    {1, 2},    {2, 1},
                                                  {2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 1, 1}};
    std::vector<WorldSpec> out;
    for (const auto &shape : shapes) {
        size_t requests = 0;
        for (int t : shape)
            requests += static_cast<size_t>(t);
        // A reply three bounds late: among at most three requests.
        if (row.past_factor > 2 && requests > 3) continue;
        auto patterns = row.family == Family::Reads
                            ? std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(shape.size(), 0)}
                            : value_patterns(shape.size());
        // Four requests of three writes, all in the bound: the first value again after another.
        if (!row.past_bound && row.family != Family::Reads && requests > 3 && shape.size() == 3) patterns = {{7, 8, 7}};
        for (const auto &values : patterns) {
            WorldSpec s;
            s.name = row_name(row);
            for (size_t k = 0; k < shape.size(); ++k)
                s.calls.push_back(world_call(row.family, k, values[k], shape[k]));
            const uint16_t fresh = 9;
            s.tail = {
                world_call(Family::Reads, 10, 0, 2),
                world_call(row.family == Family::BlockWrites ? Family::BlockWrites : Family::SingleWrites, 0, fresh, 2),
                world_call(Family::Reads, 11, 0, 2)};
            script(s, requests, row.past_bound, kLateReplyWindow);
            out.push_back(std::move(s));
        }
    }
    return out;
}

class RtuSmallWorld : public ::testing::TestWithParam<Row> {};

TEST_P(RtuSmallWorld, NoCallTakesAnotherRequestsReplyAndEachRequestGoesOutOnceAgain) {
    const Row row = GetParam();
    check_worlds(world_specs(row), [&] { return std::make_unique<RtuWay>(row.past_factor); });
}

INSTANTIATE_TEST_SUITE_P(Worlds, RtuSmallWorld,
                         ::testing::Values(Row{Family::Reads, false, 0}, Row{Family::SingleWrites, false, 0},
                                           Row{Family::BlockWrites, false, 0}, Row{Family::Reads, true, 1.5},
                                           Row{Family::Reads, true, 3}, Row{Family::SingleWrites, true, 1.5},
                                           Row{Family::SingleWrites, true, 3}, Row{Family::BlockWrites, true, 1.5},
                                           Row{Family::BlockWrites, true, 3}),
                         [](const auto &info) { return row_name(info.param); });

} // namespace rtu_small_world
