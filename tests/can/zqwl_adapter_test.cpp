// The ZQWL adapter through the C interface, against the simulated adapter on
// a pseudo-terminal with the simulated hand on its CAN bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can/can2_protocol.h"
#include "can/can_slots.h"
#include "can/canfd_modbus.h"
#include "can/dfu_in_progress.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "sim/pty_line.h"
#include "sim/zqwl_sim.h"

using namespace torva;
using namespace std::chrono_literals;
using torva::testing_support::LogCapture;
using Bytes = std::vector<uint8_t>;
using sim::ZqwlSim;

namespace {

// Drives the ZQWL entries of the C interface and checks each step from up to three sides: the
// return value, the captured log lines, and the commands and frames the simulated adapter saw.
// Tests on the Zqwl fixture share a model with two hands and one adapter; they open the port with
// init_zqwl_can or init_zqwl_canfd, then go through device handlers or call can_send and
// can_receive directly. The open port is process-wide state, so the order of set-up, handler close
// and close_zqwl matters, and the fixture closes it when a test ends. Receive tests put frames on
// the line first and wait until the adapter is idle, which keeps them independent of arrival time.
constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 1;
const char *const kSerial = "QVXR0123456789AB";
const char *const kFirmware = "V2.0.1";

// Compares the whole message at one level, so a changed word or number in the log text makes the
// caller's check fail.
bool has_line(const LogCapture &log, log::Level level, const std::string &text) {
    auto lines = log.at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// For messages whose end the test can't know or doesn't care about, such as the system's reason
// after a port path.
bool has_line_starting(const LogCapture &log, log::Level level, const std::string &start) {
    for (const auto &l : log.at(level))
        if (l.starts_with(start)) return true;
    return false;
}

// The serial number and firmware of the device information record.
std::optional<std::pair<std::string, std::string>> identity(DeviceHandler *h, uint8_t slave = kSlave) {
    // The two strings are copied into the pair before the record is freed, so the result stays
    // valid. A failed request gives a null record and becomes nullopt, which compares unequal to
    // any expected pair.
    CDeviceInfo *info = torva_get_device_info(h, slave);
    if (info == nullptr) return std::nullopt;
    std::pair<std::string, std::string> out{info->serial_number, info->firmware_version};
    free_device_info(info);
    return out;
}

// The hardware type is the one the fixture gives both slaves in the model. Only the protocol and
// the slave vary between callers.
DeviceHandler *open_handler(bool canfd, uint8_t slave = kSlave) {
    return init_device_handler_with_hw_type(canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN, kMaster, slave,
                                            HARDWARE_TYPE_VORN2_BASIC);
}

// Until the adapter has put everything on the line.
void wait_idle(const ZqwlSim &adapter) {
    // The limit turns a simulator that never falls idle into a test failure instead of an endless
    // loop.
    const auto deadline = sim::Clock::now() + 5s;
    while (!adapter.idle() && sim::Clock::now() < deadline)
        std::this_thread::yield();
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void, and a
    // failure here ends the helper, not the calling test.
    ASSERT_TRUE(adapter.idle());
}

// Whether this process could take the port exclusively (the library holds an
// open port with an exclusive lock).
bool port_is_free(const std::string &path) {
    // A flock lock belongs to the open file description, so this second open conflicts with the
    // library's lock although both are in one process. O_NOCTTY keeps the terminal from becoming
    // the controlling one of the test process.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking. If the lock is obtained, the
    // close that follows drops it again, so the probe leaves the port as it found it.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class Zqwl : public ::testing::Test {
  protected:
    Zqwl() {
        // Two hands with different serial numbers let the tests with two handlers see which hand
        // answered. No other slave exists in the model, so requests to 9 or 17 find nobody.
        for (uint8_t s : {kSlave, uint8_t{2}}) {
            model.add_slave(s, HARDWARE_TYPE_VORN2_BASIC);
            model.set_identity(s, {s == kSlave ? kSerial : "QVXR0000000002", kFirmware, 1, 0});
        }
    }
    // The destructor body runs before the members are destroyed, so the library lets go of the
    // port while the simulated terminal still exists, and the next test doesn't inherit an open
    // adapter.
    ~Zqwl() override { close_zqwl(); }

    const char *path() const { return adapter.path().c_str(); }

    // Members are built in this order and destroyed in reverse: the adapter is given the model, so
    // the model has to come first, and the log capture outlasts both.
    LogCapture log;
    sim::HandModel model;
    ZqwlSim adapter{model};
};

} // namespace

// ---- Set-up --------------------------------------------------------------

TEST_F(Zqwl, CanFdInitSetsTheRatesEnablesCan0AndRunsTheLineAtSixMegabit) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    auto cmds = adapter.config_commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].func, 0x42);
    EXPECT_TRUE(cmds[0].is_write);
    // The array has 16 elements and those not listed are zero, so this compares the full data of
    // the command, not just its first three bytes.
    EXPECT_EQ(cmds[0].data, (std::array<uint8_t, 16>{0, 0, 0x00}));
    EXPECT_EQ(cmds[1].func, 0x44);
    EXPECT_EQ(cmds[1].data, (std::array<uint8_t, 16>{1, 0, 1, 0}));
    EXPECT_TRUE(adapter.can0_enabled());
    EXPECT_EQ(adapter.line_rate(), 6'000'000u);
    // One open, one line.
    const auto info = log.at(log::Level::Info);
    EXPECT_EQ(
        std::count(info.begin(), info.end(),
                   "ZQWL CANFD device initialized: port=" + adapter.path() + ", arb_baud=1000000, data_baud=5000000"),
        1);
    EXPECT_TRUE(has_line(log, log::Level::Info, "✅ CAN channels enabled (CAN0=true, CAN1=false)"));
    // With the simulator's default answers each of the two steps takes its own reply. The Silent
    // case further down expects other Debug lines from the same two steps.
    EXPECT_TRUE(has_line(log, log::Level::Debug, "config_can_channel: consumed config response"));
    EXPECT_TRUE(has_line(log, log::Level::Debug, "start_can: consumed config response"));
}

