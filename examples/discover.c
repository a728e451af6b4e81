/*
 * Discovery, then opening what it found: torva_auto_detect looks for hands
 * without knowing port, rate or slave id, and init_from_detected opens a
 * handler for the first one.
 *
 *   discover [port | -] [auto | modbus | protobuf | can | canfd] [all]
 *
 * port "-" (the default) scans every USB serial port of a known bridge and
 * the first ZQWL adapter; the maker's USB CAN adapter is scanned whenever
 * the protocol allows it. "all" scans on after the first hand. A scan takes
 * seconds per port (more with "all"). Exits 0 when a hand was found, opened
 * and answered.
 */
#include <stdio.h>
#include <string.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

static const char *protocol_name(uint8_t protocol) {
    static const char *const names[] = {"auto", "modbus", "can", "canfd", "ethercat", "protobuf"};
    return protocol < 6 ? names[protocol] : "?";
}

int main(int argc, char **argv) {
    const char *port = argc > 1 && strcmp(argv[1], "-") != 0 ? argv[1] : NULL;
    const char *asked = argc > 2 ? argv[2] : "auto";
    const bool scan_all = argc > 3 && strcmp(argv[3], "all") == 0;
    uint8_t protocol = 0;
    CDetectedDeviceList *found;
    DeviceHandler *hand;
    size_t i;
    int failures;

    while (protocol < 6 && strcmp(protocol_name(protocol), asked) != 0) ++protocol;
    if (protocol >= 6 || protocol == PROTOCOL_TYPE_ETHERCAT) {
        fprintf(stderr, "usage: %s [port | -] [auto | modbus | protobuf | can | canfd] [all]\n", argv[0]);
        return 2;
    }
    init_logging(LOG_LEVEL_WARN);

    found = torva_auto_detect(scan_all, port, protocol); /* blocks until the scan has ended */
    for (i = 0; i < found->count; ++i) {
        const CDetectedDevice *d = &found->items[i];
        printf("found %s hand on %s: slave %u, %u bit/s", protocol_name(d->protocol), d->port_name,
               (unsigned)d->slave_id, (unsigned)d->baudrate);
        if (d->data_baudrate != 0) printf(" (data %u bit/s)", (unsigned)d->data_baudrate);
        printf(", hardware type %u, serial number %s\n", (unsigned)d->hardware_type,
               d->serial_number != NULL ? d->serial_number : "(not read)");
    }
    if (found->count == 0) {
        printf("no hand found\n");
        free_detected_device_list(found);
        return 1;
    }

    /* Opens the first hand found (for a CAN record this sets its adapter up)
     * and closes it with the record's protocol. */
    hand = init_from_detected(&found->items[0]);
    if (hand == NULL) {
        fprintf(stderr, "cannot open the hand found on %s\n", found->items[0].port_name);
        free_detected_device_list(found);
        return 1;
    }
    failures = use_hand(hand, found->items[0].slave_id);
    close_device_handler(hand, found->items[0].protocol);
    free_detected_device_list(found);
    printf(failures == 0 ? "done\n" : "done, %d calls unanswered\n", failures);
    return failures == 0 ? 0 : 1;
}
