/*
 * Checks the UTF-8 helpers with tables of byte strings: decoding and repair, cutting to a number
 * of scalars, trimming, removing controls, upper-casing and appending. Each table feeds one
 * parameterized test whose rows carry both input and expected result. The helpers treat ill-formed
 * bytes differently: repair and without_controls replace them, while first_scalars and
 * trim_white_space pass them through unchanged. A change to how sequences are recognized can
 * therefore show up in several tables at once.
 */
#include "kestrelon/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kestrelon::platform::utf8 {
namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Builds the expected repair of a text in which count separate ill-formed pieces were found; zero
// gives an empty string.
std::string replacements(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += kReplacement;
    return text;
}

// One byte string judged by every reader: validity, the first scalar and the lossy repair.
struct SequenceRow {
    // Used as the test name suffix, so it must be unique within its table and contain only
    // letters, digits and underscores. The same holds for the other row types below.
    const char* name;
    std::string bytes;
    std::size_t first_length;  // 0: the text does not start with a well-formed sequence
    // Compared only when first_length is not 0; rows without a well-formed start just put 0 here.
    char32_t first_value;
    std::string repaired;  // also tells validity: a valid text is repaired to itself

    // GoogleTest calls this to describe the parameter, so a failure shows the row's name and not a
    // dump of raw bytes.
    friend void PrintTo(const SequenceRow& row, std::ostream* out) { *out << row.name; }
};

class Utf8Sequence : public testing::TestWithParam<SequenceRow> {};

TEST_P(Utf8Sequence, IsJudgedAsTheRowSays) {
    const auto& row = GetParam();
    EXPECT_EQ(sequence_length(row.bytes, 0), row.first_length);
    const Decoded decoded = decode(row.bytes, 0);
    // decode and sequence_length must agree on the length, with 0 from both as the sign of an
    // ill-formed or missing sequence.
    EXPECT_EQ(decoded.length, row.first_length);
    if (row.first_length != 0) {
        // The casts make a failure print plain integers.
        EXPECT_EQ(static_cast<std::uint32_t>(decoded.value), static_cast<std::uint32_t>(row.first_value));
    }
    // Validity needs no column of its own: a row counts as valid exactly when its expected repair
    // equals its input.
    EXPECT_EQ(is_valid(row.bytes), row.repaired == row.bytes);
    EXPECT_EQ(repair(row.bytes), row.repaired);
    // Repaired text must be valid whatever the input was, which also means a second repair would
    // find nothing to change.
    EXPECT_TRUE(is_valid(repair(row.bytes)));
}