// In the CAN 2.0 rows data repeats arb, because the single rate is used for both codes; the set-up
// call itself is given arb alone.
struct RateCase {
    bool canfd;
    uint32_t arb, data;
    uint8_t rate_byte;
};

class ZqwlRates : public Zqwl, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ZqwlRates, TheRateByteCombinesBothCodes) {
    const auto &c = GetParam();
    const int r = c.canfd ? init_zqwl_canfd(path(), c.arb, c.data) : init_zqwl_can(path(), c.arb);
    ASSERT_EQ(r, 0);
    // The arbitration code sits in the upper four bits and the data code in the lower four.
    // 500,000 with 2,000,000 gives 0x22, and 500,000 used for both gives 0x25 in a later test: the
    // upper 2 stays and the lower digit changes with the data rate.
    EXPECT_EQ(adapter.rate_byte(), c.rate_byte);
    const std::string line =
        c.canfd ? "ZQWL CANFD device initialized: port=" + adapter.path() + ", arb_baud=" + std::to_string(c.arb) +
                      ", data_baud=" + std::to_string(c.data)
                : "ZQWL CAN device initialized: port=" + adapter.path() + ", baudrate=" + std::to_string(c.arb);
    EXPECT_TRUE(has_line(log, log::Level::Info, line));
}

