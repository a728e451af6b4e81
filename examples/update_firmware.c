/*
 * Firmware update of a Vorn2 hand on a Modbus RTU line, followed through the
 * update's callbacks; once the update reports Completed the port is opened
 * again and the hand's firmware version read.
 *
 *   update_firmware <serial port> <rate> <slave id> <image file>
 *
 * The image file is the hand's firmware image as the maker ships it (the
 * bytes the bootloader stores, 61 bytes up to one byte short of 16 MiB: the
 * update counts them in 24 bits). The bootloader accepts the update only
 * when the library was built with the guard value it expects: the CMake
 * setting TORVA_DFU_GUARD, 0x55AA unless set otherwise. Exits 0 when the
 * update completed and the hand answered afterwards.
 *
 * An update that never gets going is given up in seconds: a missing or
 * unusable image file leaves the state Idle when start_dfu returns, and a
 * hand whose bootloader does not answer stays in Starting; the program calls
 * stop_dfu when no state or progress came for 10 s.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qv_torva_sdk.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static uint8_t last_state = DFU_STATE_IDLE;
static unsigned long events; /* states and progress reported so far */

/* Called on the thread of start_dfu, or on a library thread while the
 * transfer goes on in the background, one report at a time: keep it
 * short, and never call start_dfu or stop_dfu from here. */
static void on_state(uint8_t slave_id, uint8_t state) {
    static const char *const names[] = {"Idle", "Starting", "Started", "Transfer", "Completed", "Aborted"};
    printf("slave %u: %s\n", (unsigned)slave_id, state < 6 ? names[state] : "?");
    fflush(stdout);
    pthread_mutex_lock(&lock);
    last_state = state;
    ++events;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Progress from 0.0 to 1.0, shown in tenths. */
static void on_progress(uint8_t slave_id, float progress) {
    static int shown = -1;
    const int tenths = (int)(progress * 10.0f);
    (void)slave_id;
    if (tenths != shown) {
        shown = tenths;
        printf("  %3d%%\n", tenths * 10);
        fflush(stdout);
    }
    pthread_mutex_lock(&lock);
    ++events;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static int ended(uint8_t state) { return state == DFU_STATE_COMPLETED || state == DFU_STATE_ABORTED; }

/* The last state reported. */
static uint8_t current_state(void) {
    uint8_t state;
    pthread_mutex_lock(&lock);
    state = last_state;
    pthread_mutex_unlock(&lock);
    return state;
}

/* Waits until the update has ended (Completed or Aborted), or until neither
 * a state nor progress came for `quiet` seconds; the state it is in then. */
static uint8_t wait_for_end(int quiet) {
    unsigned long seen;
    uint8_t state;
    pthread_mutex_lock(&lock);
    do {
        struct timespec until;
        seen = events;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += quiet;
        while (events == seen && !ended(last_state))
            if (pthread_cond_timedwait(&changed, &lock, &until) != 0) break;
    } while (events != seen && !ended(last_state));
    state = last_state;
    pthread_mutex_unlock(&lock);
    return state;
}

/* Starts the update and follows it to its end: DFU_STATE_COMPLETED, or the
 * state it was given up in, with a line saying why. */
static uint8_t run_update(DeviceHandler *hand, uint8_t slave, const char *image) {
    uint8_t state;
    /* Blocks while the hand switches to its bootloader and the transfer
     * begins; the transfer goes on in the background, on the handler's port. */
    start_dfu(hand, slave, image, 0);
    if (current_state() == DFU_STATE_IDLE) {
        /* Nothing was started: the file is missing or unreadable (a Debug
         * line names it), or no firmware image (an Error line says why). */
        fprintf(stderr, "the update did not start: check the image file %s\n", image);
        return DFU_STATE_IDLE;
    }
    /* A bootloader that does not answer leaves the update in Starting, and
     * one that stops answering leaves it without progress: give up. */
    state = wait_for_end(10);
    if (!ended(state)) {
        stop_dfu(slave); /* ends it: Aborted */
        if (state == DFU_STATE_STARTING)
            fprintf(stderr, "the hand's bootloader did not answer within 10 s: update stopped\n");
        else
            fprintf(stderr, "no progress for 10 s: update stopped\n");
        return wait_for_end(5);
    }
    if (state != DFU_STATE_COMPLETED) fprintf(stderr, "the update was aborted (see the Error lines above)\n");
    return state;
}

/* The hand's firmware version, asked a few times: a real hand restarts after
 * its update. 0 when it answered. */
static int show_firmware(DeviceHandler *hand, uint8_t slave, const char *when) {
    const struct timespec second = {1, 0};
    int attempt;
    for (attempt = 0; attempt < 5; ++attempt) {
        CDeviceInfo *info = torva_get_device_info(hand, slave);
        if (info != NULL) {
            printf("firmware %s: %s\n", when, info->firmware_version);
            free_device_info(info);
            return 0;
        }
        nanosleep(&second, NULL);
    }
    fprintf(stderr, "no device information from slave %u %s the update\n", (unsigned)slave, when);
    return -1;
}

int main(int argc, char **argv) {
    const char *port, *image;
    uint32_t rate;
    uint8_t slave, state;
    DeviceHandler *hand;

    if (argc != 5) {
        fprintf(stderr, "usage: %s <serial port> <rate> <slave id> <image file>\n", argv[0]);
        return 2;
    }
    port = argv[1];
    rate = (uint32_t)strtoul(argv[2], NULL, 10);
    slave = (uint8_t)strtoul(argv[3], NULL, 10);
    image = argv[4];
    init_logging(LOG_LEVEL_WARN);
    set_dfu_state_callback(on_state);
    set_dfu_progress_callback(on_progress);

    hand = modbus_open(port, rate);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", port, strerror(errno));
        return 1;
    }
    if (show_firmware(hand, slave, "before") != 0) {
        modbus_close(hand);
        return 1;
    }

    state = run_update(hand, slave, image);
    /* The update has released the port once it reports its end; the handler
     * has no connection left, but it is still closed to release it. */
    modbus_close(hand);
    if (state != DFU_STATE_COMPLETED) return 1;

    hand = modbus_open(port, rate);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s again: %s\n", port, strerror(errno));
        return 1;
    }
    state = show_firmware(hand, slave, "after") == 0 ? DFU_STATE_COMPLETED : DFU_STATE_ABORTED;
    modbus_close(hand);
    return state == DFU_STATE_COMPLETED ? 0 : 1;
}
