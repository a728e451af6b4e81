// Modbus in CAN FD frames: identifiers and padding, chunked register reads
// and writes against the simulated hand, and the checks of every reply.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "can/can_slots.h"
#include "can/canfd_modbus.h"
#include "core/crc.h"
#include "core/log.h"
#include "sim/can_sim.h"

using namespace torva;
using namespace torva::sim;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;

namespace {

// Both ids go into the CAN identifier of a request: slave in bits 16 to 23, master in bits 8 to
// 15, and the byte count before padding in the low byte. Slave 126 (0x7E), master 1 and 8 bytes
// give 0x7E0108.
constexpr uint8_t kMaster = 1;
constexpr uint8_t kSlave = 126;

// Consecutive values make a lost, repeated or swapped register visible: ramp(28, 1) holds 1 to 28.
Regs ramp(size_t n, uint16_t first) {
    Regs r(n);
    std::iota(r.begin(), r.end(), first);
    return r;
}


// Runs the context against a simulated hand on a CAN FD bus. The bus is built on a reference to
// the model, so model_ must stay declared before sim_. ctx_ is given only its master id and
// reaches the bus through the callbacks that SetUp installs.
class CanFdHand : public ::testing::Test {
  protected:
    void SetUp() override {
        model_.add_slave(kSlave, 10);
        sim_.install_host_callbacks();
    }

    HandModel model_;
    CanSim sim_{model_, CanSim::Personality::CanFd};
    CanFdContext ctx_{kMaster};
};

} // namespace

TEST(CanFdLength, PaddedLengths) {
    // The pairs sit on both sides of the steps between CAN FD frame lengths: 8 stays 8 while 9
    // needs 12, and 48 stays 48 while 49 needs 64.
    const std::pair<size_t, size_t> table[] = {{1, 1},   {8, 8},   {9, 12},  {12, 12}, {13, 16}, {17, 20}, {21, 24},
                                               {24, 24}, {25, 32}, {32, 32}, {33, 48}, {48, 48}, {49, 64}, {64, 64}};
    for (auto [n, p] : table) EXPECT_EQ(canfd_padded_length(n), p) << n;
}

TEST_F(CanFdHand, ReadCarriesTheRequestOnItsIdentifier) {
    model_.set(kSlave, Bank::Holding, 1000, {0x1234, 0xBEEF});
    auto regs = ctx_.read_holding_registers(kSlave, 1000, 2);
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ(*regs, (Regs{0x1234, 0xBEEF}));
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].can_id, 0x7E0108u);
    EXPECT_EQ(reqs[0].slave, kSlave);
    // Slave, function, two address bytes, two count bytes and two CRC bytes make 8, which is
    // already a frame length.
    EXPECT_EQ(reqs[0].data.size(), 8u); // no padding
    auto logged = model_.log().entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].carrier, kCanFdCarrier);
    EXPECT_EQ(logged[0].function, 3);
}

TEST_F(CanFdHand, WriteRequestIsPaddedToTheNextFrameLength) {
    ASSERT_TRUE(ctx_.write_multiple_registers(kSlave, 40, Regs{7, 8}));
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Seven header bytes, four value bytes and two CRC bytes make 13 (0x0D). The identifier keeps
    // this length although the frame grows to 16, so the end of the request can still be told from
    // its zero padding.
    EXPECT_EQ(reqs[0].can_id, 0x7E010Du); // 13 bytes before padding
    ASSERT_EQ(reqs[0].data.size(), 16u);
    EXPECT_EQ(Bytes(reqs[0].data.begin() + 13, reqs[0].data.end()), Bytes(3, 0));
    EXPECT_EQ(model_.get(kSlave, Bank::Holding, 40, 2), (Regs{7, 8}));
}

// 27 values make the largest request a frame can carry (63 bytes, padded to 64).
TEST_F(CanFdHand, LongWriteFillsFramesOfSixtyFourBytes) {
    // One value more than a frame can carry, so the write must be split.
    ASSERT_TRUE(ctx_.write_multiple_registers(kSlave, 200, ramp(28, 1)));
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].can_id & 0xFF, 63u);
    EXPECT_EQ(reqs[0].data.size(), 64u);
    // The second request carries the one value left over: 7 + 2 + 2 = 11 bytes, padded to 12.
    EXPECT_EQ(reqs[1].can_id & 0xFF, 11u);
    EXPECT_EQ(reqs[1].data.size(), 12u);
    // Reading back the whole range also proves the second request's address: the 28th value must
    // land in register 227, right behind the 27 of the first.
    EXPECT_EQ(model_.get(kSlave, Bank::Holding, 200, 28), ramp(28, 1));
}

