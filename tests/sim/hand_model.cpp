/*
 * Holds the state of the simulated hands that carriers answer from and tests change. Registers,
 * faults, exceptions and hooks share one non-recursive mutex, so a method that builds on another
 * locking method calls it with the lock released. A request takes its faults, looks up an
 * exception, then reads registers or goes through bus_write, which stores before the hook runs.
 * The request log has its own mutex, so waiting on it does not block the model.
 */
#include "sim/hand_model.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace torva::sim {

// ---- RequestLog ----

void RequestLog::add(LoggedRequest entry) {
    // A default time point means the carrier left `written` unset.
    if (entry.written == Clock::time_point{}) entry.written = entry.time;
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

RequestLog::Entries RequestLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

size_t RequestLog::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// `pred` runs with the log's mutex held, so it must not call the log's own methods. It is checked
// before waiting and once more at the deadline, so a condition that already holds succeeds even
// with a past deadline.
bool RequestLog::wait_for(const std::function<bool(const Entries &)> &pred, Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return pred(entries_); });
}

// ---- HandModel ----

struct HandModel::Slave {
    uint8_t hardware_type = 0;
    uint32_t own_rate = 0;
    Identity identity;
    Faults faults;
    int fault_uses = 0; // -1: forever
    HandModel::FaultSource fault_source;
    // Ordered by address, which the range search in exception_for needs.
    std::map<uint16_t, uint8_t> exceptions;
    // One entry for each 16-bit address, so a uint16_t index is never out of range.
    std::vector<uint16_t> holding = std::vector<uint16_t>(65536);
    std::vector<uint16_t> input = std::vector<uint16_t>(65536);

    std::vector<uint16_t> &bank(Bank b) { return b == Bank::Holding ? holding : input; }
};

HandModel::HandModel() = default;
HandModel::~HandModel() = default;

// The caller must hold mutex_ and keep it while using the reference, since add_slave can replace
// the hand.
HandModel::Slave &HandModel::slave_ref(uint8_t slave) const {
    if (!slaves_[slave]) throw std::out_of_range("no simulated hand with slave id " + std::to_string(slave));
    return *slaves_[slave];
}

// Adding an id that is already present starts it afresh: its registers, faults, exceptions and
// identity are dropped.
void HandModel::add_slave(uint8_t slave, uint8_t hardware_type) {
    std::lock_guard lock(mutex_);
    slaves_[slave] = std::make_unique<Slave>();
    slaves_[slave]->hardware_type = hardware_type;
}

bool HandModel::has_slave(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    return slaves_[slave] != nullptr;
}

uint8_t HandModel::hardware_type(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    return slave_ref(slave).hardware_type;
}

void HandModel::set_hardware_type(uint8_t slave, uint8_t hardware_type) {
    std::lock_guard lock(mutex_);
    slave_ref(slave).hardware_type = hardware_type;
}

void HandModel::set_own_rate(uint8_t slave, uint32_t rate) {
    std::lock_guard lock(mutex_);
    slave_ref(slave).own_rate = rate;
}

uint32_t HandModel::own_rate(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    return slave_ref(slave).own_rate;
}

uint16_t HandModel::get(uint8_t slave, Bank bank, uint16_t address) const {
    std::lock_guard lock(mutex_);
    return slave_ref(slave).bank(bank)[address];
}

std::vector<uint16_t> HandModel::get(uint8_t slave, Bank bank, uint16_t address, size_t count) const {
    std::lock_guard lock(mutex_);
    auto &regs = slave_ref(slave).bank(bank);
    std::vector<uint16_t> out(count);
    // The cast wraps the sum to 16 bits: two registers from 65535 are 65535 and then 0.
    for (size_t i = 0; i < count; ++i)
        out[i] = regs[static_cast<uint16_t>(address + i)];
    return out;
}

void HandModel::set(uint8_t slave, Bank bank, uint16_t address, uint16_t value) {
    std::lock_guard lock(mutex_);
    slave_ref(slave).bank(bank)[address] = value;
}

void HandModel::set(uint8_t slave, Bank bank, uint16_t address, std::span<const uint16_t> values) {
    std::lock_guard lock(mutex_);
    auto &regs = slave_ref(slave).bank(bank);
    for (size_t i = 0; i < values.size(); ++i)
        regs[static_cast<uint16_t>(address + i)] = values[i];
}

