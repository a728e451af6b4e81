// The CAN exchange (ruled_exchange) on a virtual clock (sim/world_record.h),
// against a hand that answers each request as the world says, on one of
// five ways:
// - behind the host's callbacks: a host whose receive waits up to its
//   receive time for the oldest frame of the key and keeps what its bus
//   delivered until it is read (Keeps), one that drops what has arrived for
//   the key before each send (Drops), one whose receive fails when nothing
//   came (Fails); one ledger per key, as the library keeps one per lock;
// - the ZQWL adapter and the maker's USB adapter: the drivers' own
//   functions (the CanBackend that zqwl_setup_over and quorvex_setup give,
//   set up afresh for each world) over virtual transports on the world's
//   clock (sim/world_adapters.h): the driver's receive, discard, pauses and
//   frame order are the library's; a frame the driver drops unread (the USB
//   CAN FD receive drops frames of other pairs and empties the channel's
//   buffer when it gives up; full queues drop their oldest) is dropped in
//   the hand's record.
// The adapters share one ledger (their channel's). Behind the host's
// callbacks a receive takes the receive time it is given; an adapter's is
// its driver's own, which must be that same time (the header's).
//
// Calls are made as the library makes them: CAN FD register reads and
// writes as one try each, the reply judged as the register access judges
// it; CAN 2.0 parameter reads (the reply names the parameter), parameter
// writes and touch commands (any reply acknowledges them).
//
// A receive that got nothing of a key tells the world that key was quiet
// when nothing of it waits unread by this way's own record (on the line, in the host's queue,
// or taken in by the driver and neither handed out nor dropped); the keys: a
// CAN FD slave, a CAN 2.0 slave << 8 | command (can_key). Nothing the check
// judges by is read from the library's state: ledgers are picked by the
// check's own key, and the flag a discard carries is only passed on to the
// driver.
//
// A reply damaged on the wire (sim/world_frames.h) is drawn from the
// hand's reply: CAN FD as on the RTU line (the identifier names the length
// of the frame the hand sent), CAN 2.0 a parameter read's reply of 1 to 8
// bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "can/can2_protocol.h"
#include "can/can_exchange.h"
#include "can/canfd_modbus.h"
#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "core/modbus_frame.h"
#include "sim/world_adapters.h"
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

// The rates the adapters are set up at.
inline constexpr uint32_t kArbitrationRate = 1'000'000;
inline constexpr uint32_t kFdDataRate = 5'000'000;

class CanWorldWay final : public Way {
  public:
    // `receive_time`: how long a receive that gets nothing takes (the
    // host's wait; on an adapter the receive time the header states, which
    // its driver's must be). `usb_echo`: the USB adapter echoes each frame
    // sent, as the real one does.
    CanWorldWay(CanHost host, Duration receive_time, bool usb_echo = true)
        : host_(host), receive_time_(receive_time), usb_echo_(usb_echo), io_(*this) {
        line_.request = [this](uint32_t can_id, std::span<const uint8_t> data) { send(can_id, data); };
    }
    ~CanWorldWay() override {
        if (g_adapter_way == this) release_adapter();
    }
    CanWorldWay(const CanWorldWay &) = delete;
    CanWorldWay &operator=(const CanWorldWay &) = delete;

    bool adapter() const { return host_ == CanHost::Zqwl || host_ == CanHost::Usb; }

    void begin(WorldLog &w) override {
        w_ = &w;
        ledgers_.clear();
        queue_.clear();
        line_.clear();
        line_.w = &w;
        backend_.reset();
    }

    std::vector<TryResult> call(WorldLog &w, const CallSpec &c) override {
        w.attempt = 0;
        const bool can2 =
            c.kind == CallSpec::Kind::Param || c.kind == CallSpec::Kind::Command || c.kind == CallSpec::Kind::ParamRead;
        if (adapter() && !backend_) set_up_adapter(!can2);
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
        for (const auto &[key, ledger] : ledgers_)
            owed += ledger.readings.size();
        if (owed == 0) return std::nullopt;
        return fmt::format("{} request(s) whose replies may still come left after the tail, though every world "
                           "request's bound passed before it and each tail request was answered in time",
                           owed);
    }

  private:
    // One frame on its way to the program, and the request it answers.
    struct Frame {
        Clock::time_point at;
        CanFrame frame;
        size_t sent = 0;
    };

    // Behind the host's callbacks one ledger per key (the check's own, from
    // the identifier: CAN FD and CAN 2.0 apart), on an adapter its channel's.
    CanLedger &ledger(uint32_t id) { return ledgers_[adapter() ? 0 : uint64_t{is_fd_id(id)} << 32 | can_key(id)]; }

