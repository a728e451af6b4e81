/*
 * Finds one hand on a serial line by trying rates and slave ids until something answers, and
 * returns its settings rather than an open connection. Two probes work on a single port, one for
 * Modbus and one for protobuf; each opens the port itself and lets go of it before returning, so
 * they can follow one another on the same port. The three searches chain these probes: with a port
 * given they call them directly, without one they wrap them as attempts and walk the listed
 * adapter ports. The first success ends a search.
 */
#include "discovery/serial_detect.h"

#include <array>
#include <functional>
#include <span>
#include <thread>

#include <fmt/ranges.h>

#include "can/can_slots.h"
#include "core/log.h"
#include "core/text.h"
#include "device/identity.h"
#include "device/protobuf_requests.h"
#include "link/device_context.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
namespace pb = proto::pb;

constexpr auto T = log::kDeviceCtxTarget;

// The protobuf probe's fixed values.
constexpr uint8_t kProbeSlave = 10;
constexpr Baudrate kProbeRate = Baudrate::Baud115200;
constexpr size_t kProbeBufferSize = 1024;
constexpr auto kProbeWriteBudget = 500ms;
constexpr auto kProbeReplyWait = 200ms;
constexpr auto kProbeReadTimeout = 100ms;
constexpr auto kProbeCloseWait = 100ms;

// Rates are tried in array order, with one opening of the port per rate.
constexpr std::array kVorn1Rates = {Baudrate::Baud115200, Baudrate::Baud460800};
constexpr std::array kVorn2Rates = {Baudrate::Baud460800, Baudrate::Baud1Mbps, Baudrate::Baud2Mbps};
constexpr std::array<uint8_t, 5> kVorn1QuickIds = {1, 2, 10, 126, 127};
constexpr std::array<uint8_t, 2> kVorn2QuickIds = {126, 127};
// The highest address Modbus gives to a single slave; 0 is broadcast and draws no reply, so the
// full list starts at 1.
constexpr uint8_t kLastSlaveId = 247;

// Ids are tried in list order. On a silent line Vorn1 costs 2 rates x 5 ids = 10 reads quick and 2
// x 247 = 494 full; Vorn2 costs 3 x 2 = 6 quick and 3 x 247 = 741 full, which at 100 ms a read is
// over 74 s.
std::vector<uint8_t> slave_ids(HandFamily family, bool quick) {
    if (!quick) {
        std::vector<uint8_t> all;
        for (unsigned id = 1; id <= kLastSlaveId; ++id) all.push_back(static_cast<uint8_t>(id));
        return all;
    }
    if (family == HandFamily::Vorn1) return {kVorn1QuickIds.begin(), kVorn1QuickIds.end()};
    return {kVorn2QuickIds.begin(), kVorn2QuickIds.end()};
}

// The span points at a namespace-scope array, so it stays valid after the return.
std::span<const Baudrate> family_rates(HandFamily family) {
    if (family == HandFamily::Vorn1) return kVorn1Rates;
    return kVorn2Rates;
}

// A hand answered `id` with its serial number: log who it is, then close.
Result<DeviceConfig> found_modbus_hand(DeviceContext &ctx, std::string_view port, Baudrate rate, uint8_t id,
                                       const std::string &serial_number) {
    TLOG_INFO(T, "Found device at baudrate {}, slave_id: 0x{:X}", rate, id);
    const HardwareType type = hardware_type_from_sn(serial_number);
    // Stored before the firmware read below, which gets the same context and so runs with the
    // slave's type already set.
    ctx.slaves[id].hardware_type = type;
    TLOG_INFO(T, "Device SN: {}, hw_type: {}", serial_number, type);
    // The serial number has already proved the hand, so a failed firmware read is only logged and
    // the find stands.
    if (auto fw = read_firmware_version(ctx, id))
        TLOG_INFO(T, "Device FW Version: {}", *fw);
    else
        TLOG_WARN(T, "Failed to get firmware version: {}", fw.error());
    // The port has to be free before the settings go out, because the caller opens it anew from
    // them. A failed close is returned in place of the find.
    if (auto closed = ctx.close_modbus(); !closed) return std::unexpected(closed.error());
    return DeviceConfig{std::string(port), ProtocolType::Modbus, rate, id};
}

// One step of a search over listed ports and the line that reports its hand.
struct Attempt {
    // An error from the probe means "try the next attempt"; the walk does not tell one error from
    // another.
    std::function<Result<DeviceConfig>(const std::string &)> probe;
    std::string_view success_line; // "{}" = the port
};

