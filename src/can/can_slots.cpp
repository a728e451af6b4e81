#include "can/can_slots.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "can/can_exchange.h"
#include "can/host_can_callbacks.h"

namespace torva {
namespace {

constexpr size_t kMaxFrameBytes = 64;

// One installation of the slots. Its count pins it: a setter that replaces
// it waits until the count is 0, then drops its functions and keeps the
// object for the next installation. Objects are never freed, so a call that
// read the pointer just before a swap can still touch the count: it sees the
// object is no longer current, takes its count back and goes round again. If
// the object has meanwhile become current again (reused), the call simply
// pins it as the current one. A stray count on an object kept for reuse is
// gone again at once, and a setter that replaces a reused object waits for it
// like for any other.
struct SlotBackend {
    explicit SlotBackend(CanBackend b) : fns(std::move(b)) {}
    CanBackend fns;
    std::atomic<int> users{0};
};

struct Slots {
    std::mutex setter; // one setter at a time; it guards `spare` and the functions of objects not current
    std::atomic<SlotBackend *> current{nullptr};
    // Replaced objects, no longer pinned, waiting for reuse. With one setter
    // at a time at most one is kept, plus the one installed.
    std::vector<std::unique_ptr<SlotBackend>> spare;
    size_t made = 0;

    Slots() { spare.reserve(2); } // putting a replaced object aside never allocates
};

Slots &slots() {
    static auto *s = new Slots; // process-wide, never destroyed
    return *s;
}

std::atomic<int> g_can_handlers{0};

// The backend a ScopedCanBackend made current for this thread.
thread_local const CanBackend *t_scoped = nullptr;

// The backend one call goes through for its whole length: this thread's
// scoped one, else the slots' installed one (pinned), else none (the host's
// callbacks).
class Pin {
  public:
    Pin() {
        if (t_scoped != nullptr) {
            fns_ = t_scoped;
            return;
        }
        auto &s = slots();
        for (;;) {
            SlotBackend *b = s.current.load();
            if (b == nullptr) return;
            b->users.fetch_add(1);
            if (s.current.load() == b) {
                pinned_ = b;
                fns_ = &b->fns;
                return;
            }
            unpin(b); // replaced meanwhile: take the new one
        }
    }
    ~Pin() {
        if (pinned_ != nullptr) unpin(pinned_);
    }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

    const CanBackend *get() const { return fns_; }

  private:
    static void unpin(SlotBackend *b) {
        if (b->users.fetch_sub(1) == 1) b->users.notify_all();
    }
    const CanBackend *fns_ = nullptr;
    SlotBackend *pinned_ = nullptr;
};

// ---- what an exchange locks --------------------------------------------------

constexpr size_t kCan2Identifiers = 0x800;

// One lock per CAN 2.0 identifier and one per CAN FD slave/master pair (the
// pairs' locks made per slave on first use), for exchanges that no adapter
// channel serialises. Never destroyed.
class KeyLocks {
  public:
    FifoMutex &identifier(uint32_t id) { return can2_[id & (kCan2Identifiers - 1)]; }
    FifoMutex &pair(uint32_t pair) {
        auto &slot = fd_[pair >> 8 & 0xFF];
        Masters *block = slot.load(std::memory_order_acquire);
        if (block == nullptr) {
            auto fresh = std::make_unique<Masters>();
            if (slot.compare_exchange_strong(block, fresh.get(), std::memory_order_acq_rel))
                block = fresh.release();
        }
        return (*block)[pair & 0xFF];
    }
    bool is_identifier_lock(const FifoMutex *m) const {
        return m >= can2_.data() && m < can2_.data() + can2_.size();
    }
    std::array<FifoMutex, kCan2Identifiers> &identifiers() { return can2_; }

  private:
    using Masters = std::array<FifoMutex, 256>;
    std::array<FifoMutex, kCan2Identifiers> can2_;
    std::array<std::atomic<Masters *>, 256> fd_{};
};

KeyLocks &key_locks() {
    static auto *k = new KeyLocks;
    return *k;
}

// How long a receive through `backend` may take.
std::chrono::milliseconds own_receive_timeout(const CanBackend *backend, uint32_t expected_id,
                                              uint8_t expected_frames) {
    if (backend != nullptr && backend->receive && backend->receive_timeout)
        return backend->receive_timeout(expected_id, expected_frames);
    return kHostReceiveAllowance;
}

// The locks one exchange holds, linked to those its thread already holds
// (an exchange started from a host callback of another).
//
// A thread that holds none waits for its locks in turn, as long as it takes:
// whoever holds them finishes an exchange and lets go. A thread that holds
// one already runs inside a host callback, and the holder of the lock it
// needs may be waiting, in a callback of its own, for the lock this thread
// holds (two threads whose callbacks call the library for each other's hand,
// or a CAN 2.0 firmware update that takes every identifier's lock in
// ascending order beside a callback that probes a lower identifier). Such a
// thread waits at most its own receive time-out, then fails.
class ExchangeLock {
  public:
    enum class Outcome : uint8_t { Locked, HeldHere, GaveUp };

