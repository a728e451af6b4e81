// The CAN exchange behind the host's callbacks over every case of a small
// world (sim/small_world.h): the exchange runs against a virtual host whose
// receive waits up to 50 ms of the world's clock for the oldest frame of the
// key (and returns nothing after it), and a hand that answers each request as
// the world's script says. Three hosts: one that keeps delivered frames until
// they are read, one that drops what has arrived before each send, and one
// whose receive fails when nothing came. Calls are made as the CAN FD
// register access makes them (one try, the reply judged as a Modbus reply),
// and as a CAN 2.0 parameter write (any reply acknowledges it). The bound:
// three receive times after the request.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "can/can2_protocol.h"
#include "can/can_exchange.h"
#include "can/canfd_modbus.h"
#include "core/crc.h"
#include "core/modbus_frame.h"
#include "sim/small_world.h"

namespace can_small_world {

using namespace torva;
using namespace torva::small_world;

constexpr uint8_t kSlave = 3;
constexpr uint8_t kMaster = 1;
constexpr auto kHostWait = milliseconds(50);
constexpr uint16_t kReadBase = 2000;  // the world's reads: one register each, 2000 + call
constexpr uint16_t kWriteBase = 2100; // the world's single-register writes
constexpr uint16_t kParam = 8;        // the world's CAN 2.0 parameter

enum class Host : uint8_t { Keeps, Drops, Fails };
enum class Family : uint8_t { Reads, SingleWrites, Params };

uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

bool crc_ok(std::span<const uint8_t> d, size_t end) {
    const uint16_t crc = crc16_modbus(d.first(end));
    return d[end] == (crc & 0xFF) && d[end + 1] == crc >> 8;
}

uint32_t param_identifier() { return *can2_identifier(kSlave, CanCommand::ParamConfig, kCanChannelAll); }

class CanWay final : public Way {
  public:
    CanWay(Host host, double past_factor) : host_(host), past_factor_(past_factor), io_(*this) {}

    void begin(World &w) override {
        w_ = &w;
        w.hand.timings = {.in_time = milliseconds(5),
                          .try_time = kHostWait,
                          .late_window = milliseconds(75),
                          .overdue = milliseconds(120),
                          .bound = kCanLateReplyBound * kHostWait,
                          .past_factor = past_factor_};
        ledger_ = std::make_unique<CanLedger>();
    }

    std::vector<TryResult> call(World &w, const CallSpec &c) override {
        w.attempt = 0;
        if (c.kind == CallSpec::Kind::Param) {
            const uint32_t id = param_identifier();
            const std::vector<uint8_t> data{static_cast<uint8_t>(c.address),
                                            static_cast<uint8_t>(c.values.at(0)),
                                            static_cast<uint8_t>(c.values.at(0) >> 8),
                                            0,
                                            0,
                                            0,
                                            0,
                                            0};
            auto r = ruled_exchange(io_, *ledger_, CanReplyKey::identifier(id),
                                    can2_reply_rule(Can2Reply::Acknowledge, id, data), kSlave, id, data, id, 1,
                                    milliseconds(0));
            TryResult t;
            if (!r)
                t.why = r.error().message;
            else if (r->data.empty())
                t.why = "no response data";
            else
                t.kind = TryResult::Kind::Ok;
            return {t};
        }
        ModbusRequest req{c.kind == CallSpec::Kind::Read ? ModbusRequest::Kind::ReadHolding
                                                         : ModbusRequest::Kind::WriteSingle,
                          c.address, 1, c.values};
        if (c.kind != CallSpec::Kind::Read) req.count = 0;
        const auto frame = *encode_modbus_rtu_request(req, kSlave);
        // As a real call builds it: the identifier, the padded frame, the key.
        const uint32_t id = uint32_t{kSlave} << 16 | uint32_t{kMaster} << 8 | static_cast<uint32_t>(frame.size());
        std::vector<uint8_t> padded(frame);
        padded.resize(canfd_padded_length(frame.size()), 0);
        const auto key = CanReplyKey::fd_pair(id);
        auto r = ruled_exchange(io_, *ledger_, key, canfd_reply_rule(key.value, frame), kSlave, id, padded, id, 1,
                                milliseconds(0));
        return {judge_fd(r, frame)};
    }