void HandModel::put_text(uint8_t slave, Bank bank, uint16_t address, uint16_t registers, std::string_view text) {
    std::vector<uint16_t> regs(registers);
    // Even characters fill the high byte and odd ones the low byte: "AB1" in two registers gives
    // 0x4142 and 0x3100. The registers start at zero, which supplies the NUL padding.
    for (size_t i = 0; i < text.size() && i / 2 < registers; ++i) {
        auto byte = static_cast<uint8_t>(text[i]);
        regs[i / 2] |= (i % 2 == 0) ? static_cast<uint16_t>(byte << 8) : byte;
    }
    set(slave, bank, address, regs);
}

std::string HandModel::text(uint8_t slave, Bank bank, uint16_t address, uint16_t registers) const {
    std::string out;
    for (uint16_t r : get(slave, bank, address, registers)) {
        out.push_back(static_cast<char>(r >> 8));
        out.push_back(static_cast<char>(r & 0xFF));
    }
    // Without a NUL, find returns npos and the whole text is kept.
    return out.substr(0, out.find('\0'));
}

void HandModel::set_identity(uint8_t slave, const Identity &identity) {
    {
        // The lock covers only the stored copy, because put_text and set lock the mutex again.
        // Another thread can therefore briefly see the new identity beside old registers.
        std::lock_guard lock(mutex_);
        slave_ref(slave).identity = identity;
    }
    put_text(slave, Bank::Input, kSerialNumberRegister, kIdentityTextRegisters, identity.serial_number);
    put_text(slave, Bank::Input, kFirmwareRegister, kIdentityTextRegisters, identity.firmware);
    set(slave, Bank::Holding, kSkuRegister, identity.sku);
    set(slave, Bank::Holding, kTouchVendorRegister, identity.touch_vendor);
}

Identity HandModel::identity(uint8_t slave) const {
    std::lock_guard lock(mutex_);
    return slave_ref(slave).identity;
}

void HandModel::bus_write(uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    set(slave, Bank::Holding, address, values);
    WriteHook hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so it can run unlocked, even if on_write replaces it meanwhile.
        hook = write_hook_;
    }
    if (hook) hook(slave, address, values);
}

void HandModel::on_write(WriteHook hook) {
    std::lock_guard lock(mutex_);
    write_hook_ = std::move(hook);
}

std::vector<std::vector<uint8_t>> HandModel::bus_can_command(uint8_t slave, uint8_t command, uint8_t channel,
                                                             std::span<const uint8_t> data) {
    CanCommandHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = can_command_hook_;
    }
    return hook ? hook(slave, command, channel, data) : std::vector<std::vector<uint8_t>>{};
}

void HandModel::on_can_command(CanCommandHook hook) {
    std::lock_guard lock(mutex_);
    can_command_hook_ = std::move(hook);
}

void HandModel::set_faults(uint8_t slave, Faults faults, int times) {
    std::lock_guard lock(mutex_);
    auto &s = slave_ref(slave);
    s.faults = std::move(faults);
    s.fault_uses = times;
}

void HandModel::set_fault_source(uint8_t slave, FaultSource source) {
    std::lock_guard lock(mutex_);
    slave_ref(slave).fault_source = std::move(source);
}

Faults HandModel::take_faults(uint8_t slave, const LoggedRequest *request) {
    std::lock_guard lock(mutex_);
    auto &s = slave_ref(slave);
    // Armed faults take precedence. The source is asked only when none are left and the carrier
    // passed the request.
    if (s.fault_uses == 0) {
        if (s.fault_source && request != nullptr) return s.fault_source(*request);
        return {};
    }
    Faults now = s.faults;
    // The copy above is taken first, so the last use still gets its faults. With `times` 2 the
    // count goes 2, 1, 0 and the third request finds none; -1 is never counted down.
    if (s.fault_uses > 0 && --s.fault_uses == 0) s.faults = {};
    return now;
}

void HandModel::set_exception(uint8_t slave, uint16_t address, uint8_t code) {
    std::lock_guard lock(mutex_);
    auto &exceptions = slave_ref(slave).exceptions;
    if (code)
        exceptions[address] = code;
    else
        exceptions.erase(address);
}

std::optional<uint8_t> HandModel::exception_for(uint8_t slave, uint16_t address, uint16_t count) const {
    std::lock_guard lock(mutex_);
    auto &exceptions = slave_ref(slave).exceptions;
    auto it = exceptions.lower_bound(address);
    // lower_bound finds the lowest exception at or after `address`, so that one wins if several
    // match. With one at 12, a request for 3 registers from 10 meets it (12 < 13), one for 2 does
    // not. A count of 0 is checked as 1, and the 32-bit sum keeps a range ending at 65535 from
    // wrapping.
    if (it != exceptions.end() && it->first < uint32_t{address} + std::max<uint16_t>(count, 1)) return it->second;
    return std::nullopt;
}

} // namespace torva::sim
