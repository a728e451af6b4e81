// What a bootloader needs of the Modbus RTU line its hands are on: it sees the
// requests the hands answered (the one that sends a hand into its bootloader)
// and, while one of its hands is in it, takes the line's input instead of
// the Modbus engine and answers on the line itself.
#pragma once

#include <cstdint>
#include <span>

#include "sim/hand_model.h"
#include "sim/pty_line.h"

namespace torva::sim {

class SerialBootloader {
  public:
    virtual ~SerialBootloader() = default;
    // A Modbus request a hand answered.
    virtual void observe(const LoggedRequest &request) = 0;
    // Whether the line's input is the bootloader's now.
    virtual bool serial_active() const = 0;
    // Bytes read from the line at `rate`; replies are written to `line`.
    virtual void serial_input(std::span<const uint8_t> bytes, PtyLine &line, uint32_t rate) = 0;
};

} // namespace torva::sim
