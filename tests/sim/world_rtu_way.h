// The Modbus RTU client on a virtual clock (sim/world_record.h): it talks
// over a scripted line at 19200 bit/s (10 bits a byte on the line) to a hand
// of one or more slaves that answers each request as the world says. Calls
// are made as the register layer makes them: one or two tries, a second try
// at once after a failed first (an exception ends a block write at once).
// A read that returns nothing in the line's time, or finds nothing there,
// tells the world the line was quiet (key kLineQuiet: every slave's); a
// discard of the input never does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "link/modbus_rtu.h"
#include "sim/world_frames.h"

namespace torva::world {

inline constexpr uint8_t kRtuSlave = 1;
inline constexpr uint32_t kRtuBaud = 19200;
inline constexpr uint64_t kLineQuiet = ~uint64_t{0};

inline Duration rtu_line_time(size_t bytes) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(bytes * 10 * 1'000'000'000ULL / kRtuBaud));
}

class RtuWorldWay final : public Way {
  public:
    // `unasked`: a slave on the line that now and then sends a reply nobody
    // asked it for (0: none).
    explicit RtuWorldWay(uint8_t unasked = 0) : unasked_(unasked) {}

    void begin(WorldLog &w) override {
        w_ = &w;
        line_free_ = w.now;
        pending_.clear();
        ready_.clear();
        w.line_reads.clear();
        client_ = std::make_unique<ModbusRtuClient>(std::make_unique<Line>(*this), kRtuSlave);
    }

