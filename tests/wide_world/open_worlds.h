// Worlds of the wide check's fixed budget (base seed 20240601, the default
// calls a family) that still fail on a fault not yet mended, each with the
// objections it shows (kind and call). They are run and printed like every
// other world; a listed world passes only with exactly the objections listed
// (anything else fails its family, a world that passes too), so the list can
// hide no new fault and must shrink. Nothing else may fail.

#pragma once

#include <vector>

#include "sim/wide_world.h"

namespace torva::wide_world {

inline const std::vector<OpenWorld> &open_worlds() {
    static const std::vector<OpenWorld> worlds = {};
    return worlds;
}

} // namespace torva::wide_world
