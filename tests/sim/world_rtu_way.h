// The Modbus RTU client on a virtual clock (sim/world_record.h): it talks
// over a scripted line at 19200 bit/s to a hand of one or more slaves that
// answers each request as the world says. A frame crosses the line a byte at
// a time, as a UART sends it (Pace: 10 bits a byte at the rate, on a line now
// and then up to a tenth faster or slower, with a silence before some bytes
// under t1.5, and rarely up to just under t3.5); the program sees each byte
// once it has crossed. No two frames share the line (the hand's replies and
// another slave's frames keep clear of each other). A request written while a
// frame is on the line (its first byte seen, its last not yet; where its
// bytes end in no whole frame, until t3.5 after it) is noted as a clash
// (WorldLog::line_clashes) where the frame is the hand's reply in its bound,
// or one the program had begun to read. Calls are made as the register layer
// makes them: one or two tries, a second try at once after a failed first (an
// exception ends a block write at once). A read that returns nothing in the
// line's time, or finds nothing there, tells the world the line was quiet
// (key kLineQuiet: every slave's); a discard of the input never does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>

#include "link/modbus_rtu.h"
#include "sim/world_frames.h"

namespace torva::world {

inline constexpr uint8_t kRtuSlave = 1;
inline constexpr uint32_t kRtuBaud = 19200;
inline constexpr uint64_t kLineQuiet = ~uint64_t{0};

inline Duration rtu_line_time(size_t bytes) {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(bytes * 10 * 1'000'000'000ULL / kRtuBaud));
}

// How a frame crosses the line: each byte 10 bits at the rate times `speed`
// (a line up to a tenth faster or slower than its rate), with a silence
// before some bytes (`gaps` 0: none; 1: now and then one under t1.5; 2:
// those, and now and then one up to just under t3.5), drawn from `seed`.
struct Pace {
    double speed = 1;
    int gaps = 0;
    uint64_t seed = 0;
    // When each of `n` bytes has crossed, from the moment the frame begins.
    std::vector<Duration> arrivals(size_t n) const {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        const double byte_ns = 1e10 / kRtuBaud * speed;
        const double t15 = static_cast<double>(std::chrono::nanoseconds(stated_rtu_t15(kRtuBaud)).count());
        const double t35 = static_cast<double>(std::chrono::nanoseconds(stated_rtu_t35(kRtuBaud)).count());
        std::vector<Duration> out;
        out.reserve(n);
        double t = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && gaps > 0) {
                const double r = u(rng);
                if (gaps > 1 && r < 0.08) t += 0.98 * t35 * u(rng);
                else if (r < 0.4) t += t15 * u(rng);
            }
            t += byte_ns;
            out.push_back(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(std::llround(t))));
        }
        return out;
    }
    std::string text() const {
        if (speed == 1 && gaps == 0) return "at the rate";
        return fmt::format("{:+.1f} % {}", (1 / speed - 1) * 100,
                           gaps == 0 ? "" : gaps == 1 ? "with gaps under t1.5" : "with gaps up to t3.5");
    }
};

