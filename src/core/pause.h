// A pause that a stop request ends early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace torva {

// Waits `d`; false when a stop request ended the wait (or came before it).
inline bool pause_unless_stopped(std::chrono::milliseconds d, const std::stop_token &stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

} // namespace torva
