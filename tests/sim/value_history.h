// The values a simulated hand's registers (or parameters) held over time, for
// tests that check a read returned a value its register held at some moment
// during the call, never another register's or an older one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/hand_model.h"

namespace torva::sim {

template <typename Key> class ValueHistory {
  public:
    // Sets the next version of `key`: `tag(version)` is its value, which
    // `put(value)` stores in the hand; the set is timed.
    template <typename Tag, typename Put> void bump(const Key &key, Tag &&tag, Put &&put) {
        std::lock_guard lock(mutex_);
        auto &history = versions_[key];
        const uint16_t value = tag(static_cast<uint16_t>(history.size()));
        const auto before = Clock::now();
        put(value);
        history.push_back({value, before, Clock::now()});
    }
    // Whether `key` may have held `value` at some moment from `from` to `to`.
    bool held(const Key &key, uint16_t value, Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        const auto &history = versions_[key];
        for (size_t v = 0; v < history.size(); ++v) {
            if (history[v].value != value) continue;
            const auto ends = v + 1 < history.size() ? history[v + 1].set_until : Clock::time_point::max();
            if (history[v].set_from <= to && ends >= from) return true;
        }
        return false;
    }

  private:
    struct Version {
        uint16_t value;
        Clock::time_point set_from, set_until; // the set happened between these
    };
    std::mutex mutex_;
    std::map<Key, std::vector<Version>> versions_;
};

} // namespace torva::sim
