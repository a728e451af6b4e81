#include "discovery/can_scan.h"

#include <algorithm>
#include <array>
#include <span>

#include "can/quorvex_adapter.h"
#include "can/zqwl_adapter.h"
#include "core/log.h"
#include "device/identity.h"
#include "discovery/can_id_scan.h"
#include "link/device_context.h"

namespace torva {
namespace {

constexpr auto T = kDeviceScannerTarget;

constexpr uint32_t kArbitrationRate = 1'000'000;
constexpr uint32_t kCan2DataRate = 1'000'000;
constexpr std::array<uint8_t, 2> kCan2Candidates = {1, 2};
constexpr std::array<uint8_t, 2> kCanFdCandidates = {126, 127};
constexpr uint64_t kProbeTimeoutMs = 150;
constexpr uint8_t kCanFdMasterId = 1;
constexpr std::array<uint32_t, 4> kZqwlCanFdDataRates = {5'000'000, 4'000'000, 2'000'000, 1'000'000};
constexpr std::array<uint32_t, 3> kQuorvexCanFdDataRates = {5'000'000, 2'000'000, 1'000'000};

// A private context for the probes and identity reads of a scan: nothing
// opened, the frames go through the CAN slots the adapter filled.
DeviceContext scan_context(ProtocolType protocol) {
    auto ctx = DeviceContext::create(protocol, protocol == ProtocolType::CanFd ? kCanFdMasterId : 0);
    if (!ctx) throw std::runtime_error(ctx.error().message); // cannot happen for Can and CanFd
    return std::move(*ctx);
}

// The record of a hand that answered its probe, with its identity when it can
// be read (an unreadable identity leaves the record's identity unknown).
DetectedDevice identify(DeviceContext &ctx, ProtocolType protocol, std::string port, uint8_t id, uint32_t data_rate) {
    DetectedDevice d{.protocol = protocol,
                     .port_name = std::move(port),
                     .slave_id = id,
                     .baudrate = kArbitrationRate,
                     .data_baudrate = data_rate,
                     .hardware_type = std::nullopt,
                     .sku_type = std::nullopt,
                     .serial_number = std::nullopt,
                     .firmware_version = std::nullopt};
    if (auto info = get_device_info(ctx, id)) {
        d.hardware_type = info->hardware_type;
        d.sku_type = info->sku_type;
        d.serial_number = std::move(info->serial_number);
        d.firmware_version = std::move(info->firmware_version);
    }
    return d;
}

// Probes the candidates one at a time; `on_hit` records each that answers.
// The first hit ends the probing unless scan_all. True when any id answered.
template <typename Probe, typename OnHit>
bool probe_candidates(std::span<const uint8_t> ids, bool scan_all, Probe probe, OnHit on_hit) {
    bool any = false;
    for (uint8_t id : ids) {
        if (!probe(id)) continue;
        any = true;
        on_hit(id);
        if (!scan_all) break;
    }
    return any;
}

bool can2_answers(uint8_t id) {
    return scan_can_device_ids(std::vector<uint8_t>{id}, kProbeTimeoutMs).has_value();
}

auto canfd_answers(DeviceContext &ctx) {
    return [&ctx](uint8_t id) { return scan_canfd_device_ids(ctx, std::vector<uint8_t>{id}, kProbeTimeoutMs); };
}

// CAN 2.0 hits: each identified on a context of its own.
auto record_can2_hit(std::vector<DetectedDevice> &found, const std::string &port) {
    return [&found, &port](uint8_t id) {
        DeviceContext ctx = scan_context(ProtocolType::Can);
        found.push_back(identify(ctx, ProtocolType::Can, port, id, 0));
    };
}

// ---- ZQWL -----------------------------------------------------------------

// An adapter that an open handler uses is neither reconfigured nor closed by
// a scan: true, with a line saying so, when the ZQWL adapter is in use.
bool zqwl_left_alone() {
    if (!zqwl_in_use()) return false;
    TLOG_INFO(T, "ZQWL adapter is in use by an open CAN handler: not scanned");
    return true;
}

void close_zqwl_unless_in_use() {
    if (!zqwl_in_use()) zqwl_close();
}

std::optional<std::vector<ZqwlDeviceInfo>> zqwl_adapters() {
    auto listed = list_zqwl_ports();
    if (!listed) {
        TLOG_DEBUG(T, "Failed to list ZQWL devices: {}", listed.error().display());
        return std::nullopt;
    }
    return std::move(*listed);
}

// ---- The maker's adapter ----------------------------------------------------

// The adapter stays open while a channel of it is in use.
void close_quorvex_unless_in_use() {
    if (!quorvex_in_use()) quorvex_close();
}

// The channels to scan ("CAN 2.0" or "CANFD" names the scan in the log):
// nullopt, with the reason logged, when no adapter is listed; else the
// adapter's channel count (1 when it cannot tell), the adapter left closed
// unless a channel of it is in use.
std::optional<uint8_t> quorvex_channels(std::string_view scan) {
    auto listed = list_quorvex_adapters();
    if (!listed) {
        TLOG_DEBUG(T, "Failed to list Quorvex devices: {}", listed.error().message());
        return std::nullopt;
    }
    if (listed->empty()) {
        TLOG_DEBUG(T, "No Quorvex USB2CANFD device found");
        return std::nullopt;
    }
    TLOG_INFO(T, "🔍 Trying Quorvex {} on Bus {:03} Device {:03}...", scan, listed->front().bus_number,
              listed->front().address);
    const uint8_t channels = quorvex_channel_count().value_or(1);
    close_quorvex_unless_in_use();
    return channels;
}

// The channel an open handler uses is neither reconfigured nor probed: true,
// with a line saying so, for such a channel.
bool quorvex_channel_left_alone(uint8_t channel) {
    if (!quorvex_channel_in_use(channel)) return false;
    TLOG_INFO(T, "Quorvex channel {} is in use by an open CAN handler: not scanned", channel);
    return true;
}

std::string quorvex_port(uint8_t channel) { return fmt::format("quorvex:{}", channel); }

} // namespace

std::vector<DetectedDevice> scan_zqwl_can_devices(const std::optional<std::string> &port, bool scan_all) {
    std::vector<DetectedDevice> found;
    auto adapters = zqwl_adapters();
    if (!adapters) return found;
    auto chosen = std::ranges::find_if(*adapters, [&](const ZqwlDeviceInfo &a) { return !port || a.port_name == *port; });
    if (chosen == adapters->end()) {
        TLOG_DEBUG(T, "No ZQWL device found");
        return found;
    }
    const std::string &name = chosen->port_name;
    if (zqwl_left_alone()) return found;
    TLOG_INFO(T, "🔍 Trying CAN 2.0 on {}...", name);
    auto ready = zqwl_setup(name, kArbitrationRate, kCan2DataRate, false);
    if (!ready) {
        TLOG_WARN(T, "Failed to initialize CAN: {}", ready.error().display());
        return found;
    }
    {
        const ScopedCanBackend through(std::move(*ready));
        auto record = record_can2_hit(found, name);
        probe_candidates(kCan2Candidates, scan_all, can2_answers, [&](uint8_t id) {
            record(id);
            TLOG_INFO(T, "✅ Found CAN device: ID={}", id);
        });
    }
    close_zqwl_unless_in_use();
    return found;
}

std::vector<DetectedDevice> scan_zqwl_canfd_devices(const std::optional<std::string> &port, bool scan_all) {
    std::vector<DetectedDevice> found;
    auto adapters = zqwl_adapters();
    if (!adapters) return found;
    auto chosen = std::ranges::find_if(*adapters, [&](const ZqwlDeviceInfo &a) {
        return port ? a.port_name == *port : zqwl_supports_canfd(a.device_type);
    });
    if (chosen == adapters->end() || !zqwl_supports_canfd(chosen->device_type)) {
        TLOG_DEBUG(T, "No CANFD-capable ZQWL device found");
        return found;
    }
    const std::string &name = chosen->port_name;
    if (zqwl_left_alone()) return found;
    TLOG_INFO(T, "🔍 Trying CANFD on {}...", name);
    for (uint32_t rate : kZqwlCanFdDataRates) {
        if (zqwl_left_alone()) break;
        TLOG_INFO(T, "🔍 Trying CANFD data baudrate: {} bps...", rate);
        auto ready = zqwl_setup(name, kArbitrationRate, rate, true);
        if (!ready) {
            TLOG_WARN(T, "Failed to initialize CANFD at {} bps: {}", rate, ready.error().display());
            // Nothing of a failed set-up may carry over to the next rate: the
            // next one starts from a closed adapter and configures it afresh.
            close_zqwl_unless_in_use();
            continue;
        }
        const ScopedCanBackend through(std::move(*ready));
        DeviceContext ctx = scan_context(ProtocolType::CanFd);
        const bool answered = probe_candidates(kCanFdCandidates, scan_all, canfd_answers(ctx), [&](uint8_t id) {
            found.push_back(identify(ctx, ProtocolType::CanFd, name, id, rate));
            TLOG_INFO(T, "✅ Found CANFD device: ID=0x{:02X} at data_baud={} bps", id, rate);
        });
        if (answered) {
            TLOG_INFO(T, "✅ CANFD connected at data baudrate: {} bps", rate);
            break;
        }
        close_zqwl_unless_in_use();
    }
    if (found.empty()) TLOG_DEBUG(T, "No CANFD device found at any data baudrate");
    close_zqwl_unless_in_use();
    return found;
}

std::vector<DetectedDevice> scan_quorvex_can_devices(bool scan_all) {
    std::vector<DetectedDevice> found;
    const uint8_t channels = quorvex_channels("CAN 2.0").value_or(0);
    for (unsigned channel = 0; channel < channels; ++channel) {
        const auto ch = static_cast<uint8_t>(channel);
        if (quorvex_channel_left_alone(ch)) continue;
        TLOG_INFO(T, "🔍 Scanning Quorvex CAN 2.0 channel {}...", ch);
        auto ready = quorvex_setup(ch, false, kArbitrationRate, kCan2DataRate);
        if (!ready) {
            TLOG_WARN(T, "Failed to initialize Quorvex CAN channel {}: {}", ch, ready.error().message());
            close_quorvex_unless_in_use();
            continue;
        }
        const std::string port = quorvex_port(ch);
        bool answered = false;
        {
            const ScopedCanBackend through(std::move(*ready));
            auto record = record_can2_hit(found, port);
            answered = probe_candidates(kCan2Candidates, scan_all, can2_answers, [&](uint8_t id) {
                record(id);
                TLOG_INFO(T, "✅ Found Quorvex CAN device: channel={} ID={}", ch, id);
            });
        }
        close_quorvex_unless_in_use();
        if (answered && !scan_all) break;
    }
    return found;
}

std::vector<DetectedDevice> scan_quorvex_canfd_devices(bool scan_all) {
    std::vector<DetectedDevice> found;
    const auto channels = quorvex_channels("CANFD");
    if (!channels) return found;
    bool stop = false;
    for (unsigned channel = 0; channel < *channels && !stop; ++channel) {
        const auto ch = static_cast<uint8_t>(channel);
        if (quorvex_channel_left_alone(ch)) continue;
        TLOG_INFO(T, "🔍 Scanning Quorvex CANFD channel {}...", ch);
        bool connected = false;
        for (uint32_t rate : kQuorvexCanFdDataRates) {
            TLOG_INFO(T, "🔍 Trying Quorvex CANFD channel={} data baudrate: {} bps...", ch, rate);
            auto ready = quorvex_setup(ch, true, kArbitrationRate, rate);
            if (!ready) {
                // The next rate's set-up reuses the adapter and sets every bit timing again.
                TLOG_WARN(T, "Failed to initialize Quorvex CANFD channel={} at {} bps: {}", ch, rate,
                          ready.error().message());
                continue;
            }
            const std::string port = quorvex_port(ch);
            bool answered = false;
            {
                const ScopedCanBackend through(std::move(*ready));
                DeviceContext ctx = scan_context(ProtocolType::CanFd);
                answered = probe_candidates(kCanFdCandidates, scan_all, canfd_answers(ctx), [&](uint8_t id) {
                    found.push_back(identify(ctx, ProtocolType::CanFd, port, id, rate));
                    TLOG_INFO(T, "✅ Found Quorvex CANFD device: channel={} ID=0x{:02X} at data_baud={} bps", ch,
                              id, rate);
                });
            }
            if (answered && scan_all)
                TLOG_INFO(T, "✅ Quorvex CANFD channel={} connected at data baudrate: {} bps", ch, rate);
            close_quorvex_unless_in_use();
            if (answered) {
                // The first hand ends the whole scan; with scan_all, only this channel's rates.
                stop = !scan_all;
                connected = true;
                break;
            }
        }
        if (!connected) close_quorvex_unless_in_use();
    }
    if (found.empty()) TLOG_DEBUG(T, "No Quorvex CANFD device found on any channel at any data baudrate");
    return found;
}

} // namespace torva