    // Every record has ended: the world's bounds passed before the tail, and
    // each tail request was answered in time and its reply taken.
    std::optional<std::string> after_tail(const World &) override {
        if (ledger_->owed.size() == 0) return std::nullopt;
        std::string keys;
        for (const auto &k : ledger_->keys)
            keys += fmt::format(" (key {:X}: quiet since {:.1f} ms, stray input until {:.1f} ms)", k.key,
                                k.quiet == Clock::time_point::min() ? -1.0 : at_ms(k.quiet),
                                k.stray_until == Clock::time_point::min() ? -1.0 : at_ms(k.stray_until));
        return fmt::format("{} record(s) of owed replies left after the tail, though every world request's bound "
                           "passed before it and each tail request was answered in time{}",
                           ledger_->owed.size(), keys);
    }

  private:
    // The reply judged as a CAN FD register access judges it.
    static TryResult judge_fd(const Result<CanFrame> &r, std::span<const uint8_t> frame) {
        TryResult t;
        if (!r) {
            t.why = r.error().message;
            return t;
        }
        const auto &d = r->data;
        if (r->can_id == 0 || d.empty())
            t.why = "No response from slave";
        else if (d.size() < 5)
            t.why = "short reply";
        else if (d[1] == (frame[1] | 0x80)) {
            // The call fails ("Invalid function code"): a refusal.
            t.kind = TryResult::Kind::Exception;
            t.code = d[2];
        } else if (d[1] != frame[1])
            t.why = "Invalid function code";
        else if (frame[1] == 6) {
            if (d.size() < 8 || !std::equal(frame.begin(), frame.begin() + 6, d.begin()) || !crc_ok(d, 6))
                t.why = "Write response does not echo the request";
            else
                t.kind = TryResult::Kind::Ok;
        } else {
            const size_t end = 3u + d[2];
            if (d[2] % 2 != 0 || d.size() < end + 2 || !crc_ok(d, end)) {
                t.why = "Invalid read reply";
            } else {
                t.kind = TryResult::Kind::Ok;
                for (size_t i = 3; i + 1 < end; i += 2)
                    t.values.push_back(be16(d, i));
            }
        }
        return t;
    }

    class Io final : public CanExchangeIo {
      public:
        explicit Io(CanWay &way) : way_(way) {}
        Result<void> send(uint8_t, uint32_t can_id, std::span<const uint8_t> data) override {
            way_.send(can_id, data);
            return {};
        }
        Result<CanFrame> receive(uint8_t, uint32_t, uint8_t) override { return way_.receive(); }
        bool discards() const override { return false; }
        std::vector<CanFrame> discard(uint32_t, bool) override { return {}; }
        std::optional<Clock::duration> receive_timeout(uint32_t, uint8_t) const override { return std::nullopt; }
        Clock::time_point now() const override { return way_.w_->now; }
        void sleep_for(Clock::duration d) override { way_.w_->now += d; }

      private:
        CanWay &way_;
    };

    void send(uint32_t can_id, std::span<const uint8_t> data) {
        if (host_ == Host::Drops)
            while (!queue_.empty() && queue_.front().first <= w_->now)
                queue_.pop_front();
        const bool fd = can_id > 0x7FF;
        Op op;
        if (fd) {
            op.function = data[1];
            op.address = be16(data, 2);
            op.write = op.function == 6;
            op.count = op.write ? 1 : be16(data, 4);
            if (op.write) op.values = {be16(data, 4)};
        } else {
            op.function = static_cast<uint8_t>(CanCommand::ParamConfig);
            op.write = true;
            op.address = data[0];
            op.count = 1;
            op.values = {static_cast<uint16_t>(data[1] | data[2] << 8)};
        }
        const Sent &s = w_->hand.take(
            op, w_->now, Duration::zero(), [](bool) { return Duration::zero(); }, w_->next_fate(), w_->call,
            w_->attempt);
        if (!s.reply_at) return;
        CanFrame reply;
        if (!fd) {
            reply.can_id = can_id;
            reply.data = {data[0], data[1], data[2]};
        } else {
            std::vector<uint8_t> f{kSlave};
            if (s.refused) {
                f.push_back(static_cast<uint8_t>(op.function | 0x80));
                f.push_back(s.code);
            } else if (op.write) {
                f.insert(f.end(), data.begin() + 1, data.begin() + 6);
            } else {
                f.push_back(op.function);
                f.push_back(static_cast<uint8_t>(2 * s.answer.size()));
                for (uint16_t v : s.answer) {
                    f.push_back(static_cast<uint8_t>(v >> 8));
                    f.push_back(static_cast<uint8_t>(v));
                }
            }
            const uint16_t crc = crc16_modbus(f);
            f.push_back(static_cast<uint8_t>(crc & 0xFF));
            f.push_back(static_cast<uint8_t>(crc >> 8));
            reply.can_id = uint32_t{kSlave} << 16 | uint32_t{kMaster} << 8 | static_cast<uint32_t>(f.size());
            f.resize(canfd_padded_length(f.size()), 0);
            reply.data = std::move(f);
        }
        queue_.push_back({*s.reply_at, std::move(reply)});
    }