    // The channel's lock, or the one of `key`, for a reply to `expected_id`.
    ExchangeLock(const CanBackend *backend, CanReplyKey key, uint32_t expected_id, uint8_t expected_frames)
        : outer_(t_held) {
        if (backend != nullptr && backend->exchange_lock) {
            one_ = backend->exchange_lock.get();
        } else if (key.kind == CanReplyKey::Kind::Identifier) {
            one_ = &key_locks().identifier(key.value);
        } else if (key.kind == CanReplyKey::Kind::FdPair) {
            one_ = &key_locks().pair(key.value);
        } else {
            every_identifier_ = true;
        }
        if (held_on_this_thread()) {
            outcome_ = Outcome::HeldHere;
            return;
        }
        if (outer_ == nullptr) {
            lock_all();
        } else {
            patience_ = own_receive_timeout(backend, expected_id, expected_frames);
            if (!lock_all_until(std::chrono::steady_clock::now() + patience_)) {
                outcome_ = Outcome::GaveUp;
                return;
            }
        }
        outcome_ = Outcome::Locked;
        t_held = this;
    }
    ~ExchangeLock() {
        if (outcome_ != Outcome::Locked) return;
        t_held = outer_;
        if (one_ != nullptr) {
            one_->unlock();
            return;
        }
        unlock_identifiers(key_locks().identifiers().size());
    }
    ExchangeLock(const ExchangeLock &) = delete;
    ExchangeLock &operator=(const ExchangeLock &) = delete;

    Outcome outcome() const { return outcome_; }
    // The one lock it holds; none when it holds every identifier's.
    FifoMutex *single() const { return one_; }
    // How long it waited at most (an exchange started inside another's callback).
    std::chrono::milliseconds patience() const { return patience_; }

    static bool any_held_here() { return t_held != nullptr; }

  private:
    void lock_all() {
        if (one_ != nullptr) {
            one_->lock();
            return;
        }
        for (auto &m : key_locks().identifiers()) m.lock(); // ascending: two of these never wait for each other
    }
    bool lock_all_until(std::chrono::steady_clock::time_point deadline) {
        if (one_ != nullptr) return one_->lock_until(deadline);
        auto &all = key_locks().identifiers();
        size_t i = 0;
        try {
            for (; i < all.size(); ++i)
                if (!all[i].lock_until(deadline)) break;
        } catch (...) { // out of memory: nothing more taken
            unlock_identifiers(i);
            throw;
        }
        if (i == all.size()) return true;
        unlock_identifiers(i);
        return false;
    }
    // Unlocks the first `n` identifiers' locks, the last first.
    static void unlock_identifiers(size_t n) {
        auto &all = key_locks().identifiers();
        while (n > 0) all[--n].unlock();
    }
    bool covers(const ExchangeLock &held) const {
        auto &keys = key_locks();
        if (held.every_identifier_) return every_identifier_ || keys.is_identifier_lock(one_);
        if (every_identifier_) return keys.is_identifier_lock(held.one_);
        return held.one_ == one_;
    }
    bool held_on_this_thread() const {
        for (const ExchangeLock *h = outer_; h != nullptr; h = h->outer_)
            if (covers(*h)) return true;
        return false;
    }

