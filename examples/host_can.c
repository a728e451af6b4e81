/*
 * A hand on CAN FD, or on its own CAN 2.0 protocol, through the host's own
 * CAN callbacks: this program does the bus input and output itself with a
 * Linux raw CAN socket (SocketCAN, which the library does not drive), on an
 * interface set up for CAN FD (which carries CAN 2.0 frames too):
 *
 *   ip link set can0 up type can bitrate 1000000 dbitrate 5000000 fd on
 *   host_can can0 [slave id, default 1] [canfd | can, default canfd]
 *
 * or on the simulated hand's socket (sim_hand --can-socket PATH), which
 * carries the same frames:
 *
 *   host_can unix:PATH [slave id] [canfd | can]
 *
 * It reads the device information and the motor status and moves the
 * fingers half closed and open again. Exits 0 when every call was answered.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

static int bus = -1;     /* the socket both callbacks use */
static int classic = 0;  /* CAN 2.0 frames, for a CAN 2.0 handler */

/* Sends one frame. The library passes the identifier and the data: a CAN FD
 * request already padded to a CAN FD length, or a CAN 2.0 one of at most 8
 * bytes. Frames still waiting in the socket are dropped first: this program
 * serves one hand and calls the library from no callback, so they can only
 * be replies that came after their receive gave up. A host that serves
 * several hands drops only those of this identifier (see the guide). */
static int can_tx(uint8_t slave_id, uint32_t can_id, const uint8_t *data, size_t len) {
    struct canfd_frame frame; /* a CAN 2.0 frame is its first CAN_MTU bytes */
    const ssize_t mtu = classic ? CAN_MTU : CANFD_MTU;
    (void)slave_id;
    if (len > (classic ? CAN_MAX_DLEN : CANFD_MAX_DLEN)) return -1;
    while (recv(bus, &frame, sizeof frame, MSG_DONTWAIT) > 0) {
    }
    memset(&frame, 0, sizeof frame);
    frame.can_id = can_id > CAN_SFF_MASK ? can_id | CAN_EFF_FLAG : can_id;
    frame.len = (uint8_t)len;
    if (!classic) frame.flags = CANFD_BRS;
    memcpy(frame.data, data, len);
    return write(bus, &frame, (size_t)mtu) == mtu ? 0 : -1;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Receives the reply the library waits for, within 100 ms; expected id 0
 * takes any frame. A CAN FD reply belongs to its request by the slave and
 * master bytes of the identifier (bits 16-23 and 8-15; the low byte is the
 * length); a CAN 2.0 reply has its request's identifier. Other frames are
 * dropped here: a host that serves several hands at once keeps them for their
 * own receives. `data` has room for 512 bytes. */
static int can_rx(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames, uint32_t *out_id, uint8_t *data,
                  size_t *out_len) {
    const long long deadline = now_ms() + 100;
    size_t len = 0;
    unsigned frames = 0;
    (void)slave_id;
    for (;;) {
        struct canfd_frame frame;
        struct pollfd p = {bus, POLLIN, 0};
        const long long left = deadline - now_ms();
        ssize_t n;
        uint32_t id;
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return -1; /* nothing (or not all of it) in time */
        n = read(bus, &frame, sizeof frame);
        if (n != CANFD_MTU && n != CAN_MTU) return -1;
        id = frame.can_id & (frame.can_id & CAN_EFF_FLAG ? CAN_EFF_MASK : CAN_SFF_MASK);
        if (expected_id != 0 && (classic ? id != expected_id : ((id ^ expected_id) & 0xFFFF00u) != 0)) continue;
        if (len + frame.len > 512) return -1;
        memcpy(data + len, frame.data, frame.len);
        len += frame.len;
        ++frames;
        /* A CAN 2.0 multi-frame reply (expected_frames 0) is handed over
         * joined: a MultiRead (command 11 in bits 3-6 of the identifier) up to
         * its frame with bit 7 of the second byte set, a touch-data read (13)
         * once as many frames came as the high four bits of its first byte say. */
        if (classic && expected_frames == 0) {
            const unsigned command = (expected_id >> 3) & 0xF;
            if (command == 11 && !(frame.len > 1 && (frame.data[1] & 0x80) != 0)) continue;
            if (command == 13 && frames < (unsigned)(data[0] >> 4)) continue;
        }
        *out_id = id;
        *out_len = len;
        return 0;
    }
}

/* A raw CAN socket on a SocketCAN interface, taking CAN FD frames (and CAN 2.0 ones). */
static int open_can_interface(const char *name) {
    struct sockaddr_can addr;
    struct ifreq ifr;
    const int on = 1;
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) return -1;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0 || ioctl(s, SIOCGIFINDEX, &ifr) != 0 ||
        (addr.can_ifindex = ifr.ifr_ifindex, bind(s, (struct sockaddr *)&addr, sizeof addr) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

/* The simulated hand's socket. */
static int open_sim_socket(const char *path) {
    struct sockaddr_un addr;
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (s < 0) return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int main(int argc, char **argv) {
    uint8_t slave = argc > 2 ? (uint8_t)strtoul(argv[2], NULL, 10) : 1;
    ProtocolType protocol;
    DeviceHandler *hand;
    int failures;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <CAN interface | unix:PATH> [slave id] [canfd | can]\n", argv[0]);
        return 2;
    }
    classic = argc > 3 && strcmp(argv[3], "can") == 0;
    protocol = classic ? PROTOCOL_TYPE_CAN : PROTOCOL_TYPE_CANFD;
    bus = strncmp(argv[1], "unix:", 5) == 0 ? open_sim_socket(argv[1] + 5) : open_can_interface(argv[1]);
    if (bus < 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    init_logging(LOG_LEVEL_WARN);

    /* The callbacks serve every CAN handler of the process as long as no
     * adapter has been set up. Master id 1: this program's node id on a CAN
     * FD bus, in every identifier it sends and in the hand's replies. */
    set_can_tx_callback(can_tx);
    set_can_rx_callback(can_rx);
    hand = init_device_handler(protocol, 1); /* PROTOCOL_TYPE_CANFD or PROTOCOL_TYPE_CAN */

    failures = use_hand(hand, slave);

    /* After the close no callback of the handler runs: the socket may go. */
    close_device_handler(hand, protocol);
    set_can_tx_callback(NULL);
    set_can_rx_callback(NULL);
    close(bus);
    printf(failures == 0 ? "done\n" : "done, %d calls unanswered\n", failures);
    return failures == 0 ? 0 : 1;
}
