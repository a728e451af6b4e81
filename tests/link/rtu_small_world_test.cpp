// The Modbus RTU client over every case of a small world (sim/small_world.h),
// over the scripted line of sim/world_rtu_way.h: the hand answers each
// request as the world's script says. The bound is the header's:
// kLateReplyBound after the request, besides the line times of request and
// reply.
#include <gtest/gtest.h>

#include <memory>

#include "sim/small_world.h"
#include "sim/world_rtu_way.h"

namespace rtu_small_world {

using namespace torva;
using namespace torva::small_world;

constexpr uint16_t kReadBase = 2000;  // the world's reads: one register each, 2000 + call
constexpr uint16_t kWriteBase = 2100; // the world's writes: one register, or three from here

// ---- the worlds ---------------------------------------------------------------

enum class Family : uint8_t { Reads, SingleWrites, BlockWrites };

struct Row {
    Family family;
    bool past_bound;
    double past_factor;
    Part part{};
};

std::string row_name(const Row &r) {
    static const char *const kNames[] = {"Reads", "SingleRegisterWrites", "BlockWrites"};
    std::string name = kNames[static_cast<int>(r.family)];
    if (r.past_bound) name += fmt::format("_OneReplyAt{}xTheBound", static_cast<int>(r.past_factor * 10));
    return name + part_text(r.part);
}

void PrintTo(const Row &r, std::ostream *os) { *os << row_name(r); }

CallSpec world_call(Family f, size_t k, uint16_t value, int tries) {
    switch (f) {
    case Family::Reads: return {CallSpec::Kind::Read, static_cast<uint16_t>(kReadBase + k), {}, tries};
    case Family::SingleWrites: return {CallSpec::Kind::WriteSingle, kWriteBase, {value}, tries};
    case Family::BlockWrites: return {CallSpec::Kind::WriteMultiple, kWriteBase, {value, value, value}, tries};
    }
    return {};
}

std::vector<WorldSpec> world_specs(const Row &row) {
    // Calls of one or two tries, at most four requests in all.
    const std::vector<std::vector<int>> shapes = {{1},    {2},       {1, 1},    {1, 2},    {2, 1},
                                                  {2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 1, 1}};
    std::vector<WorldSpec> out;
    for (const auto &shape : shapes) {
        size_t requests = 0;
        for (int t : shape)
            requests += static_cast<size_t>(t);
        // A reply three bounds late: among at most three requests.
        if (row.past_factor > 2 && requests > 3) continue;
        auto patterns = row.family == Family::Reads
                            ? std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(shape.size(), 0)}
                            : value_patterns(shape.size());
        // Four requests of three writes, all in the bound: the first value again after another.
        if (!row.past_bound && row.family != Family::Reads && requests > 3 && shape.size() == 3) patterns = {{7, 8, 7}};
        for (const auto &values : patterns) {
            WorldSpec s;
            s.name = row_name(row);
            for (size_t k = 0; k < shape.size(); ++k)
                s.calls.push_back(world_call(row.family, k, values[k], shape[k]));
            const uint16_t fresh = 9;
            s.tail = {
                world_call(Family::Reads, 10, 0, 2),
                world_call(row.family == Family::BlockWrites ? Family::BlockWrites : Family::SingleWrites, 0, fresh, 2),
                world_call(Family::Reads, 11, 0, 2)};
            script(s, requests, row.past_bound, std::chrono::duration_cast<Duration>(kRtuLateHorizon));
            s.timings = {.in_time = milliseconds(5),
                         .try_time = kRtuTryTimeout,
                         .late_window = milliseconds(200),
                         .overdue = milliseconds(330),
                         .bound = kLateReplyBound,
                         .past_factor = row.past_factor};
            out.push_back(std::move(s));
        }
    }
    return out;
}

class RtuSmallWorld : public ::testing::TestWithParam<Row> {};

TEST_P(RtuSmallWorld, NoCallTakesAnotherRequestsReplyAndEachRequestGoesOutOnceAgain) {
    const Row row = GetParam();
    check_worlds(world_specs(row), [] { return std::make_unique<RtuWorldWay>(); }, row.part);
}

// A family's worlds with every reply within the bound are the most: each is
// run in eight parts, and with one reply at 1.5 times the bound in four (a
// part takes a few seconds of CPU under a sanitizer).
std::vector<Row> rows() {
    std::vector<Row> out;
    for (double past : {0.0, 1.5, 3.0})
        for (Family family : {Family::Reads, Family::SingleWrites, Family::BlockWrites}) {
            const size_t parts = past == 0 ? 8 : past < 2 ? 4 : 1;
            for (size_t k = 0; k < parts; ++k)
                out.push_back({family, past > 0, past, {k, parts}});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Worlds, RtuSmallWorld, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return row_name(info.param); });

} // namespace rtu_small_world
