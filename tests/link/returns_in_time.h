// Waiting in tests without a fixed sleep: a call that might hang runs on a
// thread of its own, so that a hang fails the test instead of stopping the
// suite, and a condition that comes later is polled until a deadline.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace torva::testing_support {

// Runs `fn` on a thread of its own and waits for it at most `limit`. False
// when it has not returned by then: the thread is left behind, detached, and
// whatever it uses must stay alive (the caller leaks it).
template <typename Fn> bool returns_in_time(Fn fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread t([fn = std::move(fn), done]() mutable {
        fn();
        done->set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

// Polls `done` every millisecond until it holds (true) or `limit` has passed
// (false).
template <typename Pred> bool eventually(Pred done, std::chrono::steady_clock::duration limit) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace torva::testing_support
