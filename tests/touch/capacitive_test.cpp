// Capacitive touch status and raw data through the C interface, from the
// simulated hand's registers (both register maps) and from its CAN 2.0 touch
// frames; the decoders' length checks and the frame reassembly directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "link/log_capture.h"
#include "sim/touch_hand.h"
#include "touch/can_touch.h"
#include "touch/capacitive.h"
#include "touch/touch_records.h"
#include "touch_fixture.h"

using namespace touch_test;
using torva::testing_support::LogCapture;

namespace {

using TouchStatus = RtuHand;

// Input registers from `base`: value = base offset + 1 (so every register differs).
void fill_counting(torva::sim::HandModel &m, uint8_t slave, uint16_t base, uint16_t count) {
    Regs v(count);
    std::iota(v.begin(), v.end(), uint16_t{1});
    m.set(slave, Bank::Input, base, v);
}

CTouchFingerItem item(std::initializer_list<uint16_t> forces, uint32_t p1, uint32_t p2, uint32_t mutual,
                      uint16_t status) {
    CTouchFingerItem c{};
    uint16_t *f[9] = {&c.normal_force1,        &c.tangential_force1,     &c.tangential_direction1,
                      &c.normal_force2,        &c.tangential_force2,     &c.tangential_direction2,
                      &c.normal_force3,        &c.tangential_force3,     &c.tangential_direction3};
    size_t k = 0;
    for (uint16_t v : forces) *f[k++] = v;
    c.self_proximity1 = p1;
    c.self_proximity2 = p2;
    c.mutual_proximity = mutual;
    c.status = status;
    return c;
}

void expect_item(const CTouchFingerItem &got, const CTouchFingerItem &want) {
    EXPECT_EQ(got.normal_force1, want.normal_force1);
    EXPECT_EQ(got.normal_force2, want.normal_force2);
    EXPECT_EQ(got.normal_force3, want.normal_force3);
    EXPECT_EQ(got.tangential_force1, want.tangential_force1);
    EXPECT_EQ(got.tangential_force2, want.tangential_force2);
    EXPECT_EQ(got.tangential_force3, want.tangential_force3);
    EXPECT_EQ(got.tangential_direction1, want.tangential_direction1);
    EXPECT_EQ(got.tangential_direction2, want.tangential_direction2);
    EXPECT_EQ(got.tangential_direction3, want.tangential_direction3);
    EXPECT_EQ(got.self_proximity1, want.self_proximity1);
    EXPECT_EQ(got.self_proximity2, want.self_proximity2);
    EXPECT_EQ(got.mutual_proximity, want.mutual_proximity);
    EXPECT_EQ(got.status, want.status);
}

uint32_t lo_hi(uint16_t lo, uint16_t hi) { return uint32_t{hi} << 16 | lo; }

} // namespace

// First register map: per-finger blocks, 32-bit values low half first. With
// register 4000 + k holding k + 1, every field shows which register it came from.
TEST_F(TouchStatus, Vorn1BlocksInTheAllFingersAndTheOneFingerRead) {
    set_hw(h, 1, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH);
    fill_counting(model, 1, 4000, 68);
    const CTouchFingerItem want[5] = {
        item({1, 2, 3, 4, 5, 6}, lo_hi(7, 8), 0, 0, 9),
        item({10, 11, 12, 13, 14, 15, 16, 17, 18}, lo_hi(19, 20), lo_hi(21, 22), lo_hi(23, 24), 25),
        item({26, 27, 28, 29, 30, 31, 32, 33, 34}, lo_hi(35, 36), lo_hi(37, 38), lo_hi(39, 40), 41),
        item({42, 43, 44, 45, 46, 47, 48, 49, 50}, lo_hi(51, 52), lo_hi(53, 54), lo_hi(55, 56), 57),
        item({58, 59, 60, 61, 62, 63}, lo_hi(64, 65), 0, 0, 68), // 4065 and 4066 carry nothing
    };
    CTouchFingerData *all = torva_get_touch_status(h, 1);
    ASSERT_NE(all, nullptr);
    for (int f = 0; f < 5; ++f) {
        SCOPED_TRACE(f);
        expect_item(all->fingers[f], want[f]);
        CTouchFingerItem *one = torva_get_single_touch_status(h, 1, static_cast<uint8_t>(f));
        ASSERT_NE(one, nullptr);
        expect_item(*one, want[f]);
        free_touch_finger_item(one);
    }
    free_touch_finger_data(all);
    // One read of 68 for all fingers, then each finger's own block.
    auto log = model.log().entries();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].address, 4000);
    EXPECT_EQ(log[0].count, 68);
    const std::pair<uint16_t, uint16_t> blocks[5] = {{4000, 9}, {4009, 16}, {4025, 16}, {4041, 16}, {4057, 11}};
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(log[f + 1].function, 4);
        EXPECT_EQ(log[f + 1].address, blocks[f].first);
        EXPECT_EQ(log[f + 1].count, blocks[f].second);
    }
}

