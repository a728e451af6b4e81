// One opened connection to one bus of hands, and its register access.
//
// A DeviceContext is only ever used by the holder of its device lock (see
// device_handler.h), so its fields need no guard of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "link/modbus_rtu.h"
#include "serial/serial_port.h"

namespace torva {

inline constexpr size_t kSlaveCount = 248;

// What the library keeps per slave id.
struct SlaveInfo {
    FingerUnitMode unit_mode = FingerUnitMode::Normalized;
    uint8_t touch_vendor = 0; // 0 = not read yet
    HardwareType hardware_type = HardwareType::Vorn2Basic;
};

// The serial link of a protobuf hand: the port and its name. Exchanges on it
// take the port's exchange mutex (after the device lock).
struct ProtobufLink {
    std::string port_name;
    std::shared_ptr<SerialPort> port;
};

class DeviceContext {
  public:
    // For connections whose frames travel through the CAN slots or the host's
    // callbacks. Refuses Modbus and Protobuf.
    static Result<DeviceContext> create(ProtocolType protocol, uint8_t canfd_master_id);
    // Modbus RTU on a serial port, addressed to slave 1. The port counts as
    // owned by this process (scans skip it) while the connection has it, as
    // does the protobuf link's below.
    static Result<DeviceContext> open(std::string_view port_name, uint32_t baud);
    static DeviceContext from_modbus_stream(std::shared_ptr<SerialPort> port, std::string_view name, uint32_t baud,
                                            uint8_t initial_slave);
    // The protobuf serial link of a Vorn1 protobuf hand.
    static Result<DeviceContext> open_protobuf_with_slave_and_baudrate(std::string_view port_name, uint8_t slave,
                                                                        uint32_t baud);

    // ---- per-slave table -----------------------------------------------
    // The slave's entry, or an error for an id of 248 or more.
    Result<SlaveInfo *> slave_info(uint8_t slave);

    // ---- register reads ------------------------------------------------
    Result<std::vector<uint16_t>> read_holding_registers(uint8_t slave, uint16_t address, uint16_t count);
    Result<std::vector<uint16_t>> read_input_registers(uint8_t slave, uint16_t address, uint16_t count, bool retry);
    Result<std::vector<uint16_t>> read_input_registers_retry(uint8_t slave, uint16_t address, uint16_t count) {
        return read_input_registers(slave, address, count, true);
    }
    Result<std::vector<uint16_t>> read_input_registers_once(uint8_t slave, uint16_t address, uint16_t count) {
        return read_input_registers(slave, address, count, false);
    }
    Result<uint16_t> read_holding_register(uint8_t slave, uint16_t address);
    Result<bool> read_holding_register_bool(uint8_t slave, uint16_t address);
    Result<uint16_t> read_input_register(uint8_t slave, uint16_t address);
    Result<std::string> read_input_block(uint8_t slave, uint16_t address, uint16_t count);

    // One silent 100 ms try on the RTU client only (scanning and raw reads).
    Result<std::vector<uint16_t>> read_holding_registers_silent(uint8_t slave, uint16_t address, uint16_t count);
    Result<std::vector<uint16_t>> read_input_registers_silent(uint8_t slave, uint16_t address, uint16_t count);

    // ---- register writes -----------------------------------------------
    Result<void> write_single_register(uint8_t slave, uint16_t address, uint16_t value, bool retry);
    Result<void> write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                          bool retry);

    // One firmware-update command and its reply over CAN FD (raw) or CAN 2.0.
    // A reply whose data `earlier` finds to answer an earlier command is
    // dropped and the reply waited for again, within the same exchange.
    using EarlierReply = std::function<bool(std::span<const uint8_t> reply)>;
    Result<std::vector<uint8_t>> can_transfer(uint8_t slave, std::span<const uint8_t> command,
                                              const EarlierReply &earlier = {});

    // ---- links ---------------------------------------------------------
    void select_slave(uint8_t slave);
    // Takes the RTU client out and disconnects it, and releases the protobuf
    // link (100 ms pause after each, so the device sees the line settle; a
    // request of `stop` ends the pause). Afterwards the context has neither.
    Result<void> close_modbus(const std::stop_token &stop = {});
    // Opens the protobuf link on port_name at serial_baudrate (again, after
    // close_modbus); the port counts as owned while the link has it.
    Result<void> open_protobuf_link();

    // ---- fields --------------------------------------------------------
    std::string port_name;
    std::optional<ProtobufLink> protobuf;
    std::array<SlaveInfo, kSlaveCount> slaves{};
    std::optional<ModbusRtuClient> rtu;
    uint32_t can_arb_baudrate = 0;
    uint32_t can_data_baudrate = 0;
    uint32_t serial_baudrate = 0;
    bool use_canfd = false;
    uint8_t canfd_master_id = 0;
    ProtocolType protocol = ProtocolType::Auto;
    uint8_t last_slave = 0;

  private:
    Result<std::vector<uint16_t>> read_silent(uint8_t slave, uint16_t address, uint16_t count, bool input);
};

} // namespace torva
