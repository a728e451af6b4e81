// The record buffer and data collector exports: argument checks, then the
// buffers and collectors of src/collect. None of them touches the device or
// uses the call bridge; they run on the caller's thread.

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string_view>

#include "collect/buffers.h"
#include "collect/collector.h"
#include "collect/collector_thread.h"
#include "core/forced_unwind.h"
#include "core/log.h"
#include "link/device_handler.h"
#include "qv_torva_sdk.h"
#include "touch/touch_records.h"

namespace torva::collect {
namespace {

// Runs `f`, turning any failure (out of memory, a refused lock or join) into
// `failure`; a thread cancellation passes through.
template <typename R, typename F> R guarded(R failure, F &&f) { return torva::guarded(std::forward<F>(f), failure); }

// Serves all five buffer handles by taking the state's type from the handle itself. The state sits
// behind a shared_ptr so that collectors can own it together with the handle. `max` goes to the
// state unchecked.
template <typename Handle> Handle *new_buffer(size_t max) {
    return guarded<Handle *>(nullptr, [&] {
        auto *h = new Handle;
        try {
            h->state = std::make_shared<typename decltype(h->state)::element_type>(max);
        } catch (...) {
            // The handle is still a raw pointer here, so it must be deleted by hand when the state
            // cannot be made. The rethrow lets guarded turn the failure into NULL and lets a
            // thread cancellation continue.
            delete h;
            throw;
        }
        h->max = max;
        return h;
    });
}

// Empties the state in place and does not replace it, so a collector that shares it goes on
// filling the same buffer the host reads. A failure is not reported, as the exports return
// nothing.
template <typename Handle> void clear_buffer(Handle *h) {
    if (h == nullptr) return;
    guarded(0, [&] {
        clear(*h->state);
        return 0;
    });
}

// Gives the length of the first queue only, so it suits buffers with a single queue. The result 0
// can mean empty, a NULL handle or a failure.
template <typename Handle> size_t buffer_len(Handle *h) {
    if (h == nullptr) return 0;
    return guarded<size_t>(0, [&] { return lengths(*h->state)[0]; });
}

// A pop of one queue: -1 for a NULL pointer, max 0 or an index past the last
// queue; else the number written goes to *out_count.
template <typename Handle, typename C, typename Convert>
int pop_one(Handle *h, size_t queue, size_t queues, C *out, size_t max, size_t *out_count, Convert convert) {
    // Queue indexes start at 0, so `queue` equal to `queues` is already refused. After any -1 from
    // this line *out_count keeps its old value, and the host must not read it as a count.
    if (h == nullptr || out == nullptr || out_count == nullptr || max == 0 || queue >= queues) return -1;
    // `convert` turns each stored record into the host's type. If the pop throws, the assignment
    // is not reached and *out_count stays as it was.
    return guarded(-1, [&] {
        *out_count = pop_queue(*h->state, queue, out, max, convert);
        return 0;
    });
}

// Pops from all queues of a buffer in one call. Only the three array pointers are checked here,
// not their entries, and no array length is passed, so the host must supply one entry for each
// queue. Unlike pop_one, a maximum of 0 is not refused at this level.
template <typename Handle, typename C, typename Convert>
int pop_all(Handle *h, C **outs, size_t *maxs, size_t *counts, Convert convert) {
    if (h == nullptr || outs == nullptr || maxs == nullptr || counts == nullptr) return -1;
    return guarded(-1, [&] {
        pop_queues(*h->state, outs, maxs, counts, convert);
        return 0;
    });
}

// For records that already have the host's type. It returns a copy, and being generic it fits both
// the uint16_t summaries and the detailed items.
const auto kSame = [](const auto &v) { return v; };

// A new stopped collector of `handler`'s context; NULL for a NULL handler,
// when out of memory, and with an Error line for a slave id above 247 (no
// hand answers to one, and every reading would wait out its time-outs on the
// bus that the handler's other users share).
DataCollectorHandle *new_collector(std::string_view function, DeviceHandler *handler, DataCollectorConfig config,
                                   CollectorBuffers buffers) {
    // A handler whose box has no shared context is turned away like a NULL one, without a log
    // line.
    if (handler == nullptr || !handler->box.shared) return nullptr;
    // Checked before anything is allocated: 247 passes, 248 is refused. `function` is the export's
    // name, so the log line shows which call was refused.
    if (!torva::valid_slave(config.slave_id)) {
        TLOG_ERROR(kBufferTarget, "{}: slave id {} is out of range (0-{})", function, config.slave_id,
                   torva::kSlaveCount - 1);
        return nullptr;
    }
    return guarded<DataCollectorHandle *>(nullptr, [&] {
        // Collector and thread slot are shared objects of their own, because start and wait pass
        // them on separately from the handle. If a later allocation throws, the shared_ptr
        // releases the collector and the host gets NULL.
        auto collector = std::make_shared<DataCollector>(config, handler->box, std::move(buffers));
        return new DataCollectorHandle{std::move(collector), std::make_shared<ThreadSlot>()};
    });
}

// The three frequencies are neighbouring values of one type, so the compiler does not notice when
// a caller swaps them. They are passed on unchecked, 0 included. Any nonzero enable_stats,
// negative ones too, turns statistics on.
DataCollectorConfig config_of(uint8_t slave, uint32_t motor, uint32_t touch, uint32_t detailed, TouchSensorType type,
                              int enable_stats) {
    return {.slave_id = slave,
            .motor_frequency = motor,
            .touch_frequency = touch,
            .detailed_frequency = detailed,
            .touch_sensor_type = type,
            .enable_stats = enable_stats != 0};
}

} // namespace
} // namespace torva::collect

