/*
 * Tests the diagnostic log from its text helpers up to the file on disk. Tables cover redaction,
 * label cleaning and level mapping; the LogLine tests then compare whole lines from format_line,
 * and the LogFile tests call write_entry to check folders, rotation, failures and threads. A fake
 * clock set to one instant makes the timestamp constant, so lines can be compared byte for byte.
 */
#include "kestrelon/desktop/diagnostic_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;
using nlohmann::json;

namespace {

// 2025-03-04T05:06:07.089Z
constexpr std::uint64_t kMillis = 1'741'064'767'089;

// Splits the instant because the clock is set in whole seconds: 1,741,064,767 seconds first, then
// the remaining 89 milliseconds through advance.
FakeClock clock_at_example() {
    FakeClock clock;
    clock.set_unix_seconds(kMillis / 1000);
    clock.advance(std::chrono::milliseconds(kMillis % 1000));
    return clock;
}

// Row type shared by the redaction, label and level tables. PrintTo makes GoogleTest show the
// row's name in place of the object's bytes.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
    friend void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }
};

// Names must be unique within a table and made of letters, digits or underscores, or GoogleTest
// rejects the instantiation.
std::string row_name(const ::testing::TestParamInfo<TextCase>& info) {
    return info.param.name;
}

class Redaction : public ::testing::TestWithParam<TextCase> {};

// Compares the complete result, so a row fails both when a secret stays and when the text around
// it is lost.
TEST_P(Redaction, MasksSecretsInFreeText) {
    EXPECT_EQ(redact_log_text(GetParam().input), GetParam().expected);
}

// After a marker the value is masked up to a blank, ampersand, comma, semicolon or quote:
// "token=abc&x=1" keeps "&x=1". With Basic the scheme's name stays and the next word is masked,
// but a scheme standing alone is masked itself. In JSON the whole string goes, including blanks
// and escaped quotes, while keys such as tokens and tokenCount do not match. White space,
// including a three-byte blank, collapses to one space and is trimmed at both ends.
INSTANTIATE_TEST_SUITE_P(
    Rows, Redaction,
    ::testing::Values(
        TextCase{"BearerValueUpToTheBlank", "Bearer abc def", "Bearer [REDACTED] def"},
        TextCase{"TokenValueUpToTheAmpersand", "token=abc&x=1", "token=[REDACTED]&x=1"},
        TextCase{"AuthorizationHeaderWithBearer", "Authorization: Bearer xyz",
                 "Authorization:[REDACTED] Bearer [REDACTED]"},
        TextCase{"AuthorizationHeaderWithBasicMasksTheCredential", "Authorization: Basic dXNlcjpwYXNz next",
                 "Authorization: Basic [REDACTED] next"},
        TextCase{"AuthorizationQueryWithBasicMasksTheCredential", "authorization=basic dXNlcjpwYXNz",
                 "authorization=basic [REDACTED]"},
        TextCase{"AuthorizationSchemeAloneIsMasked", "Authorization: Basic", "Authorization: [REDACTED]"},
        TextCase{"ApiKeyHeaders", "X-Api-Key: k1 and api-key:\tk2",
                 "X-Api-Key: [REDACTED] and api-key: [REDACTED]"},
        TextCase{"ApiKeyAndPasswordInAQuery", "GET /v1?api-key=k1&password=p1&x=1",
                 "GET /v1?api-key=[REDACTED]&password=[REDACTED]&x=1"},
        TextCase{"PasswordHeaderForm", "Password: hunter2", "Password: [REDACTED]"},
        TextCase{"JsonPasswordAndApiKeyMembers", R"({"password":"p1","X-Api-Key": "k1","user":"me"})",
                 R"({"password":"[REDACTED]","X-Api-Key": "[REDACTED]","user":"me"})"},
        TextCase{"MarkersInCapitals", "TOKEN=abc SECRET:def", "TOKEN=[REDACTED] SECRET:[REDACTED]"},
        TextCase{"OverlappingXTokenMarker", "x-token=abc", "x-token=[REDACTED]"},
        TextCase{"EmptyValueAtTheEnd", "ends in token=", "ends in token=[REDACTED]"},
        TextCase{"ValueEndsAtQuoteCommaSemicolon", "a token=x1,b secret=y2;c token='z3'",
                 "a token=[REDACTED],b secret=[REDACTED];c token=[REDACTED]'z3'"},
        TextCase{"HeaderFormXToken", "X-Token: abc", "X-Token: [REDACTED]"},
        TextCase{"HeaderFormWithTabsAndMoreText", "x-token:\t abc def", "x-token: [REDACTED] def"},
        TextCase{"HeaderFormSecret", "client secret: s3cr3t!", "client secret: [REDACTED]"},
        TextCase{"JsonTokenMember", R"({"token":"abc","user":"me"})",
                 R"({"token":"[REDACTED]","user":"me"})"},
        TextCase{"JsonAuthorizationWithBlanks", R"({"Authorization": "Bearer abc def"})",
                 R"({"Authorization": "[REDACTED]"})"},
        TextCase{"JsonKeyEndingInTokenWithEscapes", R"({"ACCESS_TOKEN" : "a\"b", "n": 1})",
                 R"({"ACCESS_TOKEN" : "[REDACTED]", "n": 1})"},
        TextCase{"JsonOtherKeysStay", R"({"tokens":"5","tokenCount":3})", R"({"tokens":"5","tokenCount":3})"},
        TextCase{"FeishuWebhookKeepsWhatFollows",
                 "see https://open.feishu.cn/open-apis/bot/v2/hook/abc-123 now",
                 "see [REDACTED_WEBHOOK] now"},
        TextCase{"LarkWebhookHostInCapitals", "HTTPS://OPEN.LARKSUITE.COM/open-apis/bot/v2/hook/x",
                 "[REDACTED_WEBHOOK]"},
        TextCase{"TwoLinesBecomeOne", "first\r\nsecond", "first second"},
        TextCase{"WhiteSpaceRunsCollapse", "  a\t\t b \xE3\x80\x80 c  ", "a b c"},
        TextCase{"PlainTextUnchanged", "Codex was not found", "Codex was not found"}),
    row_name);

