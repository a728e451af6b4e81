#include "link/device_handler.h"

namespace torva {

uint64_t DeviceLock::take_ticket() {
    std::lock_guard l(mutex_);
    return next_++;
}

void DeviceLock::wait_turn(uint64_t ticket) {
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return serving_ == ticket; });
    owner_ = std::this_thread::get_id();
}

void DeviceLock::release() {
    std::lock_guard l(mutex_);
    owner_ = std::thread::id{};
    ++serving_;
    cv_.notify_all();
}

bool DeviceLock::held_by_this_thread() const {
    std::lock_guard l(mutex_);
    return owner_ == std::this_thread::get_id();
}

DeviceHandler *wrap_context(DeviceContext ctx) {
    auto *h = new DeviceHandler;
    h->box.shared = std::make_shared<LockedContext>(std::move(ctx));
    return h;
}

void release_handler(DeviceHandler *h) { delete h; }

} // namespace torva