// Runs the attempts on each listed port in turn until one finds a hand.
Result<DeviceConfig> walk_listed_ports(const std::vector<Attempt> &attempts, bool log_failures,
                                       std::string_view all_failed) {
    // The list is taken once, so an adapter plugged in during the walk is not tried.
    const auto ports = known_serial_adapter_ports();
    if (ports.empty()) return fail("No available port found");
    if (ports.size() > 1) TLOG_WARN(T, "Found multiple USB ports, will try each one");
    for (const auto &port : ports) {
        TLOG_INFO(T, "Trying port: {}", port);
        // All attempts run on one port before the next port gets its first, so the order of the
        // attempts sets the priority within a port, not across ports.
        for (const auto &a : attempts) {
            auto r = a.probe(port);
            if (r) {
                // The line is chosen at run time, so fmt cannot check it while compiling; a
                // malformed one would throw here, after the hand was found.
                TLOG_INFO(T, "{}", fmt::format(fmt::runtime(a.success_line), port));
                return r;
            }
            if (log_failures) TLOG_DEBUG(T, "Failed to detect device on port {}: {}", port, r.error());
        }
    }
    return fail(std::string(all_failed));
}

// The lambda holds copies of family and quick, so the attempt can outlive this call. The success
// line is kept as a view and must be a literal or otherwise outlive the attempt.
Attempt modbus_attempt(HandFamily family, bool quick, std::string_view success_line) {
    return {[=](const std::string &port) { return detect_modbus_device(port, family, quick); }, success_line};
}

Attempt protobuf_attempt() {
    return {[](const std::string &port) { return get_motorboard_info(port); },
            "Successfully detected Protobuf device on port: {}"};
}

} // namespace

std::vector<std::string> known_serial_adapter_ports() {
    return serial_port_names(filter_known_serial_adapters(list_usb_serial_ports()));
}

// Judged by the text of the error, case-sensitively, so it depends on the wording the serial layer
// and the system use. If that wording changes, callers just go on to the next rate instead of
// skipping the port.
bool port_inaccessible(const Error &open_error) {
    return open_error.message.find("Permission denied") != std::string::npos ||
           open_error.message.find("busy") != std::string::npos;
}

Result<DeviceConfig> detect_modbus_device(std::string_view port, HandFamily family, bool quick) {
    const auto ids = slave_ids(family, quick);
    // Rates are the outer loop, so the port is reopened once per rate and not once per id.
    for (Baudrate rate : family_rates(family)) {
        TLOG_DEBUG(T, "Trying {} baudrate: {}", family, rate);
        const uint32_t bps = baudrate_to_bps(rate);
        auto opened = SerialPort::open_unless_owned(port, bps);
        if (!opened) {
            if (port_inaccessible(opened.error())) {
                TLOG_DEBUG(T, "Port {} is completely inaccessible ({}). Skipping...", port, opened.error());
                // Leaves the rate loop for the common failure at the end; the caller sees the same
                // error as for a silent line, and the reason stands only in the debug log.
                break;
            }
            TLOG_DEBUG(T, "Failed to open port {} with {}: {}", port, rate, opened.error());
            continue;
        }
        // The 1 is just the client's starting slave; each read below names its own id.
        DeviceContext ctx = DeviceContext::from_modbus_stream(std::move(*opened), port, bps, 1);
        for (uint8_t id : ids) {
            TLOG_DEBUG(T, "Trying slave_id: 0x{:X}", id);
            auto sn = read_serial_number(ctx, id);
            // No close is needed on this path, since found_modbus_hand closes the context itself.
            if (sn) return found_modbus_hand(ctx, port, rate, id, *sn);
            TLOG_DEBUG(T, "No response from slave_id: 0x{:X} @ {}: {}", id, rate, sn.error());
        }
        // The line must be released before the next rate opens it again; if that fails, the
        // remaining rates are not tried.
        if (auto closed = ctx.close_modbus(); !closed) return std::unexpected(closed.error());
    }
    return failf("Failed to detect {} device on port: {}", family, port);
}