    // The oldest frame, waiting up to the host's wait for one.
    Result<CanFrame> receive() {
        if (!queue_.empty() && queue_.front().first <= w_->now + kHostWait) {
            w_->now = std::max(w_->now, queue_.front().first);
            CanFrame f = std::move(queue_.front().second);
            queue_.pop_front();
            return f;
        }
        w_->now += kHostWait;
        if (host_ == Host::Fails) return fail("host receive failed");
        return CanFrame{};
    }

    Host host_;
    double past_factor_;
    Io io_;
    World *w_ = nullptr;
    std::unique_ptr<CanLedger> ledger_;
    std::deque<std::pair<Clock::time_point, CanFrame>> queue_; // in time order: the hand answers in order
};

// ---- the worlds ---------------------------------------------------------------

struct Row {
    Host host;
    Family family;
    double past_factor; // 0: every reply within the bound
};

std::string row_name(const Row &r) {
    static const char *const kHosts[] = {"HostKeepsFrames", "HostDropsFrames", "HostReceiveFails"};
    static const char *const kFamilies[] = {"Reads", "SingleRegisterWrites", "Can2ParameterWrites"};
    std::string name = std::string(kHosts[static_cast<int>(r.host)]) + "_" + kFamilies[static_cast<int>(r.family)];
    if (r.past_factor > 0) name += fmt::format("_OneReplyAt{}xTheBound", static_cast<int>(r.past_factor * 10));
    return name;
}

void PrintTo(const Row &r, std::ostream *os) { *os << row_name(r); }

CallSpec world_call(Family f, size_t k, uint16_t value) {
    switch (f) {
    case Family::Reads: return {CallSpec::Kind::Read, static_cast<uint16_t>(kReadBase + k), {}, 1};
    case Family::SingleWrites: return {CallSpec::Kind::WriteSingle, kWriteBase, {value}, 1};
    case Family::Params: return {CallSpec::Kind::Param, kParam, {value}, 1};
    }
    return {};
}

std::vector<WorldSpec> world_specs(const Row &row) {
    const bool past = row.past_factor > 0;
    // A CAN 2.0 acknowledgement is never a refusal.
    const auto unrefused = [](const std::vector<Fate> &fates) {
        std::vector<Fate> out;
        for (Fate f : fates)
            if (!refused(f)) out.push_back(f);
        return out;
    };
    std::vector<WorldSpec> out;
    for (size_t calls = 1; calls <= 3; ++calls) {
        const auto patterns = row.family == Family::Reads
                                  ? std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(calls, 0)}
                                  : value_patterns(calls);
        for (const auto &values : patterns) {
            WorldSpec s;
            s.name = row_name(row);
            for (size_t k = 0; k < calls; ++k)
                s.calls.push_back(world_call(row.family, k, values[k]));
            if (row.family == Family::Params)
                s.tail = {world_call(Family::Params, 0, 9), world_call(Family::Params, 0, 10),
                          world_call(Family::Params, 0, 9)};
            else
                s.tail = {world_call(Family::Reads, 10, 0), world_call(Family::SingleWrites, 0, 9),
                          world_call(Family::Reads, 11, 0)};
            script(s, calls, past, kHostWait);
            if (row.family == Family::Params) s.fates = unrefused(s.fates);
            out.push_back(std::move(s));
        }
    }
    return out;
}

class CanSmallWorld : public ::testing::TestWithParam<Row> {};

TEST_P(CanSmallWorld, NoCallTakesAnotherRequestsReplyAndEveryRecordEnds) {
    const Row row = GetParam();
    check_worlds(world_specs(row), [&] { return std::make_unique<CanWay>(row.host, row.past_factor); });
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Host host : {Host::Keeps, Host::Drops, Host::Fails})
        for (Family family : {Family::Reads, Family::SingleWrites, Family::Params})
            for (double past : {0.0, 1.5, 3.0})
                out.push_back({host, family, past});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Worlds, CanSmallWorld, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace can_small_world
