// The Vorn1 update (protobuf OTA) through the C interface: a Vorn1 hand on a
// Modbus RTU line, and a protobuf hand whose port goes away while it reboots,
// against the simulated OTA bootloader on pseudo-terminals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "dfu/device_registry.h"
#include "dfu/ota_transfer.h"
#include "dfu/start_dfu.h"
#include "dfu/vorn1_update.h"
#include "dfu_fixture.h"
#include "link/device_handler.h"
#include "link/returns_in_time.h"
#include "sim/ota_bootloader.h"

using namespace torva;
using namespace torva::dfu_test;
using sim::OtaKind;
using testing_support::eventually;

namespace {

namespace pb = torva::proto::pb;

constexpr uint8_t kProtoSlave = 10;
constexpr int kEnterOta = pb::OtaCmdEnum::OTACMD_ENTER_OTA;
constexpr int kSendFwData = pb::OtaCmdEnum::OTACMD_SEND_FW_DATA;

// The update's waits, shortened. The trigger pause stays long enough for the
// hand's answer to the first trigger to end the trigger loop.
Vorn1Timings quick_timings() {
    Vorn1Timings t;
    t.bootloader_wait = 20ms;
    t.trigger_pause = 500ms;
    t.reopen_pause = 100ms; // 15 tries: a window of 1.5 s that a simulated reboot keeps under load
    t.hand_info_wait = 300ms;
    t.request_pause = 5ms;
    t.wait_unit = 10ms;
    return t;
}

// Sets the waits for one test.
class Waits {
  public:
    explicit Waits(Vorn1Timings t = quick_timings()) { set_vorn1_timings(t); }
    ~Waits() { set_vorn1_timings({}); }
    Waits(const Waits &) = delete;
    Waits &operator=(const Waits &) = delete;
};

std::vector<sim::OtaRequest> of_kind(const std::vector<sim::OtaRequest> &all, OtaKind kind) {
    std::vector<sim::OtaRequest> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](auto &r) { return r.kind == kind; });
    return out;
}

using Chunks = std::vector<std::pair<uint32_t, size_t>>;

// (offset, length) of every chunk the bootloader received.
Chunks chunks(const sim::OtaBootloader &boot) {
    Chunks out;
    for (auto &r : of_kind(boot.requests(), OtaKind::FirmwareData))
        out.emplace_back(r.offset, r.length);
    return out;
}

// A Vorn1 hand on the protobuf link.
struct ProtobufOtaHand {
    ProtobufOtaHand() : hand(model, kProtoSlave) {
        model.add_slave(kProtoSlave, HARDWARE_TYPE_VORN1_PROTOBUF);
        model.set_identity(kProtoSlave, sim::Identity{"VN1-0042", "1.4.2"});
        h = protobuf_open(hand.path().c_str(), kProtoSlave, 115200);
        EXPECT_NE(h, nullptr);
        Recorder::get().clear();
        Recorder::get().install();
    }
    ~ProtobufOtaHand() {
        hand.boot().release();
        stop_dfu(kProtoSlave);
        protobuf_close(h);
    }
    ProtobufOtaHand(const ProtobufOtaHand &) = delete;
    ProtobufOtaHand &operator=(const ProtobufOtaHand &) = delete;

    sim::OtaBootloader &boot() { return hand.boot(); }

    sim::HandModel model;
    sim::ProtoOtaHand hand;
    DeviceHandler *h = nullptr;
};

} // namespace

TEST(DfuOtaModbus, OneTriggerThenTheImageInChunksToCompletion) {
    Waits waits;
    const Bytes image = random_bytes(1500, 11);
    TempFile file(ota_file(image, 0x0203));
    // A second update of the same slave starts afresh (new tokens, new parser, trigger flag reset).
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        LogCapture log;
        ModbusOtaHand hand;
        start_dfu(hand.h, kSlave, file.path().c_str(), 3);
        ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
        EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);

        // The bootloader switch: one register write on the line at the handler's rate,
        // with no line of its own (a Vorn2 hand's switch logs "send EnterOta command").
        EXPECT_FALSE(contains_prefix(log.at(log::Level::Warn), "send EnterOta command"));
        auto modbus = hand.model.log().entries();
        ASSERT_EQ(modbus.size(), 1u);
        EXPECT_EQ(modbus[0].function, 6);
        EXPECT_EQ(modbus[0].address, 900);
        EXPECT_EQ(modbus[0].values, (std::vector<uint16_t>{1}));

        // One trigger, from the app to the motor board, on the port reopened at 115200 bit/s.
        const auto requests = hand.boot.requests();
        const auto enters = of_kind(requests, OtaKind::EnterOta);
        ASSERT_EQ(enters.size(), 1u);
        EXPECT_EQ(enters[0].source, 3);
        EXPECT_EQ(enters[0].destination, 2);
        EXPECT_EQ(enters[0].rate, 115200u);
        // The firmware information is the trailer's.
        const auto infos = of_kind(requests, OtaKind::FirmwareInfo);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].version, 0x0203u);
        EXPECT_EQ(infos[0].size, 1500u);
        EXPECT_EQ(infos[0].crc32, sim::bootloader_image_crc(image));
        // 500 bytes for the firmware information's answer, then 499 per acknowledgement.
        EXPECT_EQ(chunks(hand.boot), (Chunks{{0, 500}, {500, 499}, {999, 499}, {1498, 2}}));
        EXPECT_EQ(hand.boot.image(), image);

        // Progress after each chunk but the first.
        const auto progress = Recorder::get().progress(kSlave);
        ASSERT_EQ(progress.size(), 3u);
        EXPECT_FLOAT_EQ(progress[0], 999.0f / 1500.0f);
        EXPECT_FLOAT_EQ(progress[1], 1498.0f / 1500.0f);
        EXPECT_FLOAT_EQ(progress[2], 1.0f);

        const auto info = log.at(log::Level::Info);
        EXPECT_TRUE(contains(info, "wait 3s for device to enter OTA mode"));
        // The trigger loop stops at its first look once the hand has answered.
        EXPECT_TRUE(contains_prefix(info, "[1] DFU state transitioned to "));
        EXPECT_FALSE(contains(info, "[1] Sending trigger/awaken attempt 2/5"));
        EXPECT_TRUE(contains(info, fmt::format("[1] Sending dfu_validate_info: version=515, size=1500, crc32=0x{:X}",
                                               sim::bootloader_image_crc(image))));
        EXPECT_TRUE(contains(info, "OTA finished"));
        EXPECT_TRUE(contains_prefix(info, "DFU completed successfully, "));
        EXPECT_TRUE(contains(log.at(log::Level::Debug), "All OTA data sent, waiting for completion at offset 1500"));

        // The Modbus client went with the bootloader switch: the handler fails cleanly.
        uint16_t value = 0;
        EXPECT_EQ(torva_read_holding_registers(hand.h, kSlave, 1001, 1, &value), -1);
    }
}