    Result<CanFrame> exchange(CanReplyKey key, const CanReplyRule &rule, uint32_t id, std::span<const uint8_t> data) {
        return ruled_exchange(io_, ledger(id), key, rule, kCanSlave, id, data, id, 1, milliseconds(0));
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
        else if (d[1] == (frame[1] | 0x80) && crc_ok(3)) {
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
        Result<void> send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) override {
            way_.w_->note("send {:X}: {:02X}", can_id, fmt::join(data, " "));
            if (way_.adapter()) return way_.backend_->send(slave, can_id, std::vector<uint8_t>(data.begin(), data.end()));
            way_.send(can_id, data);
            return {};
        }
        Result<CanFrame> receive(uint8_t slave, uint32_t expected, uint8_t frames) override {
            auto r = way_.adapter() ? way_.adapter_receive(slave, expected, frames) : way_.receive(expected);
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
        std::optional<Clock::duration> receive_timeout(uint32_t expected, uint8_t frames) const override {
            if (!way_.adapter()) return std::nullopt;
            return way_.backend_->receive_timeout(expected, frames);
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
        Answer a = w_->next_answer(op, Duration::zero(), Duration::zero(), Duration::zero());
        if (a.damage == Damage::Wire && !a.refused)
            a.wire = fd ? draw_modbus_damage(*w_, op, frame) : draw_can2_damage(*w_, static_cast<uint8_t>(op.address));
        const size_t index =
            w_->hand
                .take(op, w_->now, Duration::zero(), [](const Sent &) { return Duration::zero(); }, a, w_->call,
                      w_->attempt)
                .index;
        if (!w_->hand.log()[index].reply_at) return;
        CanFrame reply;
        if (!fd) {
            const Sent &s = w_->hand.log()[index];
            reply.can_id = can_id;
            const uint16_t v = s.op.write ? s.op.values.at(0) : s.answer.empty() ? 0 : s.answer.front();
            switch (s.damage) {
            case Damage::Param:
                reply.data = {static_cast<uint8_t>(s.plan.damage_as), static_cast<uint8_t>(s.bogus.front()),
                              static_cast<uint8_t>(s.bogus.front() >> 8)};
                break;
            case Damage::NoValue: reply.data = {data[0]}; break;
            case Damage::Wire: {
                const uint16_t truth = s.bogus.empty() ? v : s.bogus.front();
                reply.data = wire_can2_frame(s.plan.wire, data[0], truth);
                settle_can2_wire(*w_, index, reply.data);
                break;
            }
            default: reply.data = {data[0], static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; break;
            }
        } else {
            // The identifier names the length of the frame the hand sent (its
            // own, damaged or not); the data is padded to a CAN FD length.
            auto f = modbus_reply(w_->hand.log()[index], frame);
            reply.can_id = uint32_t{kCanSlave} << 16 | uint32_t{kCanMaster} << 8 | static_cast<uint32_t>(f.size());
            f.resize(canfd_padded_length(f.size()), 0);
            if (w_->hand.log()[index].damage == Damage::Wire) settle_modbus_wire(*w_, index, f, frame, false);
            reply.data = std::move(f);
        }
        const Clock::time_point reply_at = *w_->hand.log()[index].reply_at;
        if (adapter()) {
            auto bytes = encode(reply);
            line_.put({reply_at, std::move(reply), index, std::move(bytes)});
            return;
        }
        Frame f{reply_at, std::move(reply), index};
        // In time order (the hand answers in order: at the end, but for equal times).
        const auto at = std::upper_bound(queue_.begin(), queue_.end(), f.at,
                                         [](Clock::time_point t, const Frame &x) { return t < x.at; });
        queue_.insert(at, std::move(f));
    }

    // ---- the program's side ----

    Result<CanFrame> receive(uint32_t expected) {
        // The host's receive: the oldest frame of the key, waiting up to its
        // receive time for one.
        const uint64_t key = can_key(expected);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->at > w_->now + receive_time_) break;
            if (can_key(it->frame.can_id) != key) continue;
            w_->now = std::max(w_->now, it->at);
            first_seen(it->sent, it->frame);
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
        auto of_key = [&](uint32_t can_id) { return can_key(can_id) == key; };
        if (adapter() ? adapter_holds(of_key)
                      : std::any_of(queue_.begin(), queue_.end(),
                                    [&](const Frame &f) { return f.at <= w_->now && of_key(f.frame.can_id); }))
            return;
        w_->quiet(key);
    }

    // A CAN FD reply damaged on the wire, seen by the program (handed over
    // by the host's receive, or first read by an adapter driver) for the
    // first time: garbled where it reads as a later request's own reply
    // (sim/world_frames.h).
    void first_seen(size_t sent, CanFrame &f) {
        if (sent == kNoRequest || !is_fd_id(f.can_id)) return;
        garble_if_anothers(*w_, sent, f.data, w_->now, false);
    }

    // ---- the adapters: their drivers over the world's transports ----

    static constexpr uint8_t kUsbChannel = 0;

    // A frame as it travels to the adapter's driver.
    std::vector<uint8_t> encode(const CanFrame &f) const {
        const bool fd = is_fd_id(f.can_id);
        return host_ == CanHost::Zqwl ? VirtualZqwlLink::frame_bytes(f, fd) : VirtualUsbAdapter::record_bytes(f, fd);
    }

    // Whether a frame of the key waits unread, by this way's own record: on
    // the line, or taken in by the driver and neither handed out nor
    // dropped.
    template <typename Which> bool adapter_holds(Which which) const {
        return line_.waits(which) || line_.held(which);
    }

    Result<CanFrame> adapter_receive(uint8_t slave, uint32_t expected, uint8_t frames) {
        auto r = backend_->receive(slave, expected, frames);
        if (r && !r->data.empty())
            line_.handed_out(*r);
        else
            quiet(can_key(expected));
        return r;
    }

    // A discard is no receive: it never finds the key quiet (the header: "a
    // receive then got nothing"). `waiting_too` is the library's request to
    // the driver, passed on.
    std::vector<CanFrame> discard(uint32_t can_id, bool waiting_too) {
        auto dropped = backend_->discard(can_id, waiting_too);
        for (const auto &f : dropped)
            line_.handed_out(f);
        return dropped;
    }

    // The driver's clock is this world's, and what it drops unread is told
    // to this way's line; the way that drove the adapter before (this one
    // for an earlier world, too) lets it go first.
    void take_adapter() {
        if (g_adapter_way != nullptr) g_adapter_way->release_adapter();
        g_adapter_way = this;
        set_adapter_clock(&kWorldAdapterClock);
        set_adapter_drop_watch([](uint32_t can_id, std::span<const uint8_t> data) {
            g_adapter_way->line_.dropped(can_id, data);
        });
        line_.first_read = [this](AdapterLine::Frame &f) {
            if (f.sent == kNoRequest) return;
            first_seen(f.sent, f.frame);
            f.bytes = encode(f.frame);
        };
    }
    // Closes the adapter (on a clock of the way's own: the world may be gone).
    void release_adapter() {
        set_adapter_drop_watch(nullptr);
        g_adapter_time = &aside_;
        if (host_ == CanHost::Zqwl) {
            zqwl_close();
        } else {
            quorvex_close();
            set_usb_api(nullptr);
            usb_.reset();
        }
        set_adapter_clock(nullptr);
        g_adapter_way = nullptr;
    }

    // Sets the adapter up as a program does, on a clock of its own: the
    // world starts with its first call.
    void set_up_adapter(bool fd) {
        take_adapter();
        g_adapter_time = &aside_;
        line_.clear();
        const uint32_t data_rate = fd ? kFdDataRate : kArbitrationRate;
        UsbResult<CanBackend> usb;
        ZqwlResult<CanBackend> zqwl;
        if (host_ == CanHost::Zqwl) {
            zqwl = zqwl_setup_over(std::make_unique<VirtualZqwlLink>(line_), "world ZQWL line", kArbitrationRate,
                                   data_rate, fd);
            if (zqwl) backend_ = std::move(*zqwl);
        } else {
            usb_ = std::make_unique<VirtualUsbAdapter>(line_, usb_echo_);
            set_usb_api(usb_.get());
            usb = quorvex_setup(kUsbChannel, fd, kArbitrationRate, data_rate);
            if (usb) backend_ = std::move(*usb);
        }
        line_.clear();
        g_adapter_time = &w_->now;
        if (!backend_) {
            ADD_FAILURE() << "the adapter did not set up: "
                          << (host_ == CanHost::Zqwl ? zqwl.error().display() : usb.error().message());
            backend_ = CanBackend{[](uint8_t, uint32_t, std::vector<uint8_t>) -> Result<void> { return fail("no adapter"); },
                                  [](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> { return fail("no adapter"); },
                                  [](uint32_t, bool) { return std::vector<CanFrame>{}; }, nullptr,
                                  [this](uint32_t, uint8_t) { return std::chrono::duration_cast<milliseconds>(receive_time_); }};
            return;
        }
        // The receive time the world times its hand by is the driver's own.
        const uint32_t probe = fd ? uint32_t{kCanSlave} << 16 | uint32_t{kCanMaster} << 8 | 8u
                                  : can2_id(CanCommand::ParamRead);
        if (Duration(backend_->receive_timeout(probe, 1)) != receive_time_)
            ADD_FAILURE() << fmt::format("the driver's receive takes {} ms, the world times its hand by {} ms",
                                         backend_->receive_timeout(probe, 1).count(), ms_of(receive_time_));
    }

    inline static CanWorldWay *g_adapter_way = nullptr; // the way whose world the adapter drivers run in

    CanHost host_;
    Duration receive_time_;
    bool usb_echo_;
    Io io_;
    WorldLog *w_ = nullptr;
    std::map<uint64_t, CanLedger> ledgers_;
    std::deque<Frame> queue_; // behind the host's callbacks: on the bus or in the host's queue, in time order
    AdapterLine line_;        // on an adapter: on its way to the driver
    std::optional<CanBackend> backend_;         // the adapter driver's functions
    std::unique_ptr<VirtualUsbAdapter> usb_;    // the USB adapter's transport while it is set up
    Clock::time_point aside_ = kEpoch;          // the adapter's clock while it is set up or closed
};

} // namespace torva::world
