// The CAN exchange (ruled_exchange) on a virtual clock (sim/world_record.h),
// against a hand that answers each request as the world says, on one of
// five ways:
// - behind the host's callbacks: a host whose receive waits up to its
//   receive time for the oldest frame of the key and keeps what its bus
//   delivered until it is read (Keeps), one that drops what has arrived for
//   the key before each send (Drops), one whose receive fails when nothing
//   came (Fails); one ledger per key, as the library keeps one per lock;
// - the ZQWL adapter, as zqwl_adapter.cpp reads it out: a receive polls read
//   windows of 10 ms (with the adapter's pauses between them) and takes the
//   oldest frame of its key that the port has delivered; frames of other
//   keys stay queued; a discard takes in everything the port has delivered
//   and drops (hands back) the key's frames;
// - the maker's USB adapter, as quorvex_adapter.cpp reads it out: a read
//   takes every frame waiting in the adapter (or waits up to its time-out
//   for the first); a CAN FD receive takes the first frame of the channel,
//   buffered ones first (oldest first), and drops it unless it is of its
//   slave and master, and empties the channel's buffer when it gives up; a
//   CAN 2.0 receive takes its identifier's frame and buffers the others; a
//   discard takes in what waits in the adapter only when asked to
//   (waiting_too), else drops only frames earlier receives buffered.
// The adapters share one ledger (their channel's). Each way's receive takes
// the receive time the header states (the adapters' in their own read
// windows and pauses).
//
// Calls are made as the library makes them: CAN FD register reads and
// writes as one try each, the reply judged as the register access judges
// it; CAN 2.0 parameter reads (the reply names the parameter), parameter
// writes and touch commands (any reply acknowledges them).
//
// A receive that got nothing of a key, and a discard that took in what the
// way held, tell the world that key was quiet; the keys: a CAN FD slave,
// a CAN 2.0 slave << 8 | command (can_key).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "can/can2_protocol.h"
#include "can/can_exchange.h"
#include "can/canfd_modbus.h"
#include "core/modbus_frame.h"
#include "sim/world_frames.h"

namespace torva::world {

inline constexpr uint8_t kCanSlave = 3;
inline constexpr uint8_t kCanMaster = 1;

enum class CanHost : uint8_t { Keeps, Drops, Fails, Zqwl, Usb };

inline bool is_fd_id(uint32_t can_id) { return can_id > 0x7FF; }
// The key a frame on `can_id` is matched on (see above).
inline uint64_t can_key(uint32_t can_id) {
    if (is_fd_id(can_id)) return can_id >> 16 & 0xFF;
    return uint64_t{can_id >> 7 & 0xF} << 8 | (can_id >> 3 & 0xF);
}
inline uint32_t can2_id(CanCommand command) { return *can2_identifier(kCanSlave, command, kCanChannelAll); }

// The adapters' read windows, and the pause after empty window i (from 0)
// of a CAN FD and of a CAN 2.0 receive.
inline constexpr auto kAdapterWindow = milliseconds(10);
struct AdapterPauses {
    int windows_fd, windows_can2;
    milliseconds (*fd)(int);
    milliseconds (*can2)(int);
};

class CanWorldWay final : public Way {
  public:
    // `receive_time`: how long a receive that gets nothing takes (the
    // host's wait, or the adapter's receive time the header states).
    CanWorldWay(CanHost host, Duration receive_time, AdapterPauses pauses = {})
        : host_(host), receive_time_(receive_time), pauses_(pauses), io_(*this) {}

    bool adapter() const { return host_ == CanHost::Zqwl || host_ == CanHost::Usb; }

    void begin(WorldLog &w) override {
        w_ = &w;
        ledgers_.clear();
        queue_.clear();
        rx_.clear();
        buffer_.clear();
    }

    std::vector<TryResult> call(WorldLog &w, const CallSpec &c) override {
        w.attempt = 0;
        switch (c.kind) {
        case CallSpec::Kind::Param:
        case CallSpec::Kind::Command:
        case CallSpec::Kind::ParamRead: return {can2_call(c)};
        default: return {fd_call(c)};
        }
    }

