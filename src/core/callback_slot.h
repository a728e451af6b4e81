// A process-wide slot holding one optional host C function pointer.
//
// The pointer is one atomic word: reading it takes no lock, so calls on many
// threads never meet here, and the host is called with nothing held. A host
// callback may set any slot, its own included: a callback replaced during its
// own call finishes, and the next call uses the new one.
#pragma once

#include <atomic>

namespace torva {

template <typename Fn> class CallbackSlot {
  public:
    void set(Fn f) { fn_.store(f); }
    bool present() const { return get() != nullptr; }
    // The pointer as it is now (nullptr when empty).
    Fn get() const { return fn_.load(); }

  private:
    std::atomic<Fn> fn_{nullptr};
};

} // namespace torva
