/*
 * Checks the splitting of a byte stream into lines under a size cap. split_lines is called once
 * for each chunk and keeps the unfinished line in an OpenLine that the caller passes back in, and
 * finish_lines settles what is left when the input ends. Lines within the cap go to a callback,
 * and longer ones are only counted.
 */
#include "kestrelon/platform/line_splitter.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon::platform {
namespace {

// One row: the chunks in the order they are read, the cap, and the expected lines, count of
// overlong lines and bytes still open at the end.
struct SplitCase {
    std::string name;
    std::vector<std::string> chunks;
    std::size_t cap;
    std::vector<std::string> lines;
    std::uint64_t overlong;
    std::string open_after;

    friend void PrintTo(const SplitCase& row, std::ostream* out) { *out << row.name; }
};

class LineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, HandsOverLinesWithinTheCapAndCountsTheOthers) {
    const SplitCase& row = GetParam();
    // Has to live outside the loop: it carries the start of a line from one chunk to the next.
    OpenLine open;
    std::uint64_t overlong = 0;
    std::vector<std::string> lines;
    for (const auto& chunk : row.chunks)
        split_lines(chunk, open, row.cap, overlong, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(overlong, row.overlong);
    EXPECT_EQ(open.bytes, row.open_after);
    // The open line must not outgrow the cap even while an overlong line is running, which is what
    // bounds the memory used.
    EXPECT_LE(open.bytes.size(), row.cap);
}

// In the first row ab stays open, c and the line feed complete abc, and d is left over. The line
// feed does not count towards the cap, so abcd fits a cap of 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineSplitting,
    testing::Values(SplitCase{"LineAcrossChunks", {"ab", "c\nd"}, 8, {"abc"}, 0, "d"},
                    SplitCase{"LineExactlyAtTheCap", {"abcd", "\n"}, 4, {"abcd"}, 0, ""},
                    SplitCase{"LineOneOverTheCapInOneChunk", {"abcde\nok\n"}, 4, {"ok"}, 1, ""},
                    // The overlong line is counted once its line feed arrives, however many reads
                    // it spans, and none of its bytes are kept meanwhile.
                    SplitCase{
                        "OverlongLineOverManyReads", {"abc", "def", "ghi", "jk\nok\n"}, 4, {"ok"}, 1, ""},
                    SplitCase{"OverlongLineStillOpen", {"abc", "defgh"}, 4, {}, 0, ""},
                    SplitCase{"TwoOverlongLines", {"abcdef\nghijkl\nz"}, 4, {}, 2, "z"},
                    SplitCase{"EmptyLinesStayLines", {"\n\n"}, 4, {"", ""}, 0, ""}),
    [](const auto& row) { return row.param.name; });

TEST(LineSplitting, FinishHandsOverTheLastLineOrCountsItWhenOverlong) {
    std::vector<std::string> lines;
    auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    std::uint64_t overlong = 0;
    OpenLine open;
    split_lines("a\nlast", open, 8, overlong, keep);
    finish_lines(open, overlong, keep);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "last"}));

    // Twelve bytes exceed the cap of 8 with no line feed in sight, so the line is only flagged as
    // overlong. finish_lines then counts it and clears the state, which is also why the same
    // OpenLine could be used again after the first finish.
    split_lines("far too long", open, 8, overlong, keep);
    EXPECT_TRUE(open.overlong);
    finish_lines(open, overlong, keep);
    EXPECT_EQ(overlong, 1u);
    EXPECT_TRUE(open.empty());
}

}  // namespace
}  // namespace kestrelon::platform
