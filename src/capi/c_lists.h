// Releasing the list records handed to the host.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace torva {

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
