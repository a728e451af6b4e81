// Damaged and late replies inside the bound, through the C interface, on
// every way they apply to. Every reply comes within the bound the header
// states (3 receive times after its request on CAN, 400 ms on Modbus RTU),
// and each row holds the library to the header's promise ("no reply is
// taken for another request's": a read returns its own register's value as
// the hand holds it, or fails; a write succeeds only when the hand accepted
// that request; a call whose requests the hand answered at once succeeds)
// and to its cost sentences, by the requests the hand received for the call
// and by the call's time:
// 1. CAN FD: a write's echo comes late and damaged, carrying the other write
//    function (and a wrong CRC); a read's reply comes late behind it. Then
//    a write of that other function, answered at once (it meets the damaged
//    echo), and a read of the first read's register, after the hand changed
//    it, answered at once: it gives the value the hand holds or fails, never
//    the one the first read's request saw. In another order (the 6-write, a
//    touch switch of all fingers answered late, then a switch of the thumb
//    alone that the hand never takes) the last switch fails.
// 2. CAN FD: a setter's reply comes as a 4-byte frame (slave, function,
//    CRC) after its receive gave up, waiting when the next call starts or
//    arriving between that call's request and its own reply; that call, a
//    getter the hand answers at once, succeeds.
// 3. CAN FD on the adapters: a 6-write's echo comes after its receive gave
//    up, damaged (function 16, a wrong CRC), after a 16-write answered at
//    once; once it has come, a getter the hand answers at once costs one
//    request and a round trip ("A reply that comes within the bound costs a
//    later call at most the wait until it has come").
// 4. Modbus RTU, one-try reads of one slave: #0's reply is lost; the next
//    read pays (it holds, then sends #2); #2's reply comes 170 ms late, after
//    that read gave up. The next read, made at once, 150 ms or 600 ms later
//    and answered at once, makes one request and costs at most the wait
//    until #2's reply came and the rest of its 100 ms try.
// 5. Modbus RTU: the read that pays for a lost reply gets, to its second
//    request, a right-CRC reply of another register count: it sends at most
//    twice and takes at most the bound and one try (about 505 ms).
// 6. Modbus RTU: a one-try read of 5 registers, right after a read the hand
//    refused and one it never answered, is answered with 4 values (right
//    CRC): it sends at most twice (it pays for the unanswered read).
// Each row has a control: the same world with the reply undamaged (rows 1-3,
// 5, 6) or in time (row 4), which the library passes as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "can/can_ways.h"
#include "link/device_handler.h"
#include "sim/rtu_server.h"

