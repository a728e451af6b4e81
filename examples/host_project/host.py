#!/usr/bin/env python3
"""A host program in Python through ctypes, against the installed library.

    python3 host.py [serial port of a hand on Modbus RTU at 460800 bit/s, slave 1]

Without a port it asks the library only what needs no device.
"""
import ctypes
import errno
import os
import sys

# use_errno: ctypes keeps the errno a call left, for ctypes.get_errno().
lib = ctypes.CDLL("libqv_torva_sdk.so.2", use_errno=True)


class CDeviceInfo(ctypes.Structure):
    _fields_ = [("sku_type", ctypes.c_uint8), ("hand_type", ctypes.c_uint8), ("hardware_type", ctypes.c_uint8),
                ("serial_number", ctypes.c_char_p), ("firmware_version", ctypes.c_char_p),
                ("hardware_version", ctypes.c_char_p)]


# Declare every function you call: without it ctypes passes plain ints and
# cuts returned pointers to 32 bits.
lib.torva_is_touch_device.argtypes = [ctypes.c_uint8]
lib.torva_is_touch_device.restype = ctypes.c_bool
lib.modbus_open.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
lib.modbus_open.restype = ctypes.c_void_p
lib.modbus_close.argtypes = [ctypes.c_void_p]
lib.torva_get_device_info.argtypes = [ctypes.c_void_p, ctypes.c_uint8]
lib.torva_get_device_info.restype = ctypes.POINTER(CDeviceInfo)
lib.free_device_info.argtypes = [ctypes.POINTER(CDeviceInfo)]
lib.torva_set_finger_positions.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint16),
                                           ctypes.c_size_t]

if not lib.torva_is_touch_device(11) or lib.torva_is_touch_device(10):
    sys.exit("host.py: the hardware-type predicate answered wrong")
print("host.py: a Vorn2Touch hand has touch sensors, a Vorn2Basic hand has none")
if len(sys.argv) < 2:
    sys.exit(0)

port = sys.argv[1]
hand = lib.modbus_open(port.encode(), 460800)
if not hand:
    err = ctypes.get_errno()  # why: ENOENT, EACCES, EAGAIN or EBUSY (held), ...
    sys.exit(f"host.py: cannot open {port}: {os.strerror(err)} ({errno.errorcode.get(err, err)})")
try:
    info = lib.torva_get_device_info(hand, 1)  # blocks until the hand answered
    if not info:
        sys.exit(f"host.py: no device information from {port}")
    print(f"host.py: hand on {port}, serial number {info.contents.serial_number.decode()}, "
          f"firmware {info.contents.firmware_version.decode()}")
    lib.free_device_info(info)
    fist = (ctypes.c_uint16 * 6)(600, 1000, 1000, 1000, 1000, 1000)
    lib.torva_set_finger_positions(hand, 1, fist, 6)  # queued; returns at once
finally:
    lib.modbus_close(hand)  # runs the queued command first, then closes the port