using namespace torva::collect;
using torva::TouchSensorType;

extern "C" {

// ---- buffers -------------------------------------------------------------------

QV_TORVA_API MotorBuffer *motor_buffer_new(size_t max) { return new_buffer<MotorBuffer>(max); }
QV_TORVA_API TouchBuffer *touch_buffer_new(size_t max) { return new_buffer<TouchBuffer>(max); }
QV_TORVA_API PressureSummaryBuffer *pressure_summary_buffer_new(size_t max) {
    return new_buffer<PressureSummaryBuffer>(max);
}
QV_TORVA_API PressureDetailedBuffer *pressure_detailed_buffer_new(size_t max) {
    return new_buffer<PressureDetailedBuffer>(max);
}
QV_TORVA_API ArrayPressureTouchBuffer *array_pressure_touch_buffer_new(size_t max) {
    return new_buffer<ArrayPressureTouchBuffer>(max);
}

// Deleting NULL does nothing. Otherwise this gives up the handle's share of the state only: a
// collector made from the buffer has a share of its own, so the state lives on while that
// collector keeps it. The host can no longer reach its records through the freed handle.
QV_TORVA_API void motor_buffer_free(MotorBuffer *b) { delete b; }
QV_TORVA_API void touch_buffer_free(TouchBuffer *b) { delete b; }
QV_TORVA_API void pressure_summary_buffer_free(PressureSummaryBuffer *b) { delete b; }
QV_TORVA_API void pressure_detailed_buffer_free(PressureDetailedBuffer *b) { delete b; }
QV_TORVA_API void array_pressure_touch_buffer_free(ArrayPressureTouchBuffer *b) { delete b; }

QV_TORVA_API void motor_buffer_clear(MotorBuffer *b) { clear_buffer(b); }
QV_TORVA_API void touch_buffer_clear(TouchBuffer *b) { clear_buffer(b); }
QV_TORVA_API void pressure_summary_buffer_clear(PressureSummaryBuffer *b) { clear_buffer(b); }
QV_TORVA_API void pressure_detailed_buffer_clear(PressureDetailedBuffer *b) { clear_buffer(b); }
QV_TORVA_API void array_pressure_touch_buffer_clear(ArrayPressureTouchBuffer *b) { clear_buffer(b); }

// Only the two buffers popped as a single queue have a plain length; the touch buffer reports one
// length per queue through touch_buffer_len_all.
QV_TORVA_API size_t motor_buffer_len(MotorBuffer *b) { return buffer_len(b); }
QV_TORVA_API size_t array_pressure_touch_buffer_len(ArrayPressureTouchBuffer *b) { return buffer_len(b); }

// Unlike motor_buffer_len, this tells a failure (-1) from an empty buffer (1). A host must compare
// with 1, since -1 also counts as true in C.
QV_TORVA_API int motor_buffer_is_empty(MotorBuffer *b) {
    if (b == nullptr) return -1;
    return guarded(-1, [&] { return lengths(*b->state)[0] == 0 ? 1 : 0; });
}

QV_TORVA_API int touch_buffer_len_all(TouchBuffer *b, size_t *counts) {
    if (b == nullptr || counts == nullptr) return -1;
    return guarded(-1, [&] {
        // The lengths are collected first and copied afterwards, so a failure leaves `counts`
        // untouched. The array must have room for every touch queue, as its size is not passed.
        auto n = lengths(*b->state);
        std::copy(n.begin(), n.end(), counts);
        return 0;
    });
}

QV_TORVA_API int motor_buffer_pop_all(MotorBuffer *b, CMotorStatusData *out, size_t max, size_t *out_count) {
    // The motor buffer is popped as one queue, hence queue 0 of 1.
    return pop_one(b, 0, 1, out, max, out_count, &motor_status_to_c);
}

QV_TORVA_API int array_pressure_touch_buffer_pop_all(ArrayPressureTouchBuffer *b, CArrayPressureTouchData *out,
                                                     size_t max) {
    if (b == nullptr || out == nullptr) return -1;
    // Must come before pop_one, which answers a maximum of 0 with -1.
    if (max == 0) return 0; // no room: nothing written, nothing removed
    size_t written = 0;
    if (pop_one(b, 0, 1, out, max, &written, &torva::to_c_array_pressure) != 0) return -1;
    // The count is the return value here, so it is capped to fit an int. Without the cap,
    // 3,000,000,000 would become a negative number and look like a failure; with it the host gets
    // 2,147,483,647.
    return static_cast<int>(std::min<size_t>(written, static_cast<size_t>(INT_MAX)));
}

QV_TORVA_API int touch_buffer_pop_all(TouchBuffer *b, CTouchFingerItem **outs, size_t *maxs, size_t *counts) {
    return pop_all(b, outs, maxs, counts, &torva::to_c_touch_item);
}
QV_TORVA_API int pressure_summary_buffer_pop_all(PressureSummaryBuffer *b, uint16_t **outs, size_t *maxs,
                                                 size_t *counts) {
    return pop_all(b, outs, maxs, counts, kSame);
}
QV_TORVA_API int pressure_detailed_buffer_pop_all(PressureDetailedBuffer *b, PressureDetailedItem **outs,
                                                  size_t *maxs, size_t *counts) {
    return pop_all(b, outs, maxs, counts, kSame);
}

QV_TORVA_API int touch_buffer_pop_finger(TouchBuffer *b, size_t finger, CTouchFingerItem *out, size_t max,
                                         size_t *out_count) {
    // The finger index runs from 0 to kTouchFingers - 1; pop_one refuses anything higher with -1.
    return pop_one(b, finger, kTouchFingers, out, max, out_count, &torva::to_c_touch_item);
}
QV_TORVA_API int pressure_summary_buffer_pop_finger(PressureSummaryBuffer *b, size_t index, uint16_t *out, size_t max,
                                                    size_t *out_count) {
    // The index is bounded by kPressureParts and not by kTouchFingers, so the two kinds of buffer
    // do not share one index range.
    return pop_one(b, index, kPressureParts, out, max, out_count, kSame);
}
QV_TORVA_API int pressure_detailed_buffer_pop_finger(PressureDetailedBuffer *b, size_t index,
                                                     PressureDetailedItem *out, size_t max, size_t *out_count) {
    return pop_one(b, index, kPressureParts, out, max, out_count, kSame);
}

// ---- collectors ------------------------------------------------------------------

QV_TORVA_API DataCollectorHandle *data_collector_new_basic(DeviceHandler *handler, MotorBuffer *motor,
                                                           uint8_t slave_id, uint32_t motor_frequency,
                                                           int enable_stats) {
    // Buffer pointers are checked in each constructor because motor->state is read while the
    // arguments are built, before new_collector runs. The handler is left for new_collector to
    // check.
    if (motor == nullptr) return nullptr;
    return new_collector("data_collector_new_basic", handler,
                         config_of(slave_id, motor_frequency, 0, 0, TouchSensorType::None, enable_stats),
                         {.kind = BuffersKind::Basic, .motor = motor->state});
}

QV_TORVA_API DataCollectorHandle *data_collector_new_capacitive(DeviceHandler *handler, MotorBuffer *motor,
                                                                TouchBuffer *touch, uint8_t slave_id,
                                                                uint32_t motor_frequency, uint32_t touch_frequency,
                                                                int enable_stats) {
    if (motor == nullptr || touch == nullptr) return nullptr;
    // Copying the `state` pointers gives the collector its own share of each buffer, so the host
    // may free the buffer handles first. `kind` has to agree with the pointers that are set; those
    // not named stay empty.
    return new_collector(
        "data_collector_new_capacitive", handler,
        config_of(slave_id, motor_frequency, touch_frequency, 0, TouchSensorType::Capacitive, enable_stats),
        {.kind = BuffersKind::Capacitive, .motor = motor->state, .touch = touch->state});
}

QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_summary(DeviceHandler *handler, MotorBuffer *motor,
                                                                      PressureSummaryBuffer *summary,
                                                                      uint8_t slave_id, uint32_t motor_frequency,
                                                                      uint32_t summary_frequency, int enable_stats) {
    if (motor == nullptr || summary == nullptr) return nullptr;
    // The summary frequency travels in the config's touch_frequency field, and detailed_frequency
    // is 0.
    return new_collector(
        "data_collector_new_pressure_summary", handler,
        config_of(slave_id, motor_frequency, summary_frequency, 0, TouchSensorType::Pressure, enable_stats),
        {.kind = BuffersKind::Pressure, .motor = motor->state, .summary = summary->state});
}

QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_detailed(DeviceHandler *handler, MotorBuffer *motor,
                                                                       PressureDetailedBuffer *detailed,
                                                                       uint8_t slave_id, uint32_t motor_frequency,
                                                                       uint32_t detailed_frequency, int enable_stats) {
    if (motor == nullptr || detailed == nullptr) return nullptr;
    // With a single pressure buffer its rate goes into touch_frequency, here too: motor 100 and
    // detailed 10 give touch_frequency 10 and detailed_frequency 0. The same kind is used as for
    // summaries, so the pointer that is set tells the two apart.
    return new_collector(
        "data_collector_new_pressure_detailed", handler,
        config_of(slave_id, motor_frequency, detailed_frequency, 0, TouchSensorType::Pressure, enable_stats),
        {.kind = BuffersKind::Pressure, .motor = motor->state, .detailed = detailed->state});
}

QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_hybrid(DeviceHandler *handler, MotorBuffer *motor,
                                                                     PressureSummaryBuffer *summary,
                                                                     PressureDetailedBuffer *detailed,
                                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                                     uint32_t summary_frequency,
                                                                     uint32_t detailed_frequency, int enable_stats) {
    if (motor == nullptr || summary == nullptr || detailed == nullptr) return nullptr;
    // The one constructor that fills all three frequencies: summaries use touch_frequency and
    // detailed records detailed_frequency. Both pressure buffers are set under the one Pressure
    // kind.
    return new_collector("data_collector_new_pressure_hybrid", handler,
                         config_of(slave_id, motor_frequency, summary_frequency, detailed_frequency,
                                   TouchSensorType::Pressure, enable_stats),
                         {.kind = BuffersKind::Pressure,
                          .motor = motor->state,
                          .summary = summary->state,
                          .detailed = detailed->state});
}

QV_TORVA_API DataCollectorHandle *data_collector_new_array_pressure(DeviceHandler *handler, MotorBuffer *motor,
                                                                    ArrayPressureTouchBuffer *array,
                                                                    uint8_t slave_id, uint32_t motor_frequency,
                                                                    uint32_t touch_frequency, int enable_stats) {
    if (motor == nullptr || array == nullptr) return nullptr;
    return new_collector(
        "data_collector_new_array_pressure", handler,
        config_of(slave_id, motor_frequency, touch_frequency, 0, TouchSensorType::ArrayPressure, enable_stats),
        {.kind = BuffersKind::ArrayPressure, .motor = motor->state, .array = array->state});
}

QV_TORVA_API int data_collector_start(DataCollectorHandle *h) {
    if (h == nullptr) return -1;
    // The result is start_collector's own; -1 also stands for an exception, which must not leave
    // an extern "C" function and reach a C host.
    return guarded(-1, [&] { return start_collector(h->collector, h->slot); });
}

QV_TORVA_API int data_collector_stop(DataCollectorHandle *h) {
    if (h == nullptr) return -1;
    // The fallback is 0, so -1 from this function means a NULL handle and nothing else.
    return guarded(0, [&] {
        stop_collector(*h->collector);
        return 0;
    });
}

QV_TORVA_API int data_collector_wait(DataCollectorHandle *h) {
    if (h == nullptr) return -1;
    // Gives -1 when wait_collector returns false. An exception gives the fallback 0, the same
    // value as a completed wait.
    return guarded(0, [&] { return wait_collector(*h->collector, h->slot) ? 0 : -1; });
}

QV_TORVA_API int data_collector_is_running(DataCollectorHandle *h) {
    if (h == nullptr) return -1;
    // A momentary reading that may be out of date when the host acts on it. It reads the flag
    // directly and does not wait for the thread.
    return h->collector->running.load() ? 1 : 0;
}

QV_TORVA_API void data_collector_free(DataCollectorHandle *h) {
    if (h == nullptr) return;
    guarded(0, [&] {
        // Takes over the handle, which the host must not use again, whatever happens inside.
        free_collector(h);
        return 0;
    });
}

} // extern "C"
