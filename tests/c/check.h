/* The C host programs' one assertion: 1 (and a line on stderr) when `ok` is
 * false; and what the collector programs share. */
#ifndef TORVA_TESTS_C_CHECK_H
#define TORVA_TESTS_C_CHECK_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "qv_torva_sdk.h"

static inline int check(int ok, const char *what) {
    if (!ok) fprintf(stderr, "FAILED: %s\n", what);
    return ok ? 0 : 1;
}

/* A Modbus RTU handler on a pseudo-terminal where nothing answers: its reads
 * go to the host's register callbacks while they are set. NULL on failure;
 * *master is the terminal's other end, to close after the handler. (Needs
 * _GNU_SOURCE.) */
static inline DeviceHandler *open_silent_line(int *master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return NULL;
    return modbus_open(ptsname(*master), 115200);
}

static inline void pause_1ms(void) {
    struct timespec t = {0, 1000000};
    nanosleep(&t, NULL);
}

#endif