INSTANTIATE_TEST_SUITE_P(Rates, ZqwlRates,
                         ::testing::Values(RateCase{true, 500'000, 2'000'000, 0x22},
                                           RateCase{true, 5'000, 100'000, 0xEA},
                                           // CAN 2.0 passes its one rate as both codes.
                                           RateCase{false, 1'000'000, 1'000'000, 0x03},
                                           RateCase{false, 125'000, 125'000, 0x69}));

TEST_F(Zqwl, UnsupportedRatesAreRefusedBeforeThePortIsTouched) {
    EXPECT_EQ(init_zqwl_can(path(), 50'000), -1); // an arbitration rate without a data code
    EXPECT_EQ(init_zqwl_canfd(path(), 123, 5'000'000), -1);
    EXPECT_EQ(init_zqwl_canfd(path(), 1'000'000, 3'000'000), -1);
    // The first refusal names the data rate although CAN 2.0 has just one: 50,000 passes as an
    // arbitration rate and then fails as a data rate. The other two rows each have one bad rate
    // next to a good one, so the message must name the right one.
    EXPECT_EQ(log.at(log::Level::Error),
              (std::vector<std::string>{
                  "Failed to initialize ZQWL CAN device: IO error: Unsupported data baudrate: 50000",
                  "Failed to initialize ZQWL CANFD device: IO error: Unsupported arbitration baudrate: 123",
                  "Failed to initialize ZQWL CANFD device: IO error: Unsupported data baudrate: 3000000"}));
    EXPECT_TRUE(adapter.config_commands().empty());
    // A successful set-up leaves the line at this rate, so any other value shows that the port was
    // not configured on the way to the refusal.
    EXPECT_NE(adapter.line_rate(), 6'000'000u);
}

TEST_F(Zqwl, ANullOrMissingPortFails) {
    EXPECT_EQ(init_zqwl_can(nullptr, 1'000'000), -1);
    EXPECT_EQ(init_zqwl_canfd(nullptr, 1'000'000, 5'000'000), -1);
    // Null is reported by a line of its own, without the "Failed to initialize" prefix that the
    // missing port gets below.
    EXPECT_EQ(log.at(log::Level::Error), (std::vector<std::string>{"Port name is null", "Port name is null"}));
    EXPECT_EQ(init_zqwl_can("/dev/no-such-zqwl-port", 1'000'000), -1);
    // The comparison stops after the path, so the reason that follows it may differ between
    // systems.
    EXPECT_TRUE(has_line_starting(log, log::Level::Error,
                                  "Failed to initialize ZQWL CAN device: IO error: /dev/no-such-zqwl-port: "));
}

struct ReplyCase {
    std::string name;
    ZqwlSim::ConfigReply reply;
    bool lines_certain; // whether the debug lines do not depend on when the reply lands
    // Lines expected at Debug and, below, at Warn. They are looked at only when lines_certain is
    // true, and other lines may appear beside them.
    std::vector<std::string> debug;
    std::vector<std::string> warn;
};

// GoogleTest finds this overload through the parameter's type and prints the case name in its
// output instead of a dump of the object's bytes.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ZqwlConfigReplies : public Zqwl, public ::testing::WithParamInterface<ReplyCase> {};

// The adapter's answers to configuration commands are taken when they come
// and never needed: the channel is set up all the same and traffic flows.
TEST_P(ZqwlConfigReplies, SetUpSucceedsAndTrafficFlows) {
    const auto &c = GetParam();
    // Has to come before the set-up, because both configuration commands are sent, and their
    // answers awaited, inside that call.
    adapter.set_config_reply(c.reply);
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    // Both commands go out in every case: a missing or wrong answer to the first one doesn't hold
    // back the second.
    EXPECT_EQ(adapter.config_commands().size(), 2u);
    if (c.lines_certain) {
        for (const auto &line : c.debug)
            EXPECT_TRUE(has_line(log, log::Level::Debug, line)) << line;
        for (const auto &line : c.warn)
            EXPECT_TRUE(has_line(log, log::Level::Warn, line)) << line;
    }
    DeviceHandler *h = open_handler(false);
    EXPECT_EQ(identity(h), std::make_pair(std::string(kSerial), std::string(kFirmware)));
    close_device_handler(h, PROTOCOL_TYPE_CAN);
}

// 69 in the warning is 0x45, which is neither of the two functions the set-up sends, 0x42 (66) and
// 0x44 (68). Such an answer is reported and then counts as none, hence the same Debug line as in
// the Silent case. The Late row lists no lines, since its reply may land during either step or
// after both.
INSTANTIATE_TEST_SUITE_P(Replies, ZqwlConfigReplies,
                         ::testing::Values(ReplyCase{"Silent",
                                                     ZqwlSim::ConfigReply::Silent,
                                                     true,
                                                     {"config_can_channel: no config response (OK, may arrive later)",
                                                      "start_can: no config response (OK, may arrive later)"},
                                                     {}},
                                           ReplyCase{"WrongFunction",
                                                     ZqwlSim::ConfigReply::WrongFunction,
                                                     true,
                                                     {"config_can_channel: no config response (OK, may arrive later)"},
                                                     {"Failed to decode config frame: InvalidFuncCode(69)"}},
                                           ReplyCase{"Late", ZqwlSim::ConfigReply::Late, false, {}, {}}),
                         [](const auto &info) { return info.param.name; });

TEST_F(Zqwl, AReInitWithTheSameSettingsReusesThePortAndOtherSettingsReconfigureIt) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    // Empties the adapter's record, so that the empty command list after the second call proves
    // that this call sent nothing.
    adapter.clear_log();
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    EXPECT_TRUE(adapter.config_commands().empty());
    EXPECT_TRUE(
        has_line(log, log::Level::Info, "ZQWL device already open on " + adapter.path() + ", reusing connection"));

    ASSERT_EQ(init_zqwl_can(path(), 500'000), 0);
    auto cmds = adapter.config_commands();
    ASSERT_EQ(cmds.size(), 2u);
    // 500,000 has the arbitration code 2 and the data code 5, and CAN 2.0 uses the rate for both.
    EXPECT_EQ(adapter.rate_byte(), 0x25);

    // Another mode at the same rate is set up again, and its traffic flows.
    adapter.clear_log();
    // The rates are those already in force, so the mode is the only difference, and it alone has
    // to lead to a new set-up.
    ASSERT_EQ(init_zqwl_canfd(path(), 500'000, 500'000), 0);
    EXPECT_EQ(adapter.config_commands().size(), 2u);
    DeviceHandler *h = open_handler(true);
    EXPECT_EQ(identity(h), std::make_pair(std::string(kSerial), std::string(kFirmware)));
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
    auto frames = adapter.can_frames();
    // all_of is true for an empty range, so without this line the check below would also pass if
    // no frame had been sent.
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const auto &f) { return f.fd && f.fd_id; }));
}

TEST_F(Zqwl, OpeningAnotherPortClosesTheFirst) {
    // Both adapters lead to the same hands, so a good answer doesn't tell which port carried it.
    // The frame lists at the end of the test do.
    ZqwlSim other(model);
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    EXPECT_FALSE(port_is_free(adapter.path()));
    // The close line looked for below must come from the second set-up, so earlier lines are
    // dropped first.
    log.clear();
    ASSERT_EQ(init_zqwl_can(other.path().c_str(), 1'000'000), 0);
    EXPECT_TRUE(has_line(log, log::Level::Debug, "ZQWL device closed"));
    EXPECT_TRUE(port_is_free(adapter.path()));
    EXPECT_EQ(other.config_commands().size(), 2u);

    adapter.clear_log();
    DeviceHandler *h = open_handler(false);
    EXPECT_TRUE(identity(h));
    close_device_handler(h, PROTOCOL_TYPE_CAN);
    EXPECT_FALSE(other.can_frames().empty());
    EXPECT_TRUE(adapter.can_frames().empty());
}

// A port whose output is suspended takes no bytes: the configuration write
// fails. The port is closed again, so the next set-up configures the adapter
// afresh instead of taking an unconfigured port as ready.
TEST(ZqwlSetUp, AFailedSetUpClosesThePortAndTheNextOneConfiguresAfresh) {
    // No simulated adapter sits behind this line, so nothing answers. The test sees just the raw
    // bytes that reach the master side.
    LogCapture log;
    sim::PtyLine line;
    // tcflow acts on the terminal and not on the descriptor, so the suspension stays in force
    // after this short-lived descriptor is closed. A failed ASSERT inside the lambda leaves the
    // lambda only.
    auto flow = [&](int action) {
        int fd = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tcflow(fd, action), 0);
        ::close(fd);
    };
    flow(TCOOFF);
    EXPECT_EQ(init_zqwl_can(line.path().c_str(), 1'000'000), -1);
    EXPECT_TRUE(has_line_starting(log, log::Level::Error, "Failed to initialize ZQWL CAN device: IO error: "));
    EXPECT_TRUE(port_is_free(line.path()));

    flow(TCOON);
    std::vector<uint8_t> seen;
    // Reads until a read returns nothing or fails, which relies on the master descriptor not
    // blocking when it is empty.
    auto drain = [&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(line.master_fd(), buf, sizeof buf)) > 0)
            seen.insert(seen.end(), buf, buf + n);
    };
    // Whatever the failed attempt left in the terminal is read and thrown away here. Otherwise its
    // bytes could pass for commands of the second set-up.
    drain();
    seen.clear();
    // Succeeds with nobody answering on the line: the replies to the configuration commands are
    // optional.
    EXPECT_EQ(init_zqwl_can(line.path().c_str(), 1'000'000), 0);
    drain();
    const Bytes rates{'I', ';', 0x42, 'W'}, enable{'I', ';', 0x44, 'W'};
    // Looks for the first four bytes of each command anywhere in the stream, so other bytes around
    // them and the rest of the command don't matter.
    EXPECT_NE(std::search(seen.begin(), seen.end(), rates.begin(), rates.end()), seen.end());
    EXPECT_NE(std::search(seen.begin(), seen.end(), enable.begin(), enable.end()), seen.end());
    close_zqwl();
}

