# Serial port enumeration uses the system's device database.
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
target_link_libraries(torva_internal PUBLIC PkgConfig::LIBUDEV)