    static thread_local ExchangeLock *t_held;
    ExchangeLock *const outer_;
    FifoMutex *one_ = nullptr;
    bool every_identifier_ = false;
    Outcome outcome_ = Outcome::HeldHere;
    std::chrono::milliseconds patience_{0};
};
thread_local ExchangeLock *ExchangeLock::t_held = nullptr;

// ---- the paths of one frame ----------------------------------------------------

Result<void> send_through(const CanBackend *b, uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    auto bytes = data.empty() ? std::vector<uint8_t>{0} : std::vector<uint8_t>(data.begin(), data.end());
    TLOG_DEBUG(kCanSlotTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave, can_id,
               hex_byte_list(bytes));
    if (b != nullptr && b->send) return b->send(slave, can_id, std::move(bytes));
    return invoke_can_tx_callback(slave, can_id, bytes);
}

Result<CanFrame> receive_through(const CanBackend *b, uint8_t slave, uint32_t expected_id, uint8_t expected_frames) {
    Result<CanFrame> frame = [&]() -> Result<CanFrame> {
        if (b != nullptr && b->receive) return b->receive(slave, expected_id, expected_frames);
        auto host = invoke_can_rx_callback(slave, expected_id, expected_frames);
        if (!host) return std::unexpected(host.error());
        return CanFrame{host->can_id, std::move(host->data)};
    }();
    if (frame && expected_frames == 1 && frame->data.size() > kMaxFrameBytes)
        return failf("CAN receive returned {} bytes for one frame, more than {}", frame->data.size(), kMaxFrameBytes);
    return frame;
}

std::vector<CanFrame> discard_through(const CanBackend *b, uint32_t can_id, bool waiting_too) {
    if (b != nullptr && b->discard) return b->discard(can_id, waiting_too);
    return {};
}

} // namespace

namespace {

// The failure of an exchange that could not take its lock, with its Error
// line; none when it holds it.
std::optional<Error> lock_failure(const ExchangeLock &lock, uint32_t can_id) {
    switch (lock.outcome()) {
    case ExchangeLock::Outcome::Locked: return std::nullopt;
    case ExchangeLock::Outcome::HeldHere:
        TLOG_ERROR(kCanSlotTarget,
                   "CAN request on can_id 0x{:X} from inside an exchange of this thread that waits for the same "
                   "replies would wait for itself",
                   can_id);
        return Error(fmt::format(
            "CAN request on can_id 0x{:X} refused: made from inside an exchange waiting for the same replies", can_id));
    case ExchangeLock::Outcome::GaveUp: break;
    }
    TLOG_ERROR(kCanSlotTarget,
               "CAN request on can_id 0x{:X} from inside an exchange of this thread gave up after waiting {} ms "
               "(its receive time-out) for another exchange that waits for the same replies: that one may be "
               "waiting for this thread",
               can_id, lock.patience().count());
    return Error(fmt::format("CAN request on can_id 0x{:X} refused: another exchange waiting for the same replies kept "
                             "it waiting {} ms from inside a host callback",
                             can_id, lock.patience().count()));
}

// An exchange's way: the pinned backend, or the host's callbacks, on the steady clock.
class SlotIo final : public CanExchangeIo {
  public:
    explicit SlotIo(const CanBackend *backend) : b_(backend) {}
    Result<void> send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) override {
        return send_through(b_, slave, can_id, data);
    }
    Result<CanFrame> receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames) override {
        return receive_through(b_, slave, expected_id, expected_frames);
    }
    bool discards() const override { return b_ != nullptr && b_->discard; }
    std::vector<CanFrame> discard(uint32_t can_id, bool waiting_too) override {
        return discard_through(b_, can_id, waiting_too);
    }
    std::optional<Clock::duration> receive_timeout(uint32_t expected_id, uint8_t expected_frames) const override {
        if (b_ != nullptr && b_->receive && b_->receive_timeout) return b_->receive_timeout(expected_id, expected_frames);
        return std::nullopt;
    }
    Clock::time_point now() const override { return Clock::now(); }
    void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }

  private:
    const CanBackend *const b_;
};

// The backend one exchange goes through and the lock it holds, for its whole length.
struct HeldExchange {
    HeldExchange(CanReplyKey key, uint32_t expected_id, uint8_t expected_frames)
        : lock(pin.get(), key, expected_id, expected_frames) {}
    Pin pin;
    ExchangeLock lock;
};

} // namespace

Result<CanFrame> can_request(CanReplyKey key, uint8_t slave, uint32_t can_id, std::span<const uint8_t> data,
                             uint32_t expected_id, uint8_t expected_frames, std::chrono::milliseconds pause,
                             const CanEarlierReply &earlier) {
    HeldExchange held(key, expected_id, expected_frames);
    if (auto failed = lock_failure(held.lock, can_id)) return std::unexpected(std::move(*failed));
    const CanBackend *backend = held.pin.get();
    discard_through(backend, can_id, false);
    if (auto sent = send_through(backend, slave, can_id, data); !sent) return std::unexpected(sent.error());
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    auto frame = receive_through(backend, slave, expected_id, expected_frames);
    while (earlier && frame && earlier(*frame)) frame = receive_through(backend, slave, expected_id, expected_frames);
    return frame;
}

Result<CanFrame> can_request(CanReplyKey key, uint8_t slave, uint32_t can_id, std::span<const uint8_t> data,
                             uint32_t expected_id, uint8_t expected_frames, std::chrono::milliseconds pause,
                             const CanReplyRule &rule) {
    HeldExchange held(key, expected_id, expected_frames);
    if (auto failed = lock_failure(held.lock, can_id)) return std::unexpected(std::move(*failed));
    if (held.lock.single() == nullptr)
        return failf("CAN request on can_id 0x{:X} needs a single exchange lock", can_id);
    SlotIo io(held.pin.get());
    return ruled_exchange(io, ledger_of(held.lock.single()), key, rule, slave, can_id, data, expected_id,
                          expected_frames, pause);
}