// The hand's damaged replies, with and without its own padding.
TEST_F(CanFdHand, DamagedRepliesFail) {
    // Each fault must fail both a read and a write. A reply under another slave's identifier
    // counts as no reply at all, while the other two arrive and fail the checks on their content.
    Faults bad_crc, wrong_slave, cut;
    bad_crc.bad_crc = true;
    wrong_slave.wrong_slave = true;
    cut.cut = 3;
    struct Case {
        const char *name;
        Faults faults;
        // Only the start of the message, as its end can hold values of the reply.
        const char *read_error;
    };
    const Case cases[] = {
        {"bad crc", bad_crc, "crc check failed"},
        {"other slave's identifier", wrong_slave, "No response from slave"},
        {"cut short", cut, "Invalid response"},
    };
    for (bool padding : {true, false}) {
        sim_.set_padding(padding);
        for (const auto &c : cases) {
            // Every reply of the case is damaged: a request may go out again
            // when a reply of an earlier case was never seen.
            model_.set_faults(kSlave, c.faults);
            auto read = ctx_.read_holding_registers(kSlave, 10, 4);
            ASSERT_FALSE(read) << c.name;
            EXPECT_TRUE(read.error().message.starts_with(c.read_error)) << c.name << ": " << read.error().message;
            EXPECT_FALSE(ctx_.write_single_register(kSlave, 10, 1)) << c.name;
        }
        // The damage must end first, or it would hide the exception replies set up next.
        model_.clear_faults(kSlave);
        model_.set_exception(kSlave, 10, 2);
        EXPECT_EQ(ctx_.read_holding_registers(kSlave, 10, 4).error().message, "Invalid function code");
        EXPECT_EQ(ctx_.write_single_register(kSlave, 10, 1).error().message, "Invalid function code");
        // Exception code 0 lifts the exception, so the same read and write must succeed again
        // after all the failures before them.
        model_.set_exception(kSlave, 10, 0);
        EXPECT_TRUE(ctx_.read_holding_registers(kSlave, 10, 4)) << padding;
        EXPECT_TRUE(ctx_.write_single_register(kSlave, 10, 1)) << padding;
    }
}

// Behind an adapter that buffers frames, a reply that came after its request
// gave up is dropped before the next request.
TEST_F(CanFdHand, LateReplyDoesNotAnswerTheNextRead) {
    sim_.install_as_backend();
    // Different values show whose reply was taken. A Modbus read reply names no register address,
    // so the late reply for register 10 would pass every check of the read of register 20 and
    // return 1.
    model_.set(kSlave, Bank::Holding, 10, {1});
    model_.set(kSlave, Bank::Holding, 20, {2});
    Faults late;
    late.late = true;
    // Only one request meets the fault, so the second read is answered in time.
    model_.set_faults(kSlave, late, 1);
    EXPECT_FALSE(ctx_.read_holding_registers(kSlave, 10, 1));
    // Proves the late reply really is waiting when the second read starts; without it the test
    // would pass for nothing.
    EXPECT_EQ(sim_.pending(), 1u);
    auto regs = ctx_.read_holding_registers(kSlave, 20, 1);
    ASSERT_TRUE(regs);
    EXPECT_EQ(*regs, Regs{2});
}

namespace {

// A bus whose replies the test writes byte by byte.
class ScriptedReply : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init_logging_with_options_impl(3, 0);
        log::set_observer([this](log::Level level, std::string_view, std::string_view msg) {
            std::lock_guard lock(mutex_);
            if (level == log::Level::Debug) debug_.emplace_back(msg);
        });
        set_can_send_backend([this](uint8_t, uint32_t id, std::vector<uint8_t> data) -> Result<void> {
            sent_.push_back({id, std::move(data)});
            return {};
        });
        set_can_receive_backend([this](uint8_t, uint32_t id, uint8_t) -> Result<CanFrame> {
            return CanFrame{reply_id_ ? reply_id_ : id, reply_};
        });
    }
    // The observer holds a pointer to this fixture, so it must not outlive it.
    void TearDown() override { log::set_observer(nullptr); }

    // Appends the CRC low byte first, as Modbus RTU sends it.
    static Bytes with_crc(Bytes b) {
        uint16_t crc = crc16_modbus(b);
        b.push_back(static_cast<uint8_t>(crc & 0xFF));
        b.push_back(static_cast<uint8_t>(crc >> 8));
        return b;
    }
    static Bytes padded(Bytes b, size_t n) {
        b.resize(n, 0);
        return b;
    }
    // Matches a whole debug line, not a part of it.
    bool logged(const std::string &line) {
        std::lock_guard lock(mutex_);
        return std::find(debug_.begin(), debug_.end(), line) != debug_.end();
    }

    std::vector<CanFrame> sent_;
    Bytes reply_;
    // 0 answers on the identifier the receiver asked for.
    uint32_t reply_id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> debug_;
};

} // namespace

