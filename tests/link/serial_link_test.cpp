/*
 * Drives the serial link over a pseudo-terminal whose master end plays the device, then checks CAN
 * transfers against stub host callbacks. The serial tests open the terminal by path with
 * open_serial_port, send bytes in at one end and look for them at the other. They also compare
 * captured log lines word for word, so changing a log text breaks them. Reader loops run on a
 * thread of their own, which is joined before the log is read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "link/device_context.h"
#include "can/host_can_callbacks.h"
#include "link/host_callbacks.h"
#include "link/serial_link.h"
#include "log_capture.h"

using namespace torva;
using torva::testing_support::LogCapture;
using namespace std::chrono_literals;

namespace {

struct Pty {
    int master = -1;
    std::string path;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side cannot be opened until both calls have run, so they come before the path
        // is stored.
        grantpt(master);
        unlockpt(master);
        char name[64];
        ptsname_r(master, name, sizeof name);
        path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    // Returns once at least n bytes are in or five seconds have passed. The result may be shorter
    // after a timeout, or longer when one read brings extra bytes, so callers check it whole.
    std::vector<uint8_t> read_master(size_t n) {
        std::vector<uint8_t> out;
        auto deadline = Clock::now() + 5s;
        while (out.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            // A short poll lets the deadline be checked about every 100 ms; a timeout and a failed
            // poll both just go round again.
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[64];
            ssize_t k = ::read(master, buf, sizeof buf);
            if (k > 0) out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
};

} // namespace

TEST(SerialLink, WritesAreLoggedAndArriveWhole) {
    LogCapture log;
    Pty pty;
    auto halves = open_serial_port(pty.path, 115200);
    ASSERT_TRUE(halves) << halves.error().message;
    const uint8_t bytes[] = {0x01, 0x0A, 0xFF};
    ASSERT_TRUE(serial_write(halves->second, bytes));
    // 0x0A is the telling byte: a terminal that still processed its output would deliver it as 0D
    // 0A.
    EXPECT_EQ(pty.read_master(3), (std::vector<uint8_t>{0x01, 0x0A, 0xFF}));
    auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "serial_write 3 bytes: [01, 0A, FF]"), debug.end());
    auto info = log.at(log::Level::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Connected to port: " + pty.path), info.end());
    // The first three bytes were drained above, so the three read next come from this call.
    serial_write_spawn(halves->second, bytes);
    EXPECT_EQ(pty.read_master(3).size(), 3u);
}

TEST(SerialLink, ReaderHandsChunksOverUntilStopped) {
    LogCapture log;
    Pty pty;
    auto halves = open_serial_port(pty.path, 115200);
    ASSERT_TRUE(halves);
    std::promise<std::vector<uint8_t>> first;
    bool delivered = false;
    std::stop_source stop;
    std::thread reader([&] {
        listen_serial_stream(halves->first, stop.get_token(), [&](std::vector<uint8_t> chunk) {
            // A promise takes one value and throws on a second, so later chunks are dropped. Only
            // the reader thread touches the flag.
            if (!delivered) {
                delivered = true;
                first.set_value(std::move(chunk));
            }
        });
    });
    const uint8_t data[] = {0xA5, 0x5A, 0x01};
    ASSERT_EQ(::write(pty.master, data, sizeof data), 3);
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<uint8_t>{0xA5, 0x5A, 0x01}));
    // Must come before the join, which would otherwise wait on a loop that is still listening.
    stop.request_stop();
    reader.join();
    auto debug = log.at(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "收到 cancel 信号，listen_serial_stream 退出..."), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "listen_serial_stream exited"), debug.end());
}

TEST(SerialLink, EndOfStreamEndsTheReader) {
    LogCapture log;
    auto pty = std::make_unique<Pty>();
    auto halves = open_serial_port(pty->path, 115200);
    ASSERT_TRUE(halves);
    // An empty stop token can never be triggered, so the join below depends on the hang-up ending
    // the loop.
    std::thread reader([&] { listen_serial_stream(halves->first, {}, [](std::vector<uint8_t>) {}); });
    pty.reset(); // the other side hangs up
    reader.join();
    auto warns = log.at(log::Level::Warn);
    EXPECT_NE(std::find(warns.begin(), warns.end(), "serial_read EOF，end of stream"), warns.end());
}

namespace {
uint32_t g_sent_id;
int tx_capture(uint8_t, uint32_t id, const uint8_t *, size_t) {
    g_sent_id = id;
    return 0;
}
int rx_nothing(uint8_t, uint32_t, uint8_t, uint32_t *, uint8_t *, size_t *) { return 0; }
int rx_reply(uint8_t, uint32_t, uint8_t, uint32_t *id, uint8_t *data, size_t *len) {
    *id = 0x123;
    data[0] = 0x0A;
    data[1] = 0xFF;
    *len = 2;
    return 0;
}
} // namespace

TEST(CanTransfer, TransportsAndSlaveChecks) {
    auto modbus_like = *DeviceContext::create(torva::ProtocolType::Auto, 0);
    EXPECT_EQ(modbus_like.can_transfer(1, std::vector<uint8_t>{1}).error().message, "CAN interface not available");
    auto can = *DeviceContext::create(torva::ProtocolType::Can, 0);
    set_can_tx_callback_slot(&tx_capture);
    set_can_rx_callback_slot(&rx_nothing);
    g_sent_id = 0;
    // 16 is the first id past the accepted range, and it is refused before the transmit callback
    // runs.
    EXPECT_EQ(can.can_transfer(16, std::vector<uint8_t>{1}).error().message, "Invalid slave ID");
    EXPECT_EQ(g_sent_id, 0u); // nothing went out
    EXPECT_EQ(can.can_transfer(15, std::vector<uint8_t>{1}).error().message, "No response from slave");
    // The id is the slave shifted left by seven bits: 15 * 128 = 0x780. Slave 16 would give 0x800,
    // which no longer fits an 11-bit CAN id.
    EXPECT_EQ(g_sent_id, 0x780u);
    set_can_rx_callback_slot(&rx_reply);
    auto reply = can.can_transfer(2, std::vector<uint8_t>{1});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (std::vector<uint8_t>{0x0A, 0xFF}));
    // The slots outlive this test, so they are emptied for whatever runs next.
    set_can_tx_callback_slot(nullptr);
    set_can_rx_callback_slot(nullptr);
}