    // Every record has ended: the world's bounds passed before the tail, and
    // each tail request was answered in time and its reply taken.
    std::optional<std::string> after_tail(const WorldLog &) override {
        size_t owed = 0;
        std::string keys;
        for (const auto &[key, ledger] : ledgers_) {
            owed += ledger.owed.size();
            for (const auto &k : ledger.keys)
                keys += fmt::format(" (key {:X}: quiet since {:.1f} ms, stray input until {:.1f} ms)", k.key,
                                    k.quiet == Clock::time_point::min() ? -1.0 : at_ms(k.quiet),
                                    k.stray_until == Clock::time_point::min() ? -1.0 : at_ms(k.stray_until));
        }
        if (owed == 0) return std::nullopt;
        return fmt::format("{} record(s) of owed replies left after the tail, though every world request's bound "
                           "passed before it and each tail request was answered in time{}",
                           owed, keys);
    }

  private:
    // One frame on its way to the program, and the request it answers.
    struct Frame {
        Clock::time_point at;
        CanFrame frame;
        size_t sent = 0;
        uint64_t seq = 0;
    };

    CanLedger &ledger(CanReplyKey key) { return ledgers_[adapter() ? 0 : ledger_key(key)]; }

    Result<CanFrame> exchange(CanReplyKey key, const CanReplyRule &rule, uint32_t id, std::span<const uint8_t> data) {
        return ruled_exchange(io_, ledger(key), key, rule, kCanSlave, id, data, id, 1, milliseconds(0));
    }

    TryResult fd_call(const CallSpec &c) {
        ModbusRequest req{c.kind == CallSpec::Kind::Read          ? ModbusRequest::Kind::ReadHolding
                          : c.kind == CallSpec::Kind::WriteSingle ? ModbusRequest::Kind::WriteSingle
                                                                  : ModbusRequest::Kind::WriteMultiple,
                          c.address, c.kind == CallSpec::Kind::Read ? c.count : uint16_t{0}, c.values};
        const auto frame = *encode_modbus_rtu_request(req, kCanSlave);
        // As a real call builds it: the identifier, the padded frame, the key.
        const uint32_t id = uint32_t{kCanSlave} << 16 | uint32_t{kCanMaster} << 8 | static_cast<uint32_t>(frame.size());
        std::vector<uint8_t> padded(frame);
        padded.resize(canfd_padded_length(frame.size()), 0);
        const auto key = CanReplyKey::fd_pair(id);
        auto r = exchange(key, canfd_reply_rule(key.value, frame), id, padded);
        return judge_fd(r, frame, c.kind == CallSpec::Kind::Read ? c.count : 0);
    }

    TryResult can2_call(const CallSpec &c) {
        const bool read = c.kind == CallSpec::Kind::ParamRead;
        const uint32_t id = can2_id(read ? CanCommand::ParamRead : CanCommand::ParamConfig);
        std::vector<uint8_t> data(8, 0);
        data[0] = static_cast<uint8_t>(c.address);
        if (!read) {
            data[1] = static_cast<uint8_t>(c.values.at(0));
            data[2] = static_cast<uint8_t>(c.values.at(0) >> 8);
        }
        auto r = exchange(CanReplyKey::identifier(id),
                          can2_reply_rule(read ? Can2Reply::Param : Can2Reply::Acknowledge, id, data), id, data);
        TryResult t;
        if (!r)
            t.why = r.error().message;
        else if (r->data.empty())
            t.why = "no response data";
        else if (!read)
            t.kind = TryResult::Kind::Ok;
        else if (r->data[0] != data[0])
            t.why = "address mismatch";
        else if (r->data.size() < 3)
            t.why = "no value";
        else {
            t.kind = TryResult::Kind::Ok;
            t.values = {static_cast<uint16_t>(r->data[1] | r->data[2] << 8)};
        }
        return t;
    }