size_t can_replies_owed(CanReplyKey key) {
    HeldExchange held(key, 0, 1);
    if (held.lock.outcome() != ExchangeLock::Outcome::Locked || held.lock.single() == nullptr) return 0;
    return ledger_of(held.lock.single()).readings.size();
}

Result<void> can_send(uint8_t slave, uint32_t can_id, std::span<const uint8_t> data) {
    Pin pin;
    return send_through(pin.get(), slave, can_id, data);
}

Result<CanFrame> can_receive(uint8_t slave, uint32_t expected_id, uint8_t expected_frames) {
    Pin pin;
    return receive_through(pin.get(), slave, expected_id, expected_frames);
}

void can_discard_pending(uint32_t can_id) {
    Pin pin;
    discard_through(pin.get(), can_id, false);
}

namespace {

// Installs what `next` makes of the current functions, then waits for the
// calls through the replaced installation and drops its functions.
template <typename Next> void replace_backend(Next next) {
    auto &s = slots();
    std::lock_guard lock(s.setter);
    SlotBackend *old = s.current.load();
    CanBackend fns = next(old != nullptr ? old->fns : CanBackend{});
    std::unique_ptr<SlotBackend> fresh;
    if (fns.send || fns.receive) {
        if (s.spare.empty()) {
            fresh = std::make_unique<SlotBackend>(std::move(fns));
            ++s.made;
        } else {
            // No call reads a kept object's functions: one that pins it finds
            // it current, which it becomes only after this (the store
            // publishes them).
            fresh = std::move(s.spare.back());
            s.spare.pop_back();
            fresh->fns = std::move(fns);
        }
    }
    s.current.store(fresh.release());
    if (old == nullptr) return;
    for (int n = old->users.load(); n != 0; n = old->users.load()) old->users.wait(n);
    old->fns = CanBackend{};
    s.spare.emplace_back(old);
}

} // namespace

void set_can_backend(CanBackend backend) {
    replace_backend([&](const CanBackend &) { return std::move(backend); });
}

void set_can_send_backend(CanSendFn send) {
    replace_backend([&](const CanBackend &now) {
        CanBackend next = now;
        next.send = std::move(send);
        return next;
    });
}

void set_can_receive_backend(CanReceiveFn receive, CanDiscardFn discard, std::shared_ptr<FifoMutex> exchange_lock,
                             CanReceiveTimeoutFn receive_timeout) {
    replace_backend([&](const CanBackend &now) {
        CanBackend next = now;
        next.receive = std::move(receive);
        next.discard = std::move(discard);
        next.exchange_lock = std::move(exchange_lock);
        next.receive_timeout = std::move(receive_timeout);
        return next;
    });
}

bool can_slots_hold(const std::shared_ptr<FifoMutex> &exchange_lock) {
    if (!exchange_lock) return false;
    auto &s = slots();
    std::lock_guard lock(s.setter);
    const SlotBackend *b = s.current.load();
    return b != nullptr && b->fns.exchange_lock == exchange_lock;
}

bool can_exchange_held_on_this_thread() { return ExchangeLock::any_held_here(); }

bool can_exchange_lock_waited_for(CanReplyKey key) {
    if (key.kind == CanReplyKey::Kind::Identifier) return key_locks().identifier(key.value).tickets_out() > 1;
    if (key.kind == CanReplyKey::Kind::FdPair) return key_locks().pair(key.value).tickets_out() > 1;
    return false;
}

size_t can_slot_backends_kept() {
    auto &s = slots();
    std::lock_guard lock(s.setter);
    return s.made;
}

ScopedCanBackend::ScopedCanBackend(CanBackend backend) : backend_(std::move(backend)), outer_(t_scoped) {
    t_scoped = &backend_;
}

ScopedCanBackend::~ScopedCanBackend() { t_scoped = outer_; }

CanHandlerOpen::CanHandlerOpen() { g_can_handlers.fetch_add(1); }
CanHandlerOpen::~CanHandlerOpen() { g_can_handlers.fetch_sub(1); }
bool can_handler_open() { return g_can_handlers.load() > 0; }
int can_handlers_open() { return g_can_handlers.load(); }

std::vector<std::string> format_hex_bytes(std::span<const uint8_t> bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(fmt::format("0x{:02x}", b));
    return out;
}

std::chrono::milliseconds polled_receive_time(int first, int attempts, std::chrono::milliseconds window,
                                              std::chrono::milliseconds (*pause)(int)) {
    std::chrono::milliseconds total{0};
    for (int i = first; i < first + attempts; ++i) total += window + pause(i);
    return total;
}

} // namespace torva