// ---- Traffic ---------------------------------------------------------------

struct TrafficCase {
    std::string name;
    bool canfd;
    bool noise;   // heartbeats, garbage, a false header and a frame for another id before every reply
    // The Split rows use 4, less than the eight data bytes of a full CAN 2.0 frame, so the library
    // has to put a frame together from several pieces.
    size_t split; // replies written in pieces of this many bytes
};

void PrintTo(const TrafficCase &c, std::ostream *os) { *os << c.name; }

class ZqwlTraffic : public Zqwl, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(ZqwlTraffic, DeviceInformationComesThroughTheAdapter) {
    const auto &c = GetParam();
    if (c.noise) {
        Bytes noise = ZqwlSim::heartbeat();
        const Bytes garbage{0x01, 0x02, 0x03}, false_header{0x5A, 0x02, 0x00};
        const Bytes quad = ZqwlSim::heartbeat(true);
        const Bytes other = ZqwlSim::can_frame(0x123, Bytes{9, 9}, c.canfd);
        // The order counts: the false header stands directly before a complete frame, and the real
        // reply follows that. A reader that loses step at the header or takes the foreign frame
        // for the answer fails the identity check.
        for (const Bytes *b : {&garbage, &quad, &false_header, &other})
            noise.insert(noise.end(), b->begin(), b->end());
        adapter.set_noise_before_replies(noise);
    }
    adapter.set_split_writes(c.split);
    ASSERT_EQ(c.canfd ? init_zqwl_canfd(path(), 1'000'000, 5'000'000) : init_zqwl_can(path(), 1'000'000), 0);
    DeviceHandler *h = open_handler(c.canfd);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(identity(h), std::make_pair(std::string(kSerial), std::string(kFirmware)));
    // The next request is answered as well.
    EXPECT_EQ(identity(h), std::make_pair(std::string(kSerial), std::string(kFirmware)));
    close_device_handler(h, c.canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);

    // Standard identifiers have 11 bits and end at 0x7FF, so the extended flag must be set exactly
    // for those above it. Channel 0 is the one the set-up enabled. The identity checks have
    // already shown that frames went out, so the loop is not empty.
    for (const auto &f : adapter.can_frames()) {
        EXPECT_EQ(f.fd, c.canfd);
        EXPECT_EQ(f.fd_id, c.canfd);
        EXPECT_EQ(f.extended, f.can_id > 0x7FF);
        EXPECT_EQ(f.channel, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ZqwlTraffic,
                         ::testing::Values(TrafficCase{"Can2", false, false, 0}, TrafficCase{"CanFd", true, false, 0},
                                           TrafficCase{"Can2Noisy", false, true, 0},
                                           TrafficCase{"CanFdNoisy", true, true, 0},
                                           TrafficCase{"Can2Split", false, false, 4},
                                           TrafficCase{"CanFdSplit", true, false, 4}),
                         [](const auto &info) { return info.param.name; });

TEST_F(Zqwl, AfterCloseAGetterFailsWithoutTouchingTheLine) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    DeviceHandler *h = open_handler(false);
    ASSERT_TRUE(identity(h));
    log.clear();
    // The adapter is closed underneath a handler that is still open. The handler itself stays
    // valid: its requests now fail, and it can still be closed normally below.
    close_zqwl();
    EXPECT_TRUE(has_line(log, log::Level::Info, "ZQWL CAN device closed"));
    EXPECT_TRUE(port_is_free(adapter.path()));
    // Cleared after the close, so that the empty frame list further down covers exactly the failed
    // requests.
    adapter.clear_log();
    EXPECT_FALSE(identity(h));
    EXPECT_FALSE(get_can_params(kSlave, CanParam::SkuType));
    // The error carries the reason from the adapter, which tells a closed port from a hand that
    // doesn't answer.
    EXPECT_EQ(get_can_params(kSlave, CanParam::SkuType).error().message, "ZQWL send error: Device not open");
    EXPECT_TRUE(adapter.can_frames().empty());
    close_device_handler(h, PROTOCOL_TYPE_CAN);

    // Opened again, the same handler type works.
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    h = open_handler(false);
    EXPECT_TRUE(identity(h));
    close_device_handler(h, PROTOCOL_TYPE_CAN);
}

TEST_F(Zqwl, ClosingACanHandlerClosesTheAdapter) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    DeviceHandler *h = open_handler(true);
    ASSERT_TRUE(identity(h));
    close_device_handler(h, PROTOCOL_TYPE_CANFD);
    EXPECT_TRUE(port_is_free(adapter.path()));
    // Opening a handler doesn't open the adapter again, so the request fails until a set-up call
    // is made.
    DeviceHandler *again = open_handler(true);
    EXPECT_FALSE(identity(again));
    close_device_handler(again, PROTOCOL_TYPE_CANFD);
}

