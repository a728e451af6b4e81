/*
 * Opening a hand on each transport, then the same calls on every one: the
 * device information, the motor status, the fingers half closed and opened
 * again (on a real hand the fingers move: keep them clear).
 *
 *   open_hand modbus   <serial port> [rate, default 460800] [slave id, default 1]
 *   open_hand detect   [serial port]     (the serial auto-detect, then the open)
 *   open_hand protobuf <serial port>                        (slave 10, 115200 bit/s)
 *   open_hand zqwl     <serial port of the adapter> [slave id, default 1] [canfd | can, default canfd]
 *   open_hand usb      [adapter channel, default 0] [slave id, default 1]
 *
 * The CAN examples talk CAN FD at 1 Mbit/s (arbitration) and 5 Mbit/s (data),
 * or, with `can`, CAN 2.0 at 1 Mbit/s.
 * The host's own CAN callbacks are shown in host_can.c. Plain C against the
 * public header only; exits 0 when every call was answered.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

/* What the host gives this handler's close function. */
static ProtocolType opened_protocol = PROTOCOL_TYPE_MODBUS;

/* Modbus RTU on a serial port. */
static DeviceHandler *open_modbus(const char *port, uint32_t rate) {
    DeviceHandler *hand = modbus_open(port, rate);
    if (hand == NULL) /* errno says why: ENOENT, EACCES, EAGAIN or EBUSY (port held), ... */
        fprintf(stderr, "cannot open %s: %s\n", port, strerror(errno));
    return hand;
}

/* The serial auto-detect first (quick: the usual rates and slave ids), on
 * one port or, with NULL, on every USB serial port; then the open it found. */
static DeviceHandler *open_detected_serial(const char *port, uint8_t *slave) {
    DeviceHandler *hand;
    CDeviceConfig *found = auto_detect_device(port, 1);
    if (found == NULL) {
        fprintf(stderr, "no hand found\n");
        return NULL;
    }
    printf("found a hand on %s at %u bit/s, slave %u\n", found->port_name, (unsigned)found->baudrate,
           (unsigned)found->slave_id);
    *slave = found->slave_id;
    if (found->protocol == PROTOCOL_TYPE_PROTOBUF) {
        hand = protobuf_open(found->port_name, found->slave_id, found->baudrate);
        opened_protocol = PROTOCOL_TYPE_PROTOBUF;
    } else {
        hand = modbus_open(found->port_name, found->baudrate);
    }
    free_device_config(found);
    return hand;
}

/* The protobuf link of a Vorn1 protobuf hand: slave 10 at 115200 bit/s. */
static DeviceHandler *open_protobuf(const char *port) {
    DeviceHandler *hand = protobuf_open(port, 10, 115200);
    if (hand == NULL) fprintf(stderr, "cannot open %s: %s\n", port, strerror(errno));
    opened_protocol = PROTOCOL_TYPE_PROTOBUF;
    return hand;
}

/* A ZQWL USB-CAN adapter (a serial port) in CAN FD mode, or in CAN 2.0 mode
 * for the hand's own CAN 2.0 protocol; the handler sends through the adapter
 * that init_zqwl_canfd or init_zqwl_can installed. Master id 1 is this
 * program's node id on a CAN FD bus, carried in every CAN FD identifier. */
static DeviceHandler *open_zqwl(const char *port, int can2) {
    const int failed = can2 ? init_zqwl_can(port, 1000000) : init_zqwl_canfd(port, 1000000, 5000000);
    if (failed != 0) {
        fprintf(stderr, "no ZQWL adapter on %s\n", port);
        return NULL;
    }
    opened_protocol = can2 ? PROTOCOL_TYPE_CAN : PROTOCOL_TYPE_CANFD;
    return init_device_handler_can(opened_protocol, 1, 1000000, can2 ? 1000000 : 5000000);
}

/* The maker's USB-to-CAN FD adapter, channel 0 or 1: a record filled in by
 * hand, as torva_auto_detect would return it, sets the adapter up. */
static DeviceHandler *open_usb(const char *channel, uint8_t slave) {
    char port[32];
    CDetectedDevice record;
    DeviceHandler *hand;
    snprintf(port, sizeof port, "quorvex:%s", channel);
    memset(&record, 0, sizeof record);
    record.protocol = PROTOCOL_TYPE_CANFD;
    record.port_name = port;
    record.slave_id = slave;
    record.baudrate = 1000000;      /* arbitration rate */
    record.data_baudrate = 5000000; /* data rate */
    hand = init_from_detected(&record);
    if (hand == NULL) fprintf(stderr, "no hand on the USB CAN adapter's channel %s\n", channel);
    opened_protocol = PROTOCOL_TYPE_CANFD;
    return hand;
}

int main(int argc, char **argv) {
    const char *transport = argc > 1 ? argv[1] : "";
    const char *where = argc > 2 ? argv[2] : NULL;
    uint8_t slave = 1;
    DeviceHandler *hand = NULL;
    int failures;

    init_logging(LOG_LEVEL_WARN);
    if (strcmp(transport, "modbus") == 0 && where != NULL) {
        uint32_t rate = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 10) : 460800;
        if (argc > 4) slave = (uint8_t)strtoul(argv[4], NULL, 10);
        hand = open_modbus(where, rate);
    } else if (strcmp(transport, "detect") == 0) {
        hand = open_detected_serial(where, &slave);
    } else if (strcmp(transport, "protobuf") == 0 && where != NULL) {
        slave = 10;
        hand = open_protobuf(where);
    } else if (strcmp(transport, "zqwl") == 0 && where != NULL) {
        if (argc > 3) slave = (uint8_t)strtoul(argv[3], NULL, 10);
        hand = open_zqwl(where, argc > 4 && strcmp(argv[4], "can") == 0);
    } else if (strcmp(transport, "usb") == 0) {
        if (argc > 3) slave = (uint8_t)strtoul(argv[3], NULL, 10);
        hand = open_usb(where != NULL ? where : "0", slave);
    } else {
        fprintf(stderr, "usage: %s modbus <port> [rate] [slave] | detect [port] | protobuf <port> |"
                        " zqwl <port> [slave] [canfd | can] | usb [channel] [slave]\n",
                argv[0]);
        return 2;
    }
    if (hand == NULL) return 1;

    failures = use_hand(hand, slave);
    close_device_handler(hand, opened_protocol); /* runs what is queued, then closes */
    printf(failures == 0 ? "done\n" : "done, %d calls unanswered\n", failures);
    return failures == 0 ? 0 : 1;
}
