// Worlds of the wide check's fixed budget (base seed 20240601, the default
// calls a family) that still fail on a fault not yet mended, each with the
// objections it shows (kind and call). They are run and printed like every
// other world; a listed world passes only with exactly the objections listed
// (anything else fails its family, a world that passes too), so the list can
// hide no new fault and must shrink. Nothing else may fail.
//
// RtuTwoTries: a read's reply whole exactly at its bound (400 ms after the
// request and the time request and reply take on the line) is counted past
// the bound: the client works out the line time in whole microseconds, which
// makes its bound up to a microsecond shorter than the stated one. The next
// read of that slave, answered at once, pays as for a lost reply (410 ms).
#pragma once

#include <vector>

#include "sim/wide_world.h"

namespace torva::wide_world {

inline const std::vector<OpenWorld> &open_worlds() {
    static const std::vector<OpenWorld> worlds = {
        {"RtuTwoTries",
         9655415324201393950ull,
         {{"a call paid with no request of its kind unanswered since the last that paid", 38}}},
    };
    return worlds;
}

} // namespace torva::wide_world