namespace in_bound_faults {

using namespace torva;
using torva::can_ways::kHand;
using torva::can_ways::Way;
using torva::can_ways::WayRig;
using torva::can_ways::WayRow;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// ---- the table ------------------------------------------------------------------

enum class Fault : uint8_t {
    SixEchoAs16ThenRead,    // row 1
    SixteenEchoAs6ThenRead, // row 1, the other write first
    SixEchoAs16ThenSwitch,  // row 1, another order
    FourByteReply,          // row 2
    DamagedEchoThenRead,    // row 3
    ResendAnsweredLate,     // row 4
    ResendOfAnotherCount,   // row 5
    FiveRegistersAsFour,    // row 6
};

// The way to the hand: the three kinds of host CAN callbacks and the two
// adapters (CAN FD), or a Modbus RTU line.
enum class Link : uint8_t { HostKeeps, HostDrops, HostFailsEmpty, Zqwl, Usb, Rtu };

struct Row {
    Fault fault;
    Link link;
    // The program's pause before the call under test: in receive times (%)
    // on CAN, in ms on Modbus RTU.
    int pause = 0;
    bool control = false; // the same world with the reply undamaged or in time
};

std::string row_name(const Row &r) {
    static const char *const kFaults[] = {"Row1_SixWriteEchoAs16_ReadGivesItsOwnValue",
                                          "Row1_SixteenWriteEchoAs6_ReadGivesItsOwnValue",
                                          "Row1_SixWriteEchoAs16_SwitchNeverTakenFails",
                                          "Row2_SetterRepliesInFourBytes",
                                          "Row3_DamagedEchoAfterItsReceive_PromptGetterCostsARoundTrip",
                                          "Row4_ResendAnsweredLate_NextReadCostsItsWaitAndATry",
                                          "Row5_ResendAnsweredWithAnotherCount_PaysOnce",
                                          "Row6_FiveRegistersAnsweredWithFour_OneTryReadPaysOnce"};
    static const char *const kLinks[] = {"HostKeepsFrames", "HostDropsFrames", "HostFailsWhenNothingCame",
                                         "Zqwl", "UsbAdapter", "ModbusRtu"};
    std::string name = std::string(kFaults[static_cast<int>(r.fault)]) + "_" + kLinks[static_cast<int>(r.link)];
    if (r.fault == Fault::FourByteReply) name += r.pause == 0 ? "_ArrivingDuringTheGetter" : "_WaitingForTheGetter";
    if (r.fault == Fault::ResendAnsweredLate) name += "_After" + std::to_string(r.pause) + "ms";
    return name + (r.control ? "_Control" : "");
}

void PrintTo(const Row &r, std::ostream *os) { *os << row_name(r); }

std::vector<Row> table() {
    std::vector<Row> rows;
    const Link can[] = {Link::HostKeeps, Link::HostDrops, Link::HostFailsEmpty, Link::Zqwl, Link::Usb};
    for (const bool control : {false, true}) {
        for (Fault f : {Fault::SixEchoAs16ThenRead, Fault::SixteenEchoAs6ThenRead, Fault::SixEchoAs16ThenSwitch})
            for (Link l : can) rows.push_back({f, l, 100, control});
        // Arriving between the getter's request and its own reply: on every
        // way. Waiting when the getter starts: behind hosts that keep what
        // their bus delivered (a host that drops it before each send, and
        // the adapters' discard before each request, take it away first).
        for (Link l : can) rows.push_back({Fault::FourByteReply, l, 0, control});
        for (Link l : {Link::HostKeeps, Link::HostFailsEmpty}) rows.push_back({Fault::FourByteReply, l, 40, control});
        // On the adapters. Behind the host's callbacks the echo, come after
        // its call returned, is handed over at once to the getter's first
        // receive, and the header lets such a call pay as for a lost reply.
        for (Link l : {Link::Zqwl, Link::Usb}) rows.push_back({Fault::DamagedEchoThenRead, l, 50, control});
        for (int pause : {0, 150, 600}) rows.push_back({Fault::ResendAnsweredLate, Link::Rtu, pause, control});
        rows.push_back({Fault::ResendOfAnotherCount, Link::Rtu, 0, control});
        rows.push_back({Fault::FiveRegistersAsFour, Link::Rtu, 0, control});
    }
    return rows;
}

// ---- what every row uses ----------------------------------------------------------

milliseconds times(milliseconds receive, int pct) { return milliseconds(receive.count() * pct / 100); }

int ms_of(Clock::duration d) { return static_cast<int>(std::chrono::duration_cast<milliseconds>(d).count()); }

// The faults of the n-th request (from 0) the hand takes: `fate(n, faults)`.
template <typename Fate> sim::HandModel::FaultSource numbered(Fate fate) {
    auto seen = std::make_shared<size_t>(0); // the fault source runs under the model's lock
    return [seen, fate](const sim::LoggedRequest &) {
        sim::Faults f;
        fate((*seen)++, f);
        return f;
    };
}

// One call: when it started, what it took and how many requests the hand
// received meanwhile.
struct Measured {
    Clock::time_point start;
    Clock::duration took{};
    size_t requests = 0;
};

template <typename Call> Measured measure(const sim::HandModel &model, Call call) {
    Measured m;
    const size_t before = model.log().size();
    m.start = Clock::now();
    call();
    m.took = Clock::now() - m.start;
    m.requests = model.log().size() - before;
    return m;
}

std::string cost_text(const Measured &m) {
    return std::to_string(ms_of(m.took)) + " ms and " + std::to_string(m.requests) + " request(s)";
}

// ---- CAN FD -----------------------------------------------------------------------

constexpr auto kHostReceive = 100ms; // the host callbacks' receive time-out
// Room beyond a round trip for a loaded machine: the faults cost three
// receive times (about 750 ms on an adapter).
constexpr auto kCanSlack = 150ms;
constexpr uint16_t kThumbAuxMaxSpeed = 957 + FINGER_ID_THUMB_AUX; // what the getter reads (function 3)
constexpr uint16_t kTouchSwitches = 4000;                         // the five fingers' touch switches
constexpr uint8_t kAllFingers = 0x1F;

Way way_of(Link l) {
    switch (l) {
    case Link::HostKeeps: return Way::HostKeeps;
    case Link::HostDrops: return Way::HostDrops;
    case Link::HostFailsEmpty: return Way::HostFailsEmpty;
    case Link::Zqwl: return Way::Zqwl;
    default: return Way::Usb;
    }
}

// Blocks until every command queued on `h` before this call has run.
void settle(DeviceHandler *h) {
    with_device(h, 0, [](DeviceContext &) { return 0; });
}

// The calls the rows make, each writing or reading one way.
void write_function_6(WayRig &rig, uint16_t value) { // the thumb's protected current
    torva_set_finger_protected_current(rig.h(), kHand, FINGER_ID_THUMB, value);
    settle(rig.h());
}
void write_function_16(WayRig &rig, uint16_t value) { // the index finger's speed limit
    torva_set_finger_max_speed(rig.h(), kHand, FINGER_ID_INDEX, value);
    settle(rig.h());
}
uint16_t read_thumb_aux(WayRig &rig) { return torva_get_finger_max_speed(rig.h(), kHand, FINGER_ID_THUMB_AUX); }

// A write echo damaged: another function, and a wrong CRC.
auto echo_damaged_as(uint8_t function) {
    return [function](sim::Faults &f) {
        f.rewrite = [function](std::vector<uint8_t> &body) { body[1] = function; };
        f.bad_crc = true;
    };
}

void can_row(const Row &row) {
    WayRig rig{WayRow{way_of(row.link), true, 0, kHostReceive}};
    ASSERT_TRUE(rig.ready());
    const milliseconds rt = rig.receive_time();
    auto &model = rig.model();
    model.set(kHand, sim::Bank::Holding, kThumbAuxMaxSpeed, 13);
    const bool damaged = !row.control;

    switch (row.fault) {
    case Fault::SixEchoAs16ThenRead:
    case Fault::SixteenEchoAs6ThenRead: {
        // #0 the first write: its echo 2.13 receive times late, damaged with
        // the other write's function. #1 the first read: 2.71 receive times
        // late (behind the echo). #2 the other write and #3 the last read:
        // at once (the other write meets the damaged echo).
        const bool six_first = row.fault == Fault::SixEchoAs16ThenRead;
        model.set_fault_source(kHand, numbered([rt, damaged, six_first](size_t n, sim::Faults &f) {
            if (n == 0) {
                f.delay = times(rt, 213);
                if (damaged) echo_damaged_as(six_first ? 16 : 6)(f);
            }
            if (n == 1) f.delay = times(rt, 271);
        }));
        six_first ? write_function_6(rig, 7) : write_function_16(rig, 55);
        const uint16_t first = read_thumb_aux(rig);
        EXPECT_TRUE(first == 0 || first == 13) << first;
        model.set(kHand, sim::Bank::Holding, kThumbAuxMaxSpeed, 33); // after the first read's request
        six_first ? write_function_16(rig, 55) : write_function_6(rig, 7);
        std::this_thread::sleep_for(times(rt, row.pause)); // the program's pause
        uint16_t last = 0;
        const Measured m = measure(model, [&] { last = read_thumb_aux(rig); });
        EXPECT_TRUE(last == 33 || last == 0)
            << "the last read returned " << last << " where the hand holds 33 (13 is what the first read's request "
            << "saw), in " << cost_text(m);
        break;
    }
    case Fault::SixEchoAs16ThenSwitch: {
        // #0 a 6-write: its echo 2.13 receive times late, damaged: function
        // 16. #1 a switch of all five fingers (a 16-write): 2.71 receive
        // times late. #2 a switch of the thumb alone (the same registers):
        // the hand never takes it.
        model.set_fault_source(kHand, numbered([rt, damaged](size_t n, sim::Faults &f) {
            if (n == 0) {
                f.delay = times(rt, 213);
                if (damaged) echo_damaged_as(16)(f);
            }
            if (n == 1) f.delay = times(rt, 271);
            if (n == 2) f.silent = true;
        }));
        write_function_6(rig, 7);
        const int32_t all = torva_enable_touch_sensor_with_status(rig.h(), kHand, kAllFingers);
        EXPECT_TRUE(all == 0 || all == -1);
        int32_t thumb = 0;
        const Measured m = measure(model, [&] { thumb = torva_enable_touch_sensor_with_status(rig.h(), kHand, 0x01); });
        // It fails, or it sent its request again and the hand took that one.
        const auto held = model.get(kHand, sim::Bank::Holding, kTouchSwitches, 5);
        const bool thumb_held = held[0] == 1 && held[1] == 0 && held[2] == 0 && held[3] == 0 && held[4] == 0;
        EXPECT_TRUE(thumb == -1 || (thumb == 0 && thumb_held))
            << "a switch was reported done though the hand holds [" << held[0] << " " << held[1] << " " << held[2]
            << " " << held[3] << " " << held[4] << "] (the first switch's), in " << cost_text(m);
        break;
    }
    case Fault::FourByteReply: {
        // The hand sends frames of the length they are: a 4-byte frame stays
        // 4 bytes on the bus. #0 the setter (a 16-write): its reply 1.2
        // receive times late, as 4 bytes (slave, function and their CRC).
        // #1 the getter: at once (behind it).
        rig.bus().set_padding(false);
        model.set_fault_source(kHand, numbered([rt, damaged](size_t n, sim::Faults &f) {
            if (n != 0) return;
            f.delay = times(rt, 120);
            if (damaged) f.rewrite = [](std::vector<uint8_t> &body) { body.resize(2); };
        }));
        write_function_16(rig, 55);
        std::this_thread::sleep_for(times(rt, row.pause)); // the program's pause
        uint16_t got = 0;
        const Measured m = measure(model, [&] { got = read_thumb_aux(rig); });
        EXPECT_EQ(got, 13) << "a getter the hand answered at once failed, in " << cost_text(m);
        EXPECT_LE(m.requests, 2u) << cost_text(m);
        break;
    }
    case Fault::DamagedEchoThenRead: {
        // #0 a 16-write: at once. #1 a 6-write: its echo 1.22 receive times
        // late (after its receive gave up, well inside the bound), damaged:
        // function 16. #2 the getter, made once that echo has come: at once.
        const auto late = times(rt, 122);
        auto sent = std::make_shared<Clock::time_point>();
        model.set_fault_source(kHand, numbered([late, damaged, sent](size_t n, sim::Faults &f) {
            if (n != 1) return;
            *sent = Clock::now();
            f.delay = late;
            if (damaged) echo_damaged_as(16)(f);
        }));
        write_function_16(rig, 55);
        write_function_6(rig, 7);
        std::this_thread::sleep_for(times(rt, row.pause)); // the program's pause
        uint16_t got = 0;
        const Measured m = measure(model, [&] { got = read_thumb_aux(rig); });
        EXPECT_EQ(got, 13) << "a getter the hand answered at once failed";
        // The wait until the echo came (none: it came before the getter
        // started), then one round trip.
        const auto wait = std::max(Clock::duration::zero(), *sent + late - m.start);
        EXPECT_EQ(m.requests, 1u) << "the getter took " << cost_text(m);
        EXPECT_LE(m.took, wait + kCanSlack) << "the getter took " << cost_text(m) << "; the header's cost: the wait "
                                            << "until the echo came, " << ms_of(wait) << " ms, and one round trip";
        break;
    }
    default: FAIL() << "not a CAN FD row";
    }
}

// ---- Modbus RTU -------------------------------------------------------------------

constexpr uint8_t kSlave = 1;
constexpr uint16_t kOne = 100;     // one register, 11
constexpr uint16_t kFive = 200;    // five registers, 21 to 25
constexpr uint16_t kRefused = 300; // the hand refuses reads of it (illegal data address)
constexpr auto kTry = 100ms;       // a Modbus RTU try
// What the call that pays for a lost reply may take, as the header states
// it: the bound (400 ms) and one try (100 ms), and the time its request and
// reply take on the line (a few ms).
constexpr auto kPayingCall = 505ms;
// Room for a loaded machine: the faults cost 200 ms or more beyond it.
constexpr auto kRtuSlack = 100ms;

struct RtuRig {
    RtuRig() {
        model.add_slave(kSlave, HARDWARE_TYPE_VORN2_BASIC);
        model.set(kSlave, sim::Bank::Holding, kOne, {11});
        model.set(kSlave, sim::Bank::Holding, kFive, {21, 22, 23, 24, 25});
        model.set_exception(kSlave, kRefused, 2);
        h = modbus_open(line.path().c_str(), 460800);
    }
    ~RtuRig() {
        if (h != nullptr) modbus_close(h);
    }
    RtuRig(const RtuRig &) = delete;
    RtuRig &operator=(const RtuRig &) = delete;

