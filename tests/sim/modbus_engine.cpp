/*
 * Turns one raw RTU request into a log entry and the reply bytes a simulated hand would send. In
 * serve, libmodbus checks and parses the frame, the log entry is decoded from the parsed bytes,
 * and the model decides whether and how the hand answers. The reply is then read back, an accepted
 * write goes into the model, the byte faults are put on the reply, and the entry is logged. One
 * mutex covers this path, because all callers share the libmodbus context and both sockets. The
 * sockets must be empty between requests, or leftover bytes would be parsed as the start of the
 * next one.
 */
#include "sim/modbus_engine.h"

#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/crc.h"

namespace torva::sim {

namespace {

constexpr uint8_t kMaxSlaveId = 247; // highest unicast RTU address

// Modbus sends addresses and register values high byte first: bytes 0x03 0x84 give 0x0384, which
// is 900.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

} // namespace

LoggedRequest describe_request(std::span<const uint8_t> req, Carrier carrier, uint32_t rate, Clock::time_point time) {
    LoggedRequest r;
    r.time = time;
    r.written = time;
    r.carrier = carrier;
    r.rate = rate;
    r.slave = req[0];
    r.function = req[1];
    // The fields below read up to byte 5, so a shorter frame is logged with slave and function
    // only.
    if (req.size() < 6) return r;
    r.address = be16(&req[2]);
    switch (r.function) {
    case 6:
        // Function 6 has no count field; its second word is the value itself.
        r.count = 1;
        r.values = {be16(&req[4])};
        break;
    case 16:
        r.count = be16(&req[4]);
        // Values start at byte 7, after the byte count. The bound is on the low byte of value i,
        // at 8 + 2i, so a count larger than the frame can hold does not read past its end.
        for (size_t i = 0; i < r.count && 8 + 2 * i < req.size(); ++i)
            r.values.push_back(be16(&req[7 + 2 * i]));
        break;
    default: r.count = be16(&req[4]);
    }
    return r;
}

namespace {

// The order matters: the rewrite and the slave change recompute the CRC, so the CRC damage must
// follow them or it would be undone, and the cut comes last so that it shortens the finished
// frame.
void damage(std::vector<uint8_t> &reply, const Faults &faults) {
    if (reply.size() < 3) return;
    if (faults.rewrite) {
        reply.resize(reply.size() - 2);
        faults.rewrite(reply);
        append_crc(reply);
    }
    if (faults.wrong_slave) {
        reply[0] = static_cast<uint8_t>(reply[0] + 1);
        reply.resize(reply.size() - 2);
        append_crc(reply);
    }
    if (faults.bad_crc) reply.back() ^= 0xFF;
    // A cut longer than the reply empties it, which the carrier sees as no answer.
    reply.resize(reply.size() - std::min(faults.cut, reply.size()));
}

} // namespace

void append_crc(std::vector<uint8_t> &frame) {
    uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

ModbusEngine::ModbusEngine() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    engine_fd_ = fds[0];
    feed_fd_ = fds[1];
    // The device name is never opened: libmodbus works on the socket given to it.
    ctx_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (!ctx_) throw std::runtime_error("modbus_new_rtu failed");
    modbus_set_socket(ctx_, engine_fd_);
    // Whole frames are fed before libmodbus reads, so these only bound a frame
    // shorter than its function code says.
    modbus_set_indication_timeout(ctx_, 0, 20000);
    modbus_set_byte_timeout(ctx_, 0, 5000);
}

ModbusEngine::~ModbusEngine() {
    modbus_free(ctx_); // does not close the socket
    close(engine_fd_);
    close(feed_fd_);
}

size_t ModbusEngine::request_length(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return 0;
    size_t need;
    switch (bytes[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: need = 8; break;
    case 15:
    case 16:
        if (bytes.size() < 7) return 0;
        // Seven bytes up to the byte count, the data, and two CRC bytes: writing 2 registers has a
        // byte count of 4 and takes 13 bytes.
        need = 9 + size_t{bytes[6]};
        break;
    default: return bytes.size();
    }
    return bytes.size() >= need ? need : 0;
}

// Empties both directions without blocking: with MSG_DONTWAIT recv returns -1 once nothing is
// queued, which ends each loop.
void ModbusEngine::drain() {
    uint8_t junk[256];
    while (recv(engine_fd_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    while (recv(feed_fd_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

// `length` is what libmodbus says it sent, so these bytes are already in the socket and the
// blocking recv does not wait for more. A failed reply (-1) gives an empty vector.
std::vector<uint8_t> ModbusEngine::take_reply(int length) {
    std::vector<uint8_t> reply(std::max(length, 0));
    size_t got = 0;
    while (got < reply.size()) {
        ssize_t n = recv(feed_fd_, reply.data() + got, reply.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    reply.resize(got);
    return reply;
}

std::optional<Exchange> ModbusEngine::serve(HandModel &model, std::span<const uint8_t> frame, Carrier carrier,
                                            uint32_t rate, std::optional<Clock::time_point> written) {
    auto now = Clock::now();
    if (frame.size() < 4 || frame[0] > kMaxSlaveId) return std::nullopt;

    std::lock_guard lock(mutex_);
    if (send(feed_fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        drain();
        return std::nullopt;
    }
    // libmodbus ignores requests for other slaves, so it serves whichever slave is addressed.
    modbus_set_slave(ctx_, frame[0]);
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    int req_len = modbus_receive(ctx_, req);
    drain(); // bytes past the frame libmodbus took
    if (req_len <= 0) return std::nullopt;

    Exchange ex;
    ex.request = describe_request({req, size_t(req_len)}, carrier, rate, now);
    if (written) ex.request.written = *written;
    const LoggedRequest &r = ex.request;
    uint8_t slave = r.slave;
    bool answers = model.has_slave(slave);
    // A hand with an own rate answers only at it, on the RTU line and on a
    // CAN FD bus whose data rate the carrier knows.
    if (answers && (carrier == Carrier::Rtu || rate != 0)) {
        uint32_t own = model.own_rate(slave);
        // An own rate of 0 accepts every rate. A hand with own rate 115200 asked at 9600 stays
        // silent, but the request is still logged below.
        answers = own == 0 || own == rate;
    }
    // Faults are taken only once the hand is known to hear the request, so a wrong rate or an
    // absent slave takes none.
    if (answers) ex.faults = model.take_faults(slave, &r);
    if (!answers || ex.faults.silent) {
        model.log().add(ex.request);
        return ex;
    }

    int reply_len;
    std::vector<uint16_t> regs;
    if (ex.faults.exception != 0) {
        reply_len = modbus_reply_exception(ctx_, req, ex.faults.exception);
    } else if (auto code = model.exception_for(slave, r.address, r.count)) {
        reply_len = modbus_reply_exception(ctx_, req, *code);
    } else {
        // A mapping of just the registers asked for; a range past 65535 stays outside it,
        // so libmodbus answers it with an illegal address exception.
        size_t span = std::min<size_t>(r.count, 65536 - size_t{r.address});
        bool input = r.function == 4;
        // A copy: libmodbus changes it in place when it serves a write, and the model learns the
        // new values only through bus_write. Address 65530 with count 10 copies 6 registers.
        regs = model.get(slave, input ? Bank::Input : Bank::Holding, r.address, span);
        modbus_mapping_t map{};
        if (input) {
            map.start_input_registers = r.address;
            map.nb_input_registers = static_cast<int>(span);
            map.tab_input_registers = regs.data();
        } else {
            map.start_registers = r.address;
            map.nb_registers = static_cast<int>(span);
            map.tab_registers = regs.data();
        }
        reply_len = modbus_reply(ctx_, req, req_len, &map);
    }
    ex.reply = take_reply(reply_len);
    bool is_write = r.function == 6 || r.function == 16;
    // An exception reply has bit 7 set in its function code (0x06 becomes 0x86), so a refused
    // write leaves the model alone. This must precede damage, which may alter that byte; a write
    // whose reply is spoiled still takes effect.
    if (is_write && ex.reply.size() > 1 && ex.reply[1] == r.function) model.bus_write(slave, r.address, regs);
    damage(ex.reply, ex.faults);
    model.log().add(ex.request);
    return ex;
}

} // namespace torva::sim