// A truncated but so far possible start is replaced as one unit: E2 82 gives one U+FFFD. Where the
// second byte can't follow the lead, each byte is replaced alone: ED A0 80 gives three. F0 9F C3
// A9 gives one replacement and keeps the C3 A9. For a valid value, E2 82 AC is 2*4096 + 2*64 + 44
// = 0x20AC. Literals are split before a letter such as "a" because it would otherwise be read as a
// further hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8Sequence,
    testing::Values(SequenceRow{"Empty", "", 0, 0, ""}, SequenceRow{"Ascii", "a", 1, U'a', "a"},
                    SequenceRow{"Nul", std::string(1, '\0'), 1, 0, std::string(1, '\0')},
                    SequenceRow{"LowestTwoByte", "\xC2\x80", 2, 0x80, "\xC2\x80"},
                    SequenceRow{"ValidTwoByte", "\xC3\xA9", 2, 0xE9, "\xC3\xA9"},
                    SequenceRow{"HighestTwoByte", "\xDF\xBF", 2, 0x7FF, "\xDF\xBF"},
                    SequenceRow{"LowestThreeByte", "\xE0\xA0\x80", 3, 0x800, "\xE0\xA0\x80"},
                    SequenceRow{"ValidThreeByte", "\xE2\x82\xAC", 3, 0x20AC, "\xE2\x82\xAC"},
                    SequenceRow{"LastBeforeTheSurrogates", "\xED\x9F\xBF", 3, 0xD7FF, "\xED\x9F\xBF"},
                    SequenceRow{"FirstAfterTheSurrogates", "\xEE\x80\x80", 3, 0xE000, "\xEE\x80\x80"},
                    SequenceRow{"LowestFourByte", "\xF0\x90\x80\x80", 4, 0x10000, "\xF0\x90\x80\x80"},
                    SequenceRow{"ValidFourByte", "\xF0\x9F\x98\x80", 4, 0x1F600, "\xF0\x9F\x98\x80"},
                    SequenceRow{"HighestScalar", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, "\xF4\x8F\xBF\xBF"},
                    SequenceRow{"OverlongTwoByteWithLeadC0", "\xC0\xAF", 0, 0, replacements(2)},
                    SequenceRow{"OverlongTwoByteWithLeadC1", "\xC1\xBF", 0, 0, replacements(2)},
                    SequenceRow{"OverlongThreeByte", "\xE0\x80\xAF", 0, 0, replacements(3)},
                    SequenceRow{"OverlongThreeByteJustBelowTheRange", "\xE0\x9F\xBF", 0, 0, replacements(3)},
                    SequenceRow{"OverlongFourByte", "\xF0\x80\x80\xAF", 0, 0, replacements(4)},
                    SequenceRow{"OverlongFourByteJustBelowTheRange", "\xF0\x8F\xBF\xBF", 0, 0,
                                replacements(4)},
                    SequenceRow{"HighSurrogate", "\xED\xA0\x80", 0, 0, replacements(3)},
                    SequenceRow{"LowSurrogate", "\xED\xBF\xBF", 0, 0, replacements(3)},
                    SequenceRow{"AboveTheHighestScalar", "\xF4\x90\x80\x80", 0, 0, replacements(4)},
                    SequenceRow{"LeadF5", "\xF5\x80\x80\x80", 0, 0, replacements(4)},
                    SequenceRow{"LeadF8FiveByteForm", "\xF8\x88\x80\x80\x80", 0, 0, replacements(5)},
                    SequenceRow{"LeadFE", "\xFE", 0, 0, replacements(1)},
                    SequenceRow{"LeadFF", "\xFF", 0, 0, replacements(1)},
                    SequenceRow{"LoneContinuationByte", "\x80", 0, 0, replacements(1)},
                    SequenceRow{"TruncatedTwoByte", "\xC3", 0, 0, replacements(1)},
                    SequenceRow{"TruncatedThreeByteIsOneReplacement", "\xE2\x82", 0, 0, replacements(1)},
                    SequenceRow{"TruncatedFourByteIsOneReplacement", "\xF0\x9F\x98", 0, 0, replacements(1)},
                    SequenceRow{"TruncatedSequenceBeforeAscii",
                                "\xE2\x82"
                                "a",
                                0, 0, kReplacement + "a"},
                    SequenceRow{"TruncatedSequenceBeforeAnotherLead", "\xF0\x9F\xC3\xA9", 0, 0,
                                kReplacement + "\xC3\xA9"},
                    SequenceRow{"IllFormedBytesInsideValidText",
                                "a\xC3\xA9\xFF"
                                "b\xE2\x82\xAC",
                                1, U'a', "a\xC3\xA9" + kReplacement + "b\xE2\x82\xAC"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Utf8Decode, ReadsTheSequenceAtAnIndexAndNothingPastTheEnd) {
    // Index 2 is the end of the text and 5 lies beyond it; both must yield length 0 without
    // reading there.
    EXPECT_EQ(sequence_length("ab", 2), 0u);
    EXPECT_EQ(decode("ab", 5).length, 0u);
    // The index counts bytes, and here it points at the lead byte of a two-byte sequence.
    EXPECT_EQ(sequence_length("a\xC3\xA9", 1), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(decode("a\xC3\xA9", 1).value), 0xE9u);
}

struct PrefixRow {
    const char* name;
    std::string text;
    // Counted in scalars, not bytes; an ill-formed byte uses up one.
    std::size_t limit;
    std::string prefix;

    friend void PrintTo(const PrefixRow& row, std::ostream* out) { *out << row.name; }
};

class Utf8FirstScalars : public testing::TestWithParam<PrefixRow> {};

TEST_P(Utf8FirstScalars, KeepsThePrefixTheRowSays) {
    EXPECT_EQ(first_scalars(GetParam().text, GetParam().limit), GetParam().prefix);
}

// With limit 3 the first row keeps 2 + 3 + 4 = 9 bytes and drops the "x". Truncated sequences
// count differently from repair: E2 82 is one replacement there but uses up two of the limit here,
// so limit 2 leaves no room for the "a". The ill-formed bytes themselves are kept as they are.
INSTANTIATE_TEST_SUITE_P(Rows, Utf8FirstScalars,
                         testing::Values(PrefixRow{"CountsScalarsNotBytes",
                                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3,
                                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                         PrefixRow{"NeverSplitsAScalar", "a\xF0\x9F\x98\x80", 1, "a"},
                                         PrefixRow{"LimitPastTheEndKeepsAll", "ab", 5, "ab"},
                                         PrefixRow{"ZeroLimitKeepsNothing", "ab", 0, ""},
                                         PrefixRow{"IllFormedByteCountsAsOne",
                                                   "\xFF\x80"
                                                   "ab",
                                                   3,
                                                   "\xFF\x80"
                                                   "a"},
                                         PrefixRow{"TruncatedSequenceCountsByteByByte",
                                                   "\xE2\x82"
                                                   "a",
                                                   2, "\xE2\x82"}),
                         [](const auto& row) { return std::string(row.param.name); });

struct TrimRow {
    const char* name;
    std::string text;
    std::string trimmed;

    friend void PrintTo(const TrimRow& row, std::ostream* out) { *out << row.name; }
};

class Utf8TrimWhiteSpace : public testing::TestWithParam<TrimRow> {};

// Only the two ends are trimmed; white space between other characters stays.
TEST_P(Utf8TrimWhiteSpace, TrimsAsTheRowSays) {
    EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

// Trimming goes by whole decoded characters. C0 A0 would be a space if overlong forms were
// accepted, so it must stay. In " \xFF x \xE2\x80" the first space goes, then FF stops the trim on
// the left and the cut-off E2 80 stops it on the right, although several spaces begin with those
// two bytes. An ASCII first byte says nothing about the end: "a" followed by E3 80 80 still loses
// its last three bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8TrimWhiteSpace,
    testing::Values(
        TrimRow{"AsciiWhiteSpaceAtBothEnds", " \t\r\n\v\fa b \t", "a b"},
        TrimRow{"NextLineAndNoBreakSpace", "\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
        TrimRow{"OghamSpaceMark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
        TrimRow{"EnQuadThroughHairSpace", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
        TrimRow{"LineAndParagraphSeparators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        TrimRow{"NarrowAndMathematicalAndIdeographicSpaces", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        TrimRow{"OnlyWhiteSpaceBecomesEmpty", " \xE3\x80\x80\t", ""},
        TrimRow{"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        TrimRow{"MongolianVowelSeparatorIsNotWhiteSpace", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        TrimRow{"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        TrimRow{"OverlongSpaceIsNotWhiteSpace", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        TrimRow{"IllFormedBytesStopTheTrim", " \xFF x \xE2\x80", "\xFF x \xE2\x80"},
        TrimRow{"InnerWhiteSpaceStays", " a \xE3\x80\x80 b ", "a \xE3\x80\x80 b"},
        TrimRow{"PrintableAsciiAtBothEndsKeepsTheText", "a\xE3\x80\x80\tb", "a\xE3\x80\x80\tb"},
        TrimRow{"AsciiStartAndUnicodeSpaceAtTheEnd", "a\xE3\x80\x80", "a"},
        TrimRow{"ControlCharactersAreNotWhiteSpace",
                "\x1F"
                "a\x7F",
                "\x1F"
                "a\x7F"}),
    [](const auto& row) { return std::string(row.param.name); });

struct ControlsRow {
    const char* name;
    std::string text;
    std::string kept;

    friend void PrintTo(const ControlsRow& row, std::ostream* out) { *out << row.name; }
};

class Utf8WithoutControls : public testing::TestWithParam<ControlsRow> {};

// Controls are removed without a substitute, whereas ill-formed bytes leave a U+FFFD behind.
TEST_P(Utf8WithoutControls, LeavesOutWhatTheRowSays) {
    EXPECT_EQ(without_controls(GetParam().text), GetParam().kept);
}

// An eight-bit control counts as one only in its two-byte form: C2 9B is dropped, while a bare 9B
// is ill-formed and becomes a replacement. C2 A0 lies just past that range and stays. The text
// with a NUL inside is built with its length of 8, since construction from the bare literal would
// stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8WithoutControls,
    testing::Values(
        ControlsRow{"PlainTextStays", "Opus 4 \xC3\xA9 \xF0\x9F\x98\x80", "Opus 4 \xC3\xA9 \xF0\x9F\x98\x80"},
        // The bytes of a sequence stay, but without its ESC no terminal reads them as one.
        ControlsRow{"ColourSequenceLosesItsEscape", "\x1B[31mred\x1B[0m", "[31mred[0m"},
        ControlsRow{"TitleSequenceLosesEscapeAndBell", "\x1B]0;owned\x07x\x1B]8;;u\x1B\\y",
                    "]0;ownedx]8;;u\\y"},
        ControlsRow{"LineBreaksTabsAndNul", std::string("a\r\nb\tc\0d", 8), "abcd"},
        ControlsRow{"DeleteAndEightBitControls", "a\x7F\xC2\x9B[2J\xC2\x9D;t\xC2\x85", "a[2J;t"},
        ControlsRow{"NoBreakSpaceIsNoControl", "x\xC2\xA0y", "x\xC2\xA0y"},
        ControlsRow{"IllFormedBytesBecomeReplacements", "x\x9B\xFFy", "x\xEF\xBF\xBD\xEF\xBF\xBDy"}),
    [](const auto& row) { return std::string(row.param.name); });

struct UpperRow {
    const char* name;
    char32_t value;
    // A string and not a single scalar, because one character can turn into several.
    std::string upper;

    friend void PrintTo(const UpperRow& row, std::ostream* out) { *out << row.name; }
};

class Utf8AppendUpperCase : public testing::TestWithParam<UpperRow> {};

TEST_P(Utf8AppendUpperCase, AppendsTheFullMapping) {
    // Starts with text already in it, so a version that overwrote the output instead of appending
    // would fail.
    std::string out = "x";
    append_upper_case(out, GetParam().value);
    EXPECT_EQ(out, "x" + GetParam().upper);
}

// These rows rule out simple arithmetic shortcuts. Taking 0x20 from U+00F7 would turn the division
// sign into the multiplication sign, and U+00FF has its capital at U+0178, outside Latin-1. In
// Latin Extended-A the capital is the even one of a pair for U+0101 (U+0100) but the odd one for
// U+013E (U+013D). U+00DF and U+0149 each grow to two characters, and a character without case is
// appended unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8AppendUpperCase,
    testing::Values(UpperRow{"AsciiLetter", U'q', "Q"}, UpperRow{"AsciiCapitalStays", U'Q', "Q"},
                    UpperRow{"DigitStays", U'7', "7"}, UpperRow{"SharpSBecomesTwoLetters", U'\u00DF', "SS"},
                    UpperRow{"LatinOneAccent", U'\u00E9', "\xC3\x89"},
                    UpperRow{"DivisionSignHasNoCase", U'\u00F7', "\xC3\xB7"},
                    UpperRow{"YWithDiaeresisLeavesLatinOne", U'\u00FF', "\xC5\xB8"},
                    UpperRow{"MicroSignBecomesGreekMu", U'\u00B5', "\xCE\x9C"},
                    UpperRow{"LatinExtendedEvenUpper", U'\u0101', "\xC4\x80"},
                    UpperRow{"LatinExtendedOddUpper", U'\u013E', "\xC4\xBD"},
                    UpperRow{"DotlessIBecomesI", U'\u0131', "I"},
                    UpperRow{"NApostropheBecomesTwo", U'\u0149', "\xCA\xBCN"},
                    UpperRow{"FinalSigma", U'\u03C2', "\xCE\xA3"},
                    UpperRow{"GreekWithTonos", U'\u03AD', "\xCE\x88"},
                    UpperRow{"Cyrillic", U'\u044F', "\xD0\xAF"},
                    UpperRow{"CyrillicIo", U'\u0451', "\xD0\x81"},
                    UpperRow{"Armenian", U'\u0561', "\xD4\xB1"}, UpperRow{"LigatureFi", U'\uFB01', "FI"},
                    UpperRow{"FullWidthLetter", U'\uFF41', "\xEF\xBC\xA1"},
                    UpperRow{"HanStays", U'\u4E2D', "\xE4\xB8\xAD"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Utf8Append, WritesEachLengthAndReplacesWhatIsNoScalarValue) {
    std::string out;
    // One value for each encoded length, 1 to 4 bytes, so the result holds 10 bytes.
    for (const char32_t value : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'})
        append(out, value);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_valid(out));

    std::string refused;
    // A surrogate and the first number above 0x10FFFF can't be encoded. Each appends one U+FFFD,
    // so the output stays valid and the caller gets no error.
    append(refused, static_cast<char32_t>(0xD800));
    append(refused, static_cast<char32_t>(0x110000));
    EXPECT_EQ(refused, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrelon::platform::utf8
