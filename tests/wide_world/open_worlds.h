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
    // CAN 2.0 acknowledgements carry nothing of the request they answer: after
    // replies past the bound, a call that held fewer acknowledgements than
    // requests that may have sent them cannot tell whether its own is still to
    // come, and keeping the doubt there costs calls a hold where nothing was
    // lost; on Modbus RTU a retry that took a reply past the bound leaves its
    // own reply to the next call of the shape. The rest: a hold or a wait
    // with nothing of its kind left unanswered (in the worlds traced, an
    // earlier damaged or equal reply left a record owed).
    static const std::vector<OpenWorld> worlds = {
        {"HostDropsFramesCanFd", 14504388098420954558ull, "a call holds with no request of its kind unanswered"},
        {"HostReceiveFailsCanFd", 12208690663362946658ull, "a call holds with no request of its kind unanswered"},
        {"ZqwlCanFd", 3755267883046959077ull, "a call holds with no request of its kind unanswered"},
        {"ZqwlCanFd", 18277277368399918437ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCanFd", 13412778694070531122ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCanFd", 7571844058783687855ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCanFd", 7988846517903549618ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCanFd", 3159974353501704630ull, "a call holds with no request of its kind unanswered"},
        {"HostKeepsFramesCan2", 13144459294000033607ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 6000656137016672306ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 1807384157077080492ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 9624309609291329044ull,
         "replies past the bound start a chain; a reply past the bound answers a call after the key was found quiet"},
        {"HostKeepsFramesCan2", 12725145978260880407ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 13033878540967031451ull,
         "replies past the bound start a chain; a reply past the bound answers a call after the key was found quiet"},
        {"HostKeepsFramesCan2", 10852635975683163692ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 8716107678873346301ull, "replies past the bound start a chain"},
        {"HostKeepsFramesCan2", 8458645932893081049ull, "replies past the bound start a chain"},
        {"HostDropsFramesCan2", 3240658151742808421ull, "a call pays more than the bound for a lost reply"},
        {"HostDropsFramesCan2", 13229929995546825564ull, "a call pays more than the bound for a lost reply"},
        {"HostReceiveFailsCan2", 857612455097015177ull,
         "replies past the bound start a chain; a reply past the bound answers a call after the key was found quiet"},
        {"HostReceiveFailsCan2", 1798228491928062158ull, "replies past the bound start a chain"},
        {"HostReceiveFailsCan2", 9591390091691891180ull, "replies past the bound start a chain"},
        {"HostReceiveFailsCan2", 5544149510398485033ull, "replies past the bound start a chain"},
        {"HostReceiveFailsCan2", 13479608144323203251ull,
         "a reply past the bound answers a call after the key was found quiet"},
        {"HostReceiveFailsCan2", 15558876746636962492ull, "replies past the bound start a chain"},
        {"ZqwlCan2", 4485783429378897746ull, "replies past the bound start a chain"},
        {"ZqwlCan2", 1059666221686363174ull, "a call holds with no request of its kind unanswered"},
        {"ZqwlCan2", 13532061658467838222ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCan2", 12662828077144525942ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCan2", 12228558996646607410ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCan2", 11491688492710201222ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCan2", 1541489222228301620ull, "replies past the bound start a chain"},
        {"UsbAdapterCan2", 3210339496322700716ull, "a call holds with no request of its kind unanswered"},
        {"UsbAdapterCan2", 594486545779285896ull, "a call holds with no request of its kind unanswered"},
        {"RtuOneTry", 1946506135407661069ull, "replies past the bound start a chain"},
        {"RtuTwoTries", 7310572956488849661ull, "replies past the bound start a chain"},

    };
    return worlds;
}

} // namespace torva::wide_world
