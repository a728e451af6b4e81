/*
 * Carries register reads and writes to a slave over whichever path is set up: the host's
 * callbacks, CAN FD, or the Modbus RTU client on a serial port. The factory functions fill in one
 * kind of link, and each request then takes the first path that applies. The order differs: reads
 * try CAN FD before the callbacks, writes try the callbacks before CAN FD. The RTU client
 * addresses one current slave at a time, so select_slave must run before each RTU request. After
 * close_modbus the links are empty and RTU requests fail until a new context is opened.
 */
#include "link/device_context.h"

#include <chrono>

#include <fmt/ranges.h>

#include "core/log.h"
#include "core/pause.h"
#include "core/text.h"
#include "can/can_slots.h"
#include "can/canfd_modbus.h"
#include "link/host_callbacks.h"

namespace torva {
namespace {

constexpr auto T = log::kDeviceCtxTarget;
// The most registers asked for in one raw-operation call; longer input reads are split.
constexpr uint16_t kRawInputReadChunk = 1024;

} // namespace

// ---- constructors ---------------------------------------------------------

Result<DeviceContext> DeviceContext::create(ProtocolType protocol, uint8_t canfd_master_id) {
    // Modbus and protobuf contexts need an open serial port, which this function has no name or
    // rate for, so both are refused.
    if (protocol == ProtocolType::Modbus)
        return fail("DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
    if (protocol == ProtocolType::Protobuf)
        return fail("DeviceContext::new() cannot be used with Protobuf protocol. Use "
                    "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
    DeviceContext ctx;
    // This flag, not the protocol field, is what the register calls test, so the two are set
    // together.
    ctx.use_canfd = protocol == ProtocolType::CanFd;
    ctx.canfd_master_id = canfd_master_id;
    ctx.protocol = protocol;
    return ctx;
}

// The client and last_slave must start with the same id. select_slave skips the client when the
// ids match, so a difference would send the first requests to the wrong slave.
DeviceContext DeviceContext::from_modbus_stream(std::shared_ptr<SerialPort> port, std::string_view name, uint32_t baud,
                                                uint8_t initial_slave) {
    DeviceContext ctx;
    ctx.port_name = std::string(name);
    ctx.rtu.emplace(std::move(port), initial_slave);
    ctx.serial_baudrate = baud;
    ctx.protocol = ProtocolType::Modbus;
    ctx.last_slave = initial_slave;
    return ctx;
}

Result<DeviceContext> DeviceContext::open(std::string_view port_name, uint32_t baud) {
    // Takes the port as owned by this process; the temporary connections of the discovery scans
    // use open_unless_owned instead.
    auto port = SerialPort::open_owned(port_name, baud);
    if (!port) return std::unexpected(port.error());
    return from_modbus_stream(std::move(*port), port_name, baud, 1);
}

Result<DeviceContext> DeviceContext::open_protobuf_with_slave_and_baudrate(std::string_view port_name, uint8_t slave,
                                                                           uint32_t baud) {
    // The slave id is checked first, so a refused open never holds the port.
    if (slave >= kSlaveCount) return failf("Invalid slave ID: {}", slave);
    DeviceContext ctx;
    // The name and rate must be in place before open_protobuf_link, which takes both from the
    // context.
    ctx.port_name = std::string(port_name);
    ctx.serial_baudrate = baud;
    if (auto opened = ctx.open_protobuf_link(); !opened) return std::unexpected(opened.error());
    ctx.protocol = ProtocolType::Protobuf;
    ctx.last_slave = slave;
    // Set without asking the hand: on this link the type follows from the protocol. The check at
    // the top keeps the index in range.
    ctx.slaves[slave].hardware_type = HardwareType::Vorn1Protobuf;
    return ctx;
}

// The link is replaced only once the port is open, so a failed open leaves the member as it was.
Result<void> DeviceContext::open_protobuf_link() {
    auto port = SerialPort::open_owned(port_name, serial_baudrate);
    if (!port) return std::unexpected(port.error());
    protobuf = ProtobufLink{port_name, std::move(*port)};
    return {};
}

// The pointer leads into this context's own table, so it must not be used after the context is
// gone. An id past the table is refused instead of indexed.
Result<SlaveInfo *> DeviceContext::slave_info(uint8_t slave) {
    if (slave >= kSlaveCount) return failf("Invalid slave ID: {}", slave);
    return &slaves[slave];
}

void DeviceContext::select_slave(uint8_t slave) {
    // Without an RTU client last_slave is left alone too, so it keeps matching what the client was
    // last told.
    if (!rtu || slave == last_slave) return;
    rtu->set_slave(slave);
    last_slave = slave;
}

Result<void> DeviceContext::close_modbus(const std::stop_token &stop) {
    // Time given to the port after a release, before someone opens it again; a stop request can
    // cut it short.
    constexpr auto kSettle = std::chrono::milliseconds(100);
    if (rtu) {
        // Out of the context first: whatever the disconnect says, no closed
        // client is left behind for later requests.
        ModbusRtuClient client = std::move(*rtu);
        // Moving from an optional leaves it engaged, so without this reset the "not initialized"
        // checks would still see a client.
        rtu.reset();
        // A failed disconnect returns at once, without the pause.
        if (auto r = client.disconnect(); !r) return r;
        (void)pause_unless_stopped(kSettle, stop);
    }
    if (protobuf) {
        // Drops the link together with its hold on the port; there is no disconnect step that
        // could fail here.
        protobuf.reset();
        (void)pause_unless_stopped(kSettle, stop);
    }
    // Also reached with nothing open, so closing twice succeeds and does not wait.
    return {};
}

Result<std::vector<uint8_t>> DeviceContext::can_transfer(uint8_t slave, std::span<const uint8_t> command,
                                                         const EarlierReply &earlier) {
    CanEarlierReply earlier_frame;
    // Frames with identifier 0 or no data are kept from the caller's test, by the same rule that
    // judges the reply below. The wrapper refers to `earlier`, so it must not be used after this
    // call. With no test given it stays empty.
    if (earlier)
        earlier_frame = [&earlier](const CanFrame &f) { return f.can_id != 0 && !f.data.empty() && earlier(f.data); };
    // CAN FD is settled first, so the slave limit below applies to CAN 2.0 alone.
    if (use_canfd) return canfd_transaction(canfd_master_id, CanFdMode::Raw, slave, command, earlier_frame);
    if (protocol != ProtocolType::Can) return fail("CAN interface not available");
    // The slave goes into the identifier from bit 7 up. 15 << 7 = 1920 still fits the 11 bits of a
    // standard identifier; 16 << 7 = 2048 would not.
    if (slave > 15) return fail("Invalid slave ID");
    // The reply is taken on any identifier, so no other CAN 2.0 exchange may
    // run meanwhile.
    const uint32_t id = static_cast<uint32_t>(slave) << 7;
    auto frame = can_request(CanReplyKey::any_identifier(), slave, id, command, 0, 1, std::chrono::milliseconds(0),
                             earlier_frame);
    if (!frame) return std::unexpected(frame.error());
    TLOG_DEBUG(T, "CAN DFU response from slave {}: ID=0x{:X}, data={}", slave, frame->can_id,
               fmt::join(format_hex_bytes(frame->data), ", "));
    // A frame with identifier 0 or without data counts as no answer.
    if (frame->can_id != 0 && !frame->data.empty()) return std::move(frame->data);
    return fail("No response from slave");
}

// ---- the RTU try-and-retry rule ---------------------------------------------

namespace {

// `label()` builds the operation label of a request: only where a line or an
// error shows it, so a request that succeeds formats nothing.

// The line of a failed try, at Warn (a lone try's time-out at `lone_timeout`);
// when the request makes more than one try it ends in the try's index `i` and
// the number of tries.
template <typename Label>
void log_failed_try(const Label &label, const RtuOutcome &o, int i, int tries,
                    log::Level lone_timeout = log::Level::Warn) {
    // The index counts from 0: with two tries the lines end in ", retry 0/2" and ", retry 1/2",
    // and a lone try adds nothing.
    const std::string retry = tries < 2 ? std::string() : fmt::format(", retry {}/{}", i, tries);
    switch (o.kind) {
    case RtuOutcome::Kind::Ok: break;
    case RtuOutcome::Kind::Exception:
        TLOG_WARN(T, "{} failed with exception: {}{}", label(), modbus_exception_name(o.exception), retry);
        break;
    case RtuOutcome::Kind::Timeout:
        // The caller's level applies to a lone try only; with more tries each time-out is logged
        // at Warn.
        TLOG_AT(tries < 2 ? lone_timeout : log::Level::Warn, T, "{} timeout{}", label(), retry);
        break;
    case RtuOutcome::Kind::ClientError: TLOG_WARN(T, "{} failed: {}{}", label(), o.error, retry); break;
    }
}

template <typename Label, typename Request>
Result<std::vector<uint16_t>> rtu_request_with_retry(const Label &label, int tries, Request &&request) {
    // Anything below 2 means exactly one try. Its time-out is logged at Debug, and the error
    // returned names the request but not the cause, which stands only in the log.
    if (tries < 2) {
        RtuOutcome o = request(RtuTry{});
        if (o.kind == RtuOutcome::Kind::Ok) return std::move(o.registers);
        log_failed_try(label, o, 0, 1, log::Level::Debug);
        return failf("{} failed", label());
    }
    // Exceptions are retried here just like time-outs and client errors, unlike in
    // rtu_write_multiple.
    for (int i = 0; i < tries; ++i) {
        // The flag is false on the first try and true on the later ones, which tells the client
        // that this is a repeat.
        RtuOutcome o = request(RtuTry{.retry = i > 0});
        if (o.kind == RtuOutcome::Kind::Ok) return std::move(o.registers);
        log_failed_try(label, o, i, tries);
    }
    return failf("{} failed after {} attempts", label(), tries);
}

template <typename Label> void trace_label(const Label &label) {
    if (log::enabled(log::Level::Trace)) TLOG_TRACE(T, "{}", label());
}

// The multiple write's own rule: an exception ends it at once with the
// exception's description; time-outs and transport errors are retried when
// asked, and are failures when they use up the tries.
template <typename Label>
Result<void> rtu_write_multiple(ModbusRtuClient &rtu, const Label &label, std::span<const uint16_t> values,
                                uint16_t address, bool retry) {
    const int tries = retry ? 2 : 1;
    for (int i = 0; i < tries; ++i) {
        RtuOutcome o = rtu.write_multiple_registers(address, values, RtuTry{.retry = i > 0});
        if (o.kind == RtuOutcome::Kind::Ok) return {};
        log_failed_try(label, o, i, tries);
        // Returned after logging, so even with a try left the line reads "retry 0/2" although no
        // second try follows.
        if (o.kind == RtuOutcome::Kind::Exception) return fail(modbus_exception_description(o.exception));
    }
    if (!retry) return failf("{} failed", label());
    return failf("{} failed after {} attempts", label(), tries);
}

// A CAN FD write makes one try. When it fails (refused, unanswered, or a
// reply that fails its checks) it logs the line of a failed lone try, as the
// RTU client's are worded (a time-out at Warn too), then an Error line: most
// writes are queued commands whose outcome reaches the program no other way.
// Its error is the exchange's own.
template <typename Label>
Result<void> canfd_write(const Label &label, uint8_t master_id, uint8_t slave, uint16_t address,
                         std::span<const uint16_t> values, bool single) {
    CanFdFailure why;
    auto r = canfd_write_registers(master_id, slave, address, values, single, &why);
    // The failure details are read only past this point, where the write is known to have failed.
    if (r) return r;
    RtuOutcome o;
    // The CAN FD failure is translated into an RTU outcome so that log_failed_try can word it. For
    // the Other kind the text comes from the returned error, since there is no exception code to
    // name.
    switch (why.kind) {
    case CanFdFailure::Kind::NoReply: o.kind = RtuOutcome::Kind::Timeout; break;
    case CanFdFailure::Kind::Exception:
        o.kind = RtuOutcome::Kind::Exception;
        o.exception = why.exception;
        break;
    case CanFdFailure::Kind::Other:
        o.kind = RtuOutcome::Kind::ClientError;
        o.error = r.error().message;
        break;
    }
    log_failed_try(label, o, 0, 1);
    TLOG_ERROR(T, "{} failed", label());
    return r;
}

} // namespace

// ---- reads ------------------------------------------------------------------

namespace {

// A write carried through the host's raw-operation callback; the registers of
// its reply (none for a write) are dropped.
Result<void> raw_operation_write(const ModbusRequest &request, uint8_t slave) {
    // A request that cannot be encoded is returned as an error before the host is called.
    auto frame = encode_modbus_rtu_request(request, slave);
    if (!frame) return std::unexpected(frame.error());
    auto r = callback_modbus_operation(std::move(*frame));
    if (!r) return std::unexpected(r.error());
    return {};
}

// A CAN FD read that failed says why at Debug level, as a lone RTU read's
// time-out does ("... failed: No response from slave" when nothing came):
// the getters built on it return only their failure value.
template <typename Label>
Result<std::vector<uint16_t>> canfd_read_said(const Label &label, Result<std::vector<uint16_t>> r) {
    if (!r) TLOG_DEBUG(T, "{} failed: {}", label(), r.error().message);
    return r;
}

// A read must give exactly the registers asked for: callers index fixed
// positions in the result.
Result<std::vector<uint16_t>> exact_count(Result<std::vector<uint16_t>> r, uint16_t count) {
    // An earlier error passes through unchanged. A request for 2 registers answered with 1 becomes
    // "Expected 2 registers in the reply, got 1".
    if (r && r->size() != count) return failf("Expected {} registers in the reply, got {}", count, r->size());
    return r;
}

} // namespace

Result<std::vector<uint16_t>> DeviceContext::read_holding_registers(uint8_t slave, uint16_t address, uint16_t count) {
    auto label = [&] {
        return fmt::format("slave[{}] read_holding_registers(address: {}, count: {})", slave, address, count);
    };
    // Function 3. This branch comes before the callbacks, so a CAN FD context reads over its own
    // bus even when the host has set them.
    if (use_canfd)
        return canfd_read_said(label,
                               exact_count(canfd_read_registers(canfd_master_id, slave, 3, address, count), count));
    // CAN FD reads have returned by now, so only the other paths write this trace line.
    trace_label(label);
    // When the host has set both callbacks, the dedicated read callback wins over the raw
    // operation.
    if (has_read_holding_callback()) return invoke_modbus_read_holding_callback(slave, address, count);
    if (has_operation_callback()) {
        auto frame = encode_modbus_rtu_request({ModbusRequest::Kind::ReadHolding, address, count, {}}, slave);
        if (!frame) return std::unexpected(frame.error());
        return exact_count(callback_modbus_operation(std::move(*frame)), count);
    }
    if (!rtu) return fail("Modbus RTU context is not initialized");
    // Must come before the request: the client's read takes no slave id and goes to the one set
    // last.
    select_slave(slave);
    // Holding registers get two tries every time; the input read lets its caller choose.
    return exact_count(
        rtu_request_with_retry(label, 2, [&](RtuTry t) { return rtu->read_holding_registers(address, count, t); }),
        count);
}

Result<std::vector<uint16_t>> DeviceContext::read_input_registers(uint8_t slave, uint16_t address, uint16_t count,
                                                                  bool retry) {
    auto label = [&] {
        return fmt::format("slave[{}] read_input_registers(address: {}, count: {})", slave, address, count);
    };
    // Function 4. The retry argument has no effect on this branch or on the callbacks; it counts
    // for the RTU client only.
    if (use_canfd)
        return canfd_read_said(label,
                               exact_count(canfd_read_registers(canfd_master_id, slave, 4, address, count), count));
    trace_label(label);
    if (has_read_input_callback()) return invoke_modbus_read_input_callback(slave, address, count);
    if (has_operation_callback()) {
        std::vector<uint16_t> out;
        uint16_t start = address;
        uint32_t remaining = count;
        // The test is at the end, so a count of 0 still makes one request, and the encoder or the
        // host decides what becomes of it.
        do {
            // A count of 2500 goes out as 1024, 1024 and 452 registers, each starting where the
            // one before ended.
            uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(remaining, kRawInputReadChunk));
            auto frame = encode_modbus_rtu_request({ModbusRequest::Kind::ReadInput, start, n, {}}, slave);
            if (!frame) return std::unexpected(frame.error());
            auto part = callback_modbus_operation(std::move(*frame));
            // One failed part fails the whole read; the registers gathered before it are dropped.
            if (!part) return part;
            out.insert(out.end(), part->begin(), part->end());
            start = static_cast<uint16_t>(start + n);
            remaining -= n;
        } while (remaining > 0);
        // Checked on the joined result, so a part that came back short is noticed here and not
        // inside the loop.
        return exact_count(std::move(out), count);
    }
    if (!rtu) return fail("Modbus RTU context is not initialized");
    select_slave(slave);
    return exact_count(rtu_request_with_retry(label, retry ? 2 : 1,
                                              [&](RtuTry t) { return rtu->read_input_registers(address, count, t); }),
                       count);
}

Result<uint16_t> DeviceContext::read_holding_register(uint8_t slave, uint16_t address) {
    auto r = read_holding_registers(slave, address, 1);
    if (!r) return std::unexpected(r.error().prefixed("Failed, "));
    // front() on an empty vector is undefined. The other paths have passed exact_count, so this
    // guards the result of the host's read callback, which is returned as it came.
    if (r->empty())
        return failf("No values returned when reading register at address {} from slave {}", address, slave);
    return r->front();
}

Result<bool> DeviceContext::read_holding_register_bool(uint8_t slave, uint16_t address) {
    auto r = read_holding_register(slave, address);
    if (!r) return std::unexpected(r.error());
    // Any value other than 0 counts as true, not just 1.
    return *r != 0;
}

Result<uint16_t> DeviceContext::read_input_register(uint8_t slave, uint16_t address) {
    // Asks for the second try, so over RTU a single input register gets the same two tries as a
    // holding register.
    auto r = read_input_registers(slave, address, 1, true);
    if (!r) return std::unexpected(r.error().prefixed("Failed, "));
    if (r->empty())
        return failf("No values returned when reading register at address {:#04x} from slave {}", address, slave);
    return r->front();
}

Result<std::string> DeviceContext::read_input_block(uint8_t slave, uint16_t address, uint16_t count) {
    auto r = read_input_registers(slave, address, count, true);
    if (!r) return std::unexpected(r.error());
    return registers_to_string(*r);
}

// For scans, where most ids may stay silent: RTU only, a single try, no log line from here, and
// one fixed error whatever the cause. The scanned id stays selected afterwards; the next request
// for another slave selects its own.
Result<std::vector<uint16_t>> DeviceContext::read_silent(uint8_t slave, uint16_t address, uint16_t count, bool input) {
    if (!rtu) return fail("Modbus RTU context is not initialized");
    select_slave(slave);
    RtuOutcome o = input ? rtu->read_input_registers(address, count) : rtu->read_holding_registers(address, count);
    if (o.kind != RtuOutcome::Kind::Ok) return fail("Read failed (silent mode for scanning)");
    return std::move(o.registers);
}

Result<std::vector<uint16_t>> DeviceContext::read_holding_registers_silent(uint8_t slave, uint16_t address,
                                                                           uint16_t count) {
    return read_silent(slave, address, count, false);
}

Result<std::vector<uint16_t>> DeviceContext::read_input_registers_silent(uint8_t slave, uint16_t address,
                                                                         uint16_t count) {
    return read_silent(slave, address, count, true);
}

// ---- writes -----------------------------------------------------------------

Result<void> DeviceContext::write_single_register(uint8_t slave, uint16_t address, uint16_t value, bool retry) {
    auto label = [&] {
        return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave, address, value);
    };
    trace_label(label);
    // A one-element array lets the single value pass through the same span-based calls as a
    // multiple write.
    const uint16_t one[1] = {value};
    // Unlike in the reads, the callbacks come before CAN FD, so a host that sets them also takes
    // over the writes of a CAN FD context.
    if (has_write_callback()) return invoke_modbus_write_callback(slave, address, one);
    if (has_operation_callback())
        return raw_operation_write({ModbusRequest::Kind::WriteSingle, address, 0, {value}}, slave);
    // True selects the single-register write, function 6; the multiple write below passes false
    // for function 16.
    if (use_canfd) return canfd_write(label, canfd_master_id, slave, address, one, true);
    if (!rtu) return fail("Modbus RTU context is not initialized");
    select_slave(slave);
    // Goes through the read's retry helper, so an exception is tried again when retry is set. The
    // registers it returns are dropped.
    auto r = rtu_request_with_retry(label, retry ? 2 : 1,
                                    [&](RtuTry t) { return rtu->write_single_register(address, value, t); });
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> DeviceContext::write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> values,
                                                     bool retry) {
    auto label = [&] {
        return fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})", slave, address,
                           dec_value_list(values));
    };
    trace_label(label);
    if (has_write_callback()) return invoke_modbus_write_callback(slave, address, values);
    // The request owns its values, so they are copied out of the caller's span; the count field
    // stays 0, as the vector carries its own length.
    if (has_operation_callback())
        return raw_operation_write(
            {ModbusRequest::Kind::WriteMultiple, address, 0, std::vector<uint16_t>(values.begin(), values.end())},
            slave);
    if (use_canfd) return canfd_write(label, canfd_master_id, slave, address, values, false);
    if (!rtu) return fail("Modbus RTU context is not initialized");
    select_slave(slave);
    // Has its own retry rule: an exception ends the write at once, and its description becomes the
    // error, where the single write reports only that it failed.
    return rtu_write_multiple(*rtu, label, values, address, retry);
}

} // namespace torva