TEST(DfuOtaModbus, UnansweredTriggersGoOutFiveTimesAndStopEndsTheWait) {
    Vorn1Timings t = quick_timings();
    t.trigger_pause = 5ms;
    Waits waits(t);
    LogCapture log;
    ModbusOtaHand hand;
    hand.boot.set_faults(sim::OtaFaults{.silent = true}, -1, OtaKind::EnterOta);
    TempFile file(ota_file(random_bytes(600)));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);

    // start_dfu returns once the fifth is written; the hand may take a moment to read it.
    const auto enters = [&] { return of_kind(hand.boot.requests(), OtaKind::EnterOta).size(); };
    for (const auto limit = Clock::now() + 10s; enters() < 5 && Clock::now() < limit;)
        std::this_thread::sleep_for(1ms); // polling
    EXPECT_EQ(enters(), 5u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(contains(log.at(log::Level::Info), fmt::format("[1] Sending trigger/awaken attempt {}/5", i)));
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING}));

    // The update still runs: another start is refused, stop_dfu ends it.
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    EXPECT_TRUE(contains(log.at(log::Level::Warn), "[1] start_dfu, while dfu is not available, state: Starting"));
    stop_dfu(kSlave);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    ASSERT_TRUE(port_released(hand.line.path()));
}

// The transfer's callbacks run on a worker thread with the session held: a
// stop_dfu for their own slave from there is refused, and the update goes on.
TEST(DfuOtaModbus, StopFromACallbackOnTheTransferThreadIsRefused) {
    Waits waits;
    LogCapture log;
    ModbusOtaHand hand;
    Recorder::get().on_each_state([](uint8_t slave, uint8_t state) {
        if (state == DFU_STATE_TRANSFER) stop_dfu(slave);
    });
    const Bytes image = random_bytes(800, 6);
    TempFile file(ota_file(image));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kSlave, DFU_STATE_COMPLETED));
    Recorder::get().on_each_state(nullptr);
    EXPECT_EQ(Recorder::get().states(kSlave), kHappyStates);
    EXPECT_EQ(hand.boot.image(), image);
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Error), "[1] stop_dfu called from a firmware-update callback"));
}

