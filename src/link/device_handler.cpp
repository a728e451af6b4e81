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

void drain_commands(std::shared_ptr<LockedContext> lc) {
    for (;;) {
        std::pair<uint64_t, std::move_only_function<void(DeviceContext &)>> next;
        {
            std::lock_guard q(lc->queue_mutex);
            if (lc->queued.empty()) {
                lc->draining = false;
                return;
            }
            next = std::move(lc->queued.front());
            lc->queued.pop_front();
        }
        TicketGuard guard(*lc, next.first);
        try {
            next.second(lc->ctx);
        } catch (...) {
            // A failing command ends alone; the ones after it still run.
        }
    }
}

void start_draining(std::shared_ptr<LockedContext> lc) {
    try {
        spawn_detached([lc]() mutable { drain_commands(std::move(lc)); });
    } catch (...) {
        // The pool could not take the task: run the queue on this thread so
        // no ticket is left unserved.
        drain_commands(std::move(lc));
    }
}

} // namespace torva
