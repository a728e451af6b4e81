// The bootloader of the simulated Vorn1 hands, which take their firmware as
// protobuf OTA messages, and the protobuf hand that reboots into it.
//
// OtaBootloader answers the OTA requests of one hand's motor board: the
// enter-OTA request (OK_ENTER_OTA_PREP), the firmware information
// (OK_FW_INFO, asking for offset 0) and each firmware chunk
// (OK_FW_DATA_ACCEPTED, asking for the next offset). Chunks are taken only in
// order; a chunk elsewhere is answered with ERR_FW_DATA_OFFSET and the offset
// wanted. Once the image is complete it checks the image against the CRC of
// the firmware information (bootloader_image_crc) and answers OK_FW_UPDATED,
// or ERR_FW_CRC_CHECK. It is reached two ways:
//
//   // A Vorn1 hand on a Modbus RTU line: holding register 900 := 1 enters it.
//   sim::OtaBootloader boot(model, 1);
//   line.set_bootloader(&boot);
//
//   // A protobuf hand: its port (a link to a pseudo-terminal) goes away when
//   // the hand is told to enter OTA mode and comes back to the bootloader.
//   sim::ProtoOtaHand hand(model, 10);
//   auto *h = protobuf_open(hand.path().c_str(), 10, 115200);
//
// Every request is logged; the fault knobs change, hold or drop answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/hand_model.h"
#include "sim/pty_line.h"
#include "sim/serial_bootloader.h"

namespace torva::sim {

// What a request asked.
enum class OtaKind : uint8_t { HandInfo, EnterOta, FirmwareInfo, FirmwareData, Other };

// One request as the hand received it.
struct OtaRequest {
    OtaKind kind = OtaKind::Other;
    bool in_bootloader = false; // false: received by the application, before the reboot
    uint8_t source = 0;
    uint8_t destination = 0;
    uint32_t rate = 0;     // the line's rate in bit/s
    uint32_t offset = 0;   // FirmwareData
    size_t length = 0;     // FirmwareData: image bytes carried
    uint32_t version = 0;  // FirmwareInfo
    uint32_t size = 0;     // FirmwareInfo
    uint32_t crc32 = 0;    // FirmwareInfo
};

// What the bootloader does wrong when it answers.
struct OtaFaults {
    bool silent = false;            // no answer
    std::optional<int> status{};    // the answer's cmd_status replaced
    std::optional<uint32_t> offset{}; // the offset the answer asks for replaced
    bool repeat = false;            // a chunk is refused (ERR_FW_DATA_OFFSET) and asked for again
    std::vector<uint8_t> garbage{}; // bytes before the answer
    bool split = false;             // the answer in two writes
};

class OtaBootloader : public SerialBootloader {
  public:
    // The hand `slave` of `model`, which must outlive the bootloader.
    OtaBootloader(HandModel &model, uint8_t slave);
    OtaBootloader(const OtaBootloader &) = delete;
    OtaBootloader &operator=(const OtaBootloader &) = delete;

    // Arms `faults` for the next `times` answers (-1: until changed) to
    // requests of kind `on` (nullopt: any kind).
    void set_faults(OtaFaults faults, int times = -1, std::optional<OtaKind> on = std::nullopt);
    // The status of the answer that ends an update, in place of the CRC check's.
    void set_done_status(std::optional<int> status);
    // Keeps the answers to the `n`-th request of `kind` (1 = the first) the
    // bootloader receives from now on until release().
    void hold_answer(OtaKind kind, size_t n);
    bool release();

    bool active() const;
    // The image received (the size the firmware information announced, unreceived bytes 0).
    std::vector<uint8_t> image() const;
    // Updates that ended with OK_FW_UPDATED.
    size_t finished() const;
    std::vector<OtaRequest> requests() const;
    bool wait_for(const std::function<bool(const std::vector<OtaRequest> &)> &pred, Clock::duration timeout) const;
    // Puts an answer on the bootloader's line now, as if the hand sent it unasked.
    void send_unasked(int cmd, int status, std::optional<uint32_t> offset);

    // An answer frame (motor board to app) as the bootloader sends it.
    static std::vector<uint8_t> answer_frame(int cmd, int status, std::optional<uint32_t> offset);

    // ---- carriers ----------------------------------------------------------
    void observe(const LoggedRequest &request) override;
    bool serial_active() const override;
    void serial_input(std::span<const uint8_t> bytes, PtyLine &line, uint32_t rate) override;
    // The hand has rebooted into its bootloader on `line`.
    void enter(PtyLine &line);
    // A request frame the hand's application received (before the reboot).
    void log_application_request(OtaRequest request);

  private:
    struct Answer {
        std::vector<uint8_t> bytes; // frames, with any garbage before them
        bool split = false;
    };

