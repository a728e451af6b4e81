/* A host that cancels its own thread (pthread_cancel) while it waits for a
 * data collector, in data_collector_wait or in data_collector_free: the
 * process goes on, the collector is left as it was, and a later wait or
 * free joins the collector's thread. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

#include "check.h"
#include "qv_torva_sdk.h"

static pthread_t host_thread;
static pthread_key_t end_key;
static atomic_int reads;        /* reads made by collector threads */
static atomic_int hold;         /* while set, a collector read waits in the callback */
static atomic_int holding;      /* a collector read is waiting in the callback */
static atomic_int threads_ended; /* collector threads that have ended */

static void collector_thread_ended(void *unused) {
    (void)unused;
    atomic_fetch_add(&threads_ended, 1);
}

/* Polls `flag` until it reaches `value` or 10 s pass. */
static int reaches(atomic_int *flag, int value) {
    for (int i = 0; i < 10000; ++i) {
        if (atomic_load(flag) >= value) return 1;
        pause_1ms();
    }
    return 0;
}

static int read_input(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    (void)slave;
    (void)address;
    for (uint16_t i = 0; i < count; ++i) out[i] = 0;
    if (pthread_equal(pthread_self(), host_thread)) return 0;
    /* The key's destructor counts this thread's end (it runs before a join returns). */
    pthread_setspecific(end_key, &end_key);
    atomic_fetch_add(&reads, 1);
    if (atomic_load(&hold)) {
        atomic_store(&holding, 1);
        while (atomic_load(&hold)) pause_1ms();
        atomic_store(&holding, 0);
    }
    return 0;
}

static void *wait_for(void *collector) {
    data_collector_wait((DataCollectorHandle *)collector);
    return NULL; /* not reached: cancelled inside the wait */
}

static void *free_it(void *collector) {
    data_collector_free((DataCollectorHandle *)collector);
    return NULL; /* not reached: cancelled inside the free's wait */
}

/* Runs `body` on a new thread, cancels it (deferred: acted on at the first
 * cancellation point, the join of the collector's thread) and returns
 * whether it ended cancelled. */
static int cancelled(void *(*body)(void *), DataCollectorHandle *collector) {
    pthread_t t;
    void *result = NULL;
    if (pthread_create(&t, NULL, body, collector) != 0) return 0;
    pthread_cancel(t);
    pthread_join(t, &result);
    return result == PTHREAD_CANCELED;
}

int main(void) {
    int failures = 0;
    host_thread = pthread_self();
    if (check(pthread_key_create(&end_key, collector_thread_ended) == 0, "thread key")) return 1;

    int master = -1;
    DeviceHandler *h = open_silent_line(&master);
    if (check(h != NULL, "Modbus handler on a pseudo-terminal")) return 1;
    set_modbus_read_input_callback(read_input);
    MotorBuffer *motor = motor_buffer_new(16);
    DataCollectorHandle *c = data_collector_new_basic(h, motor, 1, 1000, 0);
    if (check(c != NULL, "collector")) return 1;

    /* A wait on a running collector, cancelled. */
    if (check(data_collector_start(c) == 0 && reaches(&reads, 1), "the collector reads")) return 1;
    failures += check(cancelled(wait_for, c), "the waiting thread ended cancelled, and the process lives");
    failures += check(data_collector_is_running(c) == 1, "the cancelled wait left the collector running");
    failures += check(atomic_load(&threads_ended) == 0, "the collector thread runs on");
    data_collector_stop(c);
    failures += check(data_collector_wait(c) == 0, "a later wait");
    failures += check(atomic_load(&threads_ended) == 1, "the later wait joined the collector thread");

    /* A free whose wait is cancelled while the collector's thread is busy in a callback. */
    const int before = atomic_load(&reads);
    atomic_store(&hold, 1);
    if (check(data_collector_start(c) == 0 && reaches(&reads, before + 1) && reaches(&holding, 1),
              "the collector waits in its callback"))
        return 1;
    failures += check(cancelled(free_it, c), "the freeing thread ended cancelled, and the process lives");
    failures += check(data_collector_is_running(c) == 0, "the cancelled free had stopped the collector");
    failures += check(atomic_load(&threads_ended) == 1, "the collector thread was still busy");
    atomic_store(&hold, 0);
    data_collector_free(c);
    failures += check(atomic_load(&threads_ended) == 2, "a later free joined the collector thread");

    set_modbus_read_input_callback(NULL);
    motor_buffer_free(motor);
    modbus_close(h);
    close(master);
    return failures == 0 ? 0 : 1;
}
