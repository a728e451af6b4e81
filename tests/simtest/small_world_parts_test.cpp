// The parts a small world's checks are split into (sim/small_world.h): the
// parts of a choice tree hold every path once, whatever their number.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/small_world.h"

namespace small_world_parts {

using torva::small_world::Choices;
using Path = std::vector<size_t>;

// A tree whose widths depend on earlier choices: a first choice of five
// options, a second of one more than the first, and a third of two after a
// second of 0 (20 paths).
Path branching(Choices &c) {
    Path p{c.pick(5)};
    p.push_back(c.pick(p[0] + 1));
    if (p[1] == 0) p.push_back(c.pick(2));
    return p;
}

// A world that chooses nothing: one path.
Path fixed(Choices &) { return {}; }

template <typename Walk> std::vector<Path> paths(Choices c, Walk walk) {
    std::vector<Path> out;
    do {
        Path p = walk(c);
        if (c.ours()) out.push_back(p);
    } while (c.next());
    return out;
}

template <typename Walk> std::vector<Path> all_parts(size_t count, Walk walk) {
    std::vector<Path> out;
    for (size_t k = 0; k < count; ++k) {
        const auto part = paths(Choices(k, count), walk);
        for (const auto &p : part)
            EXPECT_EQ(p.empty() ? 0 : p[0] % count, k) << "a path of another part in part " << k << " of " << count;
        out.insert(out.end(), part.begin(), part.end());
    }
    std::ranges::sort(out);
    return out;
}

TEST(SmallWorldParts, TheirPathsAreEveryPathOnce) {
    const auto whole = paths(Choices(), branching);
    ASSERT_EQ(whole.size(), 20u);
    // Seven parts: more than the first choice has options.
    for (size_t count : {1, 2, 3, 5, 7})
        EXPECT_EQ(all_parts(count, branching), whole) << count << " parts";
    for (size_t count : {1, 3})
        EXPECT_EQ(all_parts(count, fixed), std::vector<Path>{Path{}}) << count << " parts";
}

} // namespace small_world_parts
