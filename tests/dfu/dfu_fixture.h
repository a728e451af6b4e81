// Firmware-update tests: the host's state and progress callbacks, image files,
// and a simulated hand with its bootloader on each carrier.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dfu/vorn2_update.h"
#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "serial/serial_port.h"
#include "sim/can_sim.h"
#include "sim/dfu_bootloader.h"
#include "sim/hand_model.h"
#include "sim/ota_bootloader.h"
#include "sim/rtu_server.h"

namespace torva::dfu_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing_support::LogCapture;

// What the host's firmware-update callbacks received.
class Recorder {
  public:
    static Recorder &get() {
        static Recorder r;
        return r;
    }
    void install() {
        set_dfu_state_callback(&on_state);
        set_dfu_progress_callback(&on_progress);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        states_.clear();
        progress_.clear();
    }
    std::vector<uint8_t> states(uint8_t slave) const { return of_slave(states_, slave); }
    std::vector<float> progress(uint8_t slave) const { return of_slave(progress_, slave); }
    // Waits until `slave` was reported in `state`.
    bool wait_state(uint8_t slave, uint8_t state, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(states_.begin(), states_.end(),
                               [&](auto e) { return e.first == slave && e.second == state; });
        });
    }
    // Called on each state with the recorder unlocked (nullptr: nothing).
    void on_each_state(void (*hook)(uint8_t slave, uint8_t state)) {
        std::lock_guard lock(mutex_);
        hook_ = hook;
    }

  private:
    template <typename V>
    std::vector<V> of_slave(const std::vector<std::pair<uint8_t, V>> &events, uint8_t slave) const {
        std::lock_guard lock(mutex_);
        std::vector<V> out;
        for (auto [s, v] : events)
            if (s == slave) out.push_back(v);
        return out;
    }
    static void on_state(uint8_t slave, uint8_t state) {
        auto &r = get();
        void (*hook)(uint8_t, uint8_t) = nullptr;
        {
            // Notified under the lock: a waiter that returns (and a test that
            // ends) finds the recorder no longer in use by this call.
            std::lock_guard lock(r.mutex_);
            r.states_.emplace_back(slave, state);
            hook = r.hook_;
            r.changed_.notify_all();
        }
        if (hook) hook(slave, state);
    }
    static void on_progress(uint8_t slave, float value) {
        auto &r = get();
        std::lock_guard lock(r.mutex_);
        r.progress_.emplace_back(slave, value);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<uint8_t, uint8_t>> states_;
    std::vector<std::pair<uint8_t, float>> progress_;
    void (*hook_)(uint8_t, uint8_t) = nullptr;
};

inline sim::DfuFaults make_faults(const std::function<void(sim::DfuFaults &)> &set) {
    sim::DfuFaults f;
    set(f);
    return f;
}

