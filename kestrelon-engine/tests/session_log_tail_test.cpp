/*
 * Checks how session logs are read: completing lines while a file grows, priming from a file's
 * head and tail, listing log files, and finding a word in JSON text whatever its escapes. For the
 * growing case, GrowingLog owns a file and a SessionLogPosition; a test appends bytes, calls read
 * and compares the completed lines, while the position carries what the next read needs. The
 * priming and listing tests call the library functions on files of their own. The spelling cases
 * are rows of a table that run through one parameterised test.
 */
#include "kestrelon/engine/session_log_tail.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

// A log file that a test appends to between reads, as an agent does.
class GrowingLog {
public:
    GrowingLog() : path_(dir_.write("log.jsonl", "")) {}

    // Binary mode keeps the bytes exactly as given, so the offsets that tests expect can be
    // counted from the literals.
    void append(std::string_view bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The lines one read completes, read through a buffer of `chunk` bytes.
    std::vector<std::string> read(std::size_t chunk = 4) {
        // The file is opened afresh for each read, so continuity between reads comes from
        // `position` alone.
        auto file = platform::SharedReadFile::open(path_);
        EXPECT_TRUE(file);
        std::vector<char> buffer(chunk);
        std::vector<std::string> lines;
        std::uint64_t overlong = 0;
        auto read = read_complete_lines(*file, position, buffer, overlong,
                                        [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_TRUE(read) << read.error().message;
        return lines;
    }

    // Survives from read to read. Its offset also counts the bytes held in unfinished_line, so
    // those bytes are not read from the file a second time.
    SessionLogPosition position;

private:
    // Must be declared before path_, whose initialiser writes the file through it.
    test_support::TempDir dir_;
    std::filesystem::path path_;
};

using Lines = std::vector<std::string>;

TEST(SessionLogTail, KeepsALineCutBetweenReadsUntilItsNewlineArrives) {
    GrowingLog log;
    log.append("{\"a\":1}\n{\"b\":");
    EXPECT_EQ(log.read(), Lines{"{\"a\":1}"});
    EXPECT_EQ(log.position.unfinished_line.bytes, "{\"b\":");
    // Eight bytes of the finished line with its newline plus five of the cut one make 13. The
    // three bytes appended later bring the offset to 16.
    EXPECT_EQ(log.position.offset, 13u);

    EXPECT_EQ(log.read(), Lines{});
    log.append("2}\n");
    EXPECT_EQ(log.read(), Lines{"{\"b\":2}"});
    EXPECT_EQ(log.position.unfinished_line.bytes, "");
    EXPECT_EQ(log.position.offset, 16u);
}

TEST(SessionLogTail, DecodesACharacterCutBetweenReadsWhole) {
    GrowingLog log;
    // "é" is C3 A9: the first read ends after its first byte.
    log.append("{\"t\":\"caf\xC3");
    EXPECT_EQ(log.read(), Lines{});
    // The second byte completes the character. Decoding the two pieces separately would turn each
    // into a replacement character.
    log.append("\xA9\"}\n");
    EXPECT_EQ(log.read(), Lines{"{\"t\":\"caf\xC3\xA9\"}"});
}

TEST(SessionLogTail, ReplacesIllFormedBytesOfACompleteLine) {
    GrowingLog log;
    // The literal is split because a hex escape takes in every hex digit after it, so "\xFFb"
    // would be read as one escape. The expected U+FFFD is EF BF BD in UTF-8.
    log.append(
        "a\xFF"
        "b\n");
    EXPECT_EQ(log.read(), Lines{"a\xEF\xBF\xBD"
                                "b"});
}

TEST(SessionLogTail, SplitsManyLinesAcrossSmallChunksAndKeepsCarriageReturns) {
    GrowingLog log;
    log.append("one\r\ntwo\n\nthree\n");
    // With 3-byte chunks, line ends fall at varying places within the buffer. The carriage return
    // stays part of the line and the empty line is reported. The extra parentheses stop the macro
    // from splitting the list at its commas.
    EXPECT_EQ(log.read(3), (Lines{"one\r", "two", "", "three"}));
    EXPECT_EQ(log.position.unfinished_line.bytes, "");
    EXPECT_EQ(log.position.offset, 16u);
}

TEST(SessionLogTail, ReadsNothingNewWithoutMovingTheCursor) {
    GrowingLog log;
    log.append("x\n");
    log.read();
    const auto before = log.position.offset;
    EXPECT_EQ(log.read(), Lines{});
    EXPECT_EQ(log.position.offset, before);
}

TEST(SessionLogPriming, DropsTheCutFirstLineOfATailAndSplitsBlocksIntoLines) {
    test_support::TempDir dir;
    // The text is 22 bytes longer than the tail, so the tail starts inside the run of x's and its
    // first line is incomplete.
    std::string text = std::string(kPrimeTailBytes, 'x') + "\nlast line\r\nno newline";
    auto path = dir.write("log.jsonl", text);
    auto file = platform::SharedReadFile::open(path);
    auto tail = read_prime_tail(*file, text.size());
    ASSERT_TRUE(tail);
    Lines lines;
    for_each_block_line(*tail, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    // Unlike read_complete_lines, the block splitter strips the carriage return and also reports a
    // last line that has no newline.
    EXPECT_EQ(lines, (Lines{"last line", "no newline"}));

    auto head = read_prime_head(*file, text.size());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), kPrimeHeadBytes);
}

// Names with bytes below "/" ("-", ".", " ") sort differently as whole texts than as components.
TEST(SessionLogListing, SortsPathsComponentByComponent) {
    test_support::TempDir dir;
    std::vector<std::filesystem::path> expected;
    for (const char* name : {"a/x.jsonl", "a-b/x.jsonl", "a.b/x.jsonl", "a b/x.jsonl", "a/b/x.jsonl",
                             "ab/x.jsonl", "a/x-y.jsonl", "a/x.y.jsonl"})
        expected.push_back(dir.write(name, ""));
    // The path type's own ordering compares components, so "a/x.jsonl" comes before "a-b/x.jsonl",
    // although "-" is a smaller byte than "/".
    std::sort(expected.begin(), expected.end());

    auto files = list_session_log_files(dir.path(), platform::unix_time_seconds(), LogNameRule::AnyJsonl);
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(*files, expected);
}

struct SpellingRow {
    std::string name;
    std::string line;
    bool holds = false;

    friend void PrintTo(const SpellingRow& row, std::ostream* out) { *out << row.name; }
};

class WordsInAnySpelling : public ::testing::TestWithParam<SpellingRow> {};

TEST_P(WordsInAnySpelling, FindsAWordHoweverJsonSpellsIt) {
    auto holds_word = [](std::string_view text) {
        return text.find("token_count") != std::string_view::npos;
    };
    EXPECT_EQ(holds_words_in_any_spelling(GetParam().line, holds_word), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WordsInAnySpelling,
    ::testing::Values(
        SpellingRow{"Plain", R"({"type":"token_count"})", true},
        SpellingRow{"OneLetterEscaped", R"({"type":"\u0074oken_count"})", true},
        SpellingRow{"UnderscoreEscapedWithUpperCaseHex", R"({"type":"token\u005Fcount"})", true},
        SpellingRow{"EveryCharacterEscaped",
                    R"({"type":"\u0074\u006f\u006b\u0065\u006e\u005f\u0063\u006f\u0075\u006e\u0074"})", true},
        SpellingRow{"EscapesBesideOtherEscapes", R"({"text":"\n\"\\","type":"\u0074oken_count"})", true},
        SpellingRow{"AsAKeyToo", R"({"token_count":1})", true},
        SpellingRow{"EscapeFarFromAnyWord", R"({"type":"message","text":"\u001b[31mtoken count\u001b[0m"})",
                    false},
        SpellingRow{"EscapedBackslashBeforeTheLetters", R"({"text":"\\u0074oken_count"})", false},
        SpellingRow{"NonAsciiEscapeInsideTheWord", R"({"type":"tok\u00e9n_count"})", false},
        SpellingRow{"EscapeCutAtTheEnd", R"({"type":"token_coun\u007)", false},
        SpellingRow{"NoWordAtAll", R"({"type":"response_item","payload":{"output":"ok"}})", false}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestrelon::engine
