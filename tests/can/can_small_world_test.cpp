// The CAN exchange behind the host's callbacks over every case of a small
// world (sim/small_world.h): the exchange runs against a virtual host
// (sim/world_can_way.h) whose receive waits up to 50 ms of the world's clock
// for the oldest frame of the key (and returns nothing after it), and a hand
// that answers each request as the world's script says. Three hosts: one that keeps delivered frames until
// they are read, one that drops what has arrived before each send, and one
// whose receive fails when nothing came. Calls are made as the CAN FD
// register access makes them (one try, the reply judged as a Modbus reply),
// and as a CAN 2.0 parameter write (any reply acknowledges it). The bound:
// three receive times after the request.
#include <gtest/gtest.h>

#include <memory>

#include "sim/small_world.h"
#include "sim/world_can_way.h"

namespace can_small_world {

using namespace torva;
using namespace torva::small_world;

constexpr auto kHostWait = milliseconds(50);
constexpr uint16_t kReadBase = 2000;  // the world's reads: one register each, 2000 + call
constexpr uint16_t kWriteBase = 2100; // the world's single-register writes
constexpr uint16_t kParam = 8;        // the world's CAN 2.0 parameter

enum class Family : uint8_t { Reads, SingleWrites, Params };

// ---- the worlds ---------------------------------------------------------------

struct Row {
    CanHost host;
    Family family;
    double past_factor; // 0: every reply within the bound
    Part part{};
};

std::string row_name(const Row &r) {
    static const char *const kHosts[] = {"HostKeepsFrames", "HostDropsFrames", "HostReceiveFails"};
    static const char *const kFamilies[] = {"Reads", "SingleRegisterWrites", "Can2ParameterWrites"};
    std::string name = std::string(kHosts[static_cast<int>(r.host)]) + "_" + kFamilies[static_cast<int>(r.family)];
    if (r.past_factor > 0) name += fmt::format("_OneReplyAt{}xTheBound", static_cast<int>(r.past_factor * 10));
    return name + part_text(r.part);
}

void PrintTo(const Row &r, std::ostream *os) { *os << row_name(r); }

CallSpec world_call(Family f, size_t k, uint16_t value) {
    switch (f) {
    case Family::Reads: return {CallSpec::Kind::Read, static_cast<uint16_t>(kReadBase + k), {}, 1};
    case Family::SingleWrites: return {CallSpec::Kind::WriteSingle, kWriteBase, {value}, 1};
    case Family::Params: return {CallSpec::Kind::Param, kParam, {value}, 1};
    }
    return {};
}

std::vector<WorldSpec> world_specs(const Row &row) {
    const bool past = row.past_factor > 0;
    // A CAN 2.0 acknowledgement is never a refusal.
    const auto unrefused = [](const std::vector<Fate> &fates) {
        std::vector<Fate> out;
        for (Fate f : fates)
            if (!refused(f)) out.push_back(f);
        return out;
    };
    std::vector<WorldSpec> out;
    for (size_t calls = 1; calls <= 3; ++calls) {
        const auto patterns = row.family == Family::Reads
                                  ? std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(calls, 0)}
                                  : value_patterns(calls);
        for (const auto &values : patterns) {
            WorldSpec s;
            s.name = row_name(row);
            for (size_t k = 0; k < calls; ++k)
                s.calls.push_back(world_call(row.family, k, values[k]));
            if (row.family == Family::Params)
                s.tail = {world_call(Family::Params, 0, 9), world_call(Family::Params, 0, 10),
                          world_call(Family::Params, 0, 9)};
            else
                s.tail = {world_call(Family::Reads, 10, 0), world_call(Family::SingleWrites, 0, 9),
                          world_call(Family::Reads, 11, 0)};
            script(s, calls, past, kCanLateHorizonReceives * kHostWait);
            s.timings = {.in_time = milliseconds(5),
                         .try_time = kHostWait,
                         .late_window = milliseconds(75),
                         .overdue = milliseconds(120),
                         .bound = kCanLateReplyBound * kHostWait,
                         .past_factor = row.past_factor};
            if (row.family == Family::Params) s.fates = unrefused(s.fates);
            out.push_back(std::move(s));
        }
    }
    return out;
}

class CanSmallWorld : public ::testing::TestWithParam<Row> {};

TEST_P(CanSmallWorld, NoCallTakesAnotherRequestsReplyAndEveryRecordEnds) {
    const Row row = GetParam();
    check_worlds(world_specs(row), [&] { return std::make_unique<CanWorldWay>(row.host, kHostWait); }, row.part);
}

// The worlds with every reply within the bound are the most: those of
// single-register writes run in four parts, those of reads in two (a part
// takes a few seconds of CPU under a sanitizer).
std::vector<Row> rows() {
    std::vector<Row> out;
    for (CanHost host : {CanHost::Keeps, CanHost::Drops, CanHost::Fails})
        for (Family family : {Family::Reads, Family::SingleWrites, Family::Params})
            for (double past : {0.0, 1.5, 3.0}) {
                const size_t parts = past > 0 ? 1 : family == Family::SingleWrites ? 4 : family == Family::Reads ? 2 : 1;
                for (size_t k = 0; k < parts; ++k)
                    out.push_back({host, family, past, {k, parts}});
            }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Worlds, CanSmallWorld, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace can_small_world
