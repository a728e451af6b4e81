// A host that ends a thread while library code runs on it (pthread_exit or
// pthread_cancel from inside a host callback, or an interpreter that ends its
// threads as it shuts down) unwinds that thread with abi::__forced_unwind.
// Swallowing it aborts the process ("FATAL: exception not rethrown"), and so
// does letting it reach a noexcept function. Every catch-all of the library
// therefore lets it through first:
//
//   try { ... } catch (const ForcedUnwind &) { throw; } catch (...) { ... }
#pragma once

#include <cxxabi.h>
#include <utility>

namespace torva {

using ForcedUnwind = abi::__forced_unwind;

// Runs `f` and returns its value; any exception but a forced unwind gives
// `failure` instead.
template <typename F, typename R> R guarded(F &&f, R failure) {
    try {
        return std::forward<F>(f)();
    } catch (const ForcedUnwind &) {
        throw;
    } catch (...) {
        return failure;
    }
}

} // namespace torva