    // The reply judged as a CAN FD register access judges it; a read must
    // return the registers it asked for (`count`).
    static TryResult judge_fd(const Result<CanFrame> &r, std::span<const uint8_t> frame, uint16_t count) {
        TryResult t;
        if (!r) {
            t.why = r.error().message;
            return t;
        }
        const auto &d = r->data;
        auto crc_ok = [&](size_t end) {
            const uint16_t crc = crc16_modbus(std::span<const uint8_t>(d).first(end));
            return d[end] == (crc & 0xFF) && d[end + 1] == crc >> 8;
        };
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
        else if (frame[1] == 6 || frame[1] == 16) {
            if (d.size() < 8 || !std::equal(frame.begin(), frame.begin() + 6, d.begin()) || !crc_ok(6))
                t.why = "Write response does not echo the request";
            else
                t.kind = TryResult::Kind::Ok;
        } else {
            const size_t end = 3u + d[2];
            if (d[2] % 2 != 0 || d.size() < end + 2 || !crc_ok(end)) {
                t.why = "Invalid read reply";
            } else if (d[2] != 2 * count) {
                t.why = "another number of registers";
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
        explicit Io(CanWorldWay &way) : way_(way) {}
        Result<void> send(uint8_t, uint32_t can_id, std::span<const uint8_t> data) override {
            way_.w_->note("send {:X}: {:02X}", can_id, fmt::join(data, " "));
            way_.send(can_id, data);
            return {};
        }
        Result<CanFrame> receive(uint8_t, uint32_t expected, uint8_t) override {
            auto r = way_.receive(expected);
            if (!r)
                way_.w_->note("receive {:X}: {}", expected, r.error().message);
            else if (r->data.empty())
                way_.w_->note("receive {:X}: nothing", expected);
            else
                way_.w_->note("receive {:X}: {:X}: {:02X}", expected, r->can_id, fmt::join(r->data, " "));
            return r;
        }
        bool discards() const override { return way_.adapter(); }
        std::vector<CanFrame> discard(uint32_t can_id, bool waiting_too) override {
            auto dropped = way_.discard(can_id, waiting_too);
            if (way_.w_->tracing) {
                std::vector<std::string> frames;
                for (const auto &f : dropped)
                    frames.push_back(fmt::format("{:X}: {:02X}", f.can_id, fmt::join(f.data, " ")));
                way_.w_->note("discard {:X}{}: [{}]", can_id, waiting_too ? " and what waits" : "",
                              fmt::join(frames, "; "));
            }
            return dropped;
        }
        std::optional<Clock::duration> receive_timeout(uint32_t, uint8_t) const override {
            if (!way_.adapter()) return std::nullopt;
            return way_.receive_time_;
        }
        Clock::time_point now() const override { return way_.w_->now; }
        void sleep_for(Clock::duration d) override { way_.w_->now += d; }

      private:
        CanWorldWay &way_;
    };

    // ---- the hand ----

    void send(uint32_t can_id, std::span<const uint8_t> data) {
        if (host_ == CanHost::Drops)
            std::erase_if(queue_, [&](const Frame &f) {
                if (f.at > w_->now || can_key(f.frame.can_id) != can_key(can_id)) return false;
                w_->hand.drop(f.sent, w_->now);
                return true;
            });
        const bool fd = is_fd_id(can_id);
        std::vector<uint8_t> frame;
        Op op;
        if (fd) {
            frame.assign(data.begin(), data.begin() + (can_id & 0xFF));
            op = parse_modbus_request(frame);
        } else {
            op.function = static_cast<uint8_t>(can_id >> 3 & 0xF);
            op.space = static_cast<uint8_t>(can_id >> 7 & 0xF);
            op.write = op.function == static_cast<uint8_t>(CanCommand::ParamConfig);
            op.address = data[0];
            op.count = 1;
            if (op.write) op.values = {static_cast<uint16_t>(data[1] | data[2] << 8)};
        }
        const Answer a = w_->next_answer(op, Duration::zero(), Duration::zero(), Duration::zero());
        const Sent &s = w_->hand.take(
            op, w_->now, Duration::zero(), [](const Sent &) { return Duration::zero(); }, a, w_->call, w_->attempt);
        if (!s.reply_at) return;
        CanFrame reply;
        if (!fd) {
            reply.can_id = can_id;
            const uint16_t v = s.op.write ? s.op.values.at(0) : s.answer.empty() ? 0 : s.answer.front();
            switch (s.damage) {
            case Damage::Param:
                reply.data = {static_cast<uint8_t>(s.plan.damage_as), static_cast<uint8_t>(s.bogus.front()),
                              static_cast<uint8_t>(s.bogus.front() >> 8)};
                break;
            case Damage::NoValue: reply.data = {data[0]}; break;
            default: reply.data = {data[0], static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; break;
            }
        } else {
            auto f = modbus_reply(s, frame);
            reply.can_id = uint32_t{kCanSlave} << 16 | uint32_t{kCanMaster} << 8 | static_cast<uint32_t>(f.size());
            f.resize(canfd_padded_length(f.size()), 0);
            reply.data = std::move(f);
        }
        Frame f{*s.reply_at, std::move(reply), s.index, seq_++};
        // In time order (the hand answers in order: at the end, but for equal times).
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), f.at,
                                         [](Clock::time_point t, const Frame &x) { return t < x.at; });
        queue_.insert(at, std::move(f));
    }

    // ---- the program's side ----

    Result<CanFrame> receive(uint32_t expected) {
        switch (host_) {
        case CanHost::Zqwl: return zqwl_receive(expected);
        case CanHost::Usb: return is_fd_id(expected) ? usb_fd_receive(expected) : usb_can2_receive(expected);
        default: break;
        }
        // The host's receive: the oldest frame of the key, waiting up to its
        // receive time for one.
        const uint64_t key = can_key(expected);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->at > w_->now + receive_time_) break;
            if (can_key(it->frame.can_id) != key) continue;
            w_->now = std::max(w_->now, it->at);
            CanFrame f = std::move(it->frame);
            queue_.erase(it);
            return f;
        }
        w_->now += receive_time_;
        quiet(key);
        if (host_ == CanHost::Fails) return fail("host receive failed");
        return CanFrame{};
    }

