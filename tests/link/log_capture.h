// Captures the library's log lines for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace torva::testing_support {

struct LogLine {
    torva::log::Level level;
    std::string message;
};

class LogCapture {
  public:
    LogCapture() {
        torva::log::init_logging_with_options_impl(4, 0);
        // The callback keeps a raw this; the mutex member makes the class uncopyable and
        // unmovable, so that address holds until the destructor clears the observer.
        torva::log::set_observer([this](torva::log::Level l, std::string_view, std::string_view m) {
            std::lock_guard g(mutex_);
            // The text is copied because a string_view does not own it; the middle argument is
            // dropped.
            lines_.push_back({l, std::string(m)});
        });
    }
    ~LogCapture() { torva::log::set_observer(nullptr); }

    std::vector<LogLine> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }
    std::vector<std::string> at(torva::log::Level level) const {
        std::vector<std::string> out;
        // Walks the snapshot lines() copied under the lock; holding mutex_ here as well would lock
        // it twice, which std::mutex does not allow.
        for (auto &l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }
    void clear() {
        std::lock_guard g(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace torva::testing_support
