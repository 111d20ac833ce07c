/*
 * Checks how lists of paths are split and joined. split_path_list cuts at every colon, while
 * split_windows_path_list cuts at semicolons outside double quotes and drops the quotes.
 * join_windows_path_list does the reverse, and its results are split again to prove that the
 * entries survive.
 */
#include "kestrelon/platform/path_list.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace kestrelon::platform;

namespace {

// Shared by both splitting suites, so a row means the same in each: the list as text and the
// entries expected from it.
struct SplitRow {
    std::string name;
    std::string value;
    std::vector<std::string> expected;
    friend void PrintTo(const SplitRow& row, std::ostream* out) { *out << row.name; }
};

class PathListSplit : public testing::TestWithParam<SplitRow> {};

TEST_P(PathListSplit, KeepsEmptyEntries) {
    EXPECT_EQ(split_path_list(GetParam().value), GetParam().expected);
}

// There is always one entry more than there are separators: the empty value gives one empty entry,
// and the three colons in :/a:: give four. Dropping empty entries would lose positions the caller
// may care about.
INSTANTIATE_TEST_SUITE_P(Rows, PathListSplit,
                         testing::Values(SplitRow{"Single", "/usr/bin", {"/usr/bin"}},
                                         SplitRow{"Several", "/a:/b", {"/a", "/b"}},
                                         SplitRow{"EmptyValue", "", {""}},
                                         SplitRow{"EmptyEntries", ":/a::", {"", "/a", "", ""}},
                                         SplitRow{"QuotesAreOrdinary", "\"/a:b\"", {"\"/a", "b\""}}),
                         [](const auto& row) { return row.param.name; });

class WindowsPathListSplit : public testing::TestWithParam<SplitRow> {};

TEST_P(WindowsPathListSplit, SplitsOutsideQuotesAndDropsThem) {
    EXPECT_EQ(split_windows_path_list(GetParam().value), GetParam().expected);
}

// Raw strings keep the backslashes and quotes readable. A quote may open in the middle of an
// entry, and one that is not closed protects everything up to the end, so the semicolon in the
// last row does not split.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsPathListSplit,
    testing::Values(SplitRow{"Several", R"(C:\a;D:\b)", {R"(C:\a)", R"(D:\b)"}},
                    SplitRow{"EmptyValue", "", {""}},
                    SplitRow{"EmptyEntries", R"(;C:\a;;)", {"", R"(C:\a)", "", ""}},
                    SplitRow{"QuotedSemicolon", R"("C:\a;b";D:\c)", {R"(C:\a;b)", R"(D:\c)"}},
                    SplitRow{"QuotesInsideAnEntry", R"(C:\"Program Files"\x)", {R"(C:\Program Files\x)"}},
                    SplitRow{"UnclosedQuote", R"("C:\a;b)", {R"(C:\a;b)"}}),
    [](const auto& row) { return row.param.name; });

// The expected value is either the joined text or the exact error message, so one comparison
// covers both outcomes.
struct JoinRow {
    std::string name;
    std::vector<std::string> entries;
    std::expected<std::string, std::string> expected;
    friend void PrintTo(const JoinRow& row, std::ostream* out) { *out << row.name; }
};

class WindowsPathListJoin : public testing::TestWithParam<JoinRow> {};

TEST_P(WindowsPathListJoin, QuotesSemicolonsAndRefusesQuotes) {
    const auto joined = join_windows_path_list(GetParam().entries);
    EXPECT_EQ(joined, GetParam().expected);
    // Round trip: splitting the joined text must give back the same entries. It is skipped after
    // an error, when there is no text to split.
    if (joined) {
        EXPECT_EQ(split_windows_path_list(*joined), GetParam().entries);
    }
}

// An entry with a semicolon is wrapped in quotes so that splitting does not cut it. An entry that
// itself contains a quote is refused, because splitting drops quotes and could not give it back.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsPathListJoin,
    testing::Values(JoinRow{"Plain", {"C:\\a", "D:\\b"}, "C:\\a;D:\\b"},
                    JoinRow{"SemicolonIsQuoted", {"C:\\a;b", "C:\\c"}, "\"C:\\a;b\";C:\\c"},
                    JoinRow{"QuoteCannotBeWritten",
                            {"C:\\a", "C:\\\"b"},
                            std::unexpected(std::string("a path segment contains a double quote: C:\\\"b"))}),
    [](const auto& row) { return row.param.name; });

}  // namespace
