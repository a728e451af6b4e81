/*
 * Both scans share one loop, probe_in_order, and differ in the probe, the default ids and the log
 * texts they hand it. The CAN 2.0 probe needs no context, while the CAN FD probe reads through the
 * caller's. A probe's error ends in the log, so callers cannot tell a silent bus from a failing
 * one.
 */
#include "discovery/can_id_scan.h"

#include <string>

#include "can/can2_protocol.h"
#include "core/log.h"
#include "core/text.h"
#include "device/identity.h"

namespace torva {
namespace {

constexpr auto T = kDeviceScannerTarget;

// How one scan names its ids and its outcome in the log.
struct ScanTexts {
    std::string (*id)(uint8_t);
    std::string_view none_found;
};

std::string decimal_id(uint8_t id) { return std::to_string(id); }
std::string hex_id(uint8_t id) { return fmt::format("0x{:02X}", id); }

// Probes the candidates in order until `probe` gives a value; `found` logs it.
template <typename Probe, typename Found>
std::optional<uint8_t> probe_in_order(const std::vector<uint8_t> &ids, const ScanTexts &texts, Probe probe,
                                      Found found) {
    for (uint8_t id : ids) {
        TLOG_DEBUG(T, "尝试设备 ID {}...", texts.id(id));
        auto answer = probe(id);
        if (!answer) {
            TLOG_DEBUG(T, "设备 ID {} 错误: {}", texts.id(id), answer.error().message);
            continue;
        }
        // Reached at most once per scan, because the return below skips the remaining ids: with
        // {1, 2} and an answer from 1, id 2 is never probed.
        found(id, *answer);
        return id;
    }
    TLOG_DEBUG(T, "{}", texts.none_found);
    return std::nullopt;
}

} // namespace

// The time-out is not looked at: see the header.
std::optional<uint8_t> scan_can_device_ids(std::optional<std::vector<uint8_t>> candidates,
                                           std::optional<uint64_t> /*timeout_ms*/) {
    // Only nullopt selects the defaults. An empty list stays empty, so nothing is probed and the
    // result is nullopt.
    const std::vector<uint8_t> ids = candidates.value_or(std::vector<uint8_t>{1, 2});
    TLOG_INFO(T, "扫描 CAN 设备，候选 ID: {}", dec_byte_list(ids));
    return probe_in_order(
        ids, {decimal_id, "未找到任何 CAN 设备"}, [](uint8_t id) { return get_can_params(id, CanParam::SkuType); },
        [](uint8_t id, const std::vector<uint8_t> &value) {
            TLOG_INFO(T, "✅ 找到设备 ID {}, SkuType: {}", id, hex_byte_list(value));
        });
}

bool scan_canfd_device_ids(DeviceContext &ctx, std::optional<std::vector<uint8_t>> candidates,
                           std::optional<uint64_t> /*timeout_ms*/) {
    const std::vector<uint8_t> ids = candidates.value_or(std::vector<uint8_t>{126, 127});
    TLOG_INFO(T, "扫描 CANFD 设备，候选 ID: {}", dec_byte_list(ids));
    // The id that answered is dropped here, so a caller that must know it passes one candidate per
    // call, as can_scan.cpp does.
    return probe_in_order(
               ids, {hex_id, "未找到任何 CANFD 设备"}, [&](uint8_t id) { return get_hand_type(ctx, id); },
               [](uint8_t id, SkuType sku) { TLOG_INFO(T, "✅ 找到 CANFD 设备 ID 0x{:02X}, SkuType: {}", id, sku); })
        .has_value();
}

} // namespace torva