Result<DeviceConfig> get_motorboard_info(std::string_view port) {
    auto opened = SerialPort::open_unless_owned(port, baudrate_to_bps(kProbeRate));
    if (!opened) return std::unexpected(opened.error());
    // Early returns close the port by leaving the scope; the normal path drops it explicitly
    // before the reply is judged.
    std::shared_ptr<SerialPort> line = std::move(*opened);

    auto frame = proto::encode_app_to_mtr(query_message(&pb::UAppToMtr::mutable_hand_info_req), kProbeSlave);
    if (!frame) return std::unexpected(frame.error());
    if (log::enabled(log::Level::Debug))
        TLOG_DEBUG(T, "Sending get_motorboard_info command, {}", fmt::join(format_hex_bytes(*frame), ","));
    if (auto w = line->write_all(*frame, Clock::now() + kProbeWriteBudget); !w) return std::unexpected(w.error());
    TLOG_DEBUG(T, "Sent get_motorboard_info command to {}", port);
    // The read below is made once, so this pause gives the whole reply time to gather. With the
    // read's own limit and the pause after closing, it makes up 200 + (0 to 100) + 100 ms.
    std::this_thread::sleep_for(kProbeReplyWait);

    std::vector<uint8_t> buffer(kProbeBufferSize, 0);
    auto got = line->read_some(buffer, Clock::now() + kProbeReadTimeout);
    size_t n = 0;
    if (got) {
        // No bytes and no error means the read ran into its deadline, which is reported apart from
        // a reply that is not protobuf.
        if (*got == 0) return fail("deadline has elapsed"); // the port closes with `line`
        n = *got;
    } else if (!is_end_of_stream(got.error())) {
        return std::unexpected(got.error());
    } // a hung-up line is a completed read of no bytes

    // Closed here rather than at the return, so that the pause falls after the release and before
    // a next step opens the port.
    line.reset();
    std::this_thread::sleep_for(kProbeCloseWait);
    const std::span<const uint8_t> reply(buffer.data(), n);
    if (log::enabled(log::Level::Debug))
        TLOG_DEBUG(T, "Received {} bytes from {}: {}", n, port, fmt::join(format_hex_bytes(reply), ", "));
    // The length is tested first because std::equal reads as many bytes as the magic has. Only
    // these leading bytes decide; the rest of the reply is not decoded.
    if (n >= proto::kFrameMagic.size() && std::equal(proto::kFrameMagic.begin(), proto::kFrameMagic.end(), reply.begin())) {
        // The rate and id are spelled out in the text, so a change to kProbeRate or kProbeSlave
        // has to be made here too.
        TLOG_INFO(T, "Detected Protobuf protocol on port: {}, Baudrate: 115200, slave_id: 10", port);
        return DeviceConfig{std::string(port), ProtocolType::Protobuf, kProbeRate, kProbeSlave};
    }
    return failf("No Protobuf protocol detected on port: {}", port);
}

Result<DeviceConfig> detect_device_on_serial(const std::optional<std::string> &port, bool quick) {
    if (!port) {
        // The full scans come last on each port, yet still before the next port's quick scans:
        // with quick false, a silent first port holds up the others for its whole full scan.
        std::vector<Attempt> attempts = {
            modbus_attempt(HandFamily::Vorn2, true, "Successfully detected Vorn2 device on port: {}"),
            modbus_attempt(HandFamily::Vorn1, true, "Successfully detected Vorn1 device on port: {}"),
            protobuf_attempt()};
        if (!quick) {
            attempts.push_back(
                modbus_attempt(HandFamily::Vorn2, false, "Successfully detected Vorn2 device (full scan) on port: {}"));
            attempts.push_back(
                modbus_attempt(HandFamily::Vorn1, false, "Successfully detected Vorn1 device (full scan) on port: {}"));
        }
        return walk_listed_ports(attempts, false, "Failed to detect device on any available port");
    }
    // Errors of the steps before the last are dropped here; what the caller gets is the error of
    // the final step or the quick message below.
    if (auto r = detect_modbus_device(*port, HandFamily::Vorn2, true)) return r;
    if (auto r = detect_modbus_device(*port, HandFamily::Vorn1, true)) return r;
    auto probed = get_motorboard_info(*port);
    if (probed) return probed;
    TLOG_DEBUG(T, "{}", probed.error());
    if (quick) return failf("Failed to detect Modbus slaves on port: {}", *port);
    if (auto r = detect_modbus_device(*port, HandFamily::Vorn2, false)) return r;
    return detect_modbus_device(*port, HandFamily::Vorn1, false);
}

Result<DeviceConfig> detect_vorn1_on_serial(const std::optional<std::string> &port, bool quick) {
    if (!port)
        return walk_listed_ports(
            {modbus_attempt(HandFamily::Vorn1, quick, "Successfully detected Vorn1 device on port: {}"),
             protobuf_attempt()},
            false, "Failed to detect Modbus Vorn1 slaves on any available port");
    // quick only selects the id list; the protobuf probe follows a failed scan either way.
    if (auto r = detect_modbus_device(*port, HandFamily::Vorn1, quick)) return r;
    auto probed = get_motorboard_info(*port);
    if (probed) return probed;
    TLOG_DEBUG(T, "{}", probed.error());
    return failf("Failed to detect device on port: {}", *port);
}

Result<DeviceConfig> detect_vorn2_on_serial(const std::optional<std::string> &port, bool quick) {
    if (!port)
        return walk_listed_ports({modbus_attempt(HandFamily::Vorn2, quick, "Successfully detected device on port: {}")},
                                 true, "Failed to detect Modbus Vorn2 slaves on any available port");
    return detect_modbus_device(*port, HandFamily::Vorn2, quick);
}

} // namespace torva