// The adapter is process-wide: closing one of two handlers on it must not
// take it from the other; the last close still closes it.
TEST_F(Zqwl, ClosingOneOfTwoCanHandlersLeavesTheAdapterToTheOther) {
    // Each round ends with the port released, so the second one starts with a fresh open in the
    // other mode.
    for (bool canfd : {true, false}) {
        SCOPED_TRACE(canfd ? "CAN FD" : "CAN 2.0");
        const auto protocol = canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN;
        ASSERT_EQ(canfd ? init_zqwl_canfd(path(), 1'000'000, 5'000'000) : init_zqwl_can(path(), 1'000'000), 0);
        DeviceHandler *first = open_handler(canfd);
        DeviceHandler *second = open_handler(canfd, 2);
        ASSERT_TRUE(identity(first));
        close_device_handler(first, protocol);
        EXPECT_TRUE(has_line(log, log::Level::Info, "ZQWL adapter left open: another CAN handler still uses it"));
        EXPECT_FALSE(port_is_free(adapter.path()));
        auto other = identity(second, 2);
        ASSERT_TRUE(other);
        // The serial number is that of slave 2, so the answer came from the remaining handler's
        // own hand.
        EXPECT_EQ(other->first, "QVXR0000000002");
        close_device_handler(second, protocol);
        EXPECT_TRUE(port_is_free(adapter.path()));
        // Drops the "left open" line of this round; the next round would otherwise find it and
        // pass without writing its own.
        log.clear();
    }
}

// The close of the only CAN 2.0 handler closes the adapter also right after
// a queued command (whose task may still be ending as the close finishes), to
// a slave the command reaches and to one it refuses at once, every time.
class ZqwlCloseAfterCommand : public Zqwl, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ZqwlCloseAfterCommand, ClosesTheAdapter) {
    const uint8_t slave = GetParam();
    const uint16_t positions[6] = {100, 200, 300, 400, 500, 600};
    constexpr int kRuns = 20;
    // How the end of the queued command and the close overlap changes from run to run, so one pass
    // would prove little. Each run sets the adapter up again and must leave it closed.
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
        DeviceHandler *h = init_device_handler(PROTOCOL_TYPE_CAN, kMaster);
        ASSERT_NE(h, nullptr);
        // The result is not checked, because the command is meant to be refused for slave 17 and
        // accepted for slave 1. The close follows immediately, without waiting for the command.
        torva_set_finger_positions(h, slave, positions, 6);
        close_device_handler(h, PROTOCOL_TYPE_CAN);
        EXPECT_FALSE(has_line(log, log::Level::Info, "ZQWL adapter left open: another CAN handler still uses it"));
        ASSERT_TRUE(port_is_free(adapter.path()));
        // The handler count decides whether a later close may take the adapter, so a count that
        // stayed above zero would keep the port open in the following runs.
        EXPECT_EQ(can_handlers_open(), 0);
        log.clear();
    }
    // Every command to slave 1 reached the hand before its close; slave 17 got none.
    if (slave == kSlave) {
        // The wait shows that at least 20 frames arrive, and the size check that there are no
        // more: one frame per run, with all six positions in it.
        EXPECT_TRUE(adapter.wait_for_can_frames(kRuns, 5s));
        EXPECT_EQ(adapter.can_frames().size(), size_t{kRuns});
    } else {
        EXPECT_TRUE(adapter.can_frames().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Slaves, ZqwlCloseAfterCommand, ::testing::Values(kSlave, uint8_t{17}),
                         [](const auto &info) { return "Slave" + std::to_string(info.param); });

// A running data collector uses its handler's adapter: the handler's close
// leaves the adapter to it and names it. Whichever of the two goes last
// closes the adapter: the collector freed after the handler's close, or the
// handler closed after its collector was freed.
TEST_F(Zqwl, TheLastOfAHandlerAndItsCollectorClosesTheAdapter) {
    for (bool collector_last : {true, false}) {
        SCOPED_TRACE(collector_last ? "the collector freed after the close" : "the handler closed after the free");
        // The count of close lines at the end of the loop must cover this round alone.
        log.clear();
        ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
        DeviceHandler *h = open_handler(false);
        ASSERT_NE(h, nullptr);
        MotorBuffer *buffer = motor_buffer_new(100);
        DataCollectorHandle *collector = data_collector_new_basic(h, buffer, kSlave, 50, 0);
        ASSERT_NE(collector, nullptr);
        ASSERT_EQ(data_collector_start(collector), 0);
        if (collector_last) {
            close_device_handler(h, PROTOCOL_TYPE_CAN);
            EXPECT_TRUE(has_line(log, log::Level::Info,
                                 "ZQWL adapter left open: a data collector of this handler still uses it; it is "
                                 "closed once the handler's last collector is freed"));
            EXPECT_FALSE(port_is_free(adapter.path()));
            // The closed handler still counts as open while its collector runs; freeing the
            // collector brings the count to zero.
            EXPECT_EQ(can_handlers_open(), 1);
            // It still asks the hand through the adapter.
            const size_t sent = adapter.can_frames().size();
            // Two frames beyond those already seen show that the collector goes on polling after
            // its handler's close and isn't just finishing a request.
            EXPECT_TRUE(adapter.wait_for_can_frames(sent + 2, 5s));
            data_collector_free(collector);
        } else {
            data_collector_free(collector);
            close_device_handler(h, PROTOCOL_TYPE_CAN);
        }
        // The buffer goes after the collector, which was given it to fill and may use it until it
        // is freed.
        motor_buffer_free(buffer);
        EXPECT_EQ(can_handlers_open(), 0);
        EXPECT_TRUE(port_is_free(adapter.path())) << "the adapter was left open";
        const auto info = log.at(log::Level::Info);
        // Exactly one close line: the adapter is closed by whichever goes last and not a second
        // time by the other.
        EXPECT_EQ(std::count(info.begin(), info.end(), "ZQWL CAN device closed"), 1);
    }
}

// The close of a CAN handler that leaves the adapter open names what still
// uses it: here the collector of another handler, closed before it.
TEST_F(Zqwl, ALeftOpenAdapterNamesTheCollectorOfAClosedHandler) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    DeviceHandler *first = open_handler(false);
    DeviceHandler *second = open_handler(false, 2);
    MotorBuffer *buffer = motor_buffer_new(100);
    DataCollectorHandle *collector = data_collector_new_basic(first, buffer, kSlave, 50, 0);
    ASSERT_NE(collector, nullptr);
    ASSERT_EQ(data_collector_start(collector), 0);
    // The order matters: the first handler's close leaves its collector behind, so when the second
    // handler closes, no other open handler is left to name, just that collector.
    close_device_handler(first, PROTOCOL_TYPE_CAN);
    close_device_handler(second, PROTOCOL_TYPE_CAN);
    EXPECT_TRUE(has_line(log, log::Level::Info,
                         "ZQWL adapter left open: the data collector of a closed CAN handler still uses it"));
    EXPECT_FALSE(port_is_free(adapter.path()));
    data_collector_free(collector);
    motor_buffer_free(buffer);
    EXPECT_TRUE(port_is_free(adapter.path()));
}