// A frame's pace, from the world's seed (a world that draws nothing: at the
// rate, no silences).
inline Pace draw_pace(WorldLog &w) {
    Pace p;
    switch (w.draw_line(10)) {
    case 7: p.speed = 1 - 0.1 * static_cast<double>(w.draw_line(1001)) / 1000; break; // up to a tenth faster
    case 8:
    case 9: p.speed = 1 + 0.1 * static_cast<double>(w.draw_line(1001)) / 1000; break; // up to a tenth slower
    default: break;
    }
    p.gaps = static_cast<int>(w.draw_line(3));
    p.seed = w.draw_line(uint64_t{1} << 62);
    return p;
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
    // A frame on its way: when each of its bytes has crossed the line.
    struct Pending {
        std::vector<Clock::time_point> byte_at;
        std::vector<uint8_t> bytes;
        size_t sent = kNoSent; // the hand's request it answers (none: the unasked slave's)
        size_t arrived = 0;    // bytes that have crossed
    };

    void write(std::span<const uint8_t> data) {
        arrive();
        ASSERT_GE(data.size(), 8u);
        const uint16_t crc = crc16_modbus(data.first(data.size() - 2));
        ASSERT_EQ(data[data.size() - 2] | data[data.size() - 1] << 8, crc) << "a request with a wrong CRC";
        const std::string clash = over_a_frame();
        const Op op = parse_modbus_request(data);
        // A request written while the one before is still on the line goes out behind it.
        const auto arrives = std::max(w_->now, line_free_) + rtu_line_time(data.size());
        line_free_ = arrives;
        Answer a = w_->next_answer(op, arrives - w_->now, rtu_line_time(modbus_reply_length(op, false)),
                                   rtu_line_time(modbus_reply_length(op, true)));
        if (a.damage == Damage::Wire && !a.refused) a.wire = draw_modbus_damage(*w_, op, data);
        const Pace pace = draw_pace(*w_);
        // The reply crosses the line at its pace; the bound counts its time
        // at the rate.
        const size_t index = w_->hand.take(
            op, w_->now, arrives - w_->now,
            [&](const Sent &x) { return pace.arrivals(modbus_reply_length(x)).back(); },
            [](const Sent &x) { return rtu_line_time(modbus_reply_length(x)); }, a, w_->call, w_->attempt).index;
        if (!clash.empty()) w_->line_clashes.push_back({w_->call, index, clash});
        const Sent &s = w_->hand.log()[index];
        if (!s.start) return;
        std::vector<uint8_t> bytes = modbus_reply(s, data);
        if (s.damage == Damage::Wire) settle_modbus_wire(*w_, index, bytes, data, true);
        const Sent &settled = w_->hand.log()[index];
        if (settled.reply_at) {
            ASSERT_EQ(bytes.size(), modbus_reply_length(settled));
            if (pace.speed != 1 || pace.gaps != 0) w_->hand.tell_wire(index, "crossed the line " + pace.text());
            schedule(Pending{times(*settled.start, pace, bytes.size()), std::move(bytes), index});
        }
        if (unasked_ != 0 && w_->draw(3) == 0) answer_unasked(settled, data);
    }
    static std::vector<Clock::time_point> times(Clock::time_point begins, const Pace &pace, size_t n) {
        std::vector<Clock::time_point> out;
        for (const Duration d : pace.arrivals(n)) out.push_back(begins + d);
        return out;
    }
    // In time order (a slave answers in order, but another may answer
    // between); no two frames share the line.
    void schedule(Pending p) {
        const auto at = std::upper_bound(pending_.begin(), pending_.end(), p.byte_at.front(),
                                         [](Clock::time_point t, const Pending &q) { return t < q.byte_at.front(); });
        pending_.insert(at, std::move(p));
    }
    // What the request written now would be written over: a frame on the
    // line whose first byte has reached the program and whose last has not
    // (where its bytes end in no whole frame, until t3.5 has passed after
    // it), that is the hand's reply in its bound or one the program had
    // begun to read. Empty where none.
    std::string over_a_frame() const {
        const auto &frames = w_->line_frames;
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            const auto &fr = *it;
            const bool arriving = fr.at > w_->now;
            const size_t from = fr.to > 256 ? fr.to - 256 : 0;
            const bool whole = !arriving && modbus_ends_in_whole_frame(std::span(w_->line_in).subspan(from, fr.to - from));
            const Clock::time_point end = whole ? fr.at : fr.at + stated_rtu_t35(kRtuBaud);
            if (end <= w_->now) break; // the frames before it ended before it
            const bool in_bound = fr.sent && w_->hand.log()[*fr.sent].came_in_bound();
            const auto taken = w_->line_taken_at(fr.from);
            if (!in_bound && !(taken && *taken <= w_->now)) continue;
            // Where the program had read every byte of it that came, and
            // those made whole frames with the bytes before them (a frame cut
            // short whose CRC its first bytes made right), no receiver could
            // tell that it had begun.
            const auto views = line_views(*w_, stated_rtu_quiet(kRtuBaud));
            if (w_->line_taken_at(w_->line_in.size() - 1) && !views.empty() && !views.back().open) continue;
            return fmt::format("written at {:.3f} over {} (first byte {:.3f}, last {:.3f}{})", at_ms(w_->now),
                               fr.sent ? fmt::format("request #{}'s reply{}", *fr.sent, in_bound ? " in its bound" : "")
                                       : std::string("another slave's frame"),
                               at_ms(fr.first), at_ms(fr.at),
                               whole ? "" : ", its bytes ending in no whole frame: until t3.5 after it");
        }
        return {};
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
        const Pace pace = draw_pace(*w_);
        const auto begins = w_->hand.reserve_line(s.arrives + after, pace.arrivals(f.size()).back());
        w_->note("slave {} will send unasked from {:.1f}: {:02X}", unasked_, at_ms(begins), fmt::join(f, " "));
        schedule(Pending{times(begins, pace, f.size()), std::move(f)});
    }
    // Moves the bytes that have crossed by now into the input. A damaged
    // reply that reads as the reply of a later request of its slave written
    // before its first byte came is garbled first (sim/world_frames.h,
    // garble_if_anothers).
    void arrive() {
        while (!pending_.empty()) {
            Pending &p = pending_.front();
            if (p.arrived == p.bytes.size()) {
                pending_.pop_front();
                continue;
            }
            if (p.byte_at[p.arrived] > w_->now) break;
            if (p.arrived == 0) {
                if (p.sent != kNoSent) garble_if_anothers(*w_, p.sent, p.bytes, w_->now, true);
                w_->line_frames.push_back({w_->line_in.size(), w_->line_in.size() + p.bytes.size(), p.byte_at.back(),
                                           p.byte_at.front(),
                                           p.sent != kNoSent ? std::optional<size_t>(p.sent) : std::nullopt});
            }
            for (; p.arrived < p.bytes.size() && p.byte_at[p.arrived] <= w_->now; ++p.arrived) {
                ready_.push_back(p.bytes[p.arrived]);
                w_->line_in.push_back(p.bytes[p.arrived]);
                w_->line_in_at.push_back(p.byte_at[p.arrived]);
            }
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
        if (!pending_.empty() && pending_.front().byte_at[pending_.front().arrived] <= deadline) {
            w_->now = std::max(w_->now, pending_.front().byte_at[pending_.front().arrived]);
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
