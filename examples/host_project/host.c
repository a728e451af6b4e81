/*
 * A host program in C, built outside this tree against the installed library
 * through pkg-config:
 *
 *   cc host.c $(pkg-config --cflags --libs qv_torva_sdk) -o host_c
 *
 *   host_c [serial port of a hand on Modbus RTU at 460800 bit/s, slave 1]
 *
 * Without a port it asks the library only what needs no device. Exits 0 when
 * every answer came and was right.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qv_torva_sdk.h"

int main(int argc, char **argv) {
    DeviceHandler *hand;
    CDeviceInfo *info;
    int result = 1;

    if (!torva_is_touch_device(HARDWARE_TYPE_VORN2_TOUCH) || torva_is_touch_device(HARDWARE_TYPE_VORN2_BASIC)) {
        fprintf(stderr, "host_c: the hardware-type predicate answered wrong\n");
        return 1;
    }
    printf("host_c: a Vorn2Touch hand has touch sensors, a Vorn2Basic hand has none\n");
    if (argc < 2) return 0;

    hand = modbus_open(argv[1], 460800);
    if (hand == NULL) { /* errno tells why, e.g. ENOENT, EACCES, EAGAIN or EBUSY */
        fprintf(stderr, "host_c: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    info = torva_get_device_info(hand, 1);
    if (info != NULL) {
        printf("host_c: hand on %s, serial number %s, firmware %s\n", argv[1], info->serial_number,
               info->firmware_version);
        free_device_info(info);
        result = 0;
    } else {
        fprintf(stderr, "host_c: no device information from %s\n", argv[1]);
    }
    modbus_close(hand);
    return result;
}
