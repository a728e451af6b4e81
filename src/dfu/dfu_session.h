// The firmware-update state of one slave id, shared by the start flows, the
// reply handling of a running transfer and stop_dfu.
//
// Every field sits behind the session's own short lock. Every state change
// goes through set_state, which reports it through the state hook; the hooks
// log and call the host's callbacks, so those run with the session lock held
// and one slave's notifications never overlap or come out of order.
//
// A host callback that calls start_dfu or stop_dfu for the same slave id
// would wait for a lock its own thread holds; those calls are refused with an
// Error line instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/enums.h"
#include "core/result.h"

namespace torva {

// A mutex that knows which thread holds it, so a call that would wait for
// its own thread can be refused.
class OwnedMutex {
  public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
    }
    void unlock() {
        owner_.store(std::thread::id{});
        mutex_.unlock();
    }
    bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

using DfuStateHook = std::function<void(DfuState)>;
using DfuProgressHook = std::function<void(float)>;

// True for Starting, Started and Transfer.
bool dfu_running(DfuState state);

// The progress reported after a chunk: the fraction of the image sent once
// `length` bytes at `offset` are, in 32-bit floating point.
inline float dfu_progress(uint64_t offset, size_t length, size_t size) {
    return (static_cast<float>(offset) + static_cast<float>(length)) / static_cast<float>(size);
}

class DfuSession {
  public:
    // Guards every field below; the functions below need it held.
    OwnedMutex mutex;

    std::shared_ptr<const DfuStateHook> state_hook;
    std::shared_ptr<const DfuProgressHook> progress_hook;
    // Ends the reply handling of a protobuf OTA transfer.
    std::optional<std::stop_source> abort_token;
    // Ends the serial reader task of a running transfer.
    std::optional<std::stop_source> listen_token;
    // Offset of the OTA chunk being prepared, -1 for none.
    int32_t last_offset = -1;
    DfuState state = DfuState::Idle;
    // Whether the Vorn1 start has finished waiting for the bootloader.
    bool triggered = false;
    // This update is counted among the running CAN updates (dfu_in_progress.h)
    // until it reaches Completed or Aborted.
    bool counted_as_can_update = false;

    // Stores a new state and reports it. Completed and Aborted end the update:
    // its CAN count, tokens and (Completed) the ZQWL adapter are released. A
    // state equal to the current one changes nothing and reports nothing.
    void set_state(DfuState next);
    void notify_progress(float progress);
};

// Turns an unfinished start into Aborted when released while armed.
class DfuSessionGuard {
  public:
    explicit DfuSessionGuard(std::shared_ptr<DfuSession> session) : session_(std::move(session)) {}
    ~DfuSessionGuard();
    DfuSessionGuard(const DfuSessionGuard &) = delete;
    DfuSessionGuard &operator=(const DfuSessionGuard &) = delete;
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<DfuSession> session_;
    bool armed_ = true;
};

// The hooks start_dfu installs: each state is logged ("DFU state: {}", and
// on Completed the whole seconds since `started_at`) and passed to the host's
// state callback; each progress value goes to the host's progress callback.
DfuStateHook make_dfu_state_hook(std::chrono::steady_clock::time_point started_at, uint8_t slave);
DfuProgressHook make_dfu_progress_hook(uint8_t slave);

} // namespace torva
