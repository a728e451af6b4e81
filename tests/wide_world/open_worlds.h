// Worlds of the wide check's fixed budget (base seed 20240601, the default
// calls a family) that still fail on a fault not yet mended, each with the
// fault it shows. They are run and printed like every other world, and the
// list must shrink: a world on it that passes fails its family until it is
// struck off. Nothing else may fail.
#pragma once

#include <vector>

#include "sim/wide_world.h"

namespace torva::wide_world {

inline const std::vector<OpenWorld> &open_worlds() {
    static const std::vector<OpenWorld> worlds = {};
    return worlds;
}

} // namespace torva::wide_world
