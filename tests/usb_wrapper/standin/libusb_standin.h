// A stand-in for libusb-1.0 (libusb_standin.so): every libusb function the
// adapter driver calls, each passing its call on to a UsbApi chosen by the
// test. A test program linked against it ahead of the real library reaches
// it instead of libusb, so the calls the library's own wrapper really makes
// arrive at the simulated adapter.
#pragma once

#include "can/usb_api.h"

extern "C" {
// The UsbApi the stand-in's functions pass their calls to; with none set they
// fail (LIBUSB_ERROR_NOT_SUPPORTED, or nothing for the void functions).
void libusb_standin_set_target(torva::UsbApi *target);
// How many libusb calls reached the stand-in.
unsigned long libusb_standin_call_count(void);
// The target while none is set, asked for at the first call: a program (or
// library) built with the stand-in may define it to make its adapter on
// first use; without a definition there is none.
torva::UsbApi *libusb_standin_first_target(void) __attribute__((weak));
}
