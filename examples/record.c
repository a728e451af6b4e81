/*
 * Recording: a data collector reads the motor status 100 times a second on a
 * thread of its own and appends each reading to a motor buffer; this program
 * moves the fingers and drains the buffer ten times a second for two seconds,
 * then frees the collector (which stops it) before it closes the handler.
 *
 *   record <serial port> [rate, default 460800] [slave id, default 1]
 *
 * Touch and pressure data are recorded the same way with the other
 * data_collector_new_* functions and their buffers. Exits 0 when readings
 * were recorded.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

int main(int argc, char **argv) {
    static const uint16_t half_closed[6] = {300, 500, 500, 500, 500, 500};
    static const uint16_t all_open[6] = {0, 0, 0, 0, 0, 0};
    const struct timespec tenth = {0, 100000000};
    const uint32_t rate = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 460800;
    const uint8_t slave = argc > 3 ? (uint8_t)strtoul(argv[3], NULL, 10) : 1;
    CMotorStatusData readings[64];
    DeviceHandler *hand;
    MotorBuffer *buffer;
    DataCollectorHandle *collector;
    size_t total = 0, n;
    int round;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <serial port> [rate] [slave id]\n", argv[0]);
        return 2;
    }
    init_logging(LOG_LEVEL_WARN);
    hand = modbus_open(argv[1], rate);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }

    /* The buffer keeps at most 1000 readings (the oldest go first); the
     * collector reads at 100 Hz, no statistics lines. */
    buffer = motor_buffer_new(1000);
    collector = data_collector_new_basic(hand, buffer, slave, 100, 0);
    if (buffer == NULL || collector == NULL || data_collector_start(collector) != 0) {
        fprintf(stderr, "cannot start a collector\n");
        return 1;
    }
    /* Commands and the collector's readings take turns on the handler: the
     * readings show the fingers closing half way, then opening. */
    torva_set_finger_positions(hand, slave, half_closed, 6);
    for (round = 1; round <= 20; ++round) {
        nanosleep(&tenth, NULL);
        if (round == 10) torva_set_finger_positions(hand, slave, all_open, 6);
        /* Takes the oldest readings, as many as fit; the rest wait for the next pop. */
        if (motor_buffer_pop_all(buffer, readings, 64, &n) == 0 && n > 0) {
            char label[32];
            snprintf(label, sizeof label, "%3zu new", n);
            print_status(label, &readings[n - 1]); /* the newest of them */
            total += n;
        }
    }

    /* Free the collector before closing its handler: a running collector
     * goes on reading the hand, calling the host's callbacks. */
    data_collector_free(collector);
    while (motor_buffer_pop_all(buffer, readings, 64, &n) == 0 && n > 0) total += n;
    motor_buffer_free(buffer);
    modbus_close(hand);
    printf("%zu readings recorded\n", total);
    return total > 0 ? 0 : 1;
}
