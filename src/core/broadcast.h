// A broadcast channel: one sender, any number of receivers, each receiving
// its own copy of every item sent after it subscribed.
//
//   BroadcastSender<Event> events(1024);           // holds the 1024 newest items
//   auto rx = events.subscribe();
//   events.send(Event{...});                        // never blocks
//   auto got = rx.recv(Clock::now() + 500ms);       // Event or Lagged, or why it ended
//
// Sending never blocks and never fails. The channel keeps the `capacity`
// most recent items (none while nobody subscribes); a receiver that falls
// further behind gets one Lagged notice with the number of items it missed
// in their place and goes on with the oldest item still held. Once the
// sender is gone, a receiver reads what is left and then sees Closed.
//
// Every member is safe to call from any thread; one receiver is read by one
// thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace torva {

// In place of the items a receiver was too slow for: how many it missed.
struct Lagged {
    uint64_t missed = 0;
    bool operator==(const Lagged &) const = default;
};

// Why a receive returned no item.
enum class RecvEnd : uint8_t {
    Closed,   // the sender is gone and every item was read
    TimedOut, // nothing arrived before the deadline (try_recv: nothing waiting)
    Stopped,  // a stop was requested
};

namespace detail {

template <typename T> struct BroadcastState {
    explicit BroadcastState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    const size_t capacity;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::shared_ptr<const T>> items; // the newest, at most `capacity`
    uint64_t sent = 0;                          // sequence number of the next item
    size_t receivers = 0;
    bool closed = false;

    uint64_t oldest_held() const { return sent - items.size(); }
};

} // namespace detail

template <typename T> class BroadcastReceiver {
  public:
    using Item = std::variant<T, Lagged>;
    using Clock = std::chrono::steady_clock;

    BroadcastReceiver(BroadcastReceiver &&other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver &operator=(BroadcastReceiver &&other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver &) = delete;
    BroadcastReceiver &operator=(const BroadcastReceiver &) = delete;
    ~BroadcastReceiver() { release(); }

    // The next item (a copy), or a lag notice; waits until one is there, the
    // channel is closed, `deadline` passes or `stop` is requested.
    std::expected<Item, RecvEnd> recv(Clock::time_point deadline = Clock::time_point::max(),
                                      std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (auto item = take(lock)) return std::move(*item);
            if (state_->closed) return std::unexpected(RecvEnd::Closed);
            if (stop.stop_requested()) return std::unexpected(RecvEnd::Stopped);
            auto ready = [&] { return next_ < state_->sent || state_->closed; };
            bool woken = deadline == Clock::time_point::max() ? state_->changed.wait(lock, stop, ready)
                                                              : state_->changed.wait_until(lock, stop, deadline, ready);
            if (!woken) {
                if (stop.stop_requested()) return std::unexpected(RecvEnd::Stopped);
                return std::unexpected(RecvEnd::TimedOut);
            }
        }
    }

    // As recv, without waiting: TimedOut when nothing is there yet.
    std::expected<Item, RecvEnd> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (auto item = take(lock)) return std::move(*item);
        return std::unexpected(state_->closed ? RecvEnd::Closed : RecvEnd::TimedOut);
    }

  private:
    template <typename> friend class BroadcastSender;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->sent;
    }

    // The item at next_, copied outside the lock; or a lag notice.
    std::optional<Item> take(std::unique_lock<std::mutex> &lock) {
        auto &s = *state_;
        if (next_ < s.oldest_held()) {
            Lagged lag{s.oldest_held() - next_};
            next_ = s.oldest_held();
            return Item(std::in_place_type<Lagged>, lag);
        }
        if (next_ >= s.sent) return std::nullopt;
        std::shared_ptr<const T> held = s.items[static_cast<size_t>(next_ - s.oldest_held())];
        ++next_;
        lock.unlock();
        Item item(std::in_place_type<T>, *held);
        lock.lock();
        return item;
    }

    void release() {
        if (!state_) return;
        // Held until the lock below is released: with the sender gone this may
        // be the last share, and the mutex goes with the state.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (--state->receivers == 0) state->items.clear(); // nobody can read them any more
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    uint64_t next_ = 0;
};

template <typename T> class BroadcastSender {
  public:
    explicit BroadcastSender(size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender &) = delete;
    BroadcastSender &operator=(const BroadcastSender &) = delete;
    // Closes the channel: receivers read what is left, then see Closed.
    ~BroadcastSender() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->changed.notify_all();
    }

    // Hands `item` to every receiver; never waits for one.
    void send(T item) {
        auto held = std::make_shared<const T>(std::move(item));
        {
            std::lock_guard lock(state_->mutex);
            auto &s = *state_;
            ++s.sent;
            if (s.receivers == 0) return;
            s.items.push_back(std::move(held));
            if (s.items.size() > s.capacity) s.items.pop_front();
        }
        state_->changed.notify_all();
    }

    // A receiver of every item sent from now on.
    BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

    size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

} // namespace torva
