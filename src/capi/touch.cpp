// The touch sensor exports: argument checks, the device lock, C records.
#include "qv_torva_sdk.h"

#include <cstdlib>
#include <optional>

#include "link/device_handler.h"
#include "touch/array_pressure.h"
#include "touch/capacitive.h"
#include "touch/force3d.h"
#include "touch/touch_commands.h"
#include "touch/touch_records.h"

namespace torva {
namespace {

// A heap copy of `record` for the host, or NULL.
template <typename C> C *to_host(const std::optional<C> &record) {
    // An empty record means that the call or the conversion failed, and nothing is allocated for
    // it.
    if (!record) return nullptr;
    auto *p = static_cast<C *>(std::malloc(sizeof(C)));
    // The record is copied as one flat block, and its free function releases just that block. A
    // record type that owned further memory would need its own way in and out.
    if (p != nullptr) *p = *record;
    return p;
}

// Runs `op` on one slave under the device lock and turns its result into a
// host record with `convert` (which returns std::optional<C>); any failure
// gives NULL.
template <typename C, typename Op, typename Convert>
C *get_record(DeviceHandler *h, uint8_t slave, Op &&op, Convert &&convert) {
    // The conversion runs inside the lambda because it reads `r`, which ends there; only the
    // finished C record comes out. The heap copy is made afterwards, once with_slave has returned.
    std::optional<C> record = with_slave(h, slave, std::optional<C>{}, [&](DeviceContext &ctx) -> std::optional<C> {
        auto r = op(ctx);
        if (!r) return std::nullopt;
        // The conversion may also come back empty, which reaches the host as NULL just like a
        // failed read.
        return convert(*r);
    });
    return to_host(record);
}

// Waits for the operation and gives 0 on success and -1 otherwise, whether the call could not be
// run or the operation itself failed. Operations share the signature (context, slave, mask), so
// one helper serves them all.
int32_t status_of(DeviceHandler *h, Result<void> (*op)(DeviceContext &, uint8_t, uint8_t), uint8_t slave,
                  uint8_t mask) {
    return with_slave(h, slave, int32_t{-1}, [&](DeviceContext &ctx) { return op(ctx, slave, mask) ? 0 : -1; });
}

// The queued counterpart of status_of: it takes the same kind of operation but returns nothing, so
// the caller does not learn the outcome. The captures are copies because the operation may run
// after the return.
void spawn_masked(DeviceHandler *h, Result<void> (*op)(DeviceContext &, uint8_t, uint8_t), uint8_t slave,
                  uint8_t mask) {
    spawn_on_slave(h, slave, [op, slave, mask](DeviceContext &ctx) { return op(ctx, slave, mask); });
}

} // namespace
} // namespace torva

using namespace torva;

