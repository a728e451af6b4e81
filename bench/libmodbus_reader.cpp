#include "libmodbus_reader.h"

#include <modbus/modbus.h>
#include <unistd.h>

namespace bench {

LibmodbusReader::LibmodbusReader(const std::string &path, int baud, int slave) {
    modbus_t *mb = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
    if (mb == nullptr) return;
    if (modbus_connect(mb) != 0) {
        modbus_free(mb);
        return;
    }
    modbus_set_slave(mb, slave);
    ctx_ = mb;
}

LibmodbusReader::~LibmodbusReader() {
    if (ctx_ == nullptr) return;
    auto *mb = static_cast<modbus_t *>(ctx_);
    // Close the descriptor ourselves: in a program that also links our library
    // the name modbus_close resolves to the library's export.
    ::close(modbus_get_socket(mb));
    modbus_free(mb);
}

bool LibmodbusReader::read_input(uint16_t address, uint16_t count, uint16_t *out) {
    return modbus_read_input_registers(static_cast<modbus_t *>(ctx_), address, count, out) == count;
}

} // namespace bench