inline Bytes random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// An OTA image file: `image`, then a trailer with the given size, version
// and CRC (the bytes no one reads filled with 0xEE).
inline Bytes ota_file(const Bytes &image, uint32_t size, uint16_t version, uint32_t crc) {
    Bytes f = image;
    Bytes trailer(20, 0xEE);
    for (int i = 0; i < 4; ++i)
        trailer[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    trailer[10] = static_cast<uint8_t>(version >> 8);
    trailer[11] = static_cast<uint8_t>(version);
    for (int i = 0; i < 4; ++i)
        trailer[16 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    f.insert(f.end(), trailer.begin(), trailer.end());
    return f;
}

// An OTA image file whose trailer describes `image` as the simulated bootloader checks it.
inline Bytes ota_file(const Bytes &image, uint16_t version = 0x0102) {
    return ota_file(image, static_cast<uint32_t>(image.size()), version, sim::bootloader_image_crc(image));
}

// A file in the test's temporary directory, removed afterwards.
class TempFile {
  public:
    explicit TempFile(const Bytes &content, std::string name = "image.bin") {
        path_ = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // A sparse file of `size` bytes.
    static TempFile sparse(uint64_t size, std::string name) {
        TempFile f(Bytes{}, std::move(name));
        EXPECT_EQ(::truncate(f.path_.c_str(), static_cast<off_t>(size)), 0);
        return f;
    }
    TempFile(TempFile &&o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline constexpr uint8_t kSlave = 1;

// The states of an update that runs to its end.
inline const std::vector<uint8_t> kHappyStates{DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER,
                                               DFU_STATE_COMPLETED};

// A Vorn2 hand on a Modbus RTU line (pseudo-terminal), with its bootloader;
// its handler opened at `rate` bit/s.
struct SerialHand {
    explicit SerialHand(uint8_t slave = kSlave, uint8_t hardware_type = HARDWARE_TYPE_VORN2_BASIC,
                        uint32_t rate = 460800)
        : slave(slave), hardware_type(hardware_type), rate(rate) {
        model.add_slave(slave, hardware_type);
        line.set_bootloader(&boot);
        h = open();
        Recorder::get().clear();
        Recorder::get().install();
    }
    ~SerialHand() {
        boot.release_all(); // a held reply goes out before the line closes
        modbus_close(h);
    }
    SerialHand(const SerialHand &) = delete;
    SerialHand &operator=(const SerialHand &) = delete;

    // A new handler on the line, as a host opens one after an update.
    DeviceHandler *open() const {
        auto *handler = modbus_open(line.path().c_str(), rate);
        EXPECT_NE(handler, nullptr);
        torva_set_hardware_type(handler, slave, hardware_type);
        return handler;
    }

    // The RS-485 rate code the hand reports (holding register 1001).
    void set_rate_code(uint16_t code) { model.set(slave, sim::Bank::Holding, 1001, code); }

    uint8_t slave;
    uint8_t hardware_type;
    uint32_t rate;
    sim::HandModel model;
    sim::DfuBootloader boot{model};
    sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
};

// A Vorn2 hand behind the host's CAN callbacks (CAN 2.0 or CAN FD), with its bootloader.
struct CanHand {
    CanHand(bool fd, std::vector<uint8_t> slaves, uint8_t hardware_type = HARDWARE_TYPE_VORN2_BASIC)
        : fd(fd), can(model, fd ? sim::CanSim::Personality::CanFd : sim::CanSim::Personality::Can2) {
        for (uint8_t s : slaves)
            model.add_slave(s, hardware_type);
        can.set_bootloader(&boot);
        can.install_host_callbacks();
        Recorder::get().clear();
        Recorder::get().install();
        for (uint8_t s : slaves)
            handlers.push_back(open(s, hardware_type));
    }
    CanHand(bool fd, uint8_t slave = kSlave) : CanHand(fd, std::vector<uint8_t>{slave}) {}
    ~CanHand() {
        boot.release_all();
        for (auto *h : handlers)
            close_device_handler(h, fd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN);
    }
    CanHand(const CanHand &) = delete;
    CanHand &operator=(const CanHand &) = delete;

    DeviceHandler *open(uint8_t slave, uint8_t hardware_type) {
        auto *h =
            init_device_handler_with_hw_type(fd ? PROTOCOL_TYPE_CANFD : PROTOCOL_TYPE_CAN, 1, slave, hardware_type);
        EXPECT_NE(h, nullptr);
        return h;
    }
    DeviceHandler *h() const { return handlers.front(); }

    // TransferData commands the bootloader received for `slave`: image bytes of each.
    std::vector<size_t> chunk_lengths(uint8_t slave) const {
        std::vector<size_t> out;
        for (auto &c : boot.commands())
            if (c.slave == slave && c.code == 0xF2) out.push_back(c.length);
        return out;
    }

    bool fd;
    sim::HandModel model;
    sim::DfuBootloader boot{model};
    sim::CanSim can;
    std::vector<DeviceHandler *> handlers;
};

// A Vorn1 hand on a Modbus RTU line with its OTA bootloader.
struct ModbusOtaHand {
    explicit ModbusOtaHand(uint8_t hardware_type = HARDWARE_TYPE_VORN1_BASIC) : boot(model, kSlave) {
        model.add_slave(kSlave, hardware_type);
        line.set_bootloader(&boot);
        h = modbus_open(line.path().c_str(), 115200);
        EXPECT_NE(h, nullptr);
        torva_set_hardware_type(h, kSlave, hardware_type);
        Recorder::get().clear();
        Recorder::get().install();
    }
    ~ModbusOtaHand() {
        boot.release();
        stop_dfu(kSlave);
        modbus_close(h);
    }
    ModbusOtaHand(const ModbusOtaHand &) = delete;
    ModbusOtaHand &operator=(const ModbusOtaHand &) = delete;

    sim::HandModel model;
    sim::OtaBootloader boot;
    sim::RtuServer line{model};
    DeviceHandler *h = nullptr;
};

// Waits until the library has let go of the port (no reader, no writer left).
inline bool port_released(const std::string &path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (SerialPort::open_low_latency(path, 115200)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Shorter waits for GetInfo to a hand that did not answer the bootloader switch.
class QuickGetInfo {
  public:
    QuickGetInfo() { set_vorn2_timings({.get_info_wait = 300ms, .get_info_tries = 3}); }
    ~QuickGetInfo() { set_vorn2_timings({}); }
    QuickGetInfo(const QuickGetInfo &) = delete;
    QuickGetInfo &operator=(const QuickGetInfo &) = delete;
};

// Waits until `log` holds a line that starts with `prefix`.
inline bool wait_for_line(const LogCapture &log, const std::string &prefix, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto &l : log.lines())
            if (l.message.starts_with(prefix)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

inline bool contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline bool contains_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
}

} // namespace torva::dfu_test