TEST(ZqwlClose, WithoutAnOpenAdapterOnlySaysSo) {
    LogCapture log;
    close_zqwl();
    auto lines = log.lines();
    // The single Debug line is the point: no Info line about a closed CAN device appears when none
    // was open.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].message, "ZQWL device closed");
}

// A reply that comes after its request gave up must not answer the next
// request on the same identifier.
TEST_F(Zqwl, ALateReplyDoesNotAnswerTheNextRequest) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    // The value marks the request: 1 is what the late reply carries, and 3, set further down, is
    // what the next request must return. If the stale reply were taken, the last check would see
    // 1.
    adapter.can2().set_param(kSlave, 1, {1});
    sim::Faults late;
    late.late = true;
    model.set_faults(kSlave, late, 1);
    // This request has to give up before its reply arrives, which the late fault brings about; the
    // next request is answered normally.
    EXPECT_FALSE(get_can_params(kSlave, CanParam::SkuType));
    adapter.can2().set_param(kSlave, 1, {3});
    wait_idle(adapter); // the late reply (value 1) is on the line now
    auto value = get_can_params(kSlave, CanParam::SkuType);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, Bytes{3});
}

// Frames nobody asked for are queued (up to a cap) and cost the requests
// that follow nothing but time.
TEST_F(Zqwl, AFloodOfUnaskedFramesLeavesRequestsWorking) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    Bytes flood;
    for (uint32_t i = 0; i < 3000; ++i) {
        // The identifiers run from 0x400 to 0x6FF and then start again: frame 768 has 0x400 once
        // more, so each one occurs three or four times. Those of slave 1, built like kMultiReadId
        // below, lie between 0x80 and 0xFF and never collide with the flood.
        auto f = ZqwlSim::can_frame(0x400 + i % 0x300, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, false);
        flood.insert(flood.end(), f.begin(), f.end());
    }
    adapter.inject(flood);
    wait_idle(adapter);
    DeviceHandler *h = open_handler(false);
    EXPECT_EQ(identity(h), std::make_pair(std::string(kSerial), std::string(kFirmware)));
    close_device_handler(h, PROTOCOL_TYPE_CAN);
}

TEST_F(Zqwl, DataOverSixtyFourBytesIsRefusedAndTheNextFrameGoesOut) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    // The refused and the accepted frame differ in identifier and fill byte, so the one frame seen
    // on the bus can be told to be the second. 64 bytes is the most a CAN FD frame holds.
    auto refused = can_send(kSlave, 0x010141, Bytes(65, 0xAB));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ZQWL CANFD send error: Invalid frame length: 65");
    ASSERT_TRUE(can_send(kSlave, 0x010140, Bytes(64, 0xCD)));
    ASSERT_TRUE(adapter.wait_for_can_frames(1, 5s));
    auto frames = adapter.can_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].can_id, 0x010140u);
    EXPECT_EQ(frames[0].data, Bytes(64, 0xCD));
}

