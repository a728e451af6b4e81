/* A host callback of torva_get_motor_status frees the handler's running data
 * collector, whose next reading waits for the handler that the call holds:
 * the reading gives its turn up, the free returns, and so does the call. The
 * test's time limit catches a hang. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"
#include "qv_torva_sdk.h"

static pthread_t host_thread;
static atomic_int collector_tid; /* the kernel's id of the collector's thread */
static atomic_int collector_queued;
static DataCollectorHandle *collector;
static atomic_int freed;

/* Whether thread `tid` of this process is blocked in a futex wait: the
 * collector, which never sleeps at its rate, waits for the handler. */
static int in_futex_wait(int tid) {
    char path[64], line[128] = {0};
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    FILE *f = fopen(path, "r");
    if (f == NULL) return 0;
    const int got = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    return got && atol(line) == SYS_futex;
}

static int read_input(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    (void)slave;
    (void)address;
    for (uint16_t i = 0; i < count; ++i) out[i] = 0;
    if (!pthread_equal(pthread_self(), host_thread)) {
        atomic_store(&collector_tid, (int)syscall(SYS_gettid));
        return 0;
    }
    if (atomic_load(&freed)) return 0;
    /* The host's own call, holding the handler: wait (at most 10 s) until
     * the collector's next reading is queued behind it, then free it. */
    for (int i = 0; i < 10000 && !atomic_load(&collector_queued); ++i) {
        if (in_futex_wait(atomic_load(&collector_tid))) atomic_store(&collector_queued, 1);
        else pause_1ms();
    }
    data_collector_free(collector);
    atomic_store(&freed, 1);
    return 0;
}

int main(void) {
    int failures = 0;
    host_thread = pthread_self();
    int master = -1;
    DeviceHandler *h = open_silent_line(&master);
    if (check(h != NULL, "Modbus handler on a pseudo-terminal")) return 1;
    set_modbus_read_input_callback(read_input);
    MotorBuffer *motor = motor_buffer_new(16);
    /* A period of 1 us: the collector reads back to back, without sleeping. */
    collector = data_collector_new_basic(h, motor, 1, 1000000, 0);
    if (check(collector != NULL && data_collector_start(collector) == 0, "collector started")) return 1;
    for (int i = 0; i < 10000 && atomic_load(&collector_tid) == 0; ++i) pause_1ms();
    if (check(atomic_load(&collector_tid) != 0, "the collector reads")) return 1;

    CMotorStatusData *status = torva_get_motor_status(h, 1);
    failures += check(status != NULL, "the call whose callback freed the collector returned its reading");
    failures += check(atomic_load(&freed), "the free in the callback returned");
    failures += check(atomic_load(&collector_queued), "the collector's reading was queued behind the call");
    free_motor_status_data(status);

    status = torva_get_motor_status(h, 1);
    failures += check(status != NULL, "the handler serves the next call");
    free_motor_status_data(status);

    set_modbus_read_input_callback(NULL);
    motor_buffer_free(motor);
    modbus_close(h);
    close(master);
    return failures == 0 ? 0 : 1;
}