// Second register map, on every touch type from 11 on: grouped by kind with
// the proximity high half first; the one-finger read reverses its bytes.
TEST_F(TouchStatus, Vorn2MapOnTypesElevenToFourteen) {
    fill_counting(model, 1, 4200, 30);
    model.set(1, Bank::Input, 4215, {0x0001, 0x0002});
    model.set(1, Bank::Input, 4250, {7, 8, 9, 0x0001, 0x0002, 10});
    model.set(1, Bank::Input, 4277, {0xA1B2, 0xC3D4});
    for (uint8_t hw : {11, 12, 13, 14}) {
        SCOPED_TRACE(int(hw));
        set_hw(h, 1, hw);
        CTouchFingerData *all = torva_get_touch_status(h, 1);
        ASSERT_NE(all, nullptr);
        expect_item(all->fingers[0], item({1, 2, 3}, 0x00010002, 0, 0, 26));
        expect_item(all->fingers[4], item({13, 14, 15}, lo_hi(25, 24), 0, 0, 30));
        free_touch_finger_data(all);
        CTouchFingerItem *thumb = torva_get_single_touch_status(h, 1, 0);
        ASSERT_NE(thumb, nullptr);
        expect_item(*thumb, item({7, 8, 9}, 0x02000100, 0, 0, 10));
        free_touch_finger_item(thumb);
        CTouchFingerItem *pinky = torva_get_single_touch_status(h, 1, 4); // registers 4274-4279, proximity in 4277-4278
        ASSERT_NE(pinky, nullptr);
        EXPECT_EQ(pinky->self_proximity1, 0xD4C3B2A1u);
        free_touch_finger_item(pinky);
    }
}

TEST_F(TouchStatus, NonTouchHandsAndBadIndexesGiveNullWithoutTraffic) {
    for (uint8_t hw : {HARDWARE_TYPE_VORN2_BASIC, uint8_t{15}, HARDWARE_TYPE_VORN1_ADVANCED}) {
        set_hw(h, 1, hw);
        EXPECT_EQ(torva_get_touch_status(h, 1), nullptr);
        EXPECT_EQ(torva_get_single_touch_status(h, 1, 0), nullptr);
        EXPECT_EQ(torva_get_touch_raw_data(h, 1), nullptr);
    }
    for (uint8_t hw : {HARDWARE_TYPE_VORN1_TOUCH, HARDWARE_TYPE_VORN2_TOUCH}) {
        set_hw(h, 1, hw);
        EXPECT_EQ(torva_get_single_touch_status(h, 1, 5), nullptr);
        EXPECT_EQ(torva_get_single_touch_status(h, 1, 255), nullptr);
        EXPECT_EQ(error_of(torva::get_single_touch_sensor_status(h->box.shared->ctx, 1, 5)),
                  "get_single_touch_sensor_status: invalid index");
    }
    EXPECT_EQ(torva_get_touch_status(h, 248), nullptr);
    EXPECT_EQ(torva_get_touch_status(nullptr, 1), nullptr);
    EXPECT_EQ(torva_get_single_touch_status(nullptr, 1, 0), nullptr);
    EXPECT_EQ(torva_get_touch_raw_data(nullptr, 1), nullptr);
    EXPECT_EQ(model.log().size(), 0u);
    set_hw(h, 1, HARDWARE_TYPE_VORN2_BASIC);
    EXPECT_EQ(error_of(torva::get_touch_sensor_status(h->box.shared->ctx, 1)),
              "Operation requires Tactile sensor device");
    free_touch_finger_item(nullptr);
    free_touch_finger_data(nullptr);
    free_touch_raw_data(nullptr);
}

