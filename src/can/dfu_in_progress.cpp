/*
 * Keeps a process-wide atomic count of running updates; the decrement loops on
 * compare-and-exchange, so racing calls stop at zero.
 */
#include "can/dfu_in_progress.h"

#include <atomic>

namespace torva {
namespace {

std::atomic<int> running_can_updates{0};

} // namespace

bool dfu_in_progress() { return running_can_updates.load() > 0; }

void dfu_can_update_started() { running_can_updates.fetch_add(1); }

void dfu_can_update_ended() {
    int n = running_can_updates.load();
    while (n > 0 && !running_can_updates.compare_exchange_weak(n, n - 1)) {
    }
}

} // namespace torva