// ---- CAN 2.0 receive: identifiers, multi-frame replies ---------------------

struct ReceiveCase {
    std::string name;
    uint32_t can_id;
    // Zero in the rows with several frames, where the receive finds the end from the frames
    // themselves.
    uint8_t expected_frames;
    std::vector<Bytes> frames; // put on the line before the receive
    size_t size;               // data bytes received
    std::string log;           // a Debug or Warn line it writes
};

void PrintTo(const ReceiveCase &c, std::ostream *os) { *os << c.name; }

class ZqwlCanReceive : public Zqwl, public ::testing::WithParamInterface<ReceiveCase> {};

// Always eight bytes, the most a CAN 2.0 frame carries: two that the case chooses and six fixed
// letters. Three chunks therefore give the 24 bytes the table expects.
Bytes chunk(uint8_t b0, uint8_t b1) { return Bytes{b0, b1, 'a', 'b', 'c', 'd', 'e', 'f'}; }

TEST_P(ZqwlCanReceive, JoinsWhatBelongsTogether) {
    const auto &c = GetParam();
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    Bytes line;
    for (const auto &f : c.frames) {
        auto encoded = ZqwlSim::can_frame(c.can_id, f, false);
        line.insert(line.end(), encoded.begin(), encoded.end());
    }
    // All frames go on the line in one piece before the receive starts, so its result doesn't
    // depend on gaps between them.
    adapter.inject(line);
    wait_idle(adapter);
    auto got = can_receive(kSlave, c.can_id, c.expected_frames);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), c.size);
    // A receive that gets nothing usable still succeeds, with no data and identifier 0. Callers
    // have to look at the data, not just at the result.
    EXPECT_EQ(got->can_id, c.size == 0 ? 0u : c.can_id);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto &l) { return l.message == c.log; })) << c.log;
}

// Works out as 128 + 88 + 6 = 222, the 0xDE in the expected log line. In the second data byte the
// top bit marks the last frame and the rest is a length: 0x06 is length 6 with more to come, 0x84
// is length 4 and the end.
constexpr uint32_t kMultiReadId = kSlave << 7 | 11 << 3 | 6;
// Works out as 128 + 104 + 2 = 234, or 0xEA. The first data byte holds the number of frames in its
// upper half and the position in its lower half: 0x31, 0x32 and 0x33 are the first, second and
// third of three.
constexpr uint32_t kTouchId = kSlave << 7 | 13 << 3 | 2;

// The limits show in the sizes. Six multi-read frames stop after five, so 5 * 8 = 40 bytes come
// back and the end mark in the sixth is not reached. A touch frame starting with 0x00 has no
// sequence and is complete by itself, so the 0x31 frame behind it is not joined and 8 bytes
// result. A one-byte frame is too short to hold the length byte; it ends the read, and the frame
// before it is dropped too, hence size 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ZqwlCanReceive,
    ::testing::Values(ReceiveCase{"MultiReadOfThreeFrames",
                                  kMultiReadId,
                                  0,
                                  {chunk(1, 0x06), chunk(1, 0x06), chunk(1, 0x84)},
                                  24,
                                  "All MultiRead frames received, total data: 24 bytes"},
                      ReceiveCase{"MultiReadOfSixFramesEndsIncomplete",
                                  kMultiReadId,
                                  0,
                                  {chunk(1, 6), chunk(1, 6), chunk(1, 6), chunk(1, 6), chunk(1, 6), chunk(1, 0x86)},
                                  40,
                                  "ZQWL receive incomplete: got 5 frames for CAN ID: 0xDE"},
                      ReceiveCase{"TouchOfThreeFrames",
                                  kTouchId,
                                  0,
                                  {chunk(0x31, 0), chunk(0x32, 0), chunk(0x33, 0)},
                                  24,
                                  "All 3 frames received, total data: 24 bytes"},
                      ReceiveCase{"TouchWithoutSequenceIsOneFrame",
                                  kTouchId,
                                  0,
                                  {chunk(0x00, 0), chunk(0x31, 0)},
                                  8,
                                  "ZQWL CAN received frame - ID: 0xEA, Data: [00, 00, 61, 62, 63, 64, 65, 66]"},
                      ReceiveCase{"OneByteFrameEndsAMultiRead",
                                  kMultiReadId,
                                  0,
                                  {chunk(1, 6), Bytes{7}},
                                  0,
                                  "MultiRead frame 1: addr=0x1, len=6, is_last=false"},
                      ReceiveCase{
                          "SilenceTimesOut", 0xD6, 1, {}, 0, "ZQWL receive timeout after 2 attempts for CAN ID: 0xD6"}),
    [](const auto &info) { return info.param.name; });

