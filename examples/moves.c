/*
 * The kinds of finger move on a hand on a Modbus RTU line, each followed by
 * the motor status it leaves: six positions at once, one finger, and the
 * six-finger moves that give each finger a speed or a duration as well. On a
 * real hand the fingers move: keep them clear.
 *
 *   moves <serial port> [rate, default 460800] [slave id, default 1] [normalized | physical]
 *
 * The last argument sets the hand's unit mode first (default normalized).
 * Plain C against the public header only; exits 0 when every call was
 * answered.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hand_calls.h"
#include "qv_torva_sdk.h"

int main(int argc, char **argv) {
    static const uint16_t odd[6] = {999, 7, 15, 501, 0, 1};
    static const uint16_t positions[6] = {100, 200, 300, 400, 500, 1000};
    static const uint16_t speeds[6] = {500, 500, 500, 800, 800, 800};
    static const uint16_t closing[6] = {105, 205, 305, 405, 505, 1000};
    static const uint16_t millis[6] = {300, 300, 300, 600, 600, 600};
    static const uint16_t all_open[6] = {0, 0, 0, 0, 0, 0};
    const uint32_t rate = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 460800;
    const uint8_t slave = argc > 3 ? (uint8_t)strtoul(argv[3], NULL, 10) : 1;
    const int physical = argc > 4 && strcmp(argv[4], "physical") == 0;
    DeviceHandler *hand;
    CDeviceInfo *info;
    int failures = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: %s <serial port> [rate] [slave id] [normalized | physical]\n", argv[0]);
        return 2;
    }
    init_logging(LOG_LEVEL_WARN);
    hand = modbus_open(argv[1], rate);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    /* The device information tells the library the hand's hardware type,
     * which decides how it sends finger values. */
    info = torva_get_device_info(hand, slave);
    if (info == NULL) {
        fprintf(stderr, "no device information from slave %u\n", (unsigned)slave);
        modbus_close(hand);
        return 1;
    }
    torva_set_finger_unit_mode(hand, slave, physical ? FINGER_UNIT_MODE_PHYSICAL : FINGER_UNIT_MODE_NORMALIZED);
    printf("hardware type %u, unit mode %s\n", (unsigned)info->hardware_type,
           torva_get_finger_unit_mode(hand, slave) == FINGER_UNIT_MODE_PHYSICAL ? "physical" : "normalized");
    free_device_info(info);

    /* Six positions at once: on a Vorn2 hand (hardware type 3 and above)
     * they travel as percent, so the fingers stop in steps of 10. */
    torva_set_finger_positions(hand, slave, odd, 6);
    failures += show_status(hand, slave, "six") != 0;
    /* One finger: exact on a Vorn2 hand. */
    torva_set_finger_position(hand, slave, FINGER_ID_INDEX, 15);
    failures += show_status(hand, slave, "index 15") != 0;
    /* Each finger with a speed, or with a duration in milliseconds: exact
     * positions on a Vorn2 hand; on a Vorn1 hand (hardware type 0 to 2) only
     * the positions go out, as with torva_set_finger_positions. */
    torva_set_finger_positions_and_speeds(hand, slave, positions, speeds, 6);
    failures += show_status(hand, slave, "speeds") != 0;
    torva_set_finger_positions_and_durations(hand, slave, closing, millis, 6);
    failures += show_status(hand, slave, "durations") != 0;
    torva_set_finger_positions(hand, slave, all_open, 6);
    failures += show_status(hand, slave, "open") != 0;

    modbus_close(hand); /* runs what is queued, then closes */
    printf(failures == 0 ? "done\n" : "done, %d calls unanswered\n", failures);
    return failures == 0 ? 0 : 1;
}
