/*
 * What the examples do with a hand once it is open, whatever the transport:
 * read the device information and the motor status, move the fingers. The
 * motor status is printed one line per reading, finger 1 (thumb) to 6
 * (pinky).
 */
#ifndef TORVA_EXAMPLES_HAND_CALLS_H
#define TORVA_EXAMPLES_HAND_CALLS_H

#include <stdio.h>

#include "qv_torva_sdk.h"

static inline void print_status(const char *label, const CMotorStatusData *s) {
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

/* Reads and prints the motor status; 0 when the hand answered. */
static inline int show_status(DeviceHandler *hand, uint8_t slave, const char *label) {
    CMotorStatusData *status = torva_get_motor_status(hand, slave);
    if (status == NULL) {
        fprintf(stderr, "%s: no motor status from slave %u\n", label, (unsigned)slave);
        return -1;
    }
    print_status(label, status);
    free_motor_status_data(status);
    return 0;
}

/* The device information, the motor status, and the fingers half closed
 * and opened again (on a real hand the fingers move: keep them clear). The
 * number of calls that were not answered. */
static inline int use_hand(DeviceHandler *hand, uint8_t slave) {
    static const uint16_t half_closed[6] = {300, 500, 500, 500, 500, 500};
    static const uint16_t all_open[6] = {0, 0, 0, 0, 0, 0};
    int failures = 0;
    CDeviceInfo *info = torva_get_device_info(hand, slave);
    if (info == NULL) {
        fprintf(stderr, "no device information from slave %u\n", (unsigned)slave);
        return 1;
    }
    printf("serial number %s, firmware %s, hardware type %u\n", info->serial_number, info->firmware_version,
           (unsigned)info->hardware_type);
    free_device_info(info);

    failures += show_status(hand, slave, "start") != 0;
    torva_set_finger_positions(hand, slave, half_closed, 6); /* queued; returns at once */
    failures += show_status(hand, slave, "half") != 0;       /* sees the hand after the command */
    torva_set_finger_positions(hand, slave, all_open, 6);
    failures += show_status(hand, slave, "open") != 0;
    return failures;
}

#endif
