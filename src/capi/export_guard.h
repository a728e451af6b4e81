// Helpers of exports that run on the caller's thread.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <utility>

namespace torva {

// Runs `fn` and gives its result; any exception becomes `failure`. A thread
// cancellation (forced unwind) passes through, as it must.
template <typename Fn, typename R> R call_guarded(Fn &&fn, R failure) {
    try {
        return std::forward<Fn>(fn)();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return failure;
    }
}

template <typename Fn> void call_guarded_void(Fn &&fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
}

// Releases a list record { items, count } whose items own the malloc'ed
// string `name`: the strings, then the array (when there are items), then
// the record. NULL is ignored.
template <typename List, typename Item> void free_named_list(List *list, char *Item::*name) {
    if (list == nullptr) return;
    if (list->items != nullptr && list->count != 0) {
        for (size_t i = 0; i < list->count; ++i)
            std::free(list->items[i].*name);
        std::free(list->items);
    }
    std::free(list);
}

} // namespace torva