TEST_F(ScriptedReply, ReadReplies) {
    const Bytes good = with_crc({kSlave, 3, 4, 0x12, 0x34, 0x56, 0x78});
    struct Case {
        const char *name;
        Bytes reply;
        uint16_t count;
        const char *error; // nullptr: {0x1234, 0x5678}
    };
    Bytes bad_crc = good;
    // Byte 7 is the first CRC byte, so the register data stays intact and only the CRC check can
    // refuse the reply.
    bad_crc[7] ^= 0x01;
    // A reply needs 3 + byte count + 2 bytes: a count of 4 needs 9, and a count of 8 needs 13. The
    // odd count of 3 comes in a frame of exactly 8 bytes with a good CRC, so neither length nor
    // CRC would catch it.
    const Case cases[] = {
        {"exact", good, 2, nullptr},
        {"padded to 12", padded(good, 12), 2, nullptr},
        {"padded to 64", padded(good, 64), 2, nullptr},
        {"crc missing", Bytes(good.begin(), good.end() - 2), 2,
         "Invalid response: byte_count=4 requires 9 bytes, but data.len=7"},
        {"one crc byte", Bytes(good.begin(), good.end() - 1), 2,
         "Invalid response: byte_count=4 requires 9 bytes, but data.len=8"},
        {"four bytes", Bytes(good.begin(), good.begin() + 4), 2, "Invalid data length, expected at least 5 bytes, got 4"},
        {"exception reply", with_crc({kSlave, 0x83, 2}), 2, "Invalid function code"},
        {"odd byte count", with_crc({kSlave, 3, 3, 1, 2, 3}), 2, "Invalid byte count, expected even number, got 3"},
        {"byte count past the end", with_crc({kSlave, 3, 8, 1, 2, 3, 4}), 2,
         "Invalid response: byte_count=8 requires 13 bytes, but data.len=9"},
        {"bad crc", bad_crc, 2, "crc check failed, expected: 0x"},
        {"fewer registers than asked", good, 4, "Invalid register count, expected 4, got 2"},
    };
    for (const auto &c : cases) {
        reply_ = c.reply;
        auto regs = canfd_read_registers(kMaster, kSlave, 3, 0, c.count);
        if (c.error) {
            ASSERT_FALSE(regs) << c.name;
            EXPECT_TRUE(regs.error().message.starts_with(c.error)) << c.name << ": " << regs.error().message;
        } else {
            ASSERT_TRUE(regs) << c.name << ": " << regs.error().message;
            EXPECT_EQ(*regs, (Regs{0x1234, 0x5678})) << c.name;
        }
    }
    EXPECT_TRUE(logged("CANFD padding: byte_count=4, data.len=7"));
    // Every request went out as function code 3 for two or four registers.
    for (const auto &s : sent_) EXPECT_EQ(s.data[1], 3);
}

