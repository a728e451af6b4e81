/* A host callback may set a callback slot, its own included: a CAN transmit
 * callback that installs another in its place, and a register read callback
 * that empties its slot. Each call returns and the next call on the handler
 * works (a hang would hold the device lock for ever). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "check.h"
#include "qv_torva_sdk.h"

static atomic_int first_calls, second_calls, reads;

static int second_transmit(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    (void)slave;
    (void)can_id;
    (void)data;
    (void)len;
    atomic_fetch_add(&second_calls, 1);
    return 0;
}

static int first_transmit(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
    (void)slave;
    (void)can_id;
    (void)data;
    (void)len;
    atomic_fetch_add(&first_calls, 1);
    set_can_tx_callback(second_transmit);
    return 0;
}

static int read_once(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
    (void)slave;
    (void)address;
    for (uint16_t i = 0; i < count; ++i) out[i] = 1;
    atomic_fetch_add(&reads, 1);
    set_modbus_read_holding_callback(NULL);
    return 0;
}

int main(void) {
    int failures = 0;

    set_can_tx_callback(first_transmit);
    DeviceHandler *can = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN2_BASIC);
    if (check(can != NULL, "CAN handler")) return 1;
    torva_set_finger_speed(can, 1, 1, 100); /* the first callback replaces itself */
    torva_set_finger_speed(can, 1, 2, 100); /* the replacement serves this one (another
                                                finger: a newer speed of finger 1 could
                                                take the first one's place) */
    (void)torva_get_protocol_type(can);
    failures += check(atomic_load(&first_calls) == 1 && atomic_load(&second_calls) == 1,
                      "the replaced transmit callback finished and the next call used the new one");
    close_device_handler(can, PROTOCOL_TYPE_CAN);
    set_can_tx_callback(NULL);

    /* A Modbus RTU handler on a line where nothing answers: reads go to the
     * host's read callback while one is set. */
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pseudo-terminal")) return 1;
    DeviceHandler *rtu = modbus_open(ptsname(master), 115200);
    if (check(rtu != NULL, "Modbus handler")) return 1;
    set_modbus_read_holding_callback(read_once);
    failures += check(get_led_enabled(rtu, 1), "the read callback that empties its slot answered");
    failures += check(!get_led_enabled(rtu, 1), "with the slot empty the read goes to the silent line");
    set_modbus_read_holding_callback(read_once);
    failures += check(get_led_enabled(rtu, 1), "the handler works after the slot was emptied");
    failures += check(atomic_load(&reads) == 2, "two reads reached the callbacks");
    modbus_close(rtu);
    close(master);
    return failures == 0 ? 0 : 1;
}
