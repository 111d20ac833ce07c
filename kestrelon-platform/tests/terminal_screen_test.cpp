#include "kestrelon/platform/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kestrelon::platform {
namespace {

// A screen of 5 rows by 10 columns, fed the pieces in order.
struct ScreenCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
    friend void PrintTo(const ScreenCase& row, std::ostream* out) { *out << row.name; }
};

class TerminalScreenText : public testing::TestWithParam<ScreenCase> {};

TEST_P(TerminalScreenText, RendersWhatATerminalWouldShow) {
    TerminalScreen screen(5, 10);
    for (const auto& piece : GetParam().pieces)
        screen.feed(piece);
    EXPECT_EQ(screen.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminalScreenText,
    testing::Values(
        ScreenCase{"TrailingBlanksDropped", {"ab  \r\n  cd  "}, "ab\n  cd\n\n\n"},
        ScreenCase{"CursorMovesOverwrite", {"hello\x1b[1;1Hj\x1b[3;4Hx"}, "jello\n\n   x\n\n"},
        ScreenCase{
            "ColoursLeaveNoTrace", {"\x1b[1;31mred\x1b[0m \x1b[38;5;33mblue\x1b[m"}, "red blue\n\n\n\n"},
        ScreenCase{"EraseLineAndScreen", {"abc\r\ndef\x1b[1;2H\x1b[K\x1b[2;1H\x1b[2J"}, "\n\n\n\n"},
        ScreenCase{"WrappedRowJoined", {"abcdefghijKL"}, "abcdefghijKL\n\n\n"},
        ScreenCase{"WrappedRowKeepsItsBlanks", {"abcdefgh  KL"}, "abcdefgh  KL\n\n\n"},
        ScreenCase{"FullRowEndedByNewlineNotJoined", {"abcdefghij\r\nKL"}, "abcdefghij\nKL\n\n\n"},
        ScreenCase{"FullRowThenCursorMoveNotJoined", {"abcdefghij\x1b[2;1HKL"}, "abcdefghij\nKL\n\n\n"},
        ScreenCase{"WrapAtTheBottomScrolls", {"1\r\n2\r\n3\r\n4\r\nabcdefghijKL"}, "2\n3\n4\nabcdefghijKL"},
        ScreenCase{"RedrawForgetsAnOldWrap",
                   {"abcdefghijKL", "\x1b[1;1H\x1b[2Kxy\x1b[2;1H\x1b[2Kzz"},
                   "xy\nzz\n\n\n"},
        ScreenCase{"NoScrollback", {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7"}, "3\n4\n5\n6\n7"},
        ScreenCase{
            "WideCharactersCountOnce", {"\xe7\x94\xa8\xe9\x87\x8f x"}, "\xe7\x94\xa8\xe9\x87\x8f x\n\n\n\n"},
        ScreenCase{
            "WideCharacterThatDoesNotFitWraps", {"abcdefghi\xe7\x94\xa8"}, "abcdefghi\xe7\x94\xa8\n\n\n"},
        ScreenCase{"Utf8SplitBetweenPieces", {"\xe2\x9d", "\xaf ok"}, "\xe2\x9d\xaf ok\n\n\n\n"},
        ScreenCase{
            "AlternateScreenRestoresTheMainOne", {"main", "\x1b[?1049halt", "\x1b[?1049l"}, "main\n\n\n\n"},
        // libvterm writes past its 16 numbers of a sequence, so a longer one is left out whole.
        ScreenCase{"SequenceOfSeventeenNumbersIsLeftOut", {"ab\x1b[::::::::::::::::5hcd"}, "abcd\n\n\n\n"},
        ScreenCase{"LongSequenceSplitBetweenPiecesIsLeftOut",
                   {"ab\x1b[;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;",
                    ";;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;", "5hcd"},
                   "abcd\n\n\n\n"},
        // libvterm skips these bytes between the ESC and the '[', so the sequence still counts.
        ScreenCase{
            "ByteAboveAsciiBeforeTheBracketStillCounts", {"ab\x1b\xcc[::::::::::::::::5hcd"}, "abcd\n\n\n\n"},
        ScreenCase{
            "IntermediateBeforeTheBracketStillCounts", {"ab\x1b([::::::::::::::::5hcd"}, "abcd\n\n\n\n"},
        ScreenCase{"EscapeWithAnIntermediateEndsAtItsFinalByte", {"ab\x1b(B[1;1Hcd"}, "ab[1;1Hcd\n\n\n\n"},
        ScreenCase{"RepeatBeforeAnythingWasDrawnIsLeftOut", {"\x1b[b\x1b[3bab"}, "ab\n\n\n\n"},
        ScreenCase{"RepeatAfterAWidthlessMarkIsLeftOut", {"a\r\n\xcc\x81\x1b[bc"}, "a\nc\n\n\n"},
        ScreenCase{"PrivateSequenceEndingInBIsKept", {"ab\x1b[?1bcd"}, "abcd\n\n\n\n"},
        // libvterm 0.1.4 draws the C1 controls as characters of width -1, over the one before.
        ScreenCase{"C1ControlIsLeftOut",
                   {"ab\xc2\x80"
                    "cd\xc2\x9f\xc2\xa0"
                    "e"},
                   "abcd\xc2\xa0"
                   "e\n\n\n\n"},
        ScreenCase{"C1ControlSplitBetweenPiecesIsLeftOut",
                   {"ab\xc2",
                    "\x80"
                    "cd\xc2",
                    "\x1b[1;1Hx"},
                   "xbcd\n\n\n\n"},
        ScreenCase{"NumberBeyondAnIntIsLeftOut", {"ab\x1b[1234567890C", "cd"}, "abcd\n\n\n\n"},
        ScreenCase{"SixteenNumbersAndNineDigitsStillCount",
                   {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16mab\x1b[2;1H\x1b[999999999Cc"},
                   "ab\n         c\n\n\n"},
        // An escape cut short by the next one is dropped by libvterm; were its start passed on and
        // the next one left out, the text after would continue it.
        ScreenCase{"SequenceCutShortBeforeALongOneLeavesNothingOpen",
                   {"a\x1b[\x1b[" + std::string(16, ':') + "5h" + std::string(16, ':') + "5h"},
                   "a" + std::string(16, ':') + "5h\n\n\n"},
        ScreenCase{"EscapeCutShortBeforeALongOneLeavesNothingOpen",
                   {"a\x1b(\r\x1b[" + std::string(16, ':') + "5h[" + std::string(16, ':') + "5h"},
                   "[" + std::string(16, ':') + "5h\n\n\n"},
        ScreenCase{"SequenceSplitBetweenPiecesStillCounts", {"\x1b[", "3;", "4Hx"}, "\n\n   x\n\n"},
        ScreenCase{"ControlInsideASequenceStaysInIt", {"ab\x1b[2\r;3Hx"}, "ab\n  x\n\n\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TerminalScreen, TracksTheCursorFromTheTopLeftCorner) {
    TerminalScreen screen(80, 140);
    EXPECT_EQ(screen.cursor(), (CursorPosition{0, 0}));
    screen.feed("ab\r\ncd");
    EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2}));
    screen.feed("\x1b[80;140H");
    EXPECT_EQ(screen.cursor(), (CursorPosition{79, 139}));
    // A query is left for the caller to answer and changes nothing on screen.
    screen.feed("\x1b[6n\x1b[c");
    EXPECT_EQ(screen.cursor(), (CursorPosition{79, 139}));
    EXPECT_EQ(screen.text().find_first_not_of('\n', 0), 0u);
    // A C1 control at the start of a row would take the cursor to column -1.
    screen.feed("\r\xc2\x85");
    EXPECT_EQ(screen.cursor(), (CursorPosition{79, 0}));
}

}  // namespace
}  // namespace kestrelon::platform
