/*
 * qv_torva_sdk: C interface of the Vorn robotic hand library.
 *
 * Plain C (C99 and later, usable from C++). Every exported function is
 * declared here; every record handed to the host is released by its own
 * free function, and every free function accepts NULL.
 *
 * Results: an int result is 0 on success and -1 on failure, a pointer result
 * is NULL on failure, a scalar getter returns 0 and a predicate false.
 */
#ifndef QV_TORVA_SDK_H
#define QV_TORVA_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(QV_TORVA_BUILDING)
#define QV_TORVA_API __attribute__((visibility("default")))
#else
#define QV_TORVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared enumerations (each travels as one byte) -------------------- */

/* ProtocolType: the transport of a connection. */
typedef uint8_t ProtocolType;
#define PROTOCOL_TYPE_AUTO ((uint8_t)0)
#define PROTOCOL_TYPE_MODBUS ((uint8_t)1)
#define PROTOCOL_TYPE_CAN ((uint8_t)2)
#define PROTOCOL_TYPE_CANFD ((uint8_t)3)
#define PROTOCOL_TYPE_ETHERCAT ((uint8_t)4)
#define PROTOCOL_TYPE_PROTOBUF ((uint8_t)5)

/* HardwareType: the hand variant of one slave. Over this interface only the
 * values 0-4 and 10-14 are reported. */
typedef uint8_t HardwareType;
#define HARDWARE_TYPE_VORN1_PROTOBUF ((uint8_t)0)
#define HARDWARE_TYPE_VORN1_BASIC ((uint8_t)1)
#define HARDWARE_TYPE_VORN1_TOUCH ((uint8_t)2)
#define HARDWARE_TYPE_VORN1_ADVANCED ((uint8_t)3)
#define HARDWARE_TYPE_VORN1_ADVANCED_TOUCH ((uint8_t)4)
#define HARDWARE_TYPE_VORN2_BASIC ((uint8_t)10)
#define HARDWARE_TYPE_VORN2_TOUCH ((uint8_t)11)
#define HARDWARE_TYPE_VORN2_TOUCH_PRESSURE ((uint8_t)12)
#define HARDWARE_TYPE_VORN2_TOUCH_FORCE3D ((uint8_t)13)
#define HARDWARE_TYPE_VORN2_TOUCH_ARRAY_PRESSURE ((uint8_t)14)

/* SkuType: the hand's size and side. */
typedef uint8_t SkuType;
#define SKU_TYPE_MEDIUM_RIGHT ((uint8_t)1)
#define SKU_TYPE_MEDIUM_LEFT ((uint8_t)2)
#define SKU_TYPE_SMALL_RIGHT ((uint8_t)3)
#define SKU_TYPE_SMALL_LEFT ((uint8_t)4)

/* HandSide, the hand_type field of CDeviceInfo. */
typedef uint8_t HandSide;
#define HAND_SIDE_LEFT ((uint8_t)0)
#define HAND_SIDE_RIGHT ((uint8_t)1)

/* FingerId: the finger argument of the motion functions. */
typedef uint8_t FingerId;
#define FINGER_ID_THUMB ((uint8_t)1)
#define FINGER_ID_THUMB_AUX ((uint8_t)2)
#define FINGER_ID_INDEX ((uint8_t)3)
#define FINGER_ID_MIDDLE ((uint8_t)4)
#define FINGER_ID_RING ((uint8_t)5)
#define FINGER_ID_PINKY ((uint8_t)6)

/* FingerUnitMode: the unit of finger values. */
typedef uint8_t FingerUnitMode;
#define FINGER_UNIT_MODE_NORMALIZED ((uint8_t)0)
#define FINGER_UNIT_MODE_PHYSICAL ((uint8_t)1)

/* TouchVendor: the touch sensor kind that the device reports. */
typedef uint8_t TouchVendor;
#define TOUCH_VENDOR_UNKNOWN ((uint8_t)0)
#define TOUCH_VENDOR_CAPACITIVE ((uint8_t)1)
#define TOUCH_VENDOR_PRESSURE ((uint8_t)2)
#define TOUCH_VENDOR_ARRAY_PRESSURE ((uint8_t)3)
#define TOUCH_VENDOR_FORCE3D ((uint8_t)4)

/* TouchSensorType: the touch sensor kind implied by a hardware type. Note
 * that Force3D and ArrayPressure are ordered differently from TouchVendor. */
typedef uint8_t TouchSensorType;
#define TOUCH_SENSOR_TYPE_NONE ((uint8_t)0)
#define TOUCH_SENSOR_TYPE_CAPACITIVE ((uint8_t)1)
#define TOUCH_SENSOR_TYPE_PRESSURE ((uint8_t)2)
#define TOUCH_SENSOR_TYPE_FORCE3D ((uint8_t)3)
#define TOUCH_SENSOR_TYPE_ARRAY_PRESSURE ((uint8_t)4)

/* DfuState: the state of a firmware update. */
typedef uint8_t DfuState;
#define DFU_STATE_IDLE ((uint8_t)0)
#define DFU_STATE_STARTING ((uint8_t)1)
#define DFU_STATE_STARTED ((uint8_t)2)
#define DFU_STATE_TRANSFER ((uint8_t)3)
#define DFU_STATE_COMPLETED ((uint8_t)4)
#define DFU_STATE_ABORTED ((uint8_t)5)

/* Baudrate: the RS-485 baud-rate code (not in order of speed). */
typedef uint8_t Baudrate;
#define BAUDRATE_115200 ((uint8_t)0)
#define BAUDRATE_57600 ((uint8_t)1)
#define BAUDRATE_19200 ((uint8_t)2)
#define BAUDRATE_460800 ((uint8_t)3)
#define BAUDRATE_1MBPS ((uint8_t)4)
#define BAUDRATE_2MBPS ((uint8_t)5)
#define BAUDRATE_5MBPS ((uint8_t)6)
#define BAUDRATE_6MBPS ((uint8_t)7)
#define BAUDRATE_4MBPS ((uint8_t)8)
#define BAUDRATE_3MBPS ((uint8_t)9)

/* CanFdBaudrate: the CAN FD data-phase rate code. */
typedef uint8_t CanFdBaudrate;
#define CANFD_BAUDRATE_100KBPS ((uint8_t)0)
#define CANFD_BAUDRATE_125KBPS ((uint8_t)1)
#define CANFD_BAUDRATE_200KBPS ((uint8_t)2)
#define CANFD_BAUDRATE_250KBPS ((uint8_t)3)
#define CANFD_BAUDRATE_400KBPS ((uint8_t)4)
#define CANFD_BAUDRATE_500KBPS ((uint8_t)5)
#define CANFD_BAUDRATE_800KBPS ((uint8_t)6)
#define CANFD_BAUDRATE_1MBPS ((uint8_t)7)
#define CANFD_BAUDRATE_2MBPS ((uint8_t)8)
#define CANFD_BAUDRATE_4MBPS ((uint8_t)9)
#define CANFD_BAUDRATE_5MBPS ((uint8_t)10)

/* ForceLevel: grip force level of the first hand generation. */
typedef uint8_t ForceLevel;
#define FORCE_LEVEL_SMALL ((uint8_t)1)
#define FORCE_LEVEL_NORMAL ((uint8_t)2)
#define FORCE_LEVEL_FULL ((uint8_t)3)

/* ActionSequenceId: gesture slot 1-30. Slots 7-9 are CustomGesture22-24,
 * slots 10-30 CustomGesture1-21 (CustomGestureN = N + 9). */
typedef uint8_t ActionSequenceId;
#define ACTION_SEQUENCE_DEFAULT_GESTURE_OPEN ((uint8_t)1)
#define ACTION_SEQUENCE_DEFAULT_GESTURE_FIST ((uint8_t)2)
#define ACTION_SEQUENCE_DEFAULT_GESTURE_PINCH_TWO ((uint8_t)3)
#define ACTION_SEQUENCE_DEFAULT_GESTURE_PINCH_THREE ((uint8_t)4)
#define ACTION_SEQUENCE_DEFAULT_GESTURE_PINCH_SIDE ((uint8_t)5)
#define ACTION_SEQUENCE_DEFAULT_GESTURE_POINT ((uint8_t)6)

/* LogLevel: argument of the logging initialisers (above 4 counts as Trace). */
typedef uint8_t LogLevel;
#define LOG_LEVEL_ERROR ((uint8_t)0)
#define LOG_LEVEL_WARN ((uint8_t)1)
#define LOG_LEVEL_INFO ((uint8_t)2)
#define LOG_LEVEL_DEBUG ((uint8_t)3)
#define LOG_LEVEL_TRACE ((uint8_t)4)

/* ---- Records ------------------------------------------------------------ */

/* Device information, released by free_device_info. */
typedef struct CDeviceInfo {
    uint8_t sku_type;      /* SkuType */
    uint8_t hand_type;     /* HandSide */
    uint8_t hardware_type; /* HardwareType, C form */
    char *serial_number;
    char *firmware_version;
    char *hardware_version;
} CDeviceInfo;

/* ---- Logging ------------------------------------------------------------ */

/* Installs the console logger on the first call (level 0-4: error to trace)
 * and logs the version banner on every call. */
QV_TORVA_API void init_logging(LogLevel level);
/* As init_logging; options != 0 also writes logs/vorn2_<local time>.log. */
QV_TORVA_API void init_logging_with_options(LogLevel level, uint8_t options);

/* ---- Hardware-type predicates (pure, no device access) ------------------ */

