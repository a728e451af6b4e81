// A host that ends a thread while library code runs on it (pthread_exit or
// pthread_cancel from inside a host callback, or an interpreter that ends its
// threads as it shuts down) unwinds that thread with abi::__forced_unwind.
// Swallowing it aborts the process ("FATAL: exception not rethrown"), and so
// does letting it reach a noexcept function. Every catch-all of the library
// is `guarded`, which lets it through.
#pragma once

#include <cxxabi.h>
#include <utility>

namespace torva {

using ForcedUnwind = abi::__forced_unwind;

struct NothingToDo {
    void operator()() const {}
};

// Runs `f` and returns its value; any exception but a forced unwind gives
// `failure` instead. A forced unwind calls `on_thread_end()` (which must not
// throw) and goes on. (The handler's reference has no C++ object behind it;
// nothing reads it, so UBSan's null check is off here.)
template <typename F, typename R, typename OnThreadEnd = NothingToDo>
__attribute__((no_sanitize("null"))) R guarded(F &&f, R failure, OnThreadEnd &&on_thread_end = {}) {
    try {
        return std::forward<F>(f)();
    } catch (const ForcedUnwind &) {
        on_thread_end();
        throw;
    } catch (...) {
        return failure;
    }
}

// As guarded, for functions that return nothing.
template <typename F> void guarded_void(F &&f) {
    guarded(
        [&] {
            std::forward<F>(f)();
            return 0;
        },
        0);
}

} // namespace torva
