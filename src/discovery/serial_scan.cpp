/*
 * Scans serial ports and returns a record for each hand found, leaving no port open. The Modbus
 * scan opens every port at the rates of a fixed plan, lets probe_entry question that entry's two
 * ids on the open line, and closes the line before the next entry. A state kept per port carries
 * the found ids and the rate to stay at from one entry to the next. The protobuf scan runs the
 * single-port probe on each port and stops at the first hand.
 */
#include "discovery/serial_scan.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/log.h"
#include "device/identity.h"
#include "discovery/serial_detect.h"
#include "link/device_context.h"
#include "serial/serial_port.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

constexpr auto T = kDeviceScannerTarget;

// Rates and candidate slave ids, tried in this order on every port.
struct PlanEntry {
    Baudrate rate;
    std::array<uint8_t, 2> ids;
};
// An entry is one opening of the port. 460800 stands here twice with different ids, so a hand
// found at 126 still lets the third entry look for 1 and 2, while the other rates are skipped. A
// silent port costs about 5 x (150 settle + 2 x 100 read + 100 close) ms = 2.25 s.
constexpr std::array<PlanEntry, 5> kModbusScanPlan = {{
    {Baudrate::Baud460800, {126, 127}},
    {Baudrate::Baud115200, {1, 2}},
    {Baudrate::Baud460800, {1, 2}},
    {Baudrate::Baud1Mbps, {126, 127}},
    {Baudrate::Baud2Mbps, {126, 127}},
}};

constexpr auto kSettleAfterOpen = 150ms;
// Nothing is cut off at this time; it only decides how a failed read is worded in the log.
constexpr auto kDeviceInfoBudget = 500ms;

// A named port is taken as it is, without the adapter filter; a wrong name shows up when it is
// opened.
std::vector<std::string> ports_to_scan(const std::optional<std::string> &port) {
    if (port) return {*port};
    return known_serial_adapter_ports();
}

// What a scan of one port learnt so far.
struct PortState {
    // Empty until a hand's identity has been read in full; from then on entries at other rates are
    // skipped on this port.
    std::optional<Baudrate> locked_rate;
    std::vector<uint8_t> found_ids;
};

// Probes the entry's candidates on an opened line; appends each hand found.
// True when the scan is to end (a hand found and scan_all false).
bool probe_entry(DeviceContext &ctx, const std::string &port, const PlanEntry &entry, PortState &state, bool scan_all,
                 std::vector<DetectedDevice> &found) {
    for (uint8_t id : entry.ids) {
        // An id already recorded on this port is not reported a second time, whichever entry names
        // it.
        if (std::ranges::find(state.found_ids, id) != state.found_ids.end()) continue;
        TLOG_DEBUG(T, "Probing Modbus ID 0x{:02X}...", id);
        // The SKU read serves as the test of presence, so the longer identity read is made only
        // for ids that answer.
        if (!get_sku_type(ctx, id)) continue; // a silent candidate costs one 100 ms try
        TLOG_DEBUG(T, "Device exists at slave_id={}, getting full info...", id);
        // The identity read is bounded by its own tries; one that fails after
        // the budget was used up is reported as having run out of time.
        const auto start = Clock::now();
        // A hand that answered but fails here is not recorded and does not lock the rate, so the
        // later entries are still tried.
        auto info = get_device_info(ctx, id);
        if (!info) {
            if (Clock::now() - start >= kDeviceInfoBudget)
                TLOG_WARN(T, "Timeout getting device info for ID 0x{:02X}", id);
            else
                TLOG_WARN(T, "Failed to get device info for ID 0x{:02X}: {}", id, info.error());
            continue;
        }
        found.push_back(DetectedDevice{
            .protocol = ProtocolType::Modbus,
            .port_name = port,
            .slave_id = id,
            .baudrate = baudrate_to_bps(entry.rate),
            .data_baudrate = 0,
            .hardware_type = info->hardware_type,
            .sku_type = info->sku_type,
            .serial_number = info->serial_number,
            .firmware_version = info->firmware_version,
        });
        TLOG_INFO(T, "✅ Found Modbus device: port={}, ID=0x{:02X}, baudrate={}, hw={}", port, id, entry.rate,
                  info->hardware_type);
        state.found_ids.push_back(id);
        state.locked_rate = entry.rate;
        // Returning here also skips the entry's second id.
        if (!scan_all) return true;
    }
    return false;
}

} // namespace

std::vector<DetectedDevice> scan_modbus_devices(const std::optional<std::string> &port, bool scan_all) {
    std::vector<DetectedDevice> found;
    const auto ports = ports_to_scan(port);
    // No ports is a normal result, an empty list, not an error.
    if (ports.empty()) {
        TLOG_DEBUG(T, "No serial ports found");
        return found;
    }
    for (const auto &name : ports) {
        TLOG_INFO(T, "🔍 Trying Modbus on {}...", name);
        // Fresh for each port, so a rate locked on one port does not limit the next.
        PortState state;
        for (const auto &entry : kModbusScanPlan) {
            // Checked before opening, so a skipped entry costs neither the open nor the settling
            // time.
            if (state.locked_rate && *state.locked_rate != entry.rate) continue;
            TLOG_INFO(T, "🔍 Trying Modbus on {} at {}...", name, entry.rate);
            auto opened = SerialPort::open_unless_owned(name, baudrate_to_bps(entry.rate));
            if (!opened) {
                if (port_inaccessible(opened.error())) {
                    TLOG_DEBUG(T, "Port {} is completely inaccessible ({}). Skipping...", name, opened.error());
                    // Ends this port's plan only; the next port is still tried and the hands found
                    // so far are kept.
                    break;
                }
                TLOG_DEBUG(T, "Failed to open {} at {}: {}, skip this baudrate", name, entry.rate, opened.error());
                continue;
            }
            DeviceContext ctx =
                DeviceContext::from_modbus_stream(std::move(*opened), name, baudrate_to_bps(entry.rate), 1);
            std::this_thread::sleep_for(kSettleAfterOpen);
            // The answer is kept aside so that the line is closed before the function may return.
            const bool done = probe_entry(ctx, name, entry, state, scan_all, found);
            (void)ctx.close_modbus(); // the port is released either way
            if (done) return found;
        }
    }
    return found;
}

std::vector<DetectedDevice> scan_protobuf_devices(const std::optional<std::string> &port) {
    const auto ports = ports_to_scan(port);
    if (ports.empty()) {
        TLOG_DEBUG(T, "No serial ports found for Protobuf detection");
        return {};
    }
    for (const auto &name : ports) {
        TLOG_INFO(T, "🔍 Trying Protobuf on {}...", name);
        auto probed = get_motorboard_info(name);
        if (!probed) {
            TLOG_DEBUG(T, "No Protobuf device on {}: {}", name, probed.error());
            continue;
        }
        TLOG_INFO(T, "✅ Found Protobuf device: port={}, ID={}", name, probed->slave_id);
        // The probe looks only at how the reply begins, so the type is set from the protocol and
        // the identity fields stay empty. The rate is the one the probe uses and has to follow it.
        return {DetectedDevice{
            .protocol = probed->protocol,
            .port_name = name,
            .slave_id = probed->slave_id,
            .baudrate = baudrate_to_bps(Baudrate::Baud115200),
            .data_baudrate = 0,
            .hardware_type = HardwareType::Vorn1Protobuf,
            .sku_type = std::nullopt,
            .serial_number = std::nullopt,
            .firmware_version = std::nullopt,
        }};
    }
    return {};
}

} // namespace torva
