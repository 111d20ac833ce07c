#include "kestrelon/platform/ascii.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kestrelon::platform::ascii {
namespace {

// One text judged by every helper: its lowered form and whether it equals `other` ignoring case.
struct FoldRow {
    const char* name;
    std::string text;
    std::string lowered;
    std::string other;
    bool equal_ignoring_case;

    friend void PrintTo(const FoldRow& row, std::ostream* out) { *out << row.name; }
};

class AsciiFold : public testing::TestWithParam<FoldRow> {};

TEST_P(AsciiFold, LowersAndComparesAsTheRowSays) {
    const auto& row = GetParam();
    EXPECT_EQ(lower(row.text), row.lowered);
    EXPECT_EQ(iequals(row.text, row.other), row.equal_ignoring_case);
    EXPECT_EQ(iequals(row.other, row.text), row.equal_ignoring_case);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AsciiFold,
    testing::Values(FoldRow{"Empty", "", "", "", true},
                    FoldRow{"MixedCase", "Content-Type", "content-type", "CONTENT-type", true},
                    FoldRow{"EdgesOfTheAlphabet", "AZaz@[`{", "azaz@[`{", "azAZ@[`{", true},
                    // '@' and '`', '[' and '{' are 32 apart like letters but are not folded.
                    FoldRow{"NeighboursOfLettersStayApart", "@[", "@[", "`{", false},
                    FoldRow{"DifferentLength", "codex", "codex", "codex ", false},
                    // Non-ASCII bytes are left alone: no locale may turn U+00C9 into U+00E9.
                    FoldRow{"Utf8Untouched", "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89", "\xC3\xA9t\xC3\xA9",
                            false},
                    FoldRow{"HighBytesEqualOnlyToThemselves", "\xC9", "\xC9", "\xC9", true}),
    [](const auto& row) { return std::string(row.param.name); });

struct TrimRow {
    const char* name;
    std::string text;
    std::string blanks;
    std::string trimmed;

    friend void PrintTo(const TrimRow& row, std::ostream* out) { *out << row.name; }
};

class AsciiTrim : public testing::TestWithParam<TrimRow> {};

TEST_P(AsciiTrim, RemovesTheRowsBlanksAtBothEnds) {
    const auto& row = GetParam();
    EXPECT_EQ(trim(row.text, row.blanks), row.trimmed);
}

INSTANTIATE_TEST_SUITE_P(Rows, AsciiTrim,
                         testing::Values(TrimRow{"Empty", "", std::string(kBlanks), ""},
                                         TrimRow{"OnlyBlanks", " \t\r\n ", std::string(kBlanks), ""},
                                         TrimRow{"BothEnds", "\t value  with inner \r\n",
                                                 std::string(kBlanks), "value  with inner"},
                                         TrimRow{"NothingToTrim", "x", std::string(kBlanks), "x"},
                                         TrimRow{"OwnBlanksKeepLineEnds", " text\r\n", " \t", "text\r\n"},
                                         // A non-breaking space is not an ASCII blank.
                                         TrimRow{"NonBreakingSpaceKept", "\xC2\xA0x ", std::string(kBlanks),
                                                 "\xC2\xA0x"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(AsciiTrim, DefaultBlanksAreSpacesTabsAndLineEnds) {
    EXPECT_EQ(trim(" \r\n\tword\t\n\r "), "word");
}

// The check goes a cache line, then a word, then a byte at a time: a high byte is found at every
// offset of every stretch, the last bytes of a text included.
TEST(AsciiCheck, FindsAHighByteWhereverItStands) {
    for (std::size_t size = 0; size <= 140; ++size) {
        std::string text(size, 'a');
        EXPECT_TRUE(is_ascii(text)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            text[at] = '\x80';
            EXPECT_FALSE(is_ascii(text)) << size << " at " << at;
            text[at] = '\x7f';
            EXPECT_TRUE(is_ascii(text)) << size << " at " << at;
            text[at] = 'a';
        }
    }
}

}  // namespace
}  // namespace kestrelon::platform::ascii