TEST_F(TouchStatus, RawDataJoinsRegisterPairsIntoTwentyFourBits) {
    set_hw(h, 1, HARDWARE_TYPE_VORN1_TOUCH);
    Regs raw(94);
    for (size_t k = 0; k < 47; ++k) {
        raw[2 * k] = static_cast<uint16_t>(0x1000 + k);
        raw[2 * k + 1] = static_cast<uint16_t>(0xAB00 + k); // the high byte is dropped
    }
    raw[0] = 0x1234;
    raw[1] = 0xABCD;
    model.set(1, Bank::Input, 4300, raw);
    CTouchRawData *r = torva_get_touch_raw_data(h, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->thumb[0], 0x00CD1234u);
    EXPECT_EQ(r->thumb[6], 0x00061006u);
    EXPECT_EQ(r->index[0], 0x00071007u);
    EXPECT_EQ(r->ring[10], 0x00271027u);
    EXPECT_EQ(r->pinky[6], 0x002E102Eu);
    free_touch_raw_data(r);
    // Six values per finger on the second-generation types do not fill the record.
    set_hw(h, 1, HARDWARE_TYPE_VORN2_TOUCH);
    model.log().clear();
    EXPECT_EQ(torva_get_touch_raw_data(h, 1), nullptr);
    auto log = model.log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].address, 4300);
    EXPECT_EQ(log[0].count, 60);
    auto lists = torva::get_touch_sensor_raw_data(h->box.shared->ctx, 1);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->thumb.size(), 6u);
    EXPECT_EQ(lists->pinky.size(), 6u);
    EXPECT_EQ(lists->pinky[5], 0x001D101Du); // registers 4358 and 4359
}

TEST(TouchDecoding, RegisterCountsAreCheckedBeforeUse) {
    LogCapture log;
    using torva::HardwareType;
    const auto v1 = HardwareType::Vorn1Touch, v2 = HardwareType::Vorn2Touch;
    EXPECT_EQ(error_of(torva::decode_touch_status(v1, Regs(67))),
              "get_touch_sensor_status: invalid values length");
    Regs seventy(70, 0);
    seventy[67] = 5;
    auto ok = torva::decode_touch_status(v1, seventy);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 5u);
    EXPECT_EQ((*ok)[4].status, 5); // 4067; the two extra values are ignored
    EXPECT_FALSE(torva::decode_touch_status(v2, Regs(29)));
    EXPECT_EQ(error_of(torva::decode_single_touch_status(v1, 1, Regs(15))),
              "get_single_touch_sensor_status: invalid values length, 15");
    EXPECT_EQ(error_of(torva::decode_single_touch_status(v2, 0, Regs(5))),
              "get_single_touch_sensor_status: invalid values length, 5");
    EXPECT_EQ(error_of(torva::decode_touch_raw_data(v1, Regs(93))), "invalid values length");
    EXPECT_EQ(error_of(torva::decode_touch_raw_data(v2, Regs(59))), "invalid values length");
    EXPECT_EQ(log.at(torva::log::Level::Warn),
              (std::vector<std::string>{"torva_get_touch_sensor_raw_data: invalid values length, 93",
                                        "torva_get_touch_sensor_raw_data: invalid values length, 59"}));
    // The 32-bit helper reads inside its list only.
    const Regs pair{0x0001, 0x0002};
    EXPECT_EQ(torva::read_register_u32(pair, 4006, 4006), 0x00020001u);
    EXPECT_EQ(torva::read_register_u32(pair, 4007, 4006), 0u);
    EXPECT_EQ(torva::read_register_u32(pair, 4005, 4006), 0u);
    EXPECT_FALSE(torva::touch_raw_values_to_array(std::vector<uint32_t>(10)));
    // A record needs five items and full raw lists.
    EXPECT_FALSE(torva::to_c_touch_data(std::vector<torva::TouchFingerItem>(4)));
    torva::TouchRawData raw{std::vector<uint32_t>(7), std::vector<uint32_t>(11), std::vector<uint32_t>(11),
                            std::vector<uint32_t>(11), std::vector<uint32_t>(6)};
    EXPECT_FALSE(torva::to_c_touch_raw(raw));
    raw.pinky.resize(9, 3);
    auto c = torva::to_c_touch_raw(raw);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pinky[6], 3u);
}