    void handle(uint8_t source, uint8_t destination, std::span<const uint8_t> payload, uint32_t rate);
    OtaFaults take_faults(OtaKind kind);
    void write(const Answer &answer);

    HandModel &model_;
    const uint8_t slave_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool active_ = false;
    PtyLine *line_ = nullptr;
    std::vector<uint8_t> in_;
    std::vector<OtaRequest> log_;
    OtaKind hold_kind_ = OtaKind::Other;
    size_t hold_at_ = 0;
    size_t hold_seen_ = 0;
    std::vector<Answer> held_;
    OtaFaults faults_;
    int fault_uses_ = 0;
    std::optional<OtaKind> fault_kind_;
    std::optional<int> done_status_;
    bool upgrading_ = false;
    uint32_t size_ = 0, crc_ = 0, expected_ = 0;
    std::vector<uint8_t> image_;
    size_t finished_ = 0;
    std::mutex write_mutex_; // whole answers never interleave
};

// A Vorn1 protobuf hand on a pseudo-terminal behind a link of its own. It
// answers the hand-information request with the model's identity (and the
// force level full); the
// enter-OTA request makes it reboot: the link goes away and, after the
// reboot time, points to a new pseudo-terminal (another device node, as a
// re-enumerated USB serial device gets) on which the bootloader answers.
//
// The hand watches who opens its pseudo-terminals (port_uses):
//
//   auto uses = hand.port_uses();   // [0] the application's, [1] the bootloader's
//   EXPECT_EQ(uses[1].closes, 0u);  // nobody opened and let go of it meanwhile
class ProtoOtaHand {
  public:
    ProtoOtaHand(HandModel &model, uint8_t slave);
    ~ProtoOtaHand();
    ProtoOtaHand(const ProtoOtaHand &) = delete;
    ProtoOtaHand &operator=(const ProtoOtaHand &) = delete;

    // The port the library opens (a link to the current pseudo-terminal).
    const std::string &path() const { return link_; }
    OtaBootloader &boot() { return boot_; }

    // How long the port stays away after the enter-OTA request (nullopt: it never comes back).
    void set_reboot_time(std::optional<std::chrono::milliseconds> gap);
    // Bytes the bootloader puts on its new port at once, before anyone reads it.
    void set_boot_noise(std::vector<uint8_t> bytes);
    // The next reboots' new pseudo-terminals are made without their link
    // until release_link(), as the kernel makes a re-enumerated device's node
    // before udev links it.
    void hold_link();
    // Makes the held link (and stops holding); false when no node waits for one.
    bool release_link();
    // The pseudo-terminal the hand is back on while its link is held.
    std::optional<std::string> unlinked_node() const;
    // Whether the port is there now.
    bool port_present() const;
    size_t reboots() const;

    // A pseudo-terminal the hand was reached on, and the opens and closes of
    // its slave side by others (the hand's own open is not counted) while the
    // hand kept it: until the reboot that took it away, or until now. They are
    // seen through inotify, which merges an event into an identical one still
    // unread before it: two opens in a row with no close between may count as one.
    struct PortUse {
        std::string device;
        size_t opens = 0;
        size_t closes = 0;
    };
    // The application's pseudo-terminal first, then one per reboot.
    std::vector<PortUse> port_uses() const;

  private:
    void run(std::stop_token stop);
    void application_input(std::span<const uint8_t> bytes);
    void reboot();
    void come_back();
    // Starts counting the opens of `line`'s slave side (mutex_ held); false
    // when the watch could not be set.
    bool watch_locked(const PtyLine &line);
    // Counts the opens and closes seen so far (mutex_ held).
    void take_port_events_locked() const;

    HandModel &model_;
    const uint8_t slave_;
    OtaBootloader boot_;
    std::string dir_;
    std::string link_;

    mutable std::mutex mutex_;
    std::optional<std::chrono::milliseconds> reboot_time_{std::chrono::milliseconds(30)};
    std::vector<uint8_t> boot_noise_;
    bool hold_link_ = false;
    std::optional<std::string> unlinked_; // the node back without its link
    size_t reboots_ = 0;
    bool present_ = false;
    int watch_fd_ = -1;                       // inotify
    int watch_ = -1;                          // the watch on the current pseudo-terminal
    mutable std::vector<PortUse> uses_;       // the last one is watch_'s while it is set

    // Used by the hand's thread only.
    std::unique_ptr<PtyLine> line_;
    std::unique_ptr<PtyLine> retired_; // the line a reboot took away, until its turn ends
    std::vector<uint8_t> app_in_;
    bool in_bootloader_ = false;
    Clock::time_point back_at_ = Clock::time_point::max();
    int wake_fd_ = -1;
    std::jthread thread_;
};

} // namespace torva::sim
