// A process-wide setting of the firmware update's waits, which tests shorten.
#pragma once

#include <mutex>

namespace torva {

template <typename Timings> class TimingsSlot {
  public:
    // The one slot of this kind (never destroyed).
    static TimingsSlot &get() {
        static auto *slot = new TimingsSlot;
        return *slot;
    }
    Timings load() {
        std::lock_guard lock(mutex_);
        return timings_;
    }
    void store(const Timings &timings) {
        std::lock_guard lock(mutex_);
        timings_ = timings;
    }

  private:
    std::mutex mutex_;
    Timings timings_;
};

} // namespace torva
