// A process-wide slot holding one optional host C function pointer.
//
// The pointer is read under a reader-writer lock and the host is called
// without it, so a host callback may set any slot, its own included: a
// callback replaced during its own call finishes, and the next call uses the
// new one.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace torva {

template <typename Fn> class CallbackSlot {
  public:
    void set(Fn f) {
        std::unique_lock lock(mutex_);
        fn_ = f;
    }
    bool present() const { return get() != nullptr; }
    // The pointer as it is now (nullptr when empty).
    Fn get() const {
        std::shared_lock lock(mutex_);
        return fn_;
    }

  private:
    mutable std::shared_mutex mutex_;
    Fn fn_ = nullptr;
};

} // namespace torva
