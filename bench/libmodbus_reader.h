// libmodbus's RTU client, kept apart from the library's header: both name a
// function modbus_close.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class LibmodbusReader {
  public:
    LibmodbusReader(const std::string &path, int baud, int slave);
    ~LibmodbusReader();
    bool ok() const { return ctx_ != nullptr; }
    // Reads `count` input registers; true when all arrived.
    bool read_input(uint16_t address, uint16_t count, uint16_t *out);

  private:
    void *ctx_ = nullptr;
};

} // namespace bench