// This plain test can share the fixture's name because the table's tests run under the suite name
// Rows/Redaction.
TEST(Redaction, CutsTextLongerThan4000CharactersAndAppendsAnEllipsis) {
    // The ellipsis comes on top of the limit, so a cut text has 4,001 characters. A text of
    // exactly 4,000 gets none.
    EXPECT_EQ(redact_log_text(std::string(5000, 'a')), std::string(4000, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(redact_log_text(std::string(4000, 'a')), std::string(4000, 'a'));
    // Characters, not bytes: 4001 three-byte characters keep 4000 of them.
    std::string wide;
    for (int i = 0; i < 4001; ++i)
        wide += "\xE7\x95\x8C";
    // substr counts bytes: 4,000 characters of three bytes each are 12,000, so the cut falls
    // between two characters.
    EXPECT_EQ(redact_log_text(wide), wide.substr(0, 12000) + "\xE2\x80\xA6");
}

class Labels : public ::testing::TestWithParam<TextCase> {};

TEST_P(Labels, KeepLettersDigitsAndDashes) {
    EXPECT_EQ(sanitize_log_label(GetParam().input, "app"), GetParam().expected);
}

// The length limit is 64 characters. In the last row the literal is split after \xFF, because b is
// a hex digit and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, Labels,
    ::testing::Values(TextCase{"EmptyTakesTheDefault", "", "app"},
                      TextCase{"PunctuationAndBlanksBecomeUnderscores", "a.b c", "a_b_c"},
                      TextCase{"UnderscoreIsReplacedToo", "my_level!", "my_level_"},
                      TextCase{"ChineseLettersStay", "\xE7\x95\x8C\xE9\x9D\xA2", "\xE7\x95\x8C\xE9\x9D\xA2"},
                      TextCase{"SeventyCharactersKeepSixtyFour", std::string(70, 'x'), std::string(64, 'x')},
                      TextCase{"IllFormedByteBecomesUnderscore",
                               "a\xFF"
                               "b",
                               "a_b"}),
    row_name);

class PageLevels : public ::testing::TestWithParam<TextCase> {};

TEST_P(PageLevels, MapToTheFourLevels) {
    EXPECT_EQ(map_page_log_level(GetParam().input), GetParam().expected);
}

// Case is ignored but blanks are not trimmed: "Warn" gives WARN, while "WARN " with its trailing
// blank falls through to INFO like an unknown word.
INSTANTIATE_TEST_SUITE_P(Rows, PageLevels,
                         ::testing::Values(TextCase{"WarningInLowerCase", "warning", "WARN"},
                                           TextCase{"Warn", "Warn", "WARN"},
                                           TextCase{"WarnWithATrailingBlank", "WARN ", "INFO"},
                                           TextCase{"Debug", "debug", "DEBUG"},
                                           TextCase{"Error", "ERROR", "ERROR"}, TextCase{"Empty", "", "INFO"},
                                           TextCase{"AnyOtherWord", "fatal", "INFO"}),
                         row_name);

TEST(LogLine, HasTimeLevelCategoryMessageAndSortedQuotedFields) {
    const FakeClock clock = clock_at_example();
    DiagnosticLogger logger("unused.log", clock);
    // The version is passed first but printed last, since the fields come out ordered by key.
    EXPECT_EQ(logger.format_line("info", "app", "Kestrelon desktop starting",
                                 json{{"version", "0.1.0"}, {"platform", "linux"}}),
              "2025-03-04T05:06:07.089Z level=INFO category=app message=\"Kestrelon desktop starting\" "
              "platform=\"linux\" version=\"0.1.0\"\n");
}

TEST(LogLine, CleansLevelAndCategoryAndUsesTheirDefaults) {
    const FakeClock clock = clock_at_example();
    DiagnosticLogger logger("unused.log", clock);
    // A JSON null stands for no fields, so the line ends right after the message.
    EXPECT_EQ(logger.format_line("", "", "m", nullptr),
              "2025-03-04T05:06:07.089Z level=INFO category=app message=\"m\"\n");
    // The level is cleaned and also put in capitals, while the category keeps its case.
    EXPECT_EQ(logger.format_line("my level!", "a.b c", "m", nullptr),
              "2025-03-04T05:06:07.089Z level=MY_LEVEL_ category=a_b_c message=\"m\"\n");
}

TEST(LogLine, QuotesBackslashesAndDoubleQuotes) {
    EXPECT_EQ(quote_log_value(R"(say "hi" \ there)"), R"("say \"hi\" \\ there")");
}

TEST(LogLine, RedactsFieldsWhoseKeysLookSecret) {
    const FakeClock clock = clock_at_example();
    DiagnosticLogger logger("unused.log", clock);
    // Matching is loose: tokenizer is masked because it contains token, and "tok en" in spite of
    // the blank. The number under credentialId shows that the value's type does not matter. Keys
    // are cleaned for output, so "tok en" is printed as tok_en.
    const json fields{{"X-Api_Token", "a"}, {"Authorization", "b"}, {"webHook", "c"}, {"client_secret", "d"},
                      {"tok en", "e"},      {"tokenizer", "f"},     {"passwd", "g"},  {"credentialId", 7}};
    EXPECT_EQ(logger.format_line("INFO", "app", "m", fields),
              "2025-03-04T05:06:07.089Z level=INFO category=app message=\"m\" Authorization=\"[REDACTED]\" "
              "X-Api_Token=\"[REDACTED]\" client_secret=\"[REDACTED]\" credentialId=\"[REDACTED]\" "
              "passwd=\"g\" tok_en=\"[REDACTED]\" tokenizer=\"[REDACTED]\" webHook=\"[REDACTED]\"\n");
}

TEST(LogLine, WritesFieldValuesByTheirJsonType) {
    const FakeClock clock = clock_at_example();
    DiagnosticLogger logger("unused.log", clock);
    // Both "a b" and "a_b" become a_b after cleaning, and only the value "second" remains. The
    // empty key is printed as field and stands after f, so the order follows the cleaned names.
    // Nested values are written as compact JSON and then quoted, and strings pass through
    // redaction, which also turns the newline into a blank.
    const json fields{
        {"", "empty key"}, {"a b", "first"}, {"a_b", "second"},      {"n", nullptr},           {"t", true},
        {"i", 3},          {"f", 1.5},       {"o", {{"k", {1, 2}}}}, {"s", "Bearer abc\nnext"}};
    EXPECT_EQ(logger.format_line("INFO", "app", "m", fields),
              "2025-03-04T05:06:07.089Z level=INFO category=app message=\"m\" a_b=\"second\" f=\"1.5\" "
              "field=\"empty key\" i=\"3\" n=\"null\" o=\"{\\\"k\\\":[1,2]}\" s=\"Bearer [REDACTED] next\" "
              "t=\"true\"\n");
}

TEST(LogLine, OnlyAnObjectContributesFields) {
    const FakeClock clock = clock_at_example();
    DiagnosticLogger logger("unused.log", clock);
    // Reference line without fields; an array, a string and a number must each give exactly the
    // same.
    const std::string bare = logger.format_line("INFO", "app", "m", nullptr);
    EXPECT_EQ(logger.format_line("INFO", "app", "m", json::array({1, 2})), bare);
    EXPECT_EQ(logger.format_line("INFO", "app", "m", json("text")), bare);
    EXPECT_EQ(logger.format_line("INFO", "app", "m", json(5)), bare);
}

TEST(ErrorLine, IsMaskedLikeTheLog) {
    std::string written;
    // The callback collects the output. The newline inside the text becomes a blank and one
    // newline is added at the end, so one call yields one line.
    write_error_line([&](std::string_view line) { written += line; },
                     "Could not toggle Kestrelon tray panel: token=abc\nX-Token: def");
    EXPECT_EQ(written, "Could not toggle Kestrelon tray panel: token=[REDACTED] X-Token: [REDACTED]\n");
}

class LogFile : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock = clock_at_example();
    std::vector<std::string> error_lines;
    std::filesystem::path log = dir.path() / "Kestrelon" / "Logs" / "kestrelon.log";
    // Must stay below log, clock and error_lines: members are initialized in the order of their
    // declaration, and the logger is built from the first two while its callback appends to the
    // third.
    DiagnosticLogger logger{log, clock, [this](std::string_view line) { error_lines.emplace_back(line); }};

    // A message that makes the whole line exactly `bytes` long.
    std::string message_for_line_of(std::size_t bytes) {
        // The frame is the line with an empty message, including quotes and newline. Here it has
        // 60 bytes, so a line of 100 needs 40 letters. The argument must not be smaller than the
        // frame, or the unsigned subtraction wraps around.
        const std::size_t frame = logger.format_line("INFO", "app", "", nullptr).size();
        return std::string(bytes - frame, 'm');
    }
    // Creates the folders itself, as it runs before the logger has written anything. The temporary
    // stream closes at the end of its statement, so the full size is on disk when the logger
    // looks.
    void fill(const std::filesystem::path& path, std::size_t bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    }
    // Rotated copies carry a number after the full file name; 1 is the newest.
    std::filesystem::path copy(int index) { return log.string() + "." + std::to_string(index); }
};