    // A receive found nothing of `key`: the world hears of it when nothing
    // of the key waits unread either (an adapter does not read during the
    // pauses between its read windows).
    void quiet(uint64_t key) {
        auto of_key = [&](const Frame &f) { return can_key(f.frame.can_id) == key; };
        if (std::any_of(queue_.begin(), queue_.end(), [&](const Frame &f) { return f.at <= w_->now && of_key(f); }) ||
            std::any_of(rx_.begin(), rx_.end(), of_key))
            return;
        for (const auto &[id, frames] : buffer_)
            if (std::any_of(frames.begin(), frames.end(), of_key)) return;
        w_->quiet(key);
    }

    // Takes the frames the way has delivered by now off the line, into `to`.
    void take_in(std::deque<Frame> &to) {
        while (!queue_.empty() && queue_.front().at <= w_->now) {
            to.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    // Waits at most `window` for the first frame to arrive; whether one came.
    bool wait_for_frame(Duration window) {
        if (!queue_.empty() && queue_.front().at <= w_->now) return true;
        if (!queue_.empty() && queue_.front().at <= w_->now + window) {
            w_->now = queue_.front().at;
            return true;
        }
        w_->now += window;
        return false;
    }
    static bool same_key(const Frame &f, uint32_t can_id) { return can_key(f.frame.can_id) == can_key(can_id); }

    // ZQWL: windows of 10 ms, each taking the oldest queued frame of the key
    // or reading on until one is whole.
    Result<CanFrame> zqwl_receive(uint32_t expected) {
        const bool fd = is_fd_id(expected);
        const int windows = fd ? pauses_.windows_fd : pauses_.windows_can2;
        for (int i = 0; i < windows; ++i) {
            const auto deadline = w_->now + kAdapterWindow;
            for (;;) {
                const auto it = std::find_if(rx_.begin(), rx_.end(), [&](const Frame &f) { return same_key(f, expected); });
                if (it != rx_.end()) {
                    CanFrame f = std::move(it->frame);
                    rx_.erase(it);
                    return f;
                }
                if (!wait_for_frame(deadline - w_->now)) break;
                take_in(rx_);
            }
            w_->now += (fd ? pauses_.fd : pauses_.can2)(i);
        }
        quiet(can_key(expected));
        return CanFrame{};
    }

    // USB: the reads of one receive, with the buffer of frames taken in.
    std::vector<Frame> usb_read(Duration timeout) {
        std::vector<Frame> batch;
        if (!wait_for_frame(timeout)) return batch;
        std::deque<Frame> in;
        take_in(in);
        for (auto &f : in)
            batch.push_back(std::move(f));
        return batch;
    }
    void buffer(Frame f) { buffer_[f.frame.can_id].push_back(std::move(f)); }
    // The oldest buffered frame (of identifier `id`, if given).
    std::optional<Frame> take_buffered(std::optional<uint32_t> id) {
        auto it = buffer_.end();
        for (auto at = buffer_.begin(); at != buffer_.end(); ++at)
            if ((!id || at->first == *id) && (it == buffer_.end() || at->second.front().seq < it->second.front().seq))
                it = at;
        if (it == buffer_.end()) return std::nullopt;
        Frame f = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) buffer_.erase(it);
        return f;
    }
    void drop(const Frame &f) { w_->hand.drop(f.sent, w_->now); }

    Result<CanFrame> usb_fd_receive(uint32_t expected) {
        for (int i = 0; i < pauses_.windows_fd; ++i) {
            std::optional<Frame> got = take_buffered(std::nullopt);
            if (!got) {
                auto batch = usb_read(kAdapterWindow);
                for (auto &f : batch)
                    if (!got)
                        got = std::move(f);
                    else
                        buffer(std::move(f));
            }
            if (!got) {
                w_->now += pauses_.fd(i);
                continue;
            }
            if (same_key(*got, expected)) return std::move(got->frame);
            drop(*got); // another slave's or master's: dropped
        }
        for (auto &[id, frames] : buffer_)
            for (const auto &f : frames)
                drop(f);
        buffer_.clear();
        quiet(can_key(expected));
        return CanFrame{};
    }

    Result<CanFrame> usb_can2_receive(uint32_t expected) {
        for (int i = 0; i < pauses_.windows_can2; ++i) {
            if (auto got = take_buffered(expected)) return std::move(got->frame);
            std::optional<Frame> chosen;
            for (auto &f : usb_read(kAdapterWindow))
                if (!chosen && f.frame.can_id == expected)
                    chosen = std::move(f);
                else
                    buffer(std::move(f));
            if (chosen) return std::move(chosen->frame);
            w_->now += pauses_.can2(i);
        }
        quiet(can_key(expected));
        return CanFrame{};
    }

    std::vector<CanFrame> discard(uint32_t can_id, bool waiting_too) {
        std::vector<CanFrame> out;
        if (host_ == CanHost::Zqwl) {
            take_in(rx_);
            std::erase_if(rx_, [&](Frame &f) {
                if (!same_key(f, can_id)) return false;
                out.push_back(std::move(f.frame));
                return true;
            });
            quiet(can_key(can_id));
            return out;
        }
        if (waiting_too)
            for (auto batch = usb_read(milliseconds(1)); !batch.empty(); batch = usb_read(milliseconds(1)))
                for (auto &f : batch)
                    buffer(std::move(f));
        std::vector<Frame> taken;
        for (auto it = buffer_.begin(); it != buffer_.end();) {
            if (!(is_fd_id(can_id) ? can_key(it->first) == can_key(can_id) : it->first == can_id)) {
                ++it;
                continue;
            }
            for (auto &f : it->second)
                taken.push_back(std::move(f));
            it = buffer_.erase(it);
        }
        std::ranges::sort(taken, {}, &Frame::seq);
        for (auto &f : taken)
            out.push_back(std::move(f.frame));
        if (waiting_too) quiet(can_key(can_id));
        return out;
    }

    CanHost host_;
    Duration receive_time_;
    AdapterPauses pauses_;
    Io io_;
    WorldLog *w_ = nullptr;
    std::map<uint64_t, CanLedger> ledgers_;
    std::deque<Frame> queue_; // on the line (or in the host's queue, or the adapter), in time order
    std::deque<Frame> rx_;    // ZQWL: taken in from the port, not yet asked for
    std::map<uint32_t, std::deque<Frame>> buffer_; // USB: taken in, by identifier
    uint64_t seq_ = 0;
};

} // namespace torva::world