TEST_F(ScriptedReply, WriteRepliesAreCheckedAsEchoes) {
    using Kind = CanFdFailure::Kind;
    const Bytes single = with_crc({kSlave, 6, 0x00, 0x0A, 0x00, 0x01});
    // The reply to a multiple write echoes the address and the number of registers, not their
    // values.
    const Bytes multiple = with_crc({kSlave, 16, 0x00, 0x0A, 0x00, 0x02});
    Bytes single_bad_crc = single;
    single_bad_crc[6] ^= 0xFF;
    Bytes exception_bad_crc = with_crc({kSlave, 0x90, 2});
    // Damages the CRC of an exception reply. The write still fails with the same message, but the
    // failure stays Kind::Other with exception 0: a refusal is reported as such only when its CRC
    // holds.
    exception_bad_crc[3] ^= 0xFF;
    struct Case {
        const char *name;
        bool single;
        Bytes reply;
        const char *error;       // nullptr: confirmed
        Kind kind = Kind::Other; // why it failed
        uint8_t exception = 0;
    };
    // An exception reply has 5 bytes, fewer than the 8 of an echo, so it must be recognised before
    // the length check. Padded to 8, its CRC still stands at bytes 3 and 4, not at the end of the
    // frame.
    const Case cases[] = {
        {"single echo", true, single, nullptr},
        {"single echo padded", true, padded(single, 12), nullptr},
        {"multiple echo", false, multiple, nullptr},
        {"other value", true, with_crc({kSlave, 6, 0x00, 0x0A, 0x00, 0x02}),
         "Write response does not echo the request"},
        {"other address", false, with_crc({kSlave, 16, 0x01, 0x0A, 0x00, 0x02}),
         "Write response does not echo the request"},
        {"other count", false, with_crc({kSlave, 16, 0x00, 0x0A, 0x00, 0x01}),
         "Write response does not echo the request"},
        {"read-shaped reply", true, with_crc({kSlave, 6, 2, 0, 1}), "Invalid data length, expected at least 8 bytes"},
        {"exception", false, with_crc({kSlave, 0x90, 2}), "Invalid function code", Kind::Exception, 2},
        {"exception padded", false, padded(with_crc({kSlave, 0x90, 6}), 8), "Invalid function code", Kind::Exception,
         6},
        {"exception with a damaged crc", false, exception_bad_crc, "Invalid function code"},
        {"bad crc", true, single_bad_crc, "crc check failed"},
        {"no crc", true, Bytes(single.begin(), single.end() - 2), "Invalid data length, expected at least 8 bytes"},
        {"nothing", true, {}, "No response from slave", Kind::NoReply},
    };
    for (const auto &c : cases) {
        reply_ = c.reply;
        CanFdFailure why{Kind::NoReply, 99}; // the write sets it whatever it held
        // Register 10 with one value or two is what the echoes above confirm; changing these
        // arguments means changing the scripted replies too.
        auto r = c.single ? canfd_write_registers(kMaster, kSlave, 10, Regs{1}, true, &why)
                          : canfd_write_registers(kMaster, kSlave, 10, Regs{1, 2}, false, &why);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
            EXPECT_EQ(why.kind, c.kind) << c.name;
            EXPECT_EQ(why.exception, c.exception) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        }
    }
}

TEST_F(ScriptedReply, RequestLimitsAndRawMode) {
    EXPECT_EQ(canfd_transaction(kMaster, CanFdMode::Raw, kSlave, Bytes(65, 1)).error().message,
              "Data length exceeds 64 bytes");
    EXPECT_EQ(canfd_transaction(kMaster, CanFdMode::Raw, kSlave, {}).error().message,
              "Invalid can_dlc length, expected 0~64 bytes, got 0");
    // A single-register write takes exactly one value, and 6 is not a read function. Like the two
    // bad lengths above, both are refused before anything is sent.
    EXPECT_FALSE(canfd_write_registers(kMaster, kSlave, 0, Regs{1, 2}, true));
    EXPECT_FALSE(canfd_read_registers(kMaster, kSlave, 6, 0, 1));
    EXPECT_TRUE(sent_.empty());

    reply_ = {0x7F};
    auto raw = canfd_transaction(kMaster, CanFdMode::Raw, 5, Bytes{0xAA, 0xBB});
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, Bytes{0x7F});
    // Raw mode knows no byte count to trim by, so the caller gets all 12 bytes, padding included.
    reply_ = padded({1, 2, 3, 4, 5, 6, 7, 8, 9}, 12);
    raw = canfd_transaction(kMaster, CanFdMode::Raw, 5, Bytes(20, 0x11));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12u);
    ASSERT_EQ(sent_.size(), 2u);
    // Slave 5, master 1 and 20 bytes (0x14); 20 is a frame length, so no padding is added.
    EXPECT_EQ(sent_[1].can_id, 0x050114u);
    EXPECT_EQ(sent_[1].data.size(), 20u);
    EXPECT_TRUE(logged("canfd send, can_id: 0x50114, data: [11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, "
                       "11, 11, 11, 11, 11, 11], len: 20, dlc: 20"));
    EXPECT_TRUE(logged("slave_id: 0x5, resp_can_id: 0x50114, master_id: 1, device_id: 5"));

    reply_id_ = 0; // a reply on identifier 0 means nothing arrived
    // The fixture's receive callback turns a zero reply_id_ into the identifier asked for, so this
    // case needs its own. The frame carries data, which shows that the identifier alone decides.
    set_can_receive_backend([](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> { return CanFrame{0, {1, 2, 3}}; });
    EXPECT_EQ(canfd_transaction(kMaster, CanFdMode::Raw, 5, Bytes{1}).error().message, "No response from slave");
}
