/*
 * Motion demo: opens a hand on a serial port (Modbus RTU), reads its motor
 * status, closes the fingers to a fist and opens them again while printing
 * the motor status, then closes the handler.
 *
 *   motion_demo <serial port> [baud rate, default 115200] [slave id, default 1]
 *
 * Plain C against the public header only. Exits 0 when every status read
 * succeeded.
 */
#include <stdio.h>
#include <stdlib.h>

#include "qv_torva_sdk.h"

static void print_status(const char *label, const CMotorStatusData *s) {
    int i;
    printf("%-12s positions", label);
    for (i = 0; i < 6; ++i) printf(" %5u", (unsigned)s->positions[i]);
    printf(" | speeds");
    for (i = 0; i < 6; ++i) printf(" %4d", (int)s->speeds[i]);
    printf(" | currents");
    for (i = 0; i < 6; ++i) printf(" %4d", (int)s->currents[i]);
    printf(" | states");
    for (i = 0; i < 6; ++i) printf(" %u", (unsigned)s->states[i]);
    printf("\n");
}

/* Reads and prints the motor status; 0 on success. */
static int show_status(DeviceHandler *hand, uint8_t slave, const char *label) {
    CMotorStatusData *status = torva_get_motor_status(hand, slave);
    if (status == NULL) {
        fprintf(stderr, "%s: no motor status from slave %u\n", label, (unsigned)slave);
        return -1;
    }
    print_status(label, status);
    free_motor_status_data(status);
    return 0;
}

/* Commands all six fingers to `percent` of the closed position (0-1000 scale;
 * the thumb closes only part of the way, across the palm). */
static void move_to(DeviceHandler *hand, uint8_t slave, unsigned percent) {
    uint16_t positions[6];
    int i;
    for (i = 0; i < 6; ++i) positions[i] = (uint16_t)(percent * 10);
    positions[0] = (uint16_t)(percent * 6); /* thumb */
    torva_set_finger_positions(hand, slave, positions, 6);
}

int main(int argc, char **argv) {
    static const unsigned close_steps[] = {25, 50, 75, 100};
    static const unsigned open_steps[] = {50, 0};
    const char *port;
    uint32_t baud = 115200;
    uint8_t slave = 1;
    DeviceHandler *hand;
    char label[32];
    int failures = 0;
    size_t i;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <serial port> [baud rate] [slave id]\n", argv[0]);
        return 2;
    }
    port = argv[1];
    if (argc > 2) baud = (uint32_t)strtoul(argv[2], NULL, 10);
    if (argc > 3) slave = (uint8_t)strtoul(argv[3], NULL, 10);

    init_logging(LOG_LEVEL_ERROR);
    hand = modbus_open(port, baud);
    if (hand == NULL) {
        fprintf(stderr, "cannot open a hand on %s at %u bit/s\n", port, (unsigned)baud);
        return 1;
    }
    printf("hand on %s, %u bit/s, slave %u\n", port, (unsigned)baud, (unsigned)slave);
    failures += show_status(hand, slave, "start") != 0;

    /* Commands return at once and reach the hand in call order; the status
     * read after a command sees the hand after it. */
    for (i = 0; i < sizeof close_steps / sizeof close_steps[0]; ++i) {
        move_to(hand, slave, close_steps[i]);
        snprintf(label, sizeof label, "fist %3u%%", close_steps[i]);
        failures += show_status(hand, slave, label) != 0;
    }
    for (i = 0; i < sizeof open_steps / sizeof open_steps[0]; ++i) {
        move_to(hand, slave, open_steps[i]);
        snprintf(label, sizeof label, "open %3u%%", 100 - open_steps[i]);
        failures += show_status(hand, slave, label) != 0;
    }

    modbus_close(hand);
    printf(failures == 0 ? "done\n" : "done, %d status reads failed\n", failures);
    return failures == 0 ? 0 : 1;
}