// A failure after the begin ends in Aborted, so the next start is not refused.
TEST(DfuOtaModbus, FailureAfterTheBeginAbortsAndTheNextStartRuns) {
    Waits waits;
    LogCapture log;
    CanHand hand(true, std::vector<uint8_t>{kSlave}, HARDWARE_TYPE_VORN1_TOUCH); // no Modbus client
    TempFile file(ota_file(random_bytes(600)));
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    start_dfu(hand.h(), kSlave, file.path().c_str(), 0);
    EXPECT_EQ(Recorder::get().states(kSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED,
                                                                     DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    EXPECT_TRUE(log.at(log::Level::Warn).empty());
    EXPECT_TRUE(hand.can.requests().empty());
    auto failed = with_device(hand.h(), Result<void>(fail("not run")), [&](DeviceContext &ctx) {
        DfuStartCall call(kSlave);
        return start_dfu_operation(ctx, call, file.path(), 0, std::chrono::steady_clock::now());
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "not a Modbus device");
}

// A bad image file is refused before the hand or the link is touched, and
// the handler goes on working.
TEST(DfuOta, BadImageFilesAreRefusedBeforeAnyDeviceIo) {
    Waits waits;
    const std::string dir = ::testing::TempDir();
    TempFile small(ota_file(random_bytes(492)), "small.bin"); // 512 bytes
    TempFile empty_image(ota_file(random_bytes(600), 0, 1, 2), "zero.bin");
    TempFile beyond(ota_file(random_bytes(600), 601, 1, 2), "beyond.bin");
    struct Case {
        std::string path;
        std::string error; // the Error line, "" for none
    };
    const Case cases[] = {
        {"", ""},
        {dir + "no-such-image.bin", ""},
        {dir, "Error loading ota file: Is a directory"},
        {small.path(), "Error loading ota file: File size is too small"},
        {empty_image.path(), "Error loading ota file: OTA image size 0 does not fit a file of 620 bytes"},
        {beyond.path(), "Error loading ota file: OTA image size 601 does not fit a file of 620 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        {
            LogCapture log;
            ModbusOtaHand hand;
            start_dfu(hand.h, kSlave, c.path.c_str(), 0);
            if (!c.error.empty()) {
                EXPECT_TRUE(contains(log.at(log::Level::Error), c.error));
            }
            EXPECT_TRUE(Recorder::get().states(kSlave).empty());
            EXPECT_TRUE(hand.model.log().entries().empty());
            uint16_t value = 0;
            EXPECT_EQ(torva_read_holding_registers(hand.h, kSlave, 1001, 1, &value), 0);
        }
        {
            LogCapture log;
            ProtobufOtaHand hand;
            start_dfu(hand.h, kProtoSlave, c.path.c_str(), 0);
            if (!c.error.empty()) {
                EXPECT_TRUE(contains(log.at(log::Level::Error), c.error));
            }
            EXPECT_TRUE(Recorder::get().states(kProtoSlave).empty());
            EXPECT_TRUE(hand.boot().requests().empty());
            EXPECT_EQ(torva_get_force_level(hand.h, kProtoSlave), FORCE_LEVEL_FULL); // the link is still there
        }
    }
}

// A FIFO with no writer as the image path: refused at once with the file
// error, before any traffic, on every way in (opening it for reading would
// otherwise wait for a writer for ever).
TEST(DfuOta, FifoWithoutAWriterIsRefusedAtOnceOnEveryWayIn) {
    Waits waits;
    const std::string fifo = ::testing::TempDir() + std::to_string(::getpid()) + "_image.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs one start; a start that blocks on the FIFO is freed by a writer and fails the test.
    auto start_at_once = [&](DeviceHandler *h, uint8_t slave) {
        auto started = std::async(std::launch::async, [&] { start_dfu(h, slave, fifo.c_str(), 0); });
        if (started.wait_for(10s) == std::future_status::ready) return true;
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        started.wait();
        return false;
    };
    // The file error at once, no traffic (`quiet`), no state.
    auto refused = [&](DeviceHandler *h, uint8_t slave, const std::string &error, const std::function<bool()> &quiet) {
        LogCapture log;
        EXPECT_TRUE(start_at_once(h, slave));
        EXPECT_TRUE(contains(log.at(log::Level::Error), error)) << error;
        EXPECT_TRUE(quiet()) << "the hand was addressed";
        EXPECT_TRUE(Recorder::get().states(slave).empty());
    };
    const std::string vorn2_error = "Error opening ota file: Illegal seek";
    const std::string vorn1_error = "Error loading ota file: Illegal seek";
    {
        SCOPED_TRACE("Vorn2 on a serial line");
        SerialHand hand;
        refused(hand.h, kSlave, vorn2_error, [&] { return hand.model.log().entries().empty(); });
    }
    for (bool fd : {true, false}) {
        SCOPED_TRACE(fd ? "Vorn2 over CAN FD" : "Vorn2 over CAN 2.0");
        CanHand hand(fd);
        refused(hand.h(), kSlave, vorn2_error, [&] { return hand.can.requests().empty(); });
    }
    {
        SCOPED_TRACE("Vorn1 on a Modbus line");
        ModbusOtaHand hand;
        refused(hand.h, kSlave, vorn1_error, [&] { return hand.model.log().entries().empty(); });
    }
    {
        SCOPED_TRACE("protobuf link");
        ProtobufOtaHand hand;
        refused(hand.h, kProtoSlave, vorn1_error, [&] { return hand.boot().requests().empty(); });
    }
    ::unlink(fifo.c_str());
}

// Whoever is told that the update ended can open its port at once, from the
// Completed callback too.
TEST(DfuOtaModbus, PortIsFreeWhenCompletedIsReported) {
    static std::string path;
    static std::atomic<bool> tried{false}, opened{false};
    tried = false;
    opened = false;
    Waits waits;
    ModbusOtaHand hand;
    path = hand.line.path();
    Recorder::get().on_each_state([](uint8_t, uint8_t state) {
        if (state != DFU_STATE_COMPLETED) return;
        if (DeviceHandler *h = modbus_open(path.c_str(), 115200)) {
            opened = true;
            modbus_close(h);
        }
        tried = true;
    });
    TempFile file(ota_file(random_bytes(700, 3)));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    // The recorder calls the hook after it has recorded the state.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!tried && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tried);
    Recorder::get().on_each_state(nullptr);
    EXPECT_TRUE(opened) << "modbus_open from the Completed callback failed";
    DeviceHandler *after = modbus_open(path.c_str(), 115200);
    EXPECT_NE(after, nullptr);
    modbus_close(after);
}

TEST(DfuOtaProtobuf, PortThatComesBackIsReopenedAndTheUpdateCompletes) {
    // The identity is awaited for a fixed time: a loaded machine (sanitizer
    // builds side by side) may take longer than the quick 300 ms to answer.
    Vorn1Timings t = quick_timings();
    t.hand_info_wait = 1500ms;
    Waits waits(t);
    LogCapture log;
    ProtobufOtaHand hand;
    hand.hand.set_reboot_time(100ms); // a reopen try fails first
    const Bytes image = random_bytes(1200, 5);
    TempFile file(ota_file(image, 0x0105));
    start_dfu(hand.h, kProtoSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kProtoSlave, DFU_STATE_COMPLETED));
    EXPECT_EQ(Recorder::get().states(kProtoSlave), kHappyStates);
    EXPECT_EQ(hand.hand.reboots(), 1u);
    EXPECT_EQ(hand.boot().image(), image);
    EXPECT_EQ(chunks(hand.boot()), (Chunks{{0, 500}, {500, 499}, {999, 201}}));

    // Before the reboot: the hand's identity, then the enter-OTA request, both
    // to the hand by its slave id; after it, the trigger to the motor board.
    const auto requests = hand.boot().requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, OtaKind::HandInfo);
    EXPECT_EQ(requests[1].kind, OtaKind::EnterOta);
    for (int i : {0, 1}) {
        EXPECT_FALSE(requests[i].in_bootloader);
        EXPECT_EQ(requests[i].destination, kProtoSlave);
    }
    EXPECT_EQ(requests[2].kind, OtaKind::EnterOta);
    EXPECT_TRUE(requests[2].in_bootloader);
    EXPECT_EQ(requests[2].destination, 2);
    EXPECT_EQ(requests[2].rate, 115200u);

    const auto info = log.at(log::Level::Info);
    EXPECT_TRUE(contains(info, "SN: VN1-0042, fwVersion: 1.4.2"));
    EXPECT_TRUE(contains(info, "[10] send enter OTA mode command via legacy Protobuf connection"));
    EXPECT_TRUE(contains(info, "waiting for device to reboot and virtual port to re-mount (up to 0s)..."));
    EXPECT_EQ(std::count(info.begin(), info.end(), "Connected to port: " + hand.hand.path()), 2);
    EXPECT_TRUE(contains(log.at(log::Level::Debug),
                         "start_dfu, but is protobuf device, close context and use protobuf dfu"));

    // The handler no longer has its protobuf link, whatever the outcome.
    EXPECT_EQ(torva_get_force_level(hand.h, kProtoSlave), 0);
}

TEST(DfuOtaProtobuf, PortThatNeverComesBackEndsInAborted) {
    Waits waits;
    ProtobufOtaHand hand;
    hand.hand.set_reboot_time(std::nullopt);
    TempFile file(ota_file(random_bytes(600)));
    auto failed = with_device(hand.h, Result<void>(fail("not run")), [&](DeviceContext &ctx) {
        DfuStartCall call(kProtoSlave);
        return start_dfu_operation(ctx, call, file.path(), 0, std::chrono::steady_clock::now());
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to re-open serial port " + hand.hand.path() + " after device reboot");
    EXPECT_EQ(Recorder::get().states(kProtoSlave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
    EXPECT_FALSE(hand.hand.port_present());
    EXPECT_TRUE(of_kind(hand.boot().requests(), OtaKind::FirmwareInfo).empty());
}

// Whatever the hand sends while it reboots and before the trigger is stale:
// not even a frame that says the update is done counts.
TEST(DfuOtaProtobuf, StaleBytesBeforeTheTriggerAreDropped) {
    Vorn1Timings t = quick_timings();
    t.bootloader_wait = 300ms; // the reader takes the stale bytes long before the trigger
    Waits waits(t);
    LogCapture log;
    ProtobufOtaHand hand;
    Bytes noise{0x00, 0x51, 0xFF};
    const Bytes done = sim::OtaBootloader::answer_frame(kSendFwData, pb::OtaStatusEnum::OK_FW_UPDATED, std::nullopt);
    noise.insert(noise.end(), done.begin(), done.end());
    hand.hand.set_boot_noise(noise);
    const Bytes image = random_bytes(700, 9);
    TempFile file(ota_file(image));
    start_dfu(hand.h, kProtoSlave, file.path().c_str(), 0);
    ASSERT_TRUE(Recorder::get().wait_state(kProtoSlave, DFU_STATE_COMPLETED));
    EXPECT_EQ(Recorder::get().states(kProtoSlave), kHappyStates);
    EXPECT_EQ(hand.boot().image(), image);
    EXPECT_TRUE(contains_prefix(log.at(log::Level::Debug),
                                "[10] Discarding pre-trigger stale raw serial data: [00, 51, FF, 51, 78, 56, 46, "));
}

TEST(DfuOtaTransfer, StopEndsTheTransferDespiteFurtherAcknowledgements) {
    Waits waits;
    LogCapture log;
    ModbusOtaHand hand;
    hand.boot.hold_answer(OtaKind::FirmwareData, 2); // the acknowledgement asking for offset 999
    TempFile file(ota_file(random_bytes(2000, 4)));
    start_dfu(hand.h, kSlave, file.path().c_str(), 0);
    ASSERT_TRUE(hand.boot.wait_for([](auto &r) { return of_kind(r, OtaKind::FirmwareData).size() == 2; }, 10s));
    stop_dfu(kSlave);
    // The held acknowledgement and more of them reach a stopped update.
    ASSERT_TRUE(hand.boot.release());
    for (uint32_t offset : {999u, 1498u})
        hand.boot.send_unasked(kSendFwData, pb::OtaStatusEnum::OK_FW_DATA_ACCEPTED, offset);
    hand.boot.send_unasked(kSendFwData, pb::OtaStatusEnum::OK_FW_UPDATED, std::nullopt);
    ASSERT_TRUE(port_released(hand.line.path()));
    EXPECT_EQ(chunks(hand.boot), (Chunks{{0, 500}, {500, 499}}));
    EXPECT_EQ(Recorder::get().states(kSlave),
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    // The port goes before the state is reported; the task ends once it takes the stop.
    EXPECT_TRUE(wait_for_line(log, "收到 abort 信号，listen_serial_stream exiting..."));
}

namespace {

// A host whose progress callback takes 15 ms: every report it got, and the
// progress callbacks begun while its stop_dfu ran.
struct SlowHost {
    static constexpr auto kCallbackTime = 15ms;
    struct Report {
        bool state;
        uint8_t value; // a state
        float progress;
    };
    std::mutex mutex;
    std::vector<Report> reports;
    std::atomic<size_t> progress_done{0};
    std::atomic<bool> stopping{false};
    std::atomic<size_t> begun_while_stopping{0};

    std::vector<Report> seen() {
        std::lock_guard lock(mutex);
        return reports;
    }
};
SlowHost *g_slow = nullptr;

void slow_state(uint8_t slave, uint8_t state) {
    if (slave != kSlave) return;
    std::lock_guard lock(g_slow->mutex);
    g_slow->reports.push_back({true, state, 0});
}

void slow_progress(uint8_t slave, float progress) {
    if (slave != kSlave) return;
    if (g_slow->stopping) ++g_slow->begun_while_stopping;
    {
        std::lock_guard lock(g_slow->mutex);
        g_slow->reports.push_back({false, 0, progress});
    }
    std::this_thread::sleep_for(SlowHost::kCallbackTime); // the host's own work
    ++g_slow->progress_done;
}

} // namespace

// A plain stop_dfu beside a host whose progress callback takes 15 ms, made
// once three values have arrived, while start_dfu still waits after its
// triggers: it returns once the callback under way and its own Aborted are
// through. Progress rises, Aborted is the last report, and nothing comes
// after the stop has returned.
TEST(DfuOtaModbus, StopBesideASlowProgressCallbackWaitsForTheCallbackUnderWayOnly) {
    Vorn1Timings t = quick_timings();
    t.trigger_pause = 3s; // start_dfu has not returned when the stop comes
    Waits waits(t);
    SlowHost host;
    g_slow = &host;
    ModbusOtaHand hand;
    set_dfu_state_callback(&slow_state);
    set_dfu_progress_callback(&slow_progress);
    constexpr size_t kImage = 60000; // 121 chunks
    TempFile file(ota_file(random_bytes(kImage, 21)));
    std::thread starter([&] { start_dfu(hand.h, kSlave, file.path().c_str(), 0); });
    ASSERT_TRUE(eventually([&] { return host.progress_done >= 3; }, 10s));
    host.stopping = true;
    stop_dfu(kSlave);
    host.stopping = false;
    const auto at_return = host.seen();
    starter.join();

    EXPECT_LE(host.begun_while_stopping.load(), 1u) << "stop_dfu waited for more than the callback under way";
    EXPECT_LT(chunks(hand.boot).size(), kImage / 499) << "the transfer was not stopped";
    ASSERT_FALSE(at_return.empty());
    EXPECT_TRUE(at_return.back().state && at_return.back().value == DFU_STATE_ABORTED)
        << "stop_dfu returned before its Aborted was reported";
    std::vector<uint8_t> states;
    float last = 0;
    for (const auto &r : at_return) {
        if (r.state) {
            states.push_back(r.value);
            continue;
        }
        EXPECT_GT(r.progress, last);
        EXPECT_LE(r.progress, 1.0f);
        last = r.progress;
    }
    EXPECT_EQ(states,
              (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED}));
    ASSERT_TRUE(port_released(hand.line.path()));
    EXPECT_FALSE(eventually([&] { return host.seen().size() > at_return.size(); }, 300ms))
        << "a report came after stop_dfu returned";
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
}

// stop_dfu ends each wait of a Vorn1 start at once: the start returns, the
// update ends in Aborted, and no trigger follows a wait that comes before
// the triggers.
TEST(DfuOta, StopEndsEachWaitOfTheStart) {
    struct Case {
        const char *name;
        bool protobuf;
        void (*lengthen)(Vorn1Timings &); // the wait: a minute
        uint64_t wait_secs;
        const char *marker; // the Info line the start logs as the wait begins
        bool trigger_sent;
    };
    const Case cases[] = {
        {"the hand's switch", false, [](Vorn1Timings &t) { t.wait_unit = 60s; }, 1,
         "wait 1s for device to enter OTA mode", false},
        {"the bootloader wait", false, [](Vorn1Timings &t) { t.bootloader_wait = 60s; }, 0,
         "waiting 60.0s for Bootloader to get ready...", false},
        {"a pause between triggers", false, [](Vorn1Timings &t) { t.trigger_pause = 60s; }, 0,
         "[1] Sending trigger/awaken attempt 1/5", true},
        {"the port's return", true, [](Vorn1Timings &t) { t.reopen_pause = 60s; }, 0,
         "waiting for device to reboot and virtual port to re-mount (up to 0s)...", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vorn1Timings t = quick_timings();
        c.lengthen(t);
        Waits waits(t);
        LogCapture log;
        std::optional<ModbusOtaHand> modbus;
        std::optional<ProtobufOtaHand> protobuf;
        DeviceHandler *h = nullptr;
        if (c.protobuf) {
            protobuf.emplace();
            protobuf->hand.set_reboot_time(std::nullopt);
            h = protobuf->h;
        } else {
            modbus.emplace();
            modbus->boot.set_faults(sim::OtaFaults{.silent = true}, -1, OtaKind::EnterOta);
            h = modbus->h;
        }
        const uint8_t slave = c.protobuf ? kProtoSlave : kSlave;
        TempFile file(ota_file(random_bytes(600)));
        auto started = std::async(std::launch::async, [&] { start_dfu(h, slave, file.path().c_str(), c.wait_secs); });
        ASSERT_TRUE(wait_for_line(log, c.marker));
        auto stopped = std::async(std::launch::async, [&] { stop_dfu(slave); });
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop_dfu waited out the start's wait";
        ASSERT_EQ(started.wait_for(20s), std::future_status::ready) << "start_dfu waited out its wait";
        EXPECT_EQ(Recorder::get().states(slave), (std::vector<uint8_t>{DFU_STATE_STARTING, DFU_STATE_ABORTED}));
        const auto info = log.at(log::Level::Info);
        EXPECT_TRUE(contains(info, fmt::format("[{}] start_dfu stopped by stop_dfu", slave)));
        EXPECT_EQ(contains_prefix(info, "[1] Sending trigger/awaken attempt 1/5"), c.trigger_sent);
        EXPECT_FALSE(contains_prefix(info, "[1] Sending trigger/awaken attempt 2/5"));
        EXPECT_TRUE(log.at(log::Level::Error).empty()) << ::testing::PrintToString(log.at(log::Level::Error));
    }
}

namespace {

// The descriptors this process holds open on the device behind `path`.
size_t descriptors_on(const std::string &path) {
    std::error_code ec;
    const auto device = std::filesystem::canonical(path, ec);
    if (ec) return 0;
    size_t n = 0;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
        n += !link_ec && target == device;
    }
    return n;
}

// What the host saw in its Aborted callback.
struct AtAborted {
    std::string path;
    std::atomic<bool> seen{false};
    std::atomic<size_t> descriptors{0};
};
AtAborted *g_at_aborted = nullptr;

} // namespace

// A protobuf hand's start asks the hand for its identity before it begins,
// on the port it opens in place of the handler's link. A stop_dfu made then
// ends that start at once: when Aborted is reported the start holds nothing
// of the port and the handler has its link again (the port has the
// descriptors it had before the start), nothing of the start goes out or
// opens the port after stop_dfu returned, and the handler answers.
TEST(DfuOtaProtobuf, AStartStoppedBeforeItBeganGivesItsHandlerBackAndDoesNothingMore) {
    struct Case {
        const char *name;
        bool stop_once_identity_asked; // else as soon as the handler's link is closed
    };
    const Case cases[] = {{"while the handler's link closes", false}, {"in the identity wait", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vorn1Timings t = quick_timings();
        t.hand_info_wait = 3s; // the stop comes well inside it
        Waits waits(t);
        LogCapture log;
        ProtobufOtaHand hand;
        AtAborted seen;
        seen.path = hand.hand.path();
        g_at_aborted = &seen;
        Recorder::get().on_each_state([](uint8_t slave, uint8_t state) {
            if (slave != kProtoSlave || state != DFU_STATE_ABORTED) return;
            g_at_aborted->descriptors = descriptors_on(g_at_aborted->path);
            g_at_aborted->seen = true;
        });
        ASSERT_EQ(torva_get_force_level(hand.h, kProtoSlave), 3);
        TempFile file(ota_file(random_bytes(600)));

        // The handler's link, and the simulated hand's own hold of its side.
        const size_t descriptors_before = descriptors_on(hand.hand.path());
        const size_t asked_before = of_kind(hand.boot().requests(), OtaKind::HandInfo).size();
        const size_t closes_before = hand.hand.port_uses().front().closes;
        std::thread start([&] { start_dfu(hand.h, kProtoSlave, file.path().c_str(), 0); });
        const bool reached =
            c.stop_once_identity_asked
                ? hand.boot().wait_for([&](auto &r) { return of_kind(r, OtaKind::HandInfo).size() > asked_before; },
                                       10s)
                : eventually([&] { return hand.hand.port_uses().front().closes > closes_before; }, 10s);
        EXPECT_TRUE(reached);
        stop_dfu(kProtoSlave);
        const size_t lines_at_return = log.lines().size();
        start.join();
        Recorder::get().on_each_state(nullptr);
        g_at_aborted = nullptr;

        EXPECT_EQ(Recorder::get().states(kProtoSlave), (std::vector<uint8_t>{DFU_STATE_ABORTED}));
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.descriptors.load(), descriptors_before)
            << "the start still held the port, or the handler had no link";
        // Nothing of the start after the stop's return: no port opened, nothing written.
        const auto lines = log.lines();
        for (size_t i = lines_at_return; i < lines.size(); ++i)
            for (const char *start_work : {"opening serial_port: ", "Connected to port: ", "serial_write "})
                EXPECT_FALSE(lines[i].message.starts_with(start_work)) << lines[i].message;
        EXPECT_TRUE(contains(log.at(log::Level::Info), "[10] start_dfu stopped by stop_dfu before the update began"));
        EXPECT_TRUE(of_kind(hand.boot().requests(), OtaKind::EnterOta).empty());
        EXPECT_EQ(hand.hand.reboots(), 0u);
        // The handler goes on answering, and its close frees the port.
        EXPECT_EQ(torva_get_force_level(hand.h, kProtoSlave), 3);
        protobuf_close(hand.h);
        hand.h = nullptr;
        EXPECT_TRUE(SerialPort::open_low_latency(hand.hand.path(), 115200)) << "the port is still held";
    }
}

namespace {

// What the host's Starting callback met when it called the update's own handler.
struct AtStarting {
    DeviceHandler *h = nullptr;
    std::thread::id start_thread;
    std::atomic<bool> called{false};
    std::atomic<bool> on_start_thread{false};
    std::atomic<int> protocol{-1};
};
AtStarting *g_at_starting = nullptr;

} // namespace

// The Starting callback runs on the thread that called start_dfu, which
// holds the update's handler then, on all five ways: a blocking call on that
// handler from it is refused at once, with its Error line and its failure
// value, instead of waiting for itself.
TEST(DfuCallbacks, StartingRunsOnTheStartsThreadWhichHoldsTheHandler) {
    enum class Way : uint8_t { Vorn2Modbus, Vorn2Can2, Vorn2CanFd, Vorn1Modbus, Protobuf };
    for (Way way : {Way::Vorn2Modbus, Way::Vorn2Can2, Way::Vorn2CanFd, Way::Vorn1Modbus, Way::Protobuf}) {
        SCOPED_TRACE(static_cast<int>(way));
        Waits waits;
        LogCapture log;
        std::optional<SerialHand> vorn2_serial;
        std::optional<CanHand> vorn2_can;
        std::optional<ModbusOtaHand> vorn1;
        std::optional<ProtobufOtaHand> protobuf;
        DeviceHandler *h = nullptr;
        uint8_t slave = kSlave;
        switch (way) {
        case Way::Vorn2Modbus: h = vorn2_serial.emplace().h; break;
        case Way::Vorn2Can2: h = vorn2_can.emplace(false).h(); break;
        case Way::Vorn2CanFd: h = vorn2_can.emplace(true).h(); break;
        case Way::Vorn1Modbus: h = vorn1.emplace().h; break;
        case Way::Protobuf:
            h = protobuf.emplace().h;
            slave = kProtoSlave;
            break;
        }
        const bool vorn2 = vorn2_serial || vorn2_can;
        TempFile file(vorn2 ? random_bytes(200) : ota_file(random_bytes(600)));
        AtStarting seen;
        seen.h = h;
        seen.start_thread = std::this_thread::get_id();
        g_at_starting = &seen;
        Recorder::get().on_each_state([](uint8_t, uint8_t state) {
            if (state != DFU_STATE_STARTING || g_at_starting->called) return;
            g_at_starting->on_start_thread = std::this_thread::get_id() == g_at_starting->start_thread;
            g_at_starting->protocol = torva_get_protocol_type(g_at_starting->h);
            g_at_starting->called = true;
        });
        start_dfu(h, slave, file.path().c_str(), 0);
        Recorder::get().on_each_state(nullptr);
        g_at_starting = nullptr;
        stop_dfu(slave); // a serial transfer may still run

        ASSERT_TRUE(seen.called);
        EXPECT_TRUE(seen.on_start_thread);
        EXPECT_EQ(seen.protocol.load(), PROTOCOL_TYPE_MODBUS) << "not the failure value";
        EXPECT_TRUE(contains(log.at(log::Level::Error),
                             "Blocking call on a device handler from inside one of its own operations would deadlock"));
    }
}

// The statuses the hand answers instead of the expected ones.
TEST(DfuOtaTransfer, ErrorStatuses) {
    using S = pb::OtaStatusEnum;
    struct Case {
        const char *name;
        std::function<void(sim::OtaBootloader &)> arm;
        bool bad_crc;                  // the trailer's CRC does not match the image
        std::vector<uint8_t> states;   // every state reported
        Chunks chunks;                 // every chunk sent
        std::string line;              // a line that must be logged (any level)
    };
    const std::vector<uint8_t> aborted_in_transfer{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER,
                                                   DFU_STATE_ABORTED};
    const Case cases[] = {
        {"an error status with an offset resends that chunk",
         [](auto &b) { b.set_faults(sim::OtaFaults{.repeat = true}, 1, OtaKind::FirmwareData); }, false, kHappyStates,
         {{0, 500}, {0, 499}, {499, 101}}, "Device send FW data, cmd_status, 10"},
        {"a wrong image CRC fails the update", [](auto &) {}, true, aborted_in_transfer,
         {{0, 500}, {500, 100}}, "[1] OTA failed, cmd_code: OtacmdSendFwData, status: ErrFwCrcCheck"},
        {"OTA disabled ends the update at its first answer",
         [](auto &b) { b.set_faults(sim::OtaFaults{.status = S::FATAL_OTA_DISABLED}, 1, OtaKind::EnterOta); }, false,
         {DFU_STATE_STARTING, DFU_STATE_ABORTED}, {},
         "[1] OTA failed, cmd_code: OtacmdEnterOta, status: FatalOtaDisabled"},
        {"a chunk beyond the image aborts",
         [](auto &b) { b.set_faults(sim::OtaFaults{.offset = 601}, 1, OtaKind::FirmwareData); }, false,
         aborted_in_transfer, {{0, 500}}, "Failed to read OTA data: OTA offset 601 exceeds image size 600"},
        {"refused firmware information sends nothing",
         [](auto &b) { b.set_faults(sim::OtaFaults{.status = 99}, 1, OtaKind::FirmwareInfo); }, false,
         {DFU_STATE_STARTING, DFU_STATE_STARTED}, {}, "Device failed to validate FW info, err"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Waits waits;
        LogCapture log;
        ModbusOtaHand hand;
        c.arm(hand.boot);
        const Bytes image = random_bytes(600, 2);
        TempFile file(c.bad_crc ? ota_file(image, 600, 1, 0x12345678) : ota_file(image));
        start_dfu(hand.h, kSlave, file.path().c_str(), 0);
        if (c.states.back() == DFU_STATE_STARTED) {
            // Nothing ends this one: wait for the answer that is logged.
            ASSERT_TRUE(hand.boot.wait_for([](auto &r) { return !of_kind(r, OtaKind::FirmwareInfo).empty(); }, 10s));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!contains(log.at(log::Level::Info), c.line) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
        } else {
            ASSERT_TRUE(Recorder::get().wait_state(kSlave, c.states.back()));
            ASSERT_TRUE(port_released(hand.line.path())); // nothing can follow
        }
        EXPECT_EQ(Recorder::get().states(kSlave), c.states);
        EXPECT_EQ(chunks(hand.boot), c.chunks);
        auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto &l) { return l.message == c.line; })) << c.line;
    }
}

// The OTA transfer task alone, for slave 1: a port on a pseudo-terminal to
// write to, a 600-byte image, and a session in Transfer whose states are kept.
struct TransferRig {
    TransferRig() {
        session->state_hook = std::make_shared<const DfuStateHook>([this](torva::DfuState s) { seen.push_back(s); });
        session->state = torva::DfuState::Transfer;
        session->abort_token = abort;
    }
    // Runs the task over `stream` until it ends; false when the set-up failed.
    bool run(proto::MessageStream stream) {
        auto port = TransferPort::open(line.path(), 115200);
        auto ota = load_ota_file(file.path());
        if (!port || !ota) return false;
        handle_protobuf_dfu_resp(
            OtaTransferInputs{std::move(stream), std::move(*ota), abort.get_token(), session, *port, 1, 0ms});
        return true;
    }
    // Whether the task wrote nothing to the hand.
    bool sent_nothing() const {
        uint8_t sent[64];
        return ::read(line.master_fd(), sent, sizeof sent) < 1;
    }

    sim::PtyLine line;
    TempFile file{ota_file(random_bytes(600))};
    std::shared_ptr<DfuSession> session = std::make_shared<DfuSession>();
    std::vector<torva::DfuState> seen;
    std::stop_source abort;
};

// Responses already queued when the update ends are not handled: they move
// no state and send nothing.
TEST(DfuOtaTransfer, RepliesQueuedAfterTheEndAreNotHandled) {
    using S = pb::OtaStatusEnum;
    LogCapture log;
    TransferRig rig;
    proto::MsgParser parser("1", proto::ParserType::Torva);
    auto stream = parser.subscribe();
    for (const Bytes &frame : {sim::OtaBootloader::answer_frame(kSendFwData, S::OK_FW_UPDATED, std::nullopt),
                               sim::OtaBootloader::answer_frame(kSendFwData, S::FATAL_OTA_DISABLED, std::nullopt),
                               sim::OtaBootloader::answer_frame(kSendFwData, S::OK_FW_DATA_ACCEPTED, 500u),
                               sim::OtaBootloader::answer_frame(kEnterOta, S::OK_ENTER_OTA_PREP, std::nullopt)})
        parser.push_data("1", frame);
    ASSERT_TRUE(rig.run(std::move(stream)));
    EXPECT_EQ(rig.seen, (std::vector<torva::DfuState>{torva::DfuState::Completed}));
    EXPECT_TRUE(rig.sent_nothing()) << "a request went out";
    EXPECT_TRUE(contains(log.at(log::Level::Info), "OTA finished"));
    EXPECT_FALSE(contains_prefix(log.at(log::Level::Error), "[1] OTA failed"));
}

// The transfer task ends when the hand's replies end (its port failed) or
// were lost: a running update ends in Aborted with an Error line, so the host
// hears of it and may start again; one already stopped is left as it is.
TEST(DfuOtaTransfer, RepliesThatEndOrAreLostAbortARunningUpdate) {
    using S = pb::OtaStatusEnum;
    struct Case {
        const char *name;
        size_t frames_queued; // acknowledgements pushed before the parser goes
        bool stopped;         // stop_dfu came first
        std::vector<torva::DfuState> states;
        std::string error; // "" for none
    };
    const Case cases[] = {
        {"the stream ends", 0, false, {torva::DfuState::Aborted},
         "[1] OTA transfer ended before the update finished: the hand's replies stopped (its port failed)"},
        {"replies are lost", proto::kParserChannelCapacity + 5, false, {torva::DfuState::Aborted},
         "[1] OTA transfer ended before the update finished: replies were lost"},
        {"the stream ends after a stop", 0, true, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferRig rig;
        if (c.stopped) rig.abort.request_stop();
        auto parser = std::make_unique<proto::MsgParser>("1", proto::ParserType::Torva);
        auto stream = parser->subscribe();
        const Bytes ack = sim::OtaBootloader::answer_frame(kSendFwData, S::OK_FW_DATA_ACCEPTED, 0u);
        for (size_t i = 0; i < c.frames_queued; ++i)
            parser->push_data("1", ack);
        parser.reset(); // the reader is gone
        ASSERT_TRUE(rig.run(std::move(stream)));
        EXPECT_EQ(rig.seen, c.states);
        const auto errors = log.at(log::Level::Error);
        if (c.error.empty())
            EXPECT_TRUE(errors.empty());
        else
            EXPECT_TRUE(contains(errors, c.error)) << c.error;
        EXPECT_TRUE(rig.sent_nothing()) << "a request went out";
    }
}

TEST(DfuOta, ReopenTriesFollowTheWaitSeconds) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 15}, {1, 15}, {3, 15}, {4, 20}, {10, 50},
                                                   {UINT64_MAX, UINT64_MAX}};
    for (auto [wait_secs, tries] : cases)
        EXPECT_EQ(vorn1_reopen_tries(wait_secs), tries) << wait_secs;
}
