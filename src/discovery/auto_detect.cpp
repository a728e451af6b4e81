#include "discovery/auto_detect.h"

#include <mutex>
#include <span>

#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "core/log.h"
#include "discovery/can_scan.h"
#include "discovery/serial_scan.h"
#include "proto/debug_text.h"
#include "serial/port_list.h"

namespace torva {
namespace {

constexpr auto T = kDeviceScannerTarget;

struct ScanRequest {
    bool scan_all;
    const std::optional<std::string> &port;
};
using Scanner = std::vector<DetectedDevice> (*)(const ScanRequest &);

std::vector<DetectedDevice> modbus_scanner(const ScanRequest &r) { return scan_modbus_devices(r.port, r.scan_all); }
std::vector<DetectedDevice> protobuf_scanner(const ScanRequest &r) { return scan_protobuf_devices(r.port); }
std::vector<DetectedDevice> zqwl_can_scanner(const ScanRequest &r) { return scan_zqwl_can_devices(r.port, r.scan_all); }
std::vector<DetectedDevice> zqwl_canfd_scanner(const ScanRequest &r) {
    return scan_zqwl_canfd_devices(r.port, r.scan_all);
}
// The maker's adapter takes no port.
std::vector<DetectedDevice> quorvex_can_scanner(const ScanRequest &r) { return scan_quorvex_can_devices(r.scan_all); }
std::vector<DetectedDevice> quorvex_canfd_scanner(const ScanRequest &r) {
    return scan_quorvex_canfd_devices(r.scan_all);
}

// One scanner of the every-transport walk and the transport it needs.
struct TransportStep {
    bool TransportAvailability::*present;
    Scanner scan;
};

// The every-transport walk, in order: the maker's adapter (CAN FD, then
// CAN 2.0), then ZQWL (CAN FD, then CAN 2.0), then the serial ports (Modbus,
// then protobuf).
constexpr TransportStep kEveryTransport[] = {
    {&TransportAvailability::has_quorvex, quorvex_canfd_scanner},
    {&TransportAvailability::has_quorvex, quorvex_can_scanner},
    {&TransportAvailability::has_zqwl, zqwl_canfd_scanner},
    {&TransportAvailability::has_zqwl, zqwl_can_scanner},
    {&TransportAvailability::has_serial, modbus_scanner},
    {&TransportAvailability::has_serial, protobuf_scanner},
};

// The scanners of one protocol, tried in order while none has found a hand
// (scan_all does not change that); nullopt for a protocol discovery does not
// scan. CAN 2.0 and CAN FD each take the maker's adapter first, then ZQWL.
std::optional<std::span<const Scanner>> scanners_for(ProtocolType protocol) {
    static constexpr Scanner kModbus[] = {modbus_scanner};
    static constexpr Scanner kProtobuf[] = {protobuf_scanner};
    static constexpr Scanner kCan[] = {quorvex_can_scanner, zqwl_can_scanner};
    static constexpr Scanner kCanFd[] = {quorvex_canfd_scanner, zqwl_canfd_scanner};
    switch (protocol) {
    case ProtocolType::Modbus: return std::span<const Scanner>(kModbus);
    case ProtocolType::Protobuf: return std::span<const Scanner>(kProtobuf);
    case ProtocolType::Can: return std::span<const Scanner>(kCan);
    case ProtocolType::CanFd: return std::span<const Scanner>(kCanFd);
    default: return std::nullopt;
    }
}

std::string optional_debug(const std::optional<std::string> &port) {
    if (!port) return "None";
    std::string out = "Some(";
    proto::append_debug_string(out, *port);
    return out + ")";
}

std::string optional_debug(std::optional<ProtocolType> protocol) {
    return protocol ? fmt::format("Some({})", *protocol) : "None";
}

std::vector<DetectedDevice> scan_every_transport(const ScanRequest &request) {
    const TransportAvailability present = check_available_transports();
    if (present.has_socketcan) TLOG_INFO(T, "SocketCAN is available");
    if (present.has_quorvex) TLOG_INFO(T, "Quorvex is available");
    if (present.has_serial) TLOG_INFO(T, "Serial is available");
    if (present.has_zqwl) TLOG_INFO(T, "ZQWL is available");
    // A port the host names is scanned whatever the listing holds: a built-in
    // UART (ttyS*, ttyAMA*) is no USB port and is never listed as one.
    TransportAvailability scanned = present;
    if (request.port) scanned.has_serial = true;
    std::vector<DetectedDevice> found;
    for (const auto &step : kEveryTransport) {
        if (!(scanned.*step.present)) continue;
        auto more = step.scan(request);
        found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        if (!found.empty() && !request.scan_all) break;
    }
    return found;
}

} // namespace

TransportAvailability check_available_transports() {
    TransportAvailability present;
    // A port listing that fails hides the serial transports only: the maker's
    // adapter is on the USB, not among the serial ports.
    if (auto ports = enumerate_serial_ports()) {
        for (const auto &p : *ports) {
            if (p.kind != SerialPortEntry::Kind::Usb) continue;
            if (p.vid == kZqwlVendorId)
                present.has_zqwl = true;
            else
                present.has_serial = true;
        }
    } else {
        TLOG_DEBUG(T, "Failed to list serial ports: {}", ports.error());
    }
    auto adapters = list_quorvex_adapters();
    present.has_quorvex = adapters && !adapters->empty();
    TLOG_DEBUG(T, "Port check: has_zqwl={}, has_serial={}, has_socketcan={}, has_quorvex={}", present.has_zqwl,
               present.has_serial, present.has_socketcan, present.has_quorvex);
    return present;
}

std::vector<DetectedDevice> auto_detect(bool scan_all, const std::optional<std::string> &port,
                                        std::optional<ProtocolType> protocol) {
    // Two discoveries at once would set the same adapters up under each
    // other's probes: they run one after the other.
    static auto *turn = new std::mutex; // process-wide, never destroyed
    std::lock_guard one_at_a_time(*turn);
    TLOG_INFO(T, "🔍 Auto-detect: scan_all={}, port={}, protocol={}", scan_all, optional_debug(port),
              optional_debug(protocol));
    const ScanRequest request{scan_all, port};
    std::vector<DetectedDevice> found;
    if (!protocol) {
        found = scan_every_transport(request);
    } else if (auto scanners = scanners_for(*protocol)) {
        for (Scanner scan : *scanners) {
            found = scan(request);
            if (!found.empty()) break;
        }
    } else {
        TLOG_WARN(T, "Unsupported protocol for auto-detect: {}", optional_debug(protocol));
    }
    if (!found.empty())
        TLOG_INFO(T, "✅ Auto-detect: Found {} device(s)", found.size());
    else
        TLOG_WARN(T, "❌ Auto-detect: No devices found");
    return found;
}

} // namespace torva
