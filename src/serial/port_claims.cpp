#include "serial/port_claims.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torva {
namespace {

// Rounds of a check that resolve claimed names with the record unlocked; a
// check that saw new claims come in each time resolves the rest with it
// locked, so a stream of claims cannot keep it going.
constexpr int kUnlockedRounds = 3;

// The device `name` leads to now: its own resolved path, empty when it leads
// nowhere (a link whose device has gone away, a name that does not exist).
std::string device_of(const std::string &name) {
    char resolved[PATH_MAX];
    return ::realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

struct Claim {
    uint64_t id;
    std::string name;   // as claimed
    std::string device; // what the name led to when claimed (empty: nothing)
};

struct Record {
    std::mutex mutex;
    std::vector<Claim> claims;
    uint64_t next_id = 1;
};

Record &record() {
    static auto *r = new Record; // process-wide, never destroyed
    return *r;
}

// A port a scanner is about to open: the name it was given and the device
// that name leads to now.
struct Candidate {
    std::string name;
    std::string device;

    bool goes_by(const std::string &path) const { return !path.empty() && (path == name || path == device); }
};

// What the claimed names lead to in one check, by claim id.
class Targets {
  public:
    const std::string *find(uint64_t id) const {
        for (const auto &[claim, device] : targets_)
            if (claim == id) return &device;
        return nullptr;
    }
    void add(uint64_t id, std::string device) { targets_.emplace_back(id, std::move(device)); }

  private:
    std::vector<std::pair<uint64_t, std::string>> targets_;
};

} // namespace

PortClaim::PortClaim(std::string_view name) {
    Claim claim{0, std::string(name), {}};
    claim.device = device_of(claim.name); // resolved outside the lock: it touches the file system
    auto &r = record();
    std::lock_guard lock(r.mutex);
    id_ = claim.id = r.next_id++;
    r.claims.push_back(std::move(claim));
}

PortClaim &PortClaim::operator=(PortClaim &&other) noexcept {
    if (this != &other) {
        release();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void PortClaim::release() {
    if (id_ == 0) return;
    auto &r = record();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.claims, [&](const Claim &c) { return c.id == id_; });
    id_ = 0;
}

bool run_unless_owned(std::string_view name, const std::function<void()> &open) {
    Candidate port{std::string(name), {}};
    port.device = device_of(port.name);
    auto &r = record();
    Targets targets;
    std::unique_lock lock(r.mutex);
    // A claim owns the port by the name claimed, by the device that name led
    // to when claimed, and by the device it leads to now: a link that leads
    // elsewhere since (a hand back from a reboot on another device node)
    // takes the claim with it. The names are resolved with the record
    // unlocked, so a slow file system holds up no claim or release; claims
    // made meanwhile are resolved in another round.
    for (int round = 1;; ++round) {
        std::vector<std::pair<uint64_t, std::string>> unresolved;
        for (const auto &c : r.claims) {
            if (port.goes_by(c.name) || port.goes_by(c.device)) return false;
            if (targets.find(c.id) == nullptr) unresolved.emplace_back(c.id, c.name);
        }
        if (unresolved.empty()) break;
        const bool unlocked = round <= kUnlockedRounds;
        if (unlocked) lock.unlock();
        for (auto &[id, claimed] : unresolved) targets.add(id, device_of(claimed));
        if (unlocked) lock.lock();
    }
    // Every claim is resolved, none made or released since the last look.
    for (const auto &c : r.claims)
        if (port.goes_by(*targets.find(c.id))) return false;
    open();
    return true;
}

} // namespace torva