    // A one-try read of holding registers.
    int32_t read(uint16_t address, uint16_t count, uint16_t *values) {
        return torva_read_holding_registers(h, kSlave, address, count, values);
    }

    sim::HandModel model;
    sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
};

// A read reply of one register more than asked, its CRC right.
void one_register_more(std::vector<uint8_t> &body) {
    body[2] = static_cast<uint8_t>(body[2] + 2);
    body.push_back(0x00);
    body.push_back(0x09);
}

// A read reply of one register fewer than asked, its CRC right.
void one_register_fewer(std::vector<uint8_t> &body) {
    body[2] = static_cast<uint8_t>(body[2] - 2);
    body.resize(body.size() - 2);
}

// The call that pays for a lost reply: two requests at most, the bound and
// one try.
void expect_paid_once(const Measured &m, const char *call) {
    EXPECT_LE(m.requests, 2u) << call << " took " << cost_text(m);
    EXPECT_LE(m.took, kPayingCall + kRtuSlack)
        << call << " took " << cost_text(m) << "; the header's cost: " << ms_of(kPayingCall) << " ms";
}

void rtu_row(const Row &row) {
    RtuRig rig;
    ASSERT_NE(rig.h, nullptr);
    const bool damaged = !row.control;
    uint16_t v[5] = {};

    switch (row.fault) {
    case Fault::ResendAnsweredLate: {
        // #0 lost. #1 (the paying read's first request) at once; #2 (its
        // second) 170 ms late, after its try gave up (the control: 50 ms,
        // inside it). Every later request at once.
        const auto late = damaged ? 170ms : 50ms;
        rig.model.set_fault_source(kSlave, numbered([late](size_t n, sim::Faults &f) {
            if (n == 0) f.silent = true;
            if (n == 2) f.delay = late;
        }));
        EXPECT_EQ(rig.read(kOne, 1, v), -1);
        const int32_t paying = rig.read(kOne, 1, v);
        EXPECT_TRUE(paying == -1 || v[0] == 11) << v[0];
        ASSERT_EQ(rig.model.log().size(), 3u) << "the read after the lost reply did not send twice";
        const Clock::time_point came = rig.model.log().entries().at(2).written + late;
        std::this_thread::sleep_for(milliseconds(row.pause)); // the program's pause
        int32_t result = -1;
        v[0] = 0;
        const Measured m = measure(rig.model, [&] { result = rig.read(kOne, 1, v); });
        EXPECT_EQ(result, 0) << "a read the hand answered at once failed";
        EXPECT_EQ(v[0], 11);
        // The wait until #2's reply came, then the rest of its try.
        const auto stated = std::max(Clock::duration::zero(), came - m.start) + kTry;
        EXPECT_EQ(m.requests, 1u) << "the read took " << cost_text(m);
        EXPECT_LE(m.took, stated + kRtuSlack)
            << "the read took " << cost_text(m) << "; the header's cost: " << ms_of(stated) << " ms";
        break;
    }
    case Fault::ResendOfAnotherCount: {
        // #0 lost. The paying read's #1 at once, its #2 with two registers'
        // values (the control: its own one).
        rig.model.set_fault_source(kSlave, numbered([damaged](size_t n, sim::Faults &f) {
            if (n == 0) f.silent = true;
            if (n == 2 && damaged) f.rewrite = one_register_more;
        }));
        EXPECT_EQ(rig.read(kOne, 1, v), -1);
        int32_t result = -1;
        const Measured m = measure(rig.model, [&] { result = rig.read(kOne, 1, v); });
        EXPECT_TRUE(result == -1 || v[0] == 11) << v[0];
        expect_paid_once(m, "the read that pays");
        break;
    }
    case Fault::FiveRegistersAsFour: {
        // #0 refused (the register's exception), #1 never answered, then
        // every request of the 5-register read answered with 4 values (the
        // control: its own 5).
        rig.model.set_fault_source(kSlave, numbered([damaged](size_t n, sim::Faults &f) {
            if (n == 1) f.silent = true;
            if (n >= 2 && damaged) f.rewrite = one_register_fewer;
        }));
        EXPECT_EQ(rig.read(kRefused, 1, v), -1);
        EXPECT_EQ(rig.read(kOne, 1, v), -1);
        int32_t result = -1;
        const Measured m = measure(rig.model, [&] { result = rig.read(kFive, 5, v); });
        if (result == 0) {
            EXPECT_EQ(std::vector<uint16_t>(v, v + 5), (std::vector<uint16_t>{21, 22, 23, 24, 25}));
        }
        expect_paid_once(m, "the one-try read");
        break;
    }
    default: FAIL() << "not a Modbus RTU row";
    }
}

// ---- the test -------------------------------------------------------------------

class InBoundFaults : public ::testing::TestWithParam<Row> {};

TEST_P(InBoundFaults, KeepTheHeadersPromiseAndCosts) {
    const Row &row = GetParam();
    if (row.link == Link::Rtu)
        rtu_row(row);
    else
        can_row(row);
}

INSTANTIATE_TEST_SUITE_P(Table, InBoundFaults, ::testing::ValuesIn(table()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace in_bound_faults
