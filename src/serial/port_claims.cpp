#include "serial/port_claims.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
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

// The file system's clock: the coarse real-time clock, which stamps a new
// file (a device node) with its change time.
timespec file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool later_than(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

struct Claim {
    uint64_t id;
    std::string name;   // as claimed
    std::string device; // what the name led to when claimed (empty: nothing)
    ClaimReach reach;
    timespec made_at; // on the file system's clock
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
    std::optional<timespec> appeared; // the device node's change time, when it has one

    explicit Candidate(std::string_view given) : name(given), device(device_of(name)) {
        struct stat st{};
        if (!device.empty() && ::stat(device.c_str(), &st) == 0) appeared = st.st_ctim;
    }
    bool goes_by(const std::string &path) const { return !path.empty() && (path == name || path == device); }
    // Whether `claim`, whose name leads to `now`, covers this port.
    bool covered_by(const Claim &claim, const std::string &now) const {
        if (goes_by(now)) return true;
        // A node that appeared after the claim while its name leads nowhere
        // may be the claimed hand, back before its link.
        return claim.reach == ClaimReach::NodesAppearingWhileAway && now.empty() && appeared &&
               later_than(*appeared, claim.made_at);
    }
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

PortClaim::PortClaim(std::string_view name, ClaimReach reach) {
    Claim claim{0, std::string(name), {}, reach, file_clock_now()};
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
    const Candidate port(name); // resolved outside the lock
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
        if (port.covered_by(c, *targets.find(c.id))) return false;
    open();
    return true;
}

} // namespace torva
