// The library takes a port for a UART (whose replies it judges by their time
// on the line) by its device number (fstat). While a UartPty lives, the
// pseudo-terminal it names reports the major number of a USB-serial bridge
// (ttyUSB, 188) instead. The library's archive is linked into the test
// program, so its fstat calls come to this program's own (uart_pty.cpp).
#pragma once

#include <string>

namespace torva::link_test {

class UartPty {
  public:
    explicit UartPty(const std::string &path);
    ~UartPty();
    UartPty(const UartPty &) = delete;
    UartPty &operator=(const UartPty &) = delete;
    // How many times the library asked about the port since.
    int reports() const;
};

} // namespace torva::link_test
