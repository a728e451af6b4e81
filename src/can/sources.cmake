# The USB-to-CAN FD adapter driver talks to the adapter through libusb (the
# tests' stand-in libusb borrows its headers, hence GLOBAL).
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)
target_link_libraries(torva_internal PUBLIC PkgConfig::LIBUSB)