// ---- CAN 2.0 touch frames ---------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frames(std::initializer_list<uint8_t> headers) {
    Bytes out;
    uint8_t k = 0;
    for (uint8_t h : headers) {
        Bytes f{h, 0x01, k, uint8_t(k + 1), uint8_t(k + 2), uint8_t(k + 3), uint8_t(k + 4), uint8_t(k + 5)};
        out.insert(out.end(), f.begin(), f.end());
        k = static_cast<uint8_t>(k + 6);
    }
    return out;
}

Bytes payloads_of(const Bytes &data, size_t first, size_t count) {
    Bytes out;
    for (size_t i = first; i < first + count; ++i) out.insert(out.end(), data.begin() + 8 * i + 2, data.begin() + 8 * i + 8);
    return out;
}

struct ReassemblyCase {
    Bytes data;
    std::string error; // empty: success with `payload_from`..`payload_count`
    size_t payload_from = 0, payload_count = 0;
};

} // namespace

TEST(TouchFrames, ReassemblyChecksCountAndOrder) {
    const ReassemblyCase cases[] = {
        {frames({0x31, 0x32, 0x33}), "", 0, 3},
        {frames({0x32, 0x31, 0x33}), "Frame sequence mismatch: expected 2, got 3"},
        {frames({0x31, 0x32, 0x31, 0x32, 0x33}), "", 2, 3},
        {frames({0x31, 0x52, 0x32}), "Frame sequence mismatch: expected 3, got 2"},
        {frames({0x31, 0x32}), "Incomplete frames: expected 3, got 2"},
        {frames({0x21, 0x22, 0x23}), "Incomplete frames: expected 2, got 3"},
        {frames({0x10}), "", 0, 1},
        {frames({0x01}), "Incomplete frames: expected 0, got 1"},
        {Bytes(12, 0x11), "Invalid frame data length: 12, must be multiple of 8"},
        {Bytes{}, "No frames received"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        auto r = torva::reassemble_touch_frames(c.data);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, payloads_of(c.data, c.payload_from, c.payload_count));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(TouchFrames, ChannelDataFillsWhatItsLengthReaches) {
    using torva::TouchChannel;
    const Bytes force{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    const Bytes prox6{0x78, 0x56, 0x34, 0x12, 0, 0};
    const Bytes status{0x34, 0x12, 0, 0, 0, 0};
    auto thumb = torva::parse_touch_channel_data(TouchChannel::Thumb, force, prox6, status);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->normal_force1, 1);
    EXPECT_EQ(thumb->tangential_force1, 2);
    EXPECT_EQ(thumb->tangential_direction1, 3);
    EXPECT_EQ(thumb->normal_force2, 4);
    EXPECT_EQ(thumb->tangential_force2, 5);
    EXPECT_EQ(thumb->tangential_direction2, 6);
    EXPECT_EQ(thumb->normal_force3, 0);
    EXPECT_EQ(thumb->self_proximity1, 0x12345678u);
    EXPECT_EQ(thumb->status, 0x1234);
    // The index needs 18 force bytes and 12 proximity bytes; shorter data leaves zeros.
    auto index = torva::parse_touch_channel_data(TouchChannel::Index, force, prox6, status);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, (torva::TouchFingerItem{.status = 0x1234}));
    auto pinky = torva::parse_touch_channel_data(TouchChannel::Pinky, Bytes(11, 1), Bytes(3, 1), Bytes(1, 1));
    ASSERT_TRUE(pinky);
    EXPECT_EQ(*pinky, torva::TouchFingerItem{});
    EXPECT_EQ(error_of(torva::parse_touch_channel_data(TouchChannel::ThumbAux, force, prox6, status)),
              "Invalid channel: ThumbAux");
}

namespace {

class TouchStatusCan2 : public ::testing::Test {
  protected:
    void SetUp() override {
        // Channel c, data type t: payload bytes c * 16 + t + k for k = 0 ...
        for (uint8_t c : {0, 2, 3, 4, 5})
            for (uint8_t t : {1, 2, 3}) {
                Bytes p(t == 1 ? 18 : t == 2 ? 12 : 2);
                for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(c * 16 + t + k);
                hand.set_touch_payload(c, t, p);
            }
        h = init_device_handler_with_hw_type(PROTOCOL_TYPE_CAN, 0, 1, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { close_device_handler(h, PROTOCOL_TYPE_CAN); }

    torva::sim::TouchCanHand hand;
    DeviceHandler *h = nullptr;
};

uint16_t le16(uint8_t first) { return static_cast<uint16_t>(first | (first + 1) << 8); }
uint32_t le32(uint8_t first) {
    return uint32_t{first} | uint32_t(first + 1) << 8 | uint32_t(first + 2) << 16 | uint32_t(first + 3) << 24;
}

// The record of the fixture's `channel` (forces from c * 16 + 1, proximity
// from c * 16 + 2, status c * 16 + 3): three force points and proximity
// values on index, middle and ring, two points and one value elsewhere.
CTouchFingerItem can2_item(uint8_t channel) {
    const uint8_t f = channel * 16 + 1, p = channel * 16 + 2, s = channel * 16 + 3;
    if (channel >= 2 && channel <= 4)
        return item({le16(f), le16(f + 2), le16(f + 4), le16(f + 6), le16(f + 8), le16(f + 10), le16(f + 12),
                     le16(f + 14), le16(f + 16)},
                    le32(p), le32(p + 4), le32(p + 8), le16(s));
    return item({le16(f), le16(f + 2), le16(f + 4), le16(f + 6), le16(f + 8), le16(f + 10)}, le32(p), 0, 0, le16(s));
}

} // namespace

// A hand may fill a frame's type byte as it likes (all frames type 1, say):
// it is logged, never checked, and the record is the same.
TEST_F(TouchStatusCan2, TheFrameTypeByteIsLoggedNotChecked) {
    LogCapture log;
    for (uint8_t type : {1, 0, 0xA5}) {
        SCOPED_TRACE(int(type));
        hand.set_frame_type(type);
        log.clear();
        CTouchFingerData *d = torva_get_touch_status(h, 1);
        ASSERT_NE(d, nullptr);
        const uint8_t channels[5] = {0, 2, 3, 4, 5};
        for (size_t i = 0; i < 5; ++i) expect_item(d->fingers[i], can2_item(channels[i]));
        free_touch_finger_data(d);
        // The thumb's status data: one frame.
        const auto debug = log.at(torva::log::Level::Debug);
        EXPECT_NE(std::ranges::find(debug, fmt::format("Parsing touch frame 0: total=1, seq=1, type=0x{:02X}, "
                                                       "data=[03, 04, 00, 00, 00, 00]",
                                                       type)),
                  debug.end());
    }
    // Each request went out once.
    EXPECT_EQ(hand.requests().size(), 3 * 15u);
}

TEST_F(TouchStatusCan2, FifteenRequestsInFingerOrder) {
    CTouchFingerData *d = torva_get_touch_status(h, 1);
    ASSERT_NE(d, nullptr);
    // Thumb: two force points and one proximity value.
    expect_item(d->fingers[0], item({le16(1), le16(3), le16(5), le16(7), le16(9), le16(11)}, le32(2), 0, 0, le16(3)));
    // Middle (channel 3): all three points and proximity values.
    const uint8_t f = 3 * 16 + 1, p = 3 * 16 + 2;
    expect_item(d->fingers[2], item({le16(f), le16(f + 2), le16(f + 4), le16(f + 6), le16(f + 8), le16(f + 10),
                                     le16(f + 12), le16(f + 14), le16(f + 16)},
                                    le32(p), le32(p + 4), le32(p + 8), le16(3 * 16 + 3)));
    free_touch_finger_data(d);
    auto req = hand.requests();
    ASSERT_EQ(req.size(), 15u);
    size_t n = 0;
    for (uint32_t channel : {0u, 2u, 3u, 4u, 5u})
        for (uint8_t type : {1, 2, 3}) {
            EXPECT_EQ(req[n].can_id, 0x80u + 0x68u + channel);
            EXPECT_EQ(req[n].data, (Bytes{type, 0, 0, 0, 0, 0, 0, 0}));
            ++n;
        }
}

TEST_F(TouchStatusCan2, AMissingOrDisorderedReplyGivesNull) {
    hand.silence_request(8); // the middle finger's status
    EXPECT_EQ(torva_get_touch_status(h, 1), nullptr);
    EXPECT_EQ(hand.requests().size(), 9u);
    hand.set_touch_frames(4, 2, {{0x22, 2, 1, 2, 3, 4, 5, 6}, {0x21, 2, 7, 8, 9, 10, 11, 12}});
    EXPECT_EQ(torva_get_touch_status(h, 1), nullptr); // ring proximity: 2 before 1
    // The reads in finger order up to the ring's proximity. The middle
    // finger's status reply may still come, and its frames look like any
    // data type's: a reply on that identifier may be doubtful, and its read
    // asked again (never skipped, never taken out of order).
    const auto req = hand.requests();
    std::vector<std::pair<uint32_t, uint8_t>> asked; // identifier and data type, repeats folded
    for (size_t n = 9; n < req.size(); ++n) {
        const std::pair<uint32_t, uint8_t> read{req[n].can_id, req[n].data.at(0)};
        if (asked.empty() || asked.back() != read) asked.push_back(read);
    }
    std::vector<std::pair<uint32_t, uint8_t>> in_order;
    for (uint32_t channel : {0u, 2u, 3u, 4u})
        for (uint8_t type : {1, 2, 3})
            if (channel != 4 || type < 3) in_order.push_back({0x80u + 0x68u + channel, type});
    EXPECT_EQ(asked, in_order);
    // Only the middle finger's identifier saw a reply go missing.
    for (auto [channel, reads] : {std::pair{0u, 3}, {2u, 3}, {4u, 2}})
        EXPECT_EQ(std::ranges::count_if(req.begin() + 9, req.end(),
                                        [&](const auto &r) { return r.can_id == 0x80u + 0x68u + channel; }),
                  reads)
            << "channel " << channel;
}

// On a CAN connection only the Vorn1 advanced touch hand answers through
// frames; the other touch types take the register path, which a CAN 2.0
// connection does not have.
TEST_F(TouchStatusCan2, OtherTouchTypesUseRegisters) {
    set_hw(h, 1, HARDWARE_TYPE_VORN1_TOUCH);
    EXPECT_EQ(torva_get_touch_status(h, 1), nullptr);
    EXPECT_EQ(error_of(torva::get_touch_sensor_status(h->box.shared->ctx, 1)),
              "Modbus RTU context is not initialized");
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(TouchStatusCan2, SlaveIdsAboveFifteenSendNothing) {
    set_hw(h, 17, HARDWARE_TYPE_VORN1_ADVANCED_TOUCH);
    EXPECT_EQ(torva_get_touch_status(h, 17), nullptr);
    EXPECT_TRUE(hand.requests().empty());
}