TEST_F(LogFile, FirstEntryCreatesTheMissingFolders) {
    logger.write_entry("INFO", "app", "hello");
    EXPECT_EQ(read_text(log), "2025-03-04T05:06:07.089Z level=INFO category=app message=\"hello\"\n");
    EXPECT_TRUE(error_lines.empty());
}

TEST_F(LogFile, ALineThatReachesTheLimitExactlyDoesNotRotate) {
    // Leaves room for exactly 100 bytes, so the next line fills the file to the limit without
    // passing it.
    fill(log, kMaximumLogFileBytes - 100);
    logger.write_entry("INFO", "app", message_for_line_of(100));
    EXPECT_EQ(std::filesystem::file_size(log), kMaximumLogFileBytes);
    EXPECT_FALSE(std::filesystem::exists(copy(1)));
}

TEST_F(LogFile, ALineThatWouldPassTheLimitShiftsTheCopiesFirst) {
    // 2,097,100 plus 100 is 2,097,200, which is 48 bytes over the limit of 2,097,152, so rotation
    // must come before the write.
    fill(log, 2'097'100);
    for (int index = 1; index <= 4; ++index)
        std::ofstream(copy(index)) << "copy " << index;
    logger.write_entry("INFO", "app", message_for_line_of(100));
    // The log starts again with only the new line, and the old content is now copy 1.
    EXPECT_EQ(std::filesystem::file_size(log), 100u);
    EXPECT_EQ(std::filesystem::file_size(copy(1)), 2'097'100u);
    // Each older copy moves up one number and the former copy 4 is dropped. Moving has to begin
    // with the highest number, or a copy would overwrite its neighbour before that one had moved.
    EXPECT_EQ(read_text(copy(2)), "copy 1");
    EXPECT_EQ(read_text(copy(3)), "copy 2");
    EXPECT_EQ(read_text(copy(4)), "copy 3");
    EXPECT_FALSE(std::filesystem::exists(log.string() + ".5"));
}

