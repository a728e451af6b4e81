// Simulated hands on pseudo-terminals, listed as USB serial ports with chosen
// ids, and the simulated maker's USB adapter, for the discovery tests.
//
//   RtuHand hand(126, HARDWARE_TYPE_VORN2_BASIC);
//   ListedPorts listed({usb_port(hand.path())});   // a CP210x bridge
//   CDeviceConfig *found = auto_detect_modbus_vorn2(nullptr, 1);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/log_capture.h"
#include "qv_torva_sdk.h"
#include "serial/port_list.h"
#include "sim/hand_model.h"
#include "sim/proto_server.h"
#include "sim/rtu_server.h"
#include "sim/usb_can_sim.h"

namespace torva::discovery_test {

using torva::testing_support::LogCapture;

// A USB serial port entry; the ids default to a CP210x bridge (known).
inline SerialPortEntry usb_port(std::string name, uint16_t vid = 0x10C4, uint16_t pid = 0xEA60) {
    return usb_serial_port(std::move(name), vid, pid);
}

// The port enumerator lists `entries` for the life of the object.
class ListedPorts {
  public:
    explicit ListedPorts(std::vector<SerialPortEntry> entries) {
        set_port_enumerator([entries] { return Result<std::vector<SerialPortEntry>>(entries); });
    }
    ~ListedPorts() { set_port_enumerator(nullptr); }
    ListedPorts(const ListedPorts &) = delete;
    ListedPorts &operator=(const ListedPorts &) = delete;
};

// Hands on a Modbus RTU line. With `own_rate` set, a hand answers only while
// the line runs at that rate.
struct RtuHand {
    explicit RtuHand(std::vector<uint8_t> slaves, uint32_t own_rate = 0,
                     const char *serial_number = "QVXR2401001", uint8_t hardware_type = HARDWARE_TYPE_VORN2_BASIC) {
        for (uint8_t s : slaves) {
            model.add_slave(s, hardware_type);
            model.set_identity(s, {serial_number, "V2.1.0", 2, 0});
            model.set_own_rate(s, own_rate);
        }
    }
    explicit RtuHand(uint8_t slave, uint32_t own_rate = 0) : RtuHand(std::vector<uint8_t>{slave}, own_rate) {}
    const std::string &path() const { return line.path(); }

    // (line rate, slave id) of every serial-number read the line carried.
    std::vector<std::pair<uint32_t, uint8_t>> serial_number_reads() const {
        std::vector<std::pair<uint32_t, uint8_t>> out;
        for (auto &e : model.log().entries())
            if (e.function == 4 && e.address == sim::kSerialNumberRegister) out.emplace_back(e.rate, e.slave);
        return out;
    }
    // Line rates of every request, in order.
    std::vector<uint32_t> request_rates() const {
        std::vector<uint32_t> out;
        for (auto &e : model.log().entries()) out.push_back(e.rate);
        return out;
    }

    sim::HandModel model;
    sim::RtuServer line{model};
};

// The protobuf hand the probe asks for: slave 10.
struct ProtoHand {
    ProtoHand() { model.add_slave(10, HARDWARE_TYPE_VORN1_PROTOBUF); }
    const std::string &path() const { return server.path(); }
    sim::HandModel model;
    sim::ProtoServer server{model, 10};
};

// A CDeviceConfig as values, the record released.
struct Config {
    int protocol = 0;
    std::string port;
    uint32_t baudrate = 0;
    int slave_id = 0;
    bool operator==(const Config &) const = default;
};
inline std::optional<Config> take(CDeviceConfig *c) {
    if (c == nullptr) return std::nullopt;
    Config out{c->protocol, c->port_name ? c->port_name : "(null)", c->baudrate, c->slave_id};
    free_device_config(c);
    return out;
}
inline void PrintTo(const Config &c, std::ostream *os) {
    *os << "{" << c.protocol << ", " << c.port << ", " << c.baudrate << ", " << c.slave_id << "}";
}

// The maker's adapter with nothing attached unless a test attaches it: no
// test reaches the machine's real USB.
struct MakerAdapter {
    MakerAdapter() { usb.set_devices({}); }
    void attach(uint8_t channels = 2) {
        sim::SimUsbDevice d;
        d.device_config[3] = static_cast<uint8_t>(channels - 1);
        usb.set_devices({d});
    }
    // The data rates (bit/s) a channel was set to, in order.
    std::vector<uint32_t> data_rates(uint8_t channel) const {
        constexpr uint8_t kDataBitTimingRequest = 7;
        std::vector<uint32_t> out;
        for (const auto &c : usb.control_requests()) {
            if (c.request != kDataBitTimingRequest || c.value != channel || c.data.size() < 20) continue;
            auto word = [&](size_t i) {
                return uint32_t{c.data[i]} | uint32_t{c.data[i + 1]} << 8 | uint32_t{c.data[i + 2]} << 16 |
                       uint32_t{c.data[i + 3]} << 24;
            };
            out.push_back(80'000'000 / (word(16) * (1 + word(0) + word(4) + word(8))));
        }
        return out;
    }
    sim::UsbCanSim usb;
};

// A CDetectedDevice as values.
struct Record {
    int protocol;
    std::string port;
    int slave_id;
    uint32_t baudrate, data_baudrate;
    int hardware_type, sku_type;
    std::optional<std::string> serial_number, firmware_version;
    bool operator==(const Record &) const = default;
};

inline void PrintTo(const Record &r, std::ostream *os) {
    *os << "{" << r.protocol << ", " << r.port << ", " << r.slave_id << ", " << r.baudrate << ", " << r.data_baudrate
        << ", hw " << r.hardware_type << ", sku " << r.sku_type << ", " << r.serial_number.value_or("NULL") << ", "
        << r.firmware_version.value_or("NULL") << "}";
}

inline std::optional<std::string> text(const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// The list's records as values; the list is released.
inline std::vector<Record> take(CDetectedDeviceList *list) {
    EXPECT_NE(list, nullptr);
    std::vector<Record> out;
    if (list == nullptr) return out;
    EXPECT_EQ(list->items == nullptr, list->count == 0);
    for (size_t i = 0; i < list->count; ++i) {
        const CDetectedDevice &d = list->items[i];
        out.push_back({d.protocol, d.port_name ? d.port_name : "(null)", d.slave_id, d.baudrate, d.data_baudrate,
                       d.hardware_type, d.sku_type, text(d.serial_number), text(d.firmware_version)});
    }
    free_detected_device_list(list);
    return out;
}

inline bool has_line(const LogCapture &log, log::Level level, const std::string &text) {
    auto lines = log.at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

} // namespace torva::discovery_test
