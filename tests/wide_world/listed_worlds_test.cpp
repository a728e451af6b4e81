// The list of open worlds: a listed world passes only with exactly the
// objections it is listed for.
#include <gtest/gtest.h>

#include "sim/wide_world.h"

namespace torva::wide_world {
namespace {

TEST(ListedWorlds, PassOnlyWithExactlyTheObjectionsListed) {
    const OpenWorld listed{"F", 1, {{"a run", 4}, {"a hold", 7}}};
    auto with = [](std::vector<std::pair<std::string, int>> kinds) {
        std::vector<Objection> out;
        for (auto &[kind, call] : kinds)
            out.push_back({kind, "text", call});
        return out;
    };
    EXPECT_TRUE(objects_as_listed(with({{"a hold", 7}, {"a run", 4}}), listed)); // any order
    EXPECT_FALSE(objects_as_listed(with({{"a run", 4}}), listed));                    // one fewer
    EXPECT_FALSE(objects_as_listed(with({{"a run", 4}, {"a hold", 7}, {"inside the bound", 9}}), listed));
    EXPECT_FALSE(objects_as_listed(with({{"a run", 4}, {"a hold", 8}}), listed));              // another call
    EXPECT_FALSE(objects_as_listed(with({{"a run", 4}, {"inside the bound", 7}}), listed));    // another kind
    EXPECT_FALSE(objects_as_listed({}, listed));                                               // passes now
}

} // namespace
} // namespace torva::wide_world