QV_TORVA_API bool device_info_is_touch(const CDeviceInfo *info);
QV_TORVA_API bool device_info_uses_vorn1_motor_api(const CDeviceInfo *info);
QV_TORVA_API bool device_info_uses_vorn1_touch_api(const CDeviceInfo *info);
QV_TORVA_API bool device_info_uses_vorn2_motor_api(const CDeviceInfo *info);
QV_TORVA_API bool device_info_uses_vorn2_touch_api(const CDeviceInfo *info);
QV_TORVA_API bool torva_is_touch_device(uint8_t hardware_type);
QV_TORVA_API bool torva_uses_vorn1_motor_api(uint8_t hardware_type);
QV_TORVA_API bool torva_uses_vorn1_touch_api(uint8_t hardware_type);
QV_TORVA_API bool torva_uses_vorn2_touch_api(uint8_t hardware_type);
QV_TORVA_API bool torva_uses_pressure_touch_api(uint8_t hardware_type);
QV_TORVA_API TouchSensorType torva_get_touch_sensor_type(uint8_t hardware_type);

/* ---- Device handlers and connections ---------------------------------- */

/* Opaque handle of one opened connection. Every export that names a slave
 * refuses slave ids above 247 (reserved on a Modbus bus) with its failure
 * value, sending nothing. Over CAN 2.0 the identifier holds 4 bits of the
 * slave id: there slave ids 16 to 247 are refused as well, sending nothing,
 * and a CAN 2.0 request refused so logs an Error line that says why. */
typedef struct DeviceHandler DeviceHandler;

/* Handlers whose traffic goes through the CAN slots or the host callbacks
 * (not Modbus or Protobuf: those open a port). NULL when refused. Several
 * CAN handlers, on one hand or on several, may be used from several threads
 * at once: each request runs with its reply as one exchange, one at a time
 * per adapter channel, and behind the host's CAN callbacks one at a time per
 * CAN id or CAN FD slave/master pair (see CanTxCallback). */
QV_TORVA_API DeviceHandler *init_device_handler(ProtocolType protocol, uint8_t canfd_master_id);
QV_TORVA_API DeviceHandler *init_device_handler_can(ProtocolType protocol, uint8_t canfd_master_id,
                                                    uint32_t can_arb_baudrate, uint32_t can_data_baudrate);
QV_TORVA_API DeviceHandler *init_device_handler_can_with_hw_type(ProtocolType protocol, uint8_t canfd_master_id,
                                                                 uint8_t slave_id, uint32_t can_arb_baudrate,
                                                                 uint32_t can_data_baudrate, uint8_t hardware_type);
QV_TORVA_API DeviceHandler *init_device_handler_with_hw_type(ProtocolType protocol, uint8_t canfd_master_id,
                                                             uint8_t slave_id, uint8_t hardware_type);
/* Modbus RTU on a serial port, opened exclusively (flock): another program
 * or handler cannot open it while the handler holds it. The open neither
 * sends nor waits for anything; the first call on the handler meets the
 * hand. NULL on failure, with errno set to why, also when nothing is logged:
 *   ENOENT     no such port (unplugged, or a wrong name);
 *   EACCES     no permission (see the README: the group dialout);
 *   EAGAIN     (the same value as EWOULDBLOCK) another handler, or another
 *              program using this library, holds the port;
 *   EBUSY      a terminal program holds the port in exclusive mode;
 *   ENOTTY     the name is no serial port;
 *   EINVAL     a NULL port name or baud rate 0;
 * or another error of opening and setting up the port. */
QV_TORVA_API DeviceHandler *modbus_open(const char *port_name, uint32_t baudrate);
/* The protobuf serial link of a Vorn1 protobuf hand (usually slave 10);
 * baudrate 0 = 115200. Opened and failing as modbus_open (errno alike; EINVAL
 * also for a slave id above 247); a failure also logs an Error line. */
QV_TORVA_API DeviceHandler *protobuf_open(const char *port_name, uint8_t slave_id, uint32_t baudrate);
/* Close functions. They return only after every fire-and-forget command
 * queued on the handler before the close has run (each within its own
 * time-outs; a command superseded by a newer one is dropped instead, see the
 * fire-and-forget commands) and the operation in flight has ended; then they disconnect
 * (modbus_close, protobuf_close and close_device_handler with Modbus or
 * Protobuf release the port, Can and CanFd close the ZQWL adapter unless
 * another CAN or CAN FD handler or a CAN firmware update still uses it;
 * while a data collector of the handler is left, the last of them to be
 * freed closes it, and an Info line names what keeps it open) and release
 * the handler. No host callback of those calls runs after the
 * return, so a host may exit right after closing without losing a command.
 * Data collectors are not stopped: a collector holds its own share of the
 * connection and goes on reading the hand, calling the host's callbacks,
 * after the close. Free the handler's collectors (or stop and wait for
 * them) before closing it; a host that exits with one still running may
 * crash in its own callbacks. Likewise, before returning from main (or
 * calling exit), free every collector and let every firmware update end
 * (Completed or Aborted; stop_dfu ends one): library threads call the
 * host's callbacks, and once exit runs the host's own static objects are
 * gone.
 * Called from inside a host callback of this handler's own operation, a
 * close cannot wait for that operation: it releases the handler at once and
 * the commands already queued, then the disconnect, run after it returns.
 * Called from inside a host callback of another handler's operation, it
 * waits at most 1 s for the handler (see the host callbacks) and, if the
 * handler is still busy, does the same. */
QV_TORVA_API void modbus_close(DeviceHandler *handle);
QV_TORVA_API void protobuf_close(DeviceHandler *handle);
QV_TORVA_API void close_device_handler(DeviceHandler *handle, ProtocolType protocol);

/* Logs the USB serial ports and the known USB-serial bridges among them. */
QV_TORVA_API void list_available_ports(void);

/* Raw register reads: one try on the Modbus RTU link, nothing logged.
 * 0 when exactly `count` values were written to `values`, else -1. Only a
 * handler of modbus_open has that link: on every other handler (CAN 2.0,
 * CAN FD, the protobuf link, the host's callbacks) they return -1 and send
 * nothing.
 * Modbus RTU replies carry no request id, so a reply that comes after its try
 * gave up could pass for the answer to the next request of its shape. Every
 * request goes out at once. The bound: a hand that answers its requests in the
 * order it took them, each reply at most 400 ms after its request (plus the
 * time the request and the reply take on the line). The bound is counted where
 * the bytes reach this program: a USB-serial bridge's latency timer (16 ms by
 * default on common bridges; the library asks the driver for its low-latency
 * mode, which some drivers honour by shortening it) delays them before they
 * do, and comes off it. Inside the bound, however long the program pauses
 * between its calls, a reply that may be the late answer to another request (a
 * read of other registers or of before, another write's echo of the same
 * registers, even of the same values once other values were written to them
 * since, an exception owed to another call) is never taken: the replies that
 * may still come are let pass and the request is sent again, so a read never
 * returns another register's value or a stale one, and a write is reported as
 * the hand answered it (a refusal of its own request fails it); a call whose
 * requests the hand answered at once succeeds.
 * On a UART (a port whose device is ttyS, ttyUSB or ttyAMA) a reply is also
 * judged by its time on the line: one that is whole sooner after the request
 * was written than the request and a reply of its length take on the line at 10
 * bits a byte at the rate given to modbus_open, less a tenth of that time and
 * two bytes (counted for the shortest reply, 5 bytes), cannot answer that
 * request and is counted for an earlier one. It needs a line no more than about
 * 10 % faster than the rate given (a UART's divisor rounds the rate by a few
 * percent at most) and a port that hands over no byte before it has crossed the
 * line. Where that fails (an emulated port that reports itself as one of these
 * devices, say) most of a prompt hand's replies count as too early: such a call
 * fails after its try or holds as after a lost reply (up to the bound and one
 * try); the README's section "When the hand is late, silent or garbled" gives
 * the figures. On every other port (ttyACM, a pseudo-terminal) no reply is
 * judged by its time.
 * What it costs (the README's section "When the hand is late, silent or
 * garbled" gives the figures). A hand in time costs each call one round trip, a
 * silent hand each try its 100 ms. A try's 100 ms is the wait for a reply to
 * begin, as Modbus masters take it: a frame begun on the line by then is read
 * to its end before the try ends, so a try may run on by the rest of a frame
 * begun in it (at most that frame's time on the line), and where its bytes end
 * in no whole frame (a damaged reply, noise) until the line has been quiet
 * after them. Frames are told apart as a Modbus receiver tells them: bytes that
 * come after the line has been quiet begin a frame, which ends at the length
 * its function gives (an exception 5 bytes, a read 5 and its byte count, a
 * write 8) where its CRC is right, and bytes that make no such frame leave the
 * line open until it is quiet. The line counts as quiet once no byte came for
 * the inter-frame silence t3.5 and one character more (3.5 and 1 characters of
 * 11 bits at the rate given to modbus_open, t3.5 being 1.75 ms above 19200
 * bit/s): a byte reaches the program only once it has crossed the line. The
 * line is half-duplex (RS-485), and no request is written while a frame
 * arrives: a call that finds bytes in its input that end within a frame (one
 * still arriving, or bytes that make none) waits before its request goes out
 * until the frame is whole or the line has been quiet after them, counted from
 * when they were read. A reply that came within the bound, even one
 * let pass while another read shape of that slave was read, costs a later call
 * at most the wait until it has come. After a request whose reply never came in
 * its bound (lost, or damaged: on the line a damaged reply may be any slave's,
 * or noise), one call of that slave and function pays for it once the hand
 * answers again: it may send its request twice and take up to the bound and one
 * try (100 ms) more. Where that call sent the very same bytes as a request made
 * since the last call that paid whose own call took no reply to it (the reply
 * may have come later), the reply it took may have been either's, so the first
 * call of that slave and function after it that the hand answers at once may
 * pay once more. After a call of that slave and function paid or sent its
 * request twice, the first call of that slave and function after it that the
 * hand answers at once may read on to the end of its 100 ms try. Nothing else
 * costs a call more than its round trip.
 * A reply later than the bound, however late, can make calls of that slave
 * return a wrong result: a read another request's values, a write reported
 * done on another request's echo, a call failed that the hand answered; and
 * it can make a call of that slave pay as for a lost reply. Such results and
 * costs end by themselves: once 3 calls of that slave that it answered at once
 * came after that reply, the calls after them are right and cost what is
 * stated above, and so is every call made after the hand answered a later
 * request at once and a read then found the line quiet. That end is measured
 * on random worlds, not proved: about 1 world in 1 million went on past it,
 * and in none was a call of that slave wrong, failed or paid for that reply
 * once 10 calls of that slave that it answered at once came after it. The
 * getters over CAN FD (not these reads) keep the same rule within the bound
 * given at CanRxCallback. */
