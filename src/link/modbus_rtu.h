// Our Modbus RTU client on a serial port.
//
// Before each request pending input is dropped; a reply is taken only when
// its slave id, function code and byte count (or write echo) match the
// request and its CRC is right. Bytes that cannot start such a reply are
// skipped. After a request was abandoned at its deadline, the next different
// request first waits for the line to fall quiet, so a late reply to the old
// request can never become the answer to a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "serial/serial_port.h"

namespace torva {

// What one try on the client gave.
struct RtuOutcome {
    enum class Kind { Ok, Exception, Timeout, ClientError };
    Kind kind = Kind::Ok;
    std::vector<uint16_t> registers; // Ok, reads
    uint8_t exception = 0;           // Exception
    std::string error;               // ClientError
};

// "IllegalDataAddress" etc.; "Custom(n)" for other codes.
std::string modbus_exception_name(uint8_t code);
// "Illegal data address" etc.; "Custom" for other codes.
std::string modbus_exception_description(uint8_t code);

class ModbusRtuClient {
  public:
    ModbusRtuClient(std::shared_ptr<SerialPort> port, uint8_t slave);

    void set_slave(uint8_t slave) { slave_ = slave; }
    uint8_t slave() const { return slave_; }

    RtuOutcome read_holding_registers(uint16_t address, uint16_t count, Deadline deadline);
    RtuOutcome read_input_registers(uint16_t address, uint16_t count, Deadline deadline);
    RtuOutcome write_single_register(uint16_t address, uint16_t value, Deadline deadline);
    RtuOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values, Deadline deadline);

    // Releases the port; later requests fail with a client error.
    Result<void> disconnect();
    bool connected() const { return port_ != nullptr; }
    const std::shared_ptr<SerialPort> &port() const { return port_; }

  private:
    RtuOutcome exchange(std::vector<uint8_t> frame, size_t read_count, Deadline deadline);
    void settle_after_abandoned(const std::vector<uint8_t> &next);

    std::shared_ptr<SerialPort> port_;
    uint8_t slave_;
    std::vector<uint8_t> abandoned_; // request of the last abandoned try, if any
};

} // namespace torva
