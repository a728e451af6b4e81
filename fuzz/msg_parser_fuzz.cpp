// libFuzzer harness of the protobuf stream parser.
//
// The input is read as a little program that writes a byte stream and cuts
// it into pushes, so the fuzzer reaches decoding without having to guess
// CRCs:
//
//   op % 4 == 0  raw: a length byte (0-31), then that many bytes as they are
//   op % 4 == 1  frame: source, destination, a length byte, then that many
//                payload bytes, framed with a valid CRC
//   op % 4 == 2  the same frame with one bit flipped (position from the next byte)
//   op % 4 == 3  push what has been written so far as one chunk
//
// After the stream, a known frame is pushed twice: at least one copy must
// come out, whatever the stream left behind (nothing may hold frames up for
// good). Every decoded message is rendered both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <vector>

#include "core/log.h"
#include "proto/debug_text.h"
#include "proto/msg_parser.h"

using namespace torva;
using namespace torva::proto;

namespace {

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool done() const { return at_ >= in_.size(); }
    uint8_t byte() { return done() ? 0 : in_[at_++]; }
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, in_.size() - at_);
        auto out = in_.subspan(at_, n);
        at_ += n;
        return out;
    }

  private:
    std::span<const uint8_t> in_;
    size_t at_ = 0;
};

std::vector<uint8_t> frame(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
    auto f = msg_builder().pack_frame(payload, source, destination);
    if (!f) std::abort(); // payloads here are at most 255 bytes
    return *f;
}

void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "msg_parser_fuzz: %s\n", what);
    std::abort();
}

// A motor board's voltage reply of 42.5 V.
const std::vector<uint8_t> kProbePayload = {0x22, 0x05, 0x0D, 0x00, 0x00, 0x2A, 0x42};

bool is_probe(const ParsedMessage &m) {
    const auto *reply = m.envelope.torva.get_if<pb::UMtrToMain>();
    return reply != nullptr && reply->bat_volt_resp().bat_volt() == 42.5f;
}

// Reads what the stream holds, rendering each message; true when the probe was among them.
bool drain(MessageStream &stream) {
    bool probe = false;
    for (auto got = stream.try_recv(); got; got = stream.try_recv()) {
        const auto *m = std::get_if<ParsedMessage>(&*got);
        require(m != nullptr, "a subscriber that keeps up lagged");
        std::string json;
        (void)m->envelope.serialize(json);
        require(!fmt::format("{}", m->envelope).empty(), "empty debug text");
        probe = probe || is_probe(*m);
    }
    return probe;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every log line is formatted (and dropped): the formatting is under test too.
    log::detail::g_max_level.store(static_cast<uint8_t>(log::Level::Trace));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MsgParser parser("fuzz", ParserType::Torva);
    auto stream = parser.subscribe();
    Reader in({data, size});
    std::vector<uint8_t> pending;
    auto push = [&] {
        parser.push_data("fuzz", pending);
        pending.clear();
        require(parser.buffered() <= kParserBufferMax, "buffer beyond its limit");
        (void)drain(stream);
    };
    while (!in.done()) {
        uint8_t op = in.byte();
        switch (op % 4) {
        case 0: {
            auto raw = in.take(in.byte() % 32);
            pending.insert(pending.end(), raw.begin(), raw.end());
            break;
        }
        case 1:
        case 2: {
            uint8_t source = in.byte(), destination = in.byte();
            auto f = frame(source, destination, in.take(in.byte()));
            if (op % 4 == 2) {
                size_t bit = in.byte() % (f.size() * 8);
                f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            pending.insert(pending.end(), f.begin(), f.end());
            break;
        }
        case 3: push(); break;
        }
    }
    push();

    const auto probe = frame(2, 1, kProbePayload);
    parser.push_data("probe", probe);
    bool seen = drain(stream);
    parser.push_data("probe", probe);
    seen = drain(stream) || seen;
    require(seen, "a valid frame pushed twice never came out");
    return 0;
}