QV_TORVA_API int32_t torva_read_holding_registers(DeviceHandler *handle, uint8_t slave_id, uint16_t start_address,
                                                  uint16_t count, uint16_t *values);
QV_TORVA_API int32_t torva_read_input_registers(DeviceHandler *handle, uint8_t slave_id, uint16_t start_address,
                                                uint16_t count, uint16_t *values);

/* ---- Motion, motor settings and motor status ---------------------------- */
/* Motor status of one hand; index i is the finger with FingerId i + 1.
 * Released by free_motor_status_data. */
typedef struct CMotorStatusData {
    uint16_t positions[6];
    int16_t speeds[6];
    int16_t currents[6];
    uint8_t states[6]; /* 0-3 as the hand reports them, 255 for any other code */
} CMotorStatusData;

/* Blocking getters: NULL or 0 on failure (0 also reads as a valid value,
 * and as Normalized for the unit mode). finger is a FingerId, 1-6. */
QV_TORVA_API CMotorStatusData *torva_get_motor_status(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void free_motor_status_data(CMotorStatusData *data);
QV_TORVA_API uint16_t torva_get_finger_max_speed(DeviceHandler *handle, uint8_t slave_id, FingerId finger);
QV_TORVA_API uint16_t torva_get_finger_max_current(DeviceHandler *handle, uint8_t slave_id, FingerId finger);
QV_TORVA_API uint16_t torva_get_finger_max_position(DeviceHandler *handle, uint8_t slave_id, FingerId finger);
QV_TORVA_API uint16_t torva_get_finger_min_position(DeviceHandler *handle, uint8_t slave_id, FingerId finger);
QV_TORVA_API uint16_t torva_get_finger_protected_current(DeviceHandler *handle, uint8_t slave_id, FingerId finger);
QV_TORVA_API uint16_t torva_get_thumb_aux_lock_current(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API FingerUnitMode torva_get_finger_unit_mode(DeviceHandler *handle, uint8_t slave_id);

/* Fire-and-forget commands: they return before anything is sent; commands on
 * one handler reach the hand in call order. Failures go to the log only.
 * A NULL handle or array, a count other than 6 or a finger outside 1-6 does
 * nothing. Arrays are copied before the call returns.
 *
 * Not every link carries every move. Over CAN 2.0,
 * torva_set_finger_position_with_speed and (on a hand of hardware type 3
 * and above) torva_set_finger_positions_and_speeds send nothing; on the
 * protobuf link, torva_set_finger_position_with_millis,
 * torva_set_finger_position_with_speed, torva_set_finger_pwm and
 * torva_set_finger_pwms send nothing. Neither is logged.
 *
 * Superseded commands are dropped. A command still waiting in the handler's
 * queue (not started yet) is dropped, never sent, when a newer queued command
 * to the same slave writes everything it would write: the same family
 * (positions, speeds, currents, PWM values, positions with speeds, positions
 * with durations) for all six fingers, or for the same one finger. A
 * one-finger value is superseded by a newer value of that finger or of all
 * six; six values only by six values. The newer command keeps its own place,
 * so what is sent is still sent in call order. Nothing is dropped across a
 * barrier between the two:
 *   - any other command or setter on the handler (action sequences, timed
 *     one-finger moves, limits and protection currents, unit mode, switches,
 *     calibration, resets, link settings, touch commands), which is never
 *     dropped itself;
 *   - a blocking call on the handler (a getter, a register read) made between
 *     the two, which therefore sees the first command's effect; a running
 *     data collector's reads count as such calls.
 * So a control loop that sends targets faster than the link or the hand takes
 * them (on a Modbus RTU line a hand that stopped answering costs each command
 * its 100 ms try) never builds a backlog: when the hand answers again it gets at most the
 * command under way and the newest target, not every stale one in between. */
QV_TORVA_API void torva_set_finger_position(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                            uint16_t position);
QV_TORVA_API void torva_set_finger_position_with_millis(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                                        uint16_t position, uint16_t milliseconds);
QV_TORVA_API void torva_set_finger_position_with_speed(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                                       uint16_t position, uint16_t speed);
QV_TORVA_API void torva_set_finger_speed(DeviceHandler *handle, uint8_t slave_id, FingerId finger, int16_t speed);
QV_TORVA_API void torva_set_finger_current(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                           int16_t current);
QV_TORVA_API void torva_set_finger_pwm(DeviceHandler *handle, uint8_t slave_id, FingerId finger, int16_t pwm);
QV_TORVA_API void torva_set_finger_positions(DeviceHandler *handle, uint8_t slave_id, const uint16_t *positions,
                                             size_t len);
QV_TORVA_API void torva_set_finger_speeds(DeviceHandler *handle, uint8_t slave_id, const int16_t *speeds, size_t len);
QV_TORVA_API void torva_set_finger_currents(DeviceHandler *handle, uint8_t slave_id, const int16_t *currents,
                                            size_t len);
QV_TORVA_API void torva_set_finger_pwms(DeviceHandler *handle, uint8_t slave_id, const int16_t *pwms, size_t len);
QV_TORVA_API void torva_set_finger_positions_and_durations(DeviceHandler *handle, uint8_t slave_id,
                                                           const uint16_t *positions, const uint16_t *durations,
                                                           size_t len);
QV_TORVA_API void torva_set_finger_positions_and_speeds(DeviceHandler *handle, uint8_t slave_id,
                                                        const uint16_t *positions, const uint16_t *speeds, size_t len);
QV_TORVA_API void torva_set_finger_max_speed(DeviceHandler *handle, uint8_t slave_id, FingerId finger, uint16_t speed);
QV_TORVA_API void torva_set_finger_max_current(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                               uint16_t current);
QV_TORVA_API void torva_set_finger_max_position(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                                uint16_t position);
QV_TORVA_API void torva_set_finger_min_position(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                                uint16_t position);
QV_TORVA_API void torva_set_finger_protected_current(DeviceHandler *handle, uint8_t slave_id, FingerId finger,
                                                     uint16_t protected_current);
QV_TORVA_API void torva_set_thumb_aux_lock_current(DeviceHandler *handle, uint8_t slave_id, uint16_t lock_current);
/* Recorded for the slave's value scaling once the hand has accepted it. */
QV_TORVA_API void torva_set_finger_unit_mode(DeviceHandler *handle, uint8_t slave_id, FingerUnitMode mode);

/* Action sequences: `rows` rows of 27 values (long_rows, at most 32 rows) or
 * of 20 values (at most 8 rows), row after row. Slots are 1-30. */
QV_TORVA_API void torva_set_action_sequence(DeviceHandler *handle, uint8_t slave_id, bool long_rows,
                                            ActionSequenceId action_id, const uint16_t *data, size_t rows);
QV_TORVA_API void torva_run_action_sequence(DeviceHandler *handle, uint8_t slave_id, ActionSequenceId action_id);
/* (end of motion section) */

/* ---- Device information and settings ----------------------------------- */

/* LED state, released by free_led_info. */
typedef struct CLedInfo {
    uint8_t color; /* 0-7 */
    uint8_t mode;  /* 0-6 */
} CLedInfo;

/* The last button event, released by free_button_event. */
typedef struct CButtonEvent {
    int32_t timestamp;    /* as the hand reports it; 0 when the transport carries none */
    int32_t reserved;     /* always 0 */
    uint8_t press_status; /* 1 or 2 as the hand reports it, 0 for anything else */
} CButtonEvent;

/* The two turbo parameters, released by free_turbo_config. */
typedef struct CTurboConfig {
    uint16_t param1;
    uint16_t param2;
} CTurboConfig;

/* Identity: reading it also records the slave's hardware type, which every
 * later operation on that slave follows. NULL on failure.
 * Over CAN 2.0 the serial number and the firmware version each come in
 * several frames (the MultiRead command) that carry no index: where the first
 * of them is lost, or two arrive in reverse order, no receiver can tell, and
 * the text returned is what came (`678` for `QVXTR5678`, and the hardware
 * type it gives); where the last is lost, the read fails. */
QV_TORVA_API CDeviceInfo *torva_get_device_info(DeviceHandler *handle, uint8_t slave_id);
/* Releases the record and its three strings. */
QV_TORVA_API void free_device_info(CDeviceInfo *info);
/* TouchVendor of a touch hand (cached after the first known answer); 0 for
 * a hand without touch sensors and on failure. */
QV_TORVA_API TouchVendor torva_get_touch_vendor(DeviceHandler *handle, uint8_t slave_id);

/* Switches. Setters return at once; getters return false on failure. */
QV_TORVA_API void set_led_enabled(DeviceHandler *handle, uint8_t slave_id, bool enabled);
QV_TORVA_API void set_buzzer_enabled(DeviceHandler *handle, uint8_t slave_id, bool enabled);
QV_TORVA_API void set_vibration_enabled(DeviceHandler *handle, uint8_t slave_id, bool enabled);
QV_TORVA_API bool get_led_enabled(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API bool get_buzzer_enabled(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API bool get_vibration_enabled(DeviceHandler *handle, uint8_t slave_id);

/* Supply voltage in millivolts (Vorn1 and protobuf hands); 0 on failure. */
QV_TORVA_API uint16_t torva_get_voltage(DeviceHandler *handle, uint8_t slave_id);
/* ForceLevel 1-3 (Vorn1 and protobuf hands); 0 on failure. The setter
 * ignores levels outside 1-3 (Error line, nothing sent). */
QV_TORVA_API uint8_t torva_get_force_level(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void torva_set_force_level(DeviceHandler *handle, uint8_t slave_id, uint8_t level);
/* NULL on failure. */
QV_TORVA_API CButtonEvent *torva_get_button_event(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void free_button_event(CButtonEvent *event);
QV_TORVA_API CLedInfo *torva_get_led_info(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void free_led_info(CLedInfo *info);

/* Link settings of the hand. The setters return at once; the hand may
 * restart, and reaching it under its new settings is up to the host.
 * torva_set_rs485_baudrate takes a Baudrate code (0-9) and
 * torva_set_canfd_baudrate a CanFdBaudrate code (0-10); other codes are
 * ignored (Error line, nothing sent). The CAN FD rate exists only on
 * hardware types 3 and above. Over CAN 2.0 torva_set_slave_id takes a
 * slave_id and a new_id of 0 to 14 only (a hand moved above them could no
 * longer be reached over CAN 2.0); others are refused with an Error line
 * that says why, nothing sent. The getters return bit/s and kbit/s, 0 on
 * failure. */
QV_TORVA_API void torva_set_slave_id(DeviceHandler *handle, uint8_t slave_id, uint8_t new_id);
QV_TORVA_API void torva_set_rs485_baudrate(DeviceHandler *handle, uint8_t slave_id, uint32_t baudrate_code);
QV_TORVA_API void torva_set_canfd_baudrate(DeviceHandler *handle, uint8_t slave_id, uint32_t canfd_baudrate_code);
QV_TORVA_API uint32_t torva_get_rs485_baudrate(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API uint16_t torva_get_canfd_baudrate(DeviceHandler *handle, uint8_t slave_id);

/* Turbo mode, calibration, backlash and resets. Setters return at once. */
QV_TORVA_API void torva_set_turbo_mode_enabled(DeviceHandler *handle, uint8_t slave_id, bool enabled);
QV_TORVA_API bool torva_get_turbo_mode_enabled(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void torva_set_turbo_config(DeviceHandler *handle, uint8_t slave_id, uint16_t param1, uint16_t param2);
QV_TORVA_API CTurboConfig *torva_get_turbo_config(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void free_turbo_config(CTurboConfig *config);
QV_TORVA_API void torva_set_auto_calibration(DeviceHandler *handle, uint8_t slave_id, bool enabled);
QV_TORVA_API bool torva_get_auto_calibration(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void torva_send_calibrate_position(DeviceHandler *handle, uint8_t slave_id);
/* Exactly six values, copied before the call returns; otherwise nothing. */
QV_TORVA_API void torva_factory_set_backlash(DeviceHandler *handle, uint8_t slave_id, const uint16_t *values,
                                             uint16_t count);
/* The six backlash values, their number stored in *count when count is not
 * NULL. The host releases the array with free(). NULL on failure (*count
 * untouched). */
QV_TORVA_API uint16_t *torva_factory_get_backlash(DeviceHandler *handle, uint8_t slave_id, uint16_t *count);
/* finger_index 0-5. */
QV_TORVA_API void torva_factory_backlash_self_check(DeviceHandler *handle, uint8_t slave_id, uint8_t finger_index);
QV_TORVA_API void torva_reset_default_gesture(DeviceHandler *handle, uint8_t slave_id);
QV_TORVA_API void torva_reset_default_settings(DeviceHandler *handle, uint8_t slave_id);

/* What the connection was opened with (no bus traffic). */
/* Serial baud rate of a Modbus or protobuf connection, else 0. */
QV_TORVA_API uint32_t torva_get_baudrate(DeviceHandler *handle);
/* A copy of the port name, released by the host with free(); NULL when the
 * connection has none. */
QV_TORVA_API char *torva_get_port_name(DeviceHandler *handle);
/* ProtocolType of the connection; PROTOCOL_TYPE_MODBUS for a NULL handle. */
QV_TORVA_API ProtocolType torva_get_protocol_type(DeviceHandler *handle);
/* CAN bit rates of a CAN or CAN FD connection, else 0. */
QV_TORVA_API uint32_t torva_get_can_arb_baudrate(DeviceHandler *handle);
QV_TORVA_API uint32_t torva_get_can_data_baudrate(DeviceHandler *handle);
/* Records the slave's hardware type (5-10 and codes above 14 store
 * Vorn2Basic); returns once it is stored. */
QV_TORVA_API void torva_set_hardware_type(DeviceHandler *handle, uint8_t slave_id, uint8_t hardware_type);
/* (end of device section) */

/* ---- Touch sensors ------------------------------------------------------ */
/* Finger mask of the touch commands: bit 0 thumb, 1 index, 2 middle, 3 ring,
 * 4 pinky (0x1F all five); the thumb's auxiliary motor has no sensor. Finger
 * indexes 0-4 follow the same order (they are not FingerId values). */

/* One finger's touch status; fields the hand does not deliver are 0.
 * Released by free_touch_finger_item. */
typedef struct CTouchFingerItem {
    uint16_t normal_force1;
    uint16_t normal_force2;
    uint16_t normal_force3;
    uint16_t tangential_force1;
    uint16_t tangential_force2;
    uint16_t tangential_force3;
    uint16_t tangential_direction1;
    uint16_t tangential_direction2;
    uint16_t tangential_direction3;
    uint32_t self_proximity1;
    uint32_t self_proximity2;
    uint32_t mutual_proximity;
    uint16_t status;
} CTouchFingerItem;

/* Thumb, index, middle, ring, pinky. Released by free_touch_finger_data. */
typedef struct CTouchFingerData {
    CTouchFingerItem fingers[5];
} CTouchFingerData;

/* Raw 24-bit channel values of the capacitive sensors (Vorn1 touch hands).
 * Released by free_touch_raw_data. */
typedef struct CTouchRawData {
    uint32_t thumb[7];
    uint32_t index[11];
    uint32_t middle[11];
    uint32_t ring[11];
    uint32_t pinky[7];
} CTouchRawData;

/* Array-pressure sensor: status word, flag (1 when set), the first `count`
 * of up to 25 values (the rest 0). Released by free_array_pressure_touch_data. */
typedef struct CArrayPressureTouchData {
    uint16_t status;
    uint8_t flag;
    uint16_t values[25];
    uint16_t count;
} CArrayPressureTouchData;

/* One three-axis force sample: high and low byte of its first register, and
 * its second register. */
typedef struct CForce3dPoint {
    uint8_t first_high;
    uint8_t first_low;
    uint16_t second;
} CForce3dPoint;

/* The first `count` of up to 31 points of one sensor (the rest 0). Released
 * by free_force3d_finger_array. */
typedef struct CForce3dFingerArray {
    CForce3dPoint points[31];
    uint16_t count;
} CForce3dFingerArray;

/* The summary point of each of the four sensors. Released by
 * free_force3d_touch_summary. */
typedef struct CForce3dTouchSummary {
    CForce3dPoint sensors[4];
} CForce3dTouchSummary;

/* Switch the masked fingers' sensors on and the others off. Returns at once;
 * the command runs in the background and failures go to the log only. */
QV_TORVA_API void torva_enable_touch_sensor(DeviceHandler *handle, uint8_t slave_id, uint8_t finger_mask);
/* The same, waiting for the outcome: 0 on success, -1 on failure. */
QV_TORVA_API int32_t torva_enable_touch_sensor_with_status(DeviceHandler *handle, uint8_t slave_id,
                                                           uint8_t finger_mask);
/* Reset the masked fingers' sensors. Returns at once. */
QV_TORVA_API void torva_reset_touch_sensor(DeviceHandler *handle, uint8_t slave_id, uint8_t finger_mask);
/* Zero calibration of the masked fingers' sensors. Returns at once. */
QV_TORVA_API void torva_calibrate_touch_sensor(DeviceHandler *handle, uint8_t slave_id, uint8_t finger_mask);
/* The same, waiting for the outcome: 0 on success, -1 on failure. */
QV_TORVA_API int32_t torva_calibrate_touch_sensor_with_status(DeviceHandler *handle, uint8_t slave_id,
                                                              uint8_t finger_mask);

/* Touch status of all five fingers; NULL on failure. */
QV_TORVA_API CTouchFingerData *torva_get_touch_status(DeviceHandler *handle, uint8_t slave_id);
/* Touch status of one finger (index 0-4); NULL on failure or an index above 4. */
QV_TORVA_API CTouchFingerItem *torva_get_single_touch_status(DeviceHandler *handle, uint8_t slave_id,
                                                             uint8_t finger_index);
/* Raw channel values; NULL on failure and for hands whose lists are shorter
 * than the record's arrays (hardware types 11-14). */
QV_TORVA_API CTouchRawData *torva_get_touch_raw_data(DeviceHandler *handle, uint8_t slave_id);
/* Array-pressure status and values; NULL on failure. */
QV_TORVA_API CArrayPressureTouchData *torva_get_array_pressure_touch_data(DeviceHandler *handle, uint8_t slave_id);
/* Puts the array-pressure sensor to sleep (true) or wakes it. Returns at once. */
QV_TORVA_API void torva_set_array_pressure_sleep(DeviceHandler *handle, uint8_t slave_id, bool sleep);
/* The 31 points of one three-axis force sensor (0-3); NULL on failure. */
QV_TORVA_API CForce3dFingerArray *torva_get_force3d_finger_array(DeviceHandler *handle, uint8_t slave_id,
                                                                 uint8_t sensor_index);
/* The summary points of the four three-axis force sensors; NULL on failure. */
QV_TORVA_API CForce3dTouchSummary *torva_get_force3d_touch_summary(DeviceHandler *handle, uint8_t slave_id);

QV_TORVA_API void free_touch_finger_item(CTouchFingerItem *item);
QV_TORVA_API void free_touch_finger_data(CTouchFingerData *data);
QV_TORVA_API void free_touch_raw_data(CTouchRawData *data);
QV_TORVA_API void free_array_pressure_touch_data(CArrayPressureTouchData *data);
QV_TORVA_API void free_force3d_finger_array(CForce3dFingerArray *array);
QV_TORVA_API void free_force3d_touch_summary(CForce3dTouchSummary *summary);
/* (end of touch section) */

/* ---- Discovery -------------------------------------------------------------
 * Finding hands without knowing port, rate or slave id. Every function here
 * blocks until its scan or open has finished; a scan opens each port it
 * probes exclusively, so a port held by an open handler is skipped and its
 * connection is never disturbed. */

/* One hand found by a serial auto-detect function, released (with its
 * string) by free_device_config. */
typedef struct CDeviceConfig {
    uint8_t protocol;  /* PROTOCOL_TYPE_MODBUS or PROTOCOL_TYPE_PROTOBUF */
    char *port_name;   /* the port on which the hand answered */
    uint32_t baudrate; /* bit/s */
    uint8_t slave_id;  /* 10 for a protobuf hand */
} CDeviceConfig;

/* Find one hand on `port_name`, or on every USB serial port of a known
 * USB-serial bridge when it is NULL; stop at the first that answers. A port
 * that an open handler or a running firmware update of this process holds
 * (also while the update reopens it) is skipped as busy. quick
 * != 0 tries the usual slave ids only; quick == 0 also tries ids 1-247
 * (which takes minutes on a port without a hand). NULL when none answers.
 * auto_detect_device: Vorn2 and Vorn1 hands over Modbus RTU and protobuf
 * hands (quick: at most about 2.4 s per port without a hand);
 * auto_detect_modbus_vorn1: Vorn1 hands over Modbus RTU, then protobuf hands;
 * auto_detect_modbus_vorn2: Vorn2 hands over Modbus RTU. */
QV_TORVA_API CDeviceConfig *auto_detect_device(const char *port_name, uint8_t quick);
QV_TORVA_API CDeviceConfig *auto_detect_modbus_vorn1(const char *port_name, uint8_t quick);
QV_TORVA_API CDeviceConfig *auto_detect_modbus_vorn2(const char *port_name, uint8_t quick);
QV_TORVA_API void free_device_config(CDeviceConfig *config);

/* One hand found by torva_auto_detect (or filled in by the host for
 * init_from_detected). The strings belong to the list they came in. */
typedef struct CDetectedDevice {
    uint8_t protocol;       /* ProtocolType the hand answered on */
    char *port_name;        /* serial port; never NULL in records the library made */
    uint8_t slave_id;       /* the hand's address on its bus */
    uint32_t baudrate;      /* serial rate, or CAN arbitration rate; bit/s */
    uint32_t data_baudrate; /* CAN FD data rate; 0 otherwise */
    uint8_t hardware_type;  /* HardwareType 0-14; 0 also when it is not known */
    uint8_t sku_type;       /* SkuType 1-4 */
    char *serial_number;    /* NULL when it was not read */
    char *firmware_version; /* NULL when it was not read */
} CDetectedDevice;

/* The hands found, in the order found; items is NULL when count is 0. */
typedef struct CDetectedDeviceList {
    CDetectedDevice *items;
    size_t count;
} CDetectedDeviceList;

/* Finds hands on one transport (protocol: PROTOCOL_TYPE_MODBUS,
 * PROTOCOL_TYPE_PROTOBUF, PROTOCOL_TYPE_CAN, PROTOCOL_TYPE_CANFD) or on every
 * transport present (PROTOCOL_TYPE_AUTO), in this order: the maker's USB CAN
 * adapter (CAN FD, then CAN 2.0; records name "quorvex:<channel>"), a ZQWL
 * adapter (CAN FD, then CAN 2.0), Modbus and protobuf on serial ports. For
 * CAN and CAN FD the ZQWL adapter is scanned only when the maker's adapter
 * gave no hand. port NULL: every USB serial port of a known bridge and the
 * first ZQWL adapter; otherwise only that port, listed or not (the maker's
 * adapter is scanned regardless). Serial ports that an open handler or a
 * running firmware update holds are skipped. scan_all false stops at the
 * first hand. A scan sets the CAN adapters up and closes them itself, but
 * leaves the CAN transport as it was (the adapter installed, or the host's
 * CAN callbacks), and an adapter in use (installed while a CAN or CAN FD
 * handler is open) is neither set up again nor closed: a ZQWL adapter in use
 * is not scanned, and on the maker's adapter the channel in use is skipped.
 * Calls made at the same time run one after the other.
 * Never NULL (short of memory): nothing found is an empty list.
 * Release the list with free_detected_device_list. */
QV_TORVA_API CDetectedDeviceList *torva_auto_detect(bool scan_all, const char *port, ProtocolType protocol);
QV_TORVA_API void free_detected_device_list(CDetectedDeviceList *list);
/* Opens a handler for a detected hand (the record is only read). Close it
 * with close_device_handler and the record's protocol. A CAN or CAN FD record
 * sets up its adapter: port "quorvex" or "quorvex:<channel>" the maker's
 * adapter, any other port a ZQWL adapter (rates 0: 1 Mbit/s, and 5 Mbit/s
 * for the CAN FD data phase). NULL on failure; a record with a known
 * hardware_type and a slave_id above 247 is refused before any port or
 * adapter is touched. */
QV_TORVA_API DeviceHandler *init_from_detected(const CDetectedDevice *device);
/* (end of discovery section) */

/* ---- Record buffers and data collectors ---------------------------------
 * A data collector reads one hand's motor status, and one kind of touch or
 * pressure data, on a thread of its own at set rates and appends the records
 * to buffers that the host drains whenever it likes. Buffer functions never
 * touch the device, never wait for it and write no log lines.
 *
 * A collector keeps every queue of its buffers at 1000 records at most,
 * dropping the oldest; `max` at creation only reserves room. A pop writes
 * the oldest records, at most as many as the destination has room for, and
 * removes only what it wrote: the rest stay for the next pop. A queue given
 * no room (max 0 or a NULL destination) is left as it is; the clear
 * functions drop records. Buffers, collectors and the device handler may be
 * released in any order: a collector keeps what it uses alive. A collector
 * whose handler was closed goes on reading the hand and calling the host's
 * callbacks until it is stopped: free (or stop and wait for) a handler's
 * collectors before closing it. */

/* Opaque buffer handles. */
typedef struct MotorBuffer MotorBuffer;
typedef struct TouchBuffer TouchBuffer;                           /* five queues: thumb, index, middle, ring, pinky */
typedef struct PressureSummaryBuffer PressureSummaryBuffer;       /* six queues: five fingers, then the palm */
typedef struct PressureDetailedBuffer PressureDetailedBuffer;     /* six queues: five fingers, then the palm */
typedef struct ArrayPressureTouchBuffer ArrayPressureTouchBuffer; /* one queue */

/* The detailed pressure values of one part: 9 for a finger, 46 for the
 * palm; entries from `count` on are 0. */
typedef struct PressureDetailedItem {
    uint8_t count;
    uint16_t values[46];
} PressureDetailedItem;

/* New empty buffers with room for `max` records per queue; NULL when that
 * room cannot be reserved. Free functions accept NULL. */
QV_TORVA_API MotorBuffer *motor_buffer_new(size_t max);
QV_TORVA_API TouchBuffer *touch_buffer_new(size_t max);
QV_TORVA_API PressureSummaryBuffer *pressure_summary_buffer_new(size_t max);
QV_TORVA_API PressureDetailedBuffer *pressure_detailed_buffer_new(size_t max);
QV_TORVA_API ArrayPressureTouchBuffer *array_pressure_touch_buffer_new(size_t max);
QV_TORVA_API void motor_buffer_free(MotorBuffer *buffer);
QV_TORVA_API void touch_buffer_free(TouchBuffer *buffer);
QV_TORVA_API void pressure_summary_buffer_free(PressureSummaryBuffer *buffer);
QV_TORVA_API void pressure_detailed_buffer_free(PressureDetailedBuffer *buffer);
QV_TORVA_API void array_pressure_touch_buffer_free(ArrayPressureTouchBuffer *buffer);
QV_TORVA_API void motor_buffer_clear(MotorBuffer *buffer);
QV_TORVA_API void touch_buffer_clear(TouchBuffer *buffer);
QV_TORVA_API void pressure_summary_buffer_clear(PressureSummaryBuffer *buffer);
QV_TORVA_API void pressure_detailed_buffer_clear(PressureDetailedBuffer *buffer);
QV_TORVA_API void array_pressure_touch_buffer_clear(ArrayPressureTouchBuffer *buffer);

/* Record counts (0 for NULL); is_empty: 1, 0, or -1 for NULL. */
QV_TORVA_API size_t motor_buffer_len(MotorBuffer *buffer);
QV_TORVA_API size_t array_pressure_touch_buffer_len(ArrayPressureTouchBuffer *buffer);
QV_TORVA_API int motor_buffer_is_empty(MotorBuffer *buffer);
/* The five finger counts; -1 when a pointer is NULL. */
QV_TORVA_API int touch_buffer_len_all(TouchBuffer *buffer, size_t *counts);

/* Pops: 0 on success (the number written in *out_count or counts[i]), -1
 * for a NULL pointer, a max of 0 or an index out of range (nothing removed).
 * array_pressure_touch_buffer_pop_all returns the number written instead and
 * accepts max 0 (nothing written or removed). */
QV_TORVA_API int motor_buffer_pop_all(MotorBuffer *buffer, CMotorStatusData *out, size_t max, size_t *out_count);
QV_TORVA_API int array_pressure_touch_buffer_pop_all(ArrayPressureTouchBuffer *buffer, CArrayPressureTouchData *out,
                                                     size_t max);
/* outs, maxs and counts hold five (touch) or six (pressure) elements. */
QV_TORVA_API int touch_buffer_pop_all(TouchBuffer *buffer, CTouchFingerItem **outs, size_t *maxs, size_t *counts);
QV_TORVA_API int pressure_summary_buffer_pop_all(PressureSummaryBuffer *buffer, uint16_t **outs, size_t *maxs,
                                                 size_t *counts);
QV_TORVA_API int pressure_detailed_buffer_pop_all(PressureDetailedBuffer *buffer, PressureDetailedItem **outs,
                                                  size_t *maxs, size_t *counts);
/* One queue: finger 0-4, pressure index 0-5. */
QV_TORVA_API int touch_buffer_pop_finger(TouchBuffer *buffer, size_t finger, CTouchFingerItem *out, size_t max,
                                         size_t *out_count);
QV_TORVA_API int pressure_summary_buffer_pop_finger(PressureSummaryBuffer *buffer, size_t index, uint16_t *out,
                                                    size_t max, size_t *out_count);
QV_TORVA_API int pressure_detailed_buffer_pop_finger(PressureDetailedBuffer *buffer, size_t index,
                                                     PressureDetailedItem *out, size_t max, size_t *out_count);

/* Opaque collector handle. */
typedef struct DataCollectorHandle DataCollectorHandle;

/* New stopped collectors of slave `slave_id` on `handler`, filling the
 * buffers given (NULL when any pointer is NULL). Rates are readings per
 * second: the motor status every 1/motor_frequency s (the touch rate sets
 * the period when the motor rate is 0; 100 ms when both are 0), the touch or
 * pressure data every motor_frequency / touch_frequency periods (a touch
 * rate above a non-zero motor rate: never). enable_stats != 0 logs
 * statistics every 10000 periods. A slave id above 247 is refused: NULL
 * with an Error line, nothing sent. */
QV_TORVA_API DataCollectorHandle *data_collector_new_basic(DeviceHandler *handler, MotorBuffer *motor,
                                                           uint8_t slave_id, uint32_t motor_frequency,
                                                           int enable_stats);
QV_TORVA_API DataCollectorHandle *data_collector_new_capacitive(DeviceHandler *handler, MotorBuffer *motor,
                                                                TouchBuffer *touch, uint8_t slave_id,
                                                                uint32_t motor_frequency, uint32_t touch_frequency,
                                                                int enable_stats);
QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_summary(DeviceHandler *handler, MotorBuffer *motor,
                                                                      PressureSummaryBuffer *summary,
                                                                      uint8_t slave_id, uint32_t motor_frequency,
                                                                      uint32_t summary_frequency, int enable_stats);
QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_detailed(DeviceHandler *handler, MotorBuffer *motor,
                                                                       PressureDetailedBuffer *detailed,
                                                                       uint8_t slave_id, uint32_t motor_frequency,
                                                                       uint32_t detailed_frequency, int enable_stats);
QV_TORVA_API DataCollectorHandle *data_collector_new_pressure_hybrid(DeviceHandler *handler, MotorBuffer *motor,
                                                                     PressureSummaryBuffer *summary,
                                                                     PressureDetailedBuffer *detailed,
                                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                                     uint32_t summary_frequency,
                                                                     uint32_t detailed_frequency, int enable_stats);
QV_TORVA_API DataCollectorHandle *data_collector_new_array_pressure(DeviceHandler *handler, MotorBuffer *motor,
                                                                    ArrayPressureTouchBuffer *array,
                                                                    uint8_t slave_id, uint32_t motor_frequency,
                                                                    uint32_t touch_frequency, int enable_stats);
/* Starts the collector's thread: 0, also when a thread was already started
 * and not yet waited for (nothing is started then); -1 for NULL or when the
 * system refuses the thread. Called from inside a host callback of another
 * call while another thread waits for the collector, it waits at most 1 s
 * for that wait, then returns -1 with an Error line (see the host
 * callbacks). */
QV_TORVA_API int data_collector_start(DataCollectorHandle *collector);
/* Tells the thread to end after its current reading; returns at once. A
 * reading still waiting for its turn on the handler is dropped, so a host
 * callback of another call on the same handler may stop and wait for, or
 * free, the collector. */
QV_TORVA_API int data_collector_stop(DataCollectorHandle *collector);
/* Waits until the thread has ended; 0, -1 for NULL. It does not stop the
 * collector: it returns only once the collector is stopped (by another
 * thread or a host callback) or its thread has failed. Once a wait has
 * begun, a start or free from another thread waits for it to return; a wait
 * that has not yet begun is not protected (free the collector only after
 * every other thread's call on it has returned). Called from
 * the collector's own thread (a host callback) it returns at once. Called
 * from inside a host callback of another call (a blocking call's register or
 * CAN callback), it waits at most 1 s, since the collector may be waiting for
 * that call's handler or CAN exchange: then it returns -1 with an Error line,
 * and a stopped collector ends once the callback has returned (wait again
 * then). A host that cancels the waiting thread leaves the collector as it
 * was: a later wait or free joins its thread. After a stop and a wait the
 * collector may be started again. */
QV_TORVA_API int data_collector_wait(DataCollectorHandle *collector);
/* 1 while running, 0 once stopped or ended, -1 for NULL. */
QV_TORVA_API int data_collector_is_running(DataCollectorHandle *collector);
/* Stops, waits and releases the collector; NULL is ignored. A host that
 * cancels the thread during the wait keeps the collector: free it again.
 * Called from inside a host callback of another call, it waits at most 1 s
 * (as data_collector_wait), then releases the collector with an Error line;
 * its thread ends on its own once the callback has returned. */
QV_TORVA_API void data_collector_free(DataCollectorHandle *collector);
/* (end of data collection section) */
/* ---- ZQWL serial CAN adapter ----------------------------------------------
 * A ZQWL USB-to-CAN adapter appears as a serial port. Opening it installs its
 * send and receive functions as the library's CAN transport (in place of the
 * host's CAN callbacks) until another adapter is opened; then open a CAN or
 * CAN FD handler with init_device_handler*. These functions run on the
 * calling thread. */

/* One adapter found among the serial ports. */
typedef struct CZqwlDeviceInfo {
    uint16_t device_type; /* the USB product id */
    char *port_name;
    uint16_t vendor_id;  /* 0x3562 */
    uint16_t product_id; /* 0x0100-0x0105 */
    bool supports_canfd;
    uint8_t channel_count;
} CZqwlDeviceInfo;

/* Released by free_zqwl_device_list; items is NULL when count is 0. */
typedef struct CZqwlDeviceList {
    CZqwlDeviceInfo *items;
    size_t count;
} CZqwlDeviceList;

/* CAN 2.0 at one bit rate (1000000, 800000, 500000, 400000, 250000, 200000,
 * 125000 or 100000). 0 on success, -1 on failure. Opening the port that is
 * already open with the same rates and mode reuses it as it is; other rates or
 * another mode reconfigure it. An adapter that was unplugged (its port hung up
 * or failed) is closed, so the next init opens and configures whatever adapter
 * is behind the name by then. */
QV_TORVA_API int init_zqwl_can(const char *port_name, uint32_t baudrate);
/* CAN FD: arbitration rate 5000-1000000, data rate 100000-5000000 bit/s.
 * Logs "ZQWL CANFD device initialized: port=..., arb_baud=..., data_baud=..."
 * once per call that succeeds. */
QV_TORVA_API int init_zqwl_canfd(const char *port_name, uint32_t arb_baudrate, uint32_t data_baudrate);
/* Closes the adapter's port (if open). Its CAN functions stay installed and
 * fail until an adapter is opened again. */
QV_TORVA_API void close_zqwl(void);
/* The adapters plugged in; never NULL unless memory runs out. */
QV_TORVA_API CZqwlDeviceList *list_zqwl_devices(void);
QV_TORVA_API void free_zqwl_device_list(CZqwlDeviceList *list);
/* (end of ZQWL section) */

/* ---- SocketCAN entries and the CAN id scan --------------------------------
 * SocketCAN is not available in this library: the entries below log so and
 * return their failure values or an empty list. */

/* An entry of a SocketCAN list; this library never lists one. */
typedef struct CSocketCanDeviceInfo {
    char *name;
    uint8_t reserved;   /* not filled by this library */
    bool reserved_flag; /* not filled by this library */
} CSocketCanDeviceInfo;

typedef struct CSocketCanDeviceList {
    CSocketCanDeviceInfo *items;
    size_t count;
} CSocketCanDeviceList;

/* Always -1. */
QV_TORVA_API int init_socketcan_can(const char *interface_name, uint32_t baudrate);
QV_TORVA_API int init_socketcan_canfd(const char *interface_name, uint32_t arb_baudrate, uint32_t data_baudrate);
QV_TORVA_API void close_socketcan(void);
/* Always false. */
QV_TORVA_API bool is_socketcan_available(void);
/* A new empty list (never NULL unless memory runs out). */
QV_TORVA_API CSocketCanDeviceList *list_socketcan_devices(void);
QV_TORVA_API void free_socketcan_device_list(CSocketCanDeviceList *list);

/* Probes the candidate slave ids (NULL or len 0: ids 1 then 2) on the CAN 2.0
 * bus behind the CAN transport (an opened adapter, or the host's CAN
 * callbacks) by reading each one's SkuType parameter. Returns the first id
 * that answered, 0 when none did (so an answering id 0 cannot be told from
 * none). Each silent id costs the transport's own receive attempts: the
 * per-id time-out never cuts a probe short. */
QV_TORVA_API uint8_t scan_can_devices(const uint8_t *candidate_ids, size_t len, uint64_t timeout_ms);
/* (end of SocketCAN section) */

/* ---- Host callbacks ------------------------------------------------------
 * A host can do the bus input and output itself. Each callback returns 0 on
 * success and any other value on failure.
 *
 * The register, raw-operation and CAN callbacks run inside an operation on
 * a handler, which holds that handler until it returns. They may call the
 * library, for any hand. A blocking call on the same handler is refused
 * with an Error line and its failure value (it would wait for itself). One
 * on another handler takes it when it is free, else waits for it at most
 * 1 s and then fails the same way: the other handler's operation may be
 * waiting, in a callback on another thread, for this one. A call for a hand
 * and handler that nothing else is using runs as it would anywhere. For the
 * CAN exchanges such a call makes, see CanTxCallback.
 *
 * A call made from inside one of these callbacks (or from a firmware-update
 * callback of a CAN update, which runs inside its start_dfu) may find what
 * it needs held by another thread that waits, in a callback of its own, for
 * this one. Such waits are bounded; these are all of them, and what the
 * caller meets when the bound has passed:
 *  - a blocking call on another handler: the handler's turn, at most 1 s;
 *    then an Error line and the call's failure value;
 *  - modbus_close, protobuf_close, close_device_handler of another handler:
 *    its turn, at most 1 s; then a Warn line, the handler is released at
 *    once and its queued commands and disconnect run after the return;
 *  - a CAN exchange held up by another thread's exchange: its receive
 *    time-out (see CanTxCallback); then an Error line and the failure value;
 *  - stop_dfu and start_dfu: the slave's update record, which a start still
 *    running holds (over CAN for the whole transfer), at most 1 s; then an
 *    Error line (see stop_dfu);
 *  - data_collector_free and data_collector_wait: the collector's thread,
 *    which may be waiting for this very call's handler or CAN exchange, at
 *    most 1 s; then an Error line, and the collector (stopped) ends on its
 *    own once the callback has returned: free has released the handle, wait
 *    returns -1 and may be called again later;
 *  - data_collector_start while another thread waits for that collector: at
 *    most 1 s; then an Error line and -1.
 * What would wait for the calling thread itself fails at once instead: a
 * blocking call on the callback's own handler, a CAN exchange for the
 * replies its own exchange waits for (each with an Error line), a close of
 * the callback's own handler (released at once, its steps run later). A
 * call counts as made from a callback by what its thread held when the host
 * called it, not by what the call itself takes on the way: the same calls
 * made outside every callback wait as long as it takes. */

/* Reads `count` registers of `slave_id` from `start_address` into `out`. */
typedef int (*ModbusReadCallback)(uint8_t slave_id, uint16_t start_address, uint16_t *out, uint16_t count);
/* Writes `count` registers of `slave_id` from `start_address`. */
typedef int (*ModbusWriteCallback)(uint8_t slave_id, uint16_t start_address, const uint16_t *values, uint16_t count);
/* The library's completion of a raw Modbus operation: the reply frame, its
 * length, status 0 when the host obtained a reply, and the context given. */
typedef void (*ModbusOperationCompletion)(const uint8_t *reply, int reply_len, int status, void *context);
/* Sends the Modbus RTU request `frame` and reports the reply through
 * `completion(…, context)`, inline or later from any thread. A host that
 * returns non-zero must not call the completion. */
typedef int (*ModbusOperationCallback)(const uint8_t *frame, int frame_len, ModbusOperationCompletion completion,
                                       void *context);
/* Sends one CAN / CAN FD frame: 0 once it went out, non-zero only when it
 * did not (nothing was sent). A send that failed costs nothing: the call fails.
 * A frame that went out while the callback returned non-zero is a request the
 * library does not know of: its reply passes for the next request's (over CAN
 * FD the next getter, of another finger, returns this one's value; over CAN
 * 2.0 the next call fails).
 * A request and its reply reach the CAN callbacks as one exchange: the
 * transmit call, then the receive call(s) for its reply. Exchanges whose
 * replies could be taken for each other (the same CAN 2.0 identifier, the
 * same CAN FD slave and master; a receive of any identifier, expected id 0,
 * against every CAN 2.0 exchange) run one at a time, each in its turn;
 * others, e.g. for different hands, may run on several threads at once.
 * A callback may call the library (see above). An exchange it starts for the
 * replies its own exchange waits for fails at once instead of waiting for
 * itself. One that must wait for another thread's exchange (with the same
 * hand, or a CAN 2.0 firmware update, which waits for every CAN 2.0
 * exchange) waits at most its own receive time-out - behind these
 * callbacks, whose receive the host times, 1 s; on an adapter, as long as
 * the adapter waits for a reply - and then fails with an Error line: that
 * exchange may be waiting, in a callback of its own, for this one. Either
 * failure is the call's failure value. An exchange for a hand that no other
 * thread is exchanging with runs at once.
 * What the host's CAN callbacks must do (what the transmit returns, the order
 * of the frames, what to return when nothing came, the frames of other hands,
 * library calls made from inside a callback) is listed once, in the README's
 * "What your CAN callbacks must do". */
typedef int (*CanTxCallback)(uint8_t slave_id, uint32_t can_id, const uint8_t *data, size_t len);
/* Receives CAN data for `slave_id` (expected id 0 = any) into the 512-byte
 * buffer `data`, reporting the received id and the length.
 * Late replies on CAN (these callbacks and both adapters): a Modbus reply in a
 * CAN FD frame names no request, and a CAN 2.0 reply names only its identifier
 * (a parameter read's also its parameter; a touch data reply and an
 * acknowledgement nothing more), so a reply that comes after its receive gave
 * up could pass for the reply to the next request of its shape. The bound: a
 * hand that answers its requests in the order it took them, each reply at most
 * 3 receive times after its request: on the ZQWL adapter 72 ms over CAN 2.0
 * (180 ms for a multi-frame or touch data read) and 735 ms over CAN FD; on the
 * maker's USB adapter 285 ms over CAN 2.0 (363 ms for a multi-frame or touch
 * data read) and 735 ms over CAN FD; behind these callbacks 3 times as long as
 * the receive call waited before it returned nothing. Inside the bound,
 * whatever the program does between its calls, no reply is taken for another
 * request's: a read returns its own register's or parameter's value as the
 * hand holds it now, or fails; a write, setting or command succeeds only when
 * the hand accepted that request (or the very same one), and a refused or
 * unacknowledged one fails; a call whose requests the hand answered at once
 * succeeds. A reply that may be owed to another request is let pass (the
 * library receives on while any reply of that kind may still come) and the
 * request is made again. Behind these callbacks a receive must hand over the
 * frames of one identifier (CAN FD: slave and master) in the order they
 * arrived. When nothing came in time, the receive returns 0 with *out_len 0:
 * the call fails with a Debug line ending "failed: No response from slave" (a
 * CAN FD register write: Warn "... timeout", then Error "... failed"); a
 * receive that returns non-zero is counted the same way, by how long it
 * waited, and that line ends "failed: CAN FD read callback error" instead
 * (over CAN 2.0 too).
 * What it costs (the README's section "When the hand is late, silent or
 * garbled" gives the figures of each way). A hand that answers in time costs
 * each call one round trip, and a silent hand each request its receive time. A
 * reply that comes within the bound costs a later call at most the wait until
 * it has come. After a request whose reply never came in its bound, one call of
 * that hand (CAN FD: slave; CAN 2.0: identifier) pays for it once the hand
 * answers again: it may send its request twice and take up to the bound and one
 * receive time more. On an
 * adapter a receive time is what its receive takes as the system runs its read
 * windows and pauses (a third of the bound as they are counted, 245 ms over CAN
 * FD), and a call that pays there also takes the time its requests take to
 * reach the adapter; the README gives the figures measured. Where that
 * call sent the very same bytes as a request made since the last call that paid
 * whose own call took no reply to it (the reply may have come later), the reply
 * it took may have been either's, so the first call of the hand after it that
 * the hand answers at once may pay once more. After a call of that hand paid or
 * sent its request twice, the first call of that hand after it that the hand
 * answers at once, and the first such call of that hand and Modbus function
 * (CAN FD), may take one receive time more, reading on after its reply until a
 * receive gets nothing. Over CAN 2.0, a write, setting or command made within
 * 10 receive times of a request of its identifier that the hand did not answer
 * at once, or whose call failed, sent it twice or held, may take one receive
 * time more. Over CAN 2.0, after an acknowledgement later than the bound came,
 * a write, setting or command of its identifier made within 10 receive times
 * of the request of either of the first two calls of that identifier made
 * after it came that took an acknowledgement may take one receive time more
 * (either may have taken the late one, its own come later still). Behind
 * these callbacks, a call whose first receive hands over a reply within 100
 * microseconds of its request (one that came after the last call of its hand
 * returned) may pay as for a lost reply. Behind these
 * callbacks, a call first reads out what may wait unread, one receive time more
 * (counted again from each reply later than the bound that comes meanwhile),
 * where no receive found its hand quiet since the end of the window of a
 * request of that hand whose reply no call may have taken as its own (a window
 * ends 2 receive times after its call, or 10 receive times after its request).
 * Nothing else costs a call more than its round trip.
 * A reply later than the bound, however late, can make calls of that hand
 * return a wrong result: a read another request's value, a write, setting or
 * command reported done on another request's reply, a call failed that the
 * hand answered; and it can make a call of that hand pay as for a lost reply.
 * Such results and costs end by themselves: once 3 calls of that hand that it
 * answered at once came after that reply, the calls after them are right and
 * cost what is stated above, and so is every call made after the hand answered
 * a later request at once and a receive then got nothing of that hand. That
 * end is measured on random worlds, not proved: about 1 world in 2 million
 * went on past it, and in none was a call of that hand wrong, failed or paid
 * for that reply once 10 calls of that hand that it answered at once came after
 * it. Over CAN 2.0, 3 worlds in 24.2 million went on for good (through the ZQWL
 * adapter, and behind these callbacks): after replies later than the bound,
 * writes and commands went on being reported done on the acknowledgement of
 * the one before for all 40 calls answered at once that followed; there, read
 * a value back. */
typedef int (*CanRxCallback)(uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames, uint32_t *out_can_id,
                             uint8_t *data, size_t *out_len);
/* Firmware-update state and progress (0.0 to 1.0) notifications. */
typedef void (*DfuStateCallback)(uint8_t slave_id, uint8_t state);
typedef void (*DfuProgressCallback)(uint8_t slave_id, float progress);

QV_TORVA_API void set_modbus_read_holding_callback(ModbusReadCallback callback);
QV_TORVA_API void set_modbus_read_input_callback(ModbusReadCallback callback);
QV_TORVA_API void set_modbus_write_callback(ModbusWriteCallback callback);
QV_TORVA_API void set_modbus_operation_callback(ModbusOperationCallback callback);
QV_TORVA_API void set_can_rx_callback(CanRxCallback callback);
QV_TORVA_API void set_can_tx_callback(CanTxCallback callback);
QV_TORVA_API void set_dfu_state_callback(DfuStateCallback callback);
QV_TORVA_API void set_dfu_progress_callback(DfuProgressCallback callback);

/* ---- Firmware update -----------------------------------------------------
 * The state (DfuState) and progress of an update reach the host only through
 * the two firmware-update callbacks above, with the slave id; neither call
 * reports a result. One slave's callbacks are called one at a time, in the
 * order of the changes; after Completed or Aborted only a later start_dfu or
 * stop_dfu call reports more. They run with no lock of the update held: a
 * change made while another thread is reporting that slave's earlier ones
 * is reported by that thread (or the library's pool) after them. A slow
 * progress callback is never more than one value behind the transfer: the
 * values that came while it was busy give way to the newest, delivered when
 * it returns (often the transfer's own thread calls it and waits for it:
 * keep it short). Every state is delivered: a value still waiting when the
 * update completes comes before Completed (the last chunk's 1.0), one still
 * waiting when it is aborted is not delivered. start_dfu and stop_dfu made
 * outside every callback return once every state change made before they
 * return has been reported, waiting for no progress that came later:
 * stop_dfu for the callback under way and its own Aborted. Made from inside
 * a host callback, they may return first. A
 * firmware-update callback must not start or stop updates: start_dfu and
 * stop_dfu called from inside one, for any slave id, are refused with an
 * Error line and change nothing. Any other call may be made from a callback
 * (for example modbus_open of the update's port once Completed or Aborted is
 * reported), except a blocking call on the update's own handler from a
 * callback that runs on its start_dfu's thread, which holds that handler:
 * Starting does on every way (a Vorn2 hand on a Modbus line, over CAN 2.0
 * or CAN FD, a Vorn1 hand on a Modbus line, a protobuf hand), and so does
 * every callback of a CAN update, whose start_dfu runs the whole transfer.
 * Such a call is refused with the Error line "Blocking call on a device
 * handler from inside one of its own operations would deadlock" and its
 * failure value. A call from the callbacks of a CAN update on another
 * handler waits for it as from the host callbacks (see there for every
 * bounded wait). The callbacks of a serial update run on the
 * library's threads holding nothing a call may wait for, or on the thread of
 * a start_dfu or stop_dfu that reports them: made from inside a host
 * callback (a CAN callback, say), that thread holds what the callback's call
 * holds (its handler, its CAN exchange), and a call from the update's
 * callbacks that needs those is refused or waits a bounded time, as from the
 * host callbacks (see there); nothing waits for ever.
 *
 * When Completed or Aborted is reported, the update has released the serial
 * port it used: the host may open the port again at once (after a serial
 * update the handler has no connection of its own left; a start that
 * stop_dfu ended before it began leaves its handler the connection it had).
 *
 * Completed, on any way, also closes the ZQWL adapter unless another CAN
 * update is still running, even while CAN handlers and their data
 * collectors use it: their calls then fail until the adapter is set up
 * again (init_zqwl_can or init_zqwl_canfd). */

/* Updates the firmware of `slave_id` from the image file at `file_path`: an
 * image file for Vorn2 hands, an OTA image file (the image, then a 20-byte
 * trailer) for Vorn1 and protobuf hands. A directory or a FIFO as the
 * path is refused at once with an Error line, before the hand is touched.
 * Blocks while the hand is switched into its bootloader; over CAN 2.0 and
 * CAN FD until the whole transfer has ended, on a serial line only until the
 * transfer has begun (it goes on in the background; the handler's serial
 * connection is then given to the update). `wait_secs`: for a Vorn1 hand on
 * a Modbus line, the seconds it needs to enter its bootloader; for a
 * protobuf hand, how long its port may stay away while it reboots (5 tries a
 * second, at least 15). NULL handle or path: nothing happens.
 *
 * A Vorn2 hand that an interrupted update left in its bootloader does not
 * answer the switch into it. start_dfu then asks the bootloader directly
 * (GetInfo): on a serial line at the rate the hand reported (460800 bit/s
 * when it does not answer), then at the handler's own rate if that differs,
 * waiting at most 1 s per try, 3 tries per rate; over CAN FD up to 3 tries
 * of one CAN exchange each. If the bootloader answers, the update runs from
 * the start; if not, it ends in Aborted. Over CAN, a bootloader that asks for
 * the same image offset more than 5 times in a row ends the update in
 * Aborted (Error line). */
QV_TORVA_API void start_dfu(DeviceHandler *handle, uint8_t slave_id, const char *file_path, uint64_t wait_secs);
/* Ends the running update of `slave_id` (state Aborted). A CAN transfer ends
 * once the CAN exchange under way is over; a start of that slave id still
 * running on a serial line is waited for, and ends at its next step: its
 * pauses and its waits for the bootloader end at once (a Vorn1 start still
 * sending its triggers beside its running transfer, say). A start_dfu of that slave id
 * called earlier that has not begun yet (it still waits for its handler, or
 * a protobuf hand's start still asks the hand for its identity) is ended
 * too: its waits end at once and it touches nothing more (that protobuf
 * start lets go of the port it opened and gives its handler its link back
 * first), and Aborted is reported here, once for each such start, also
 * where the update before it had ended Aborted; a
 * start_dfu called after stop_dfu has returned runs as usual. An update that
 * has already ended, with no start waiting, keeps its state. Refused from
 * inside a firmware-update callback. Called from inside another host callback
 * (a CAN or register callback of a call in progress) while the update's
 * start_dfu is busy, it waits at most 1 s for it (that start may be waiting
 * for the exchange the callback belongs to), then returns with an Error
 * line: the update, asked to stop, ends in Aborted at its next step once the
 * callback has returned. start_dfu called so fails alike. Called outside
 * every callback, both wait for a start of the same slave id still running
 * as long as it takes (a second start_dfu then runs as usual). */
QV_TORVA_API void stop_dfu(uint8_t slave_id);
/* (end of firmware update section) */

/* ---- EtherCAT entries ------------------------------------------------------
 * This library has no EtherCAT master. Each entry writes one Error line
 * saying that EtherCAT is not supported here (nothing when the handle is
 * NULL) and returns; it reads nothing but the handle pointer. */
QV_TORVA_API void ethercat_reserve_master(DeviceHandler *handle);
QV_TORVA_API void ethercat_setup_sdo(DeviceHandler *handle);
QV_TORVA_API void ethercat_start_dfu(DeviceHandler *handle);
QV_TORVA_API void ethercat_start_loop(DeviceHandler *handle);
QV_TORVA_API void ethercat_stop_loop(DeviceHandler *handle);
/* (end of EtherCAT section) */

#ifdef __cplusplus
}
#endif

#endif /* QV_TORVA_SDK_H */
