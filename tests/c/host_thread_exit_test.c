/* A host that ends a thread from inside one of its callbacks (pthread_exit;
 * an interpreter shutting down does the same): the process goes on and the
 * handler keeps serving, whether the thread was a library worker running a
 * queued command or the host's own thread inside a blocking call. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

#include "check.h"
#include "qv_torva_sdk.h"

static atomic_int sent;
static atomic_int end_thread_once = 1;

static int transmit(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    (void)slave;
    (void)can_id;
    (void)data;
    (void)len;
    atomic_fetch_add(&sent, 1);
    if (atomic_exchange(&end_thread_once, 0)) pthread_exit(NULL);
    return 0;
}

static void *blocking_call(void *handler) {
    CMotorStatusData *status = torva_get_motor_status((DeviceHandler *)handler, 1);
    free_motor_status_data(status);
    return (void *)1; /* not reached: the callback ends this thread */
}

int main(void) {
    int failures = 0;
    set_can_tx_callback(transmit);
    DeviceHandler *h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN2_BASIC);
    if (check(h != NULL, "CAN handler")) return 1;

    /* A queued command whose callback ends the library's worker thread. */
    torva_set_finger_speed(h, 1, 1, 100);
    torva_set_finger_speed(h, 1, 2, 200);
    (void)torva_get_protocol_type(h); /* served after both commands */
    failures += check(atomic_load(&sent) == 2, "the command queued behind the ended thread ran");

    /* A blocking call whose callback ends the host's own thread. */
    atomic_store(&end_thread_once, 1);
    pthread_t host;
    void *result = NULL;
    pthread_create(&host, NULL, blocking_call, h);
    pthread_join(host, &result);
    failures += check(result == NULL, "the host thread ended inside its callback");
    failures += check(atomic_load(&sent) == 3, "the blocking call reached the callback");

    /* The handler serves the next command, and the close waits for it. */
    torva_set_finger_speed(h, 1, 3, 300);
    close_device_handler(h, PROTOCOL_TYPE_CAN);
    failures += check(atomic_load(&sent) == 4, "the handler served the next command");
    return failures == 0 ? 0 : 1;
}