TEST_F(LogFile, AnEmptyFileTakesALineLargerThanTheLimit) {
    // The file exists with zero bytes, which is a different case from a missing file.
    fill(log, 0);
    logger.write_entry("INFO", "app", std::string(3 * 1024 * 1024, 'a'));
    EXPECT_FALSE(std::filesystem::exists(copy(1)));
    // The message itself is cut to 4,000 characters; the file is not rotated for it.
    EXPECT_GT(std::filesystem::file_size(log), 4000u);
}

TEST_F(LogFile, AFailedWriteGoesToStandardErrorAndNotToTheCaller) {
    std::filesystem::create_directories(dir.path() / "Kestrelon");
    // A regular file with the folder's name makes creating the folder fail whatever rights the
    // user has.
    std::ofstream(dir.path() / "Kestrelon" / "Logs") << "a file where the folder should be";
    logger.write_entry("ERROR", "app", "lost");
    // Has to stop the test on failure, because the next lines read the first element.
    ASSERT_EQ(error_lines.size(), 1u);
    EXPECT_TRUE(error_lines[0].starts_with("Kestrelon diagnostic logging failed: ")) << error_lines[0];
    EXPECT_TRUE(error_lines[0].ends_with("\n"));
}

TEST_F(LogFile, ConcurrentWritersLeaveWholeLines) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        // The writer's number is captured by value, since the loop changes w while the threads
        // run.
        writers.emplace_back([this, w] {
            for (int i = 0; i < 40; ++i)
                logger.write_entry("INFO", "ui",
                                   "writer " + std::to_string(w) + " entry " + std::to_string(i));
        });
    }
    // Joining comes before reading so that all entries are in the file; destroying a thread that
    // is still joinable would end the process.
    for (auto& writer : writers)
        writer.join();
    std::istringstream lines(read_text(log));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Torn or mixed lines would break the start, the end or the count. The order of the
        // writers is left open.
        EXPECT_TRUE(line.starts_with("2025-03-04T05:06:07.089Z level=INFO category=ui message=\"writer "));
        EXPECT_TRUE(line.ends_with("\""));
        ++count;
    }
    // Six writers with 40 entries each.
    EXPECT_EQ(count, 240);
}

TEST(LogInfo, ReportsThePathAndTheFixedLimitsInOrder) {
    const FakeClock clock;
    DiagnosticLogger logger("/x/kestrelon.log", clock);
    // Compares the dumped text because the order counts: path comes before maximumFileBytes, which
    // a JSON object sorted by key would reverse. The size limit is 2 * 1024 * 1024 bytes.
    EXPECT_EQ(logger.info().dump(),
              R"({"path":"/x/kestrelon.log","maximumFileBytes":2097152,"retainedBackups":4})");
}

}  // namespace
