/*
 * Motion demo: opens a hand on a serial port (Modbus RTU), reads its motor
 * status, closes the fingers to a fist and opens them again while printing
 * the motor status, then closes the handler. On a real hand the fingers close
 * to a fist at once: keep them clear.
 *
 *   motion_demo <serial port> [baud rate, default 115200] [slave id, default 1]
 *
 * Plain C against the public header only. Exits 0 when every status read
 * succeeded; when the hand does not answer the first one, it says what to
 * check and moves nothing.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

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

    /* Warnings and errors of the library go to standard output; a status
     * read that is not answered is logged only at Debug level. */
    init_logging(LOG_LEVEL_WARN);
    hand = modbus_open(port, baud);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", port, strerror(errno));
        return 1;
    }
    printf("hand on %s, %u bit/s, slave %u\n", port, (unsigned)baud, (unsigned)slave);
    if (show_status(hand, slave, "start") != 0) {
        fprintf(stderr,
                "The port opened but no hand answered as slave %u at %u bit/s. Check the rate (Vorn2 hands\n"
                "usually run at 460800 bit/s, Vorn1 hands at 115200) and the slave id (Vorn2 hands usually\n"
                "126 or 127, Vorn1 hands 1, 2 or 10), the wiring and the power, or let the library find the\n"
                "hand: examples/discover.c.\n",
                (unsigned)slave, (unsigned)baud);
        modbus_close(hand);
        return 1;
    }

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
