// The wide check grants a cost or a wrong result only where the public header
// does: each sentence it quotes must stand in the header word for word.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/wide_world.h"

namespace torva::wide_world {
namespace {

// The header's comments as running text: the comment marks at the start of
// each line dropped and every run of white space made one space.
std::string header_text() {
    std::ifstream in(TORVA_PUBLIC_HEADER);
    std::string out, line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        // A line that opens with the closing mark keeps it, so only a leading star that continues
        // a comment is dropped.
        if (i != std::string::npos && line.compare(i, 2, "/*") == 0) i += 2;
        else if (i != std::string::npos && line[i] == '*' && line.compare(i, 2, "*/") != 0) i += 1;
        // The space stands for the line break: without it the last word of one line and the first
        // of the next would join, and a sentence wrapped in the header would not be found.
        out += ' ';
        // A blank line adds only its space; substr at npos would throw.
        out += i == std::string::npos ? std::string() : line.substr(i);
    }
    std::string squeezed;
    for (char ch : out)
        if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += ch == '\t' ? ' ' : ch;
    return squeezed;
}

TEST(HeaderSentences, EveryAllowanceOfTheWideCheckQuotesTheHeader) {
    const std::string header = header_text();
    // A file that can't be opened gives an empty text, so this stops the test with the path rather
    // than reporting each sentence as missing.
    ASSERT_GT(header.size(), 10000u) << "the header was not read from " << TORVA_PUBLIC_HEADER;
    size_t quoted = 0;
    for (const Grant &g : kGrants)
        for (const char *sentence : {g.can, g.rtu}) {
            // A grant may have a sentence for only one of the two links.
            if (sentence == nullptr) continue;
            ++quoted;
            EXPECT_NE(header.find(sentence), std::string::npos) << "not in the header: \"" << sentence << "\"";
        }
    // Pins the size of the table, so a grant added or dropped must be counted here too; an emptied
    // table would pass the loop unnoticed.
    EXPECT_EQ(quoted, 20u);
    EXPECT_NE(header.find(kQuotedRtuFrames), std::string::npos) << "not in the header: \"" << kQuotedRtuFrames << "\"";
}

// The oracle's figures are the quoted sentences' own.
TEST(HeaderSentences, TheOraclesFiguresAreTheQuotedOnes) {
    auto has = [](const char *sentence, const std::string &words) {
        return std::string(sentence).find(words) != std::string::npos;
    };
    // The words are built from the constant, so changing either the figure or the sentence alone
    // fails.
    for (const char *s : {kGrantRunEnds.can, kGrantRunEnds.rtu})
        EXPECT_TRUE(has(s, fmt::format("once {} calls of that", kStatedRunCalls))) << s;
    for (const char *s : {kGrantLongRuns.can, kGrantLongRuns.rtu})
        EXPECT_TRUE(has(s, fmt::format("once {} calls of that", kStatedLongestRun))) << s;
    // The division drops any remainder: a figure of 2,500,000 would be looked for as 2 million.
    EXPECT_TRUE(has(kGrantLongRuns.can, fmt::format("about 1 world in {} million", kStatedLongRunOneIn / 1'000'000)));
    EXPECT_TRUE(
        has(kGrantLongRuns.rtu, fmt::format("about 1 world in {} million", kStatedRtuLongRunOneIn / 1'000'000)));
    EXPECT_TRUE(has(kGrantCheckAfterPaying.rtu,
                    fmt::format("to the end of its {} ms try", ms_of(rtu_family("Rtu", 1, 1).receive))));
    EXPECT_TRUE(has(kQuotedRtuFrames, "t3.5 and one character more (3.5 and 1 characters of 11 bits at the rate "
                                      "given to modbus_open, t3.5 being 1.75 ms above 19200 bit/s)"));
    // 3.5 characters of 11 bits are 38.5 bits, 2.005208 ms at 19200 bit/s; the fixed 1.75 ms holds
    // only above that rate. One character more makes 49.5 bits, 2.578125 ms.
    EXPECT_EQ(stated_rtu_t35(19200), std::chrono::nanoseconds(2'005'208));
    EXPECT_EQ(stated_rtu_t35(38400), microseconds(1750));
    EXPECT_EQ(stated_rtu_frame_silence(19200), std::chrono::nanoseconds(2'578'125));
    EXPECT_TRUE(has(kGrantCheckAfterUnacknowledged.can, fmt::format("within {} receive times", kStatedUnackedReceives)));
    EXPECT_TRUE(has(kGrantCheckAfterLateAcknowledgement.can,
                    fmt::format("within {} receive times", kStatedUnackedReceives)));
    EXPECT_TRUE(has(kGrantReadOut.can, fmt::format("or {} receive times after its request", kStatedLateHorizonReceives)));
    EXPECT_TRUE(has(kGrantFoundWaiting.can,
                    fmt::format("within {} microseconds", std::chrono::duration_cast<std::chrono::microseconds>(kStatedWaitingFrame).count())));
}

TEST(HeaderSentences, AQuoteOffByOneWordIsNotFound) {
    const std::string header = header_text();
    std::string changed = kGrantRunEnds.can;
    // If the sentence no longer holds these words, find gives npos and replace throws, which fails
    // the test.
    changed.replace(changed.find("3 calls"), 7, "4 calls");
    EXPECT_EQ(header.find(changed), std::string::npos);
    // Shows that the miss above comes from the changed word; an empty header text would miss both.
    EXPECT_NE(header.find(kGrantRunEnds.can), std::string::npos);
}

} // namespace
} // namespace torva::wide_world