TEST_F(Zqwl, AFrameForAnotherIdentifierWaitsForItsOwnReceive) {
    ASSERT_EQ(init_zqwl_can(path(), 1'000'000), 0);
    adapter.inject(ZqwlSim::can_frame(0x606, Bytes{6, 0, 6}, false));
    wait_idle(adapter);
    // This receive meets the 0x606 frame while it looks for 0x605. It must set the frame aside and
    // then time out with empty data, which is not an error here.
    auto none = can_receive(kSlave, 0x605, 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->data.empty());
    auto own = can_receive(kSlave, 0x606, 1);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->can_id, 0x606u);
    EXPECT_EQ(own->data, (Bytes{6, 0, 6}));
    // The log line proves that the second receive was served from the buffer; nothing new was put
    // on the line for it.
    EXPECT_TRUE(has_line(log, log::Level::Debug, "Returning buffered frame - ID: 0x606"));
}

// ---- CAN FD receive --------------------------------------------------------

TEST_F(Zqwl, ACanFdReplyIsMatchedBySlaveAndMasterAndOthersStayQueued) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    // The top byte of the identifier is the slave and the middle one the master, so 0x7F010C is
    // slave 0x7F and master 1. This frame is put on the line first, so the receive for slave 0x7E
    // has to pass over it to reach its own.
    adapter.inject(ZqwlSim::can_frame(0x7F010C, Bytes(12, 0x7F), true));
    adapter.inject(ZqwlSim::can_frame(0x7E0110, Bytes(16, 0x7E), true));
    wait_idle(adapter);
    auto reply = can_receive(0x7E, 0x7E010C, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->can_id, 0x7E0110u); // its own identifier: only slave and master are compared
    EXPECT_EQ(reply->data, Bytes(16, 0x7E));
    // The other slave's reply was kept for its own request.
    auto other = can_receive(0x7F, 0x7F0108, 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->data, Bytes(12, 0x7F));
}

TEST_F(Zqwl, WhileAnUpdateRunsACanFdReceiveWaitsLonger) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    model.set(kSlave, sim::Bank::Holding, 901, 3);
    sim::Faults slow;
    slow.delay = 600ms; // past the 20 attempts of an ordinary receive
    model.set_faults(kSlave, slow, 1);
    // The update state is shared by the whole process. It is set just around the one read and
    // ended before the first ASSERT, so a failed check can't leave later tests with the longer
    // wait.
    dfu_can_update_started();
    auto regs = canfd_read_registers(kMaster, kSlave, 3, 901, 1);
    dfu_can_update_ended();
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ(*regs, std::vector<uint16_t>{3});
    EXPECT_TRUE(has_line_starting(log, log::Level::Debug,
                                  "ZQWL CANFD RX: waiting for response, slave_id=0x01, "
                                  "expected_can_id=0x00010108, expected_slave=0x01, "
                                  "expected_master=0x01, is_dfu=true"));
}

TEST_F(Zqwl, ASilentCanFdSlaveTimesOutAfterTwentyAttempts) {
    ASSERT_EQ(init_zqwl_canfd(path(), 1'000'000, 5'000'000), 0);
    // The wait ends in an error for the caller, while the timeout itself is logged at Debug only.
    // The identifier 0x00090108 in that line again has the slave, 9, above the master, 1.
    auto regs = canfd_read_registers(kMaster, 9, 3, 901, 1); // no hand 9 on the bus
    ASSERT_FALSE(regs);
    EXPECT_EQ(regs.error().message, "No response from slave");
    EXPECT_TRUE(has_line(log, log::Level::Debug,
                         "ZQWL CANFD receive timeout after 20 attempts (~40ms) for slave_id=0x09, "
                         "expected_can_id=0x00090108"));
}

// ---- Two handlers on one adapter -------------------------------------------

class ZqwlConcurrency : public Zqwl {
  protected:
    // Two threads read the identity of their own hand, five times each.
    void two_hands_at_once(bool canfd) {
        ASSERT_EQ(canfd ? init_zqwl_canfd(path(), 1'000'000, 5'000'000) : init_zqwl_can(path(), 1'000'000), 0);
        DeviceHandler *h1 = open_handler(canfd, 1);
        DeviceHandler *h2 = open_handler(canfd, 2);
        // Each counter is written by one thread and read after both have ended, so no lock is
        // needed.
        int ok1 = 0, ok2 = 0;
        auto run = [&](DeviceHandler *h, uint8_t slave, const char *serial, int &ok) {
            for (int i = 0; i < 5; ++i)
                ok += identity(h, slave) == std::make_pair(std::string(serial), std::string(kFirmware));
        };
        {
            // The inner block makes both threads join when it closes, before the counters are
            // compared and the handlers closed. std::ref is needed because a thread copies its
            // arguments, and the counts would otherwise not reach ok1 and ok2.
            std::jthread a(run, h1, uint8_t{1}, kSerial, std::ref(ok1));
            std::jthread b(run, h2, uint8_t{2}, "QVXR0000000002", std::ref(ok2));
        }
        EXPECT_EQ(ok1, 5);
        EXPECT_EQ(ok2, 5);
        close_device_handler(h1, canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);
        close_device_handler(h2, canfd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);
    }
};

// Replies are told apart by identifier: neither handler loses its replies to
// the other's receive.
TEST_F(ZqwlConcurrency, TwoCan2HandsAnswerTheirOwnHandlersAtOnce) { two_hands_at_once(false); }
// In this mode the slave byte of the identifier separates the two hands, so a reply read by the
// wrong receive has to be queued for the other one.
TEST_F(ZqwlConcurrency, TwoCanFdHandsAnswerTheirOwnHandlersAtOnce) { two_hands_at_once(true); }