    std::vector<TryResult> call(WorldLog &w, const CallSpec &c) override {
        client_->set_slave(c.slave != 0 ? c.slave : kRtuSlave);
        std::vector<TryResult> out;
        for (int i = 0; i < c.tries; ++i) {
            w.attempt = i;
            const RtuTry t{.retry = i > 0};
            RtuOutcome o;
            switch (c.kind) {
            case CallSpec::Kind::Read: o = client_->read_holding_registers(c.address, c.count, t); break;
            case CallSpec::Kind::WriteSingle: o = client_->write_single_register(c.address, c.values.at(0), t); break;
            case CallSpec::Kind::WriteMultiple: o = client_->write_multiple_registers(c.address, c.values, t); break;
            default: ADD_FAILURE() << "no CAN 2.0 calls on Modbus RTU"; return out;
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
            r.at = w.now;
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
        explicit Line(RtuWorldWay &way) : way_(way) {}
        Clock::time_point now() const override { return way_.w_->now; }
        Result<void> write_all(std::span<const uint8_t> data, Deadline) override {
            way_.w_->note("write {:02X}", fmt::join(data, " "));
            way_.write(data);
            return {};
        }
        Result<size_t> read_some(std::span<uint8_t> buffer, Deadline deadline) override {
            if (!way_.wait(deadline)) return size_t{0};
            const size_t n = std::min(buffer.size(), way_.ready_.size());
            way_.w_->note("read {:02X}", fmt::join(std::span(way_.ready_).first(n), " "));
            std::copy_n(way_.ready_.begin(), n, buffer.begin());
            way_.ready_.erase(way_.ready_.begin(), way_.ready_.begin() + static_cast<std::ptrdiff_t>(n));
            way_.taken(n);
            return n;
        }
        Result<bool> wait_readable(Deadline deadline) override { return way_.wait(deadline); }
        void discard_input() override {
            way_.arrive();
            way_.w_->note("discard input {:02X}", fmt::join(way_.ready_, " "));
            way_.taken(way_.ready_.size());
            way_.ready_.clear(); // no read: it never finds the line quiet
        }
        uint32_t baud_rate() const override { return kRtuBaud; }

      private:
        RtuWorldWay &way_;
    };

    static constexpr size_t kNoSent = ~size_t{0};
    struct Pending {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
        size_t sent = kNoSent; // the hand's request it answers (none: the unasked slave's)
    };

    void write(std::span<const uint8_t> data) {
        arrive();
        ASSERT_GE(data.size(), 8u);
        const uint16_t crc = crc16_modbus(data.first(data.size() - 2));
        ASSERT_EQ(data[data.size() - 2] | data[data.size() - 1] << 8, crc) << "a request with a wrong CRC";
        const Op op = parse_modbus_request(data);
        // A request written while the one before is still on the line goes out behind it.
        const auto arrives = std::max(w_->now, line_free_) + rtu_line_time(data.size());
        line_free_ = arrives;
        Answer a = w_->next_answer(op, arrives - w_->now, rtu_line_time(modbus_reply_length(op, false)),
                                   rtu_line_time(modbus_reply_length(op, true)));
        if (a.damage == Damage::Wire && !a.refused) a.wire = draw_modbus_damage(*w_, op, data);
        const size_t index = w_->hand.take(
            op, w_->now, arrives - w_->now, [](const Sent &x) { return rtu_line_time(modbus_reply_length(x)); }, a,
            w_->call, w_->attempt).index;
        const Sent &s = w_->hand.log()[index];
        if (!s.start) return;
        std::vector<uint8_t> bytes = modbus_reply(s, data);
        if (s.damage == Damage::Wire) settle_modbus_wire(*w_, index, bytes, data, true);
        const Sent &settled = w_->hand.log()[index];
        if (settled.reply_at) {
            // In time order: a slave answers in order, but another may answer between.
            const auto at = std::upper_bound(pending_.begin(), pending_.end(), *settled.reply_at,
                                             [](Clock::time_point t, const Pending &p) { return t < p.at; });
            pending_.insert(at, Pending{*settled.reply_at, std::move(bytes), index});
        }
        if (unasked_ != 0 && w_->draw(3) == 0) answer_unasked(settled, data);
    }
    // The unasked slave sends what the whole reply to `s` would be, as its
    // own (now and then with a bad CRC): while the request is under way, or
    // late.
    void answer_unasked(const Sent &s, std::span<const uint8_t> request) {
        std::vector<uint8_t> f = s.refused ? std::vector<uint8_t>{request[0], static_cast<uint8_t>(request[1] | 0x80), s.code}
                                           : modbus_reply_body(request, std::vector<uint16_t>(s.op.write ? 0 : s.op.count, 0));
        f[0] = unasked_;
        if (f.size() > 3 && (f[1] & 0x80) == 0 && !s.op.write)
            for (size_t i = 3; i < f.size(); ++i) f[i] = static_cast<uint8_t>(w_->draw(256));
        put_crc(f);
        if (w_->draw(3) == 0) f.back() ^= 0x5A;
        const Duration after = w_->draw(2) == 0 ? Duration(std::chrono::microseconds(w_->draw(100'000)))
                                                : Duration(std::chrono::milliseconds(100 + w_->draw(1400)));
        const auto when = s.arrives + after;
        w_->note("slave {} will send unasked at {:.1f}: {:02X}", unasked_, at_ms(when), fmt::join(f, " "));
        const auto at = std::upper_bound(pending_.begin(), pending_.end(), when,
                                         [](Clock::time_point t, const Pending &p) { return t < p.at; });
        pending_.insert(at, Pending{when, std::move(f)});
    }
    // Moves what has arrived by now into the input. A damaged reply that
    // reads as the reply of a later request of its slave written before it
    // came is garbled first (sim/world_frames.h, garble_if_anothers).
    void arrive() {
        while (!pending_.empty() && pending_.front().at <= w_->now) {
            Pending &p = pending_.front();
            if (p.sent != kNoSent) garble_if_anothers(*w_, p.sent, p.bytes, p.at, true);
            ready_.insert(ready_.end(), p.bytes.begin(), p.bytes.end());
            w_->line_frames.push_back({w_->line_in.size(), w_->line_in.size() + p.bytes.size(), p.at});
            w_->line_in.insert(w_->line_in.end(), p.bytes.begin(), p.bytes.end());
            pending_.pop_front();
        }
    }
    // The program took `n` more bytes of its input.
    void taken(size_t n) {
        if (n == 0) return;
        const size_t before = w_->line_reads.empty() ? 0 : w_->line_reads.back().taken;
        w_->line_reads.push_back({w_->now, before + n});
    }
    // Waits until input is there or `deadline` passes; whether it is there.
    bool wait(Clock::time_point deadline) {
        arrive();
        if (!ready_.empty()) return true;
        if (!pending_.empty() && pending_.front().at <= deadline) {
            w_->now = std::max(w_->now, pending_.front().at);
            arrive();
            return true;
        }
        w_->now = std::max(w_->now, deadline);
        w_->quiet(kLineQuiet);
        return false;
    }

    const uint8_t unasked_;
    WorldLog *w_ = nullptr;
    Clock::time_point line_free_{}; // when the last request has left
    std::unique_ptr<ModbusRtuClient> client_;
    std::deque<Pending> pending_; // in time order
    std::vector<uint8_t> ready_;
};

} // namespace torva::world
