#include "serial/port_claims.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace torva {
namespace {

// The names a port goes by: the one given and, when it leads to a device
// that exists now, that device's own path.
struct PortNames {
    std::string given;
    std::string device; // empty when the name leads nowhere now

    explicit PortNames(std::string_view name) : given(name) {
        char resolved[PATH_MAX];
        if (::realpath(given.c_str(), resolved) != nullptr) device = resolved;
    }

    bool same_port(const PortNames &other) const {
        auto is = [](const std::string &a, const std::string &b) { return !a.empty() && a == b; };
        return is(given, other.given) || is(given, other.device) || is(device, other.given) ||
               is(device, other.device);
    }
};

struct Claim {
    uint64_t id;
    PortNames names;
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

bool owned_locked(const Record &r, const PortNames &names) {
    for (const auto &c : r.claims)
        if (c.names.same_port(names)) return true;
    return false;
}

} // namespace

PortClaim::PortClaim(std::string_view name) {
    PortNames names(name); // resolved outside the lock: it touches the file system
    auto &r = record();
    std::lock_guard lock(r.mutex);
    id_ = r.next_id++;
    r.claims.push_back({id_, std::move(names)});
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
    const PortNames names(name);
    auto &r = record();
    std::lock_guard lock(r.mutex);
    if (owned_locked(r, names)) return false;
    open();
    return true;
}

} // namespace torva