extern "C" {

// Does not wait; a host that has to know whether the setup worked calls the variant with status,
// which runs the same touch_sensor_setup.
QV_TORVA_API void torva_enable_touch_sensor(DeviceHandler *h, uint8_t slave, uint8_t mask) {
    spawn_masked(h, &touch_sensor_setup, slave, mask);
}

QV_TORVA_API int32_t torva_enable_touch_sensor_with_status(DeviceHandler *h, uint8_t slave, uint8_t mask) {
    return status_of(h, &touch_sensor_setup, slave, mask);
}

QV_TORVA_API void torva_reset_touch_sensor(DeviceHandler *h, uint8_t slave, uint8_t mask) {
    spawn_masked(h, &touch_sensor_reset, slave, mask);
}

QV_TORVA_API void torva_calibrate_touch_sensor(DeviceHandler *h, uint8_t slave, uint8_t mask) {
    spawn_masked(h, &touch_sensor_calibrate, slave, mask);
}

// Blocks the caller until the calibration call returns, unlike the queued form above.
QV_TORVA_API int32_t torva_calibrate_touch_sensor_with_status(DeviceHandler *h, uint8_t slave, uint8_t mask) {
    return status_of(h, &touch_sensor_calibrate, slave, mask);
}

QV_TORVA_API CTouchFingerData *torva_get_touch_status(DeviceHandler *h, uint8_t slave) {
    // to_c_touch_data is passed as it is because its result already fits the optional that
    // get_record expects; converters that give a plain record are wrapped in a lambda.
    return get_record<CTouchFingerData>(
        h, slave, [&](DeviceContext &ctx) { return get_touch_sensor_status(ctx, slave); }, &to_c_touch_data);
}

QV_TORVA_API CTouchFingerItem *torva_get_single_touch_status(DeviceHandler *h, uint8_t slave, uint8_t finger_index) {
    // The index counts from 0, so 0-4 are accepted and 5 is refused before the device is locked.
    // The motor functions count fingers from 1 instead.
    if (finger_index > 4) return nullptr;
    return get_record<CTouchFingerItem>(
        h, slave, [&](DeviceContext &ctx) { return get_single_touch_sensor_status(ctx, slave, finger_index); },
        [](const TouchFingerItem &i) { return std::optional(to_c_touch_item(i)); });
}

QV_TORVA_API CTouchRawData *torva_get_touch_raw_data(DeviceHandler *h, uint8_t slave) {
    return get_record<CTouchRawData>(
        h, slave, [&](DeviceContext &ctx) { return get_touch_sensor_raw_data(ctx, slave); }, &to_c_touch_raw);
}

QV_TORVA_API CArrayPressureTouchData *torva_get_array_pressure_touch_data(DeviceHandler *h, uint8_t slave) {
    return get_record<CArrayPressureTouchData>(
        h, slave, [&](DeviceContext &ctx) { return get_array_pressure_status(ctx, slave); },
        [](const ArrayPressureStatus &s) { return std::optional(to_c_array_pressure(s)); });
}

QV_TORVA_API void torva_set_array_pressure_sleep(DeviceHandler *h, uint8_t slave, bool sleep) {
    // Queued like the masked commands, but with a bool in place of the mask, so it can't go
    // through spawn_masked.
    spawn_on_slave(h, slave, [slave, sleep](DeviceContext &ctx) { return set_array_pressure_sleep(ctx, slave, sleep); });
}

QV_TORVA_API CForce3dFingerArray *torva_get_force3d_finger_array(DeviceHandler *h, uint8_t slave,
                                                                 uint8_t sensor_index) {
    return get_record<CForce3dFingerArray>(
        h, slave, [&](DeviceContext &ctx) { return get_force3d_finger_points(ctx, slave, sensor_index); },
        [](const std::vector<Force3dPoint> &p) { return std::optional(to_c_force3d_array(p)); });
}

QV_TORVA_API CForce3dTouchSummary *torva_get_force3d_touch_summary(DeviceHandler *h, uint8_t slave) {
    return get_record<CForce3dTouchSummary>(
        h, slave, [&](DeviceContext &ctx) { return get_force3d_summary(ctx, slave); },
        [](const Force3dSummary &s) { return std::optional(to_c_force3d_summary(s)); });
}

// These releases match the single malloc in to_host, and free ignores NULL, so a failed getter's
// result may be passed in.
QV_TORVA_API void free_touch_finger_item(CTouchFingerItem *item) { std::free(item); }
QV_TORVA_API void free_touch_finger_data(CTouchFingerData *data) { std::free(data); }
QV_TORVA_API void free_touch_raw_data(CTouchRawData *data) { std::free(data); }
QV_TORVA_API void free_array_pressure_touch_data(CArrayPressureTouchData *data) { std::free(data); }
QV_TORVA_API void free_force3d_finger_array(CForce3dFingerArray *array) { std::free(array); }
QV_TORVA_API void free_force3d_touch_summary(CForce3dTouchSummary *summary) { std::free(summary); }

} // extern "C"
