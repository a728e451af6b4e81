// The record of owned ports: which names a claim covers as the link it was
// made through comes to lead elsewhere, goes away and comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "link/returns_in_time.h"
#include "serial/port_claims.h"

using namespace torva;

namespace {

// Device nodes (plain files here: only the names matter) and a stable link
// in a directory of their own.
class Devices {
  public:
    Devices() {
        std::string pattern = ::testing::TempDir() + "torva_claims_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        for (const char *name : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}) make(name);
    }
    ~Devices() {
        for (const char *name : {"hand", "other", "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5"})
            ::unlink(path(name).c_str());
        ::rmdir(dir_.c_str());
    }
    // A device node that appears now, as the kernel makes one.
    void make(const std::string &name) const {
        int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    void remove(const std::string &name) const { ::unlink(path(name).c_str()); }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Points the link `name` at the device `device` ("" removes it).
    void link(const std::string &name, const std::string &device) const {
        ::unlink(path(name).c_str());
        if (!device.empty()) {
            ASSERT_EQ(::symlink(path(device).c_str(), path(name).c_str()), 0);
        }
    }
    // Whether a scanner would be refused the port, and that the open runs otherwise.
    bool owned(const std::string &name) const {
        bool ran = false;
        const bool opened = run_unless_owned(path(name), [&] { ran = true; });
        EXPECT_EQ(opened, ran) << name;
        return !opened;
    }

  private:
    std::string dir_;
};

} // namespace

// A claim made through a link covers the link, the device it led to, and the
// device it leads to at each check; with the link away it keeps the first two.
// The names scanners meet are those a listing shows: links and device nodes.
TEST(PortClaims, AClaimThroughALinkFollowsTheLinkToItsNextDevice) {
    Devices dev;
    dev.link("hand", "ttyUSB0");
    dev.link("other", "ttyUSB3");
    PortClaim hand(dev.path("hand"));
    PortClaim plain(dev.path("ttyUSB2")); // a second owner, claimed by its device node
    struct Step {
        const char *what;
        const char *hand_leads_to; // "": the link is away
        std::vector<std::string> owned, free;
    };
    const Step steps[] = {
        {"as claimed", "ttyUSB0", {"hand", "ttyUSB0", "ttyUSB2"}, {"ttyUSB1", "ttyUSB3", "other"}},
        {"link away (the hand reboots)", "", {"hand", "ttyUSB0", "ttyUSB2"}, {"ttyUSB1", "other"}},
        {"back on another device", "ttyUSB1", {"hand", "ttyUSB1", "ttyUSB0", "ttyUSB2"}, {"ttyUSB3", "other"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        dev.link("hand", step.hand_leads_to);
        for (const auto &name : step.owned) EXPECT_TRUE(dev.owned(name)) << name;
        for (const auto &name : step.free) EXPECT_FALSE(dev.owned(name)) << name;
    }
    // Another link to a device a claim covers is that port too.
    dev.link("other", "ttyUSB1");
    EXPECT_TRUE(dev.owned("other"));
    dev.link("other", "ttyUSB2");
    EXPECT_TRUE(dev.owned("other"));

    // Released, each claim leaves every name free; the other claim stays.
    hand.release();
    for (const char *name : {"hand", "ttyUSB0", "ttyUSB1"}) EXPECT_FALSE(dev.owned(name)) << name;
    EXPECT_TRUE(dev.owned("ttyUSB2"));
    plain.release();
    EXPECT_FALSE(dev.owned("other"));
}

namespace {

// Waits until the file system's clock (the coarse real-time clock, which
// stamps new files) has moved on: files made before and after the call have
// different change times.
void next_file_clock_tick() {
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    EXPECT_TRUE(torva::testing_support::eventually(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec != start.tv_sec || now.tv_nsec != start.tv_nsec;
        },
        std::chrono::seconds(1)));
}

} // namespace

// A firmware update's claim through a link whose hand reboots: the kernel
// makes the hand's new device node before udev links it. While the link
// leads nowhere, every node that appeared after the claim is the update's;
// nodes that were there before stay free, and so do new nodes once the link
// is back (only the one it leads to is owned then). A handler's claim does
// not reach that far.
TEST(PortClaims, AnUpdatesClaimCoversNodesAppearingWhileItsLinkIsAway) {
    Devices dev;
    dev.link("hand", "ttyUSB0");
    dev.link("other", "ttyUSB3");
    next_file_clock_tick(); // the nodes so far are older than the claims
    PortClaim update(dev.path("hand"), ClaimReach::NodesAppearingWhileAway);
    PortClaim handler(dev.path("other"));
    next_file_clock_tick();
    dev.make("ttyUSB4"); // appears after the claims (another adapter plugged in, say)
    EXPECT_FALSE(dev.owned("ttyUSB4")) << "the update's link still leads to its device";

    dev.link("hand", ""); // the hand reboots
    dev.remove("ttyUSB0");
    dev.make("ttyUSB5"); // its new node, not linked yet
    for (const char *name : {"ttyUSB4", "ttyUSB5", "hand"}) EXPECT_TRUE(dev.owned(name)) << name;
    for (const char *name : {"ttyUSB1", "ttyUSB2"}) EXPECT_FALSE(dev.owned(name)) << name;

    dev.link("hand", "ttyUSB5"); // udev has linked it
    EXPECT_TRUE(dev.owned("ttyUSB5"));
    EXPECT_FALSE(dev.owned("ttyUSB4"));
    update.release();
    EXPECT_FALSE(dev.owned("ttyUSB5"));

    dev.link("other", ""); // the handler's hand goes away: new nodes stay free
    EXPECT_FALSE(dev.owned("ttyUSB4"));
    EXPECT_TRUE(dev.owned("other"));
    EXPECT_TRUE(dev.owned("ttyUSB3"));
}
