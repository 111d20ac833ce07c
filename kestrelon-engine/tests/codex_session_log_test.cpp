/*
 * Builds small Codex session logs as JSON text, feeds them to the parser line by line and compares
 * the finished turns, each rendered as a line of text, with the expected ones. A turn opens at a
 * turn_context line, gathers usage from token_count lines and closes at task_complete or
 * turn_aborted; the cursor carries that state between lines, so their order matters. The same
 * folding is then checked for raw bytes, escaped spellings and replay without reporting. The last
 * tests use real files in a temporary folder: priming a cursor at an offset, reading what was
 * appended after it, and listing recent logs.
 */
#include "kestrelon/engine/codex_session_log.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escaped_spellings.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "parsed_turn_text.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using testing::turn_texts;

// Lines as Codex writes them, reduced to the fields the folding reads.
std::string meta(const std::string& source_json, const std::string& originator = "codex_cli_rs") {
    // source_json goes in as bare JSON, so a caller passes "cli" with its quotes or a whole object
    // such as {"subagent":{"review":1}}. The originator is wrapped in quotes here and is passed
    // without them.
    return R"({"type":"session_meta","payload":{"id":"s1","originator":")" + originator + R"(","source":)" +
           source_json + "}}";
}
// The default start of 09:00:00 pairs with the 09:00:05 that complete and aborted write, which is
// where dur=5000 in the expected texts comes from. A change to either time moves all those
// durations.
std::string context(const std::string& turn, const std::string& model = "gpt-5",
                    const std::string& effort = "high", const std::string& at = "2025-12-01T09:00:00.000Z") {
    // The arguments are pasted between quotes without escaping. That lets the raw-byte rows put
    // ill-formed UTF-8 straight into a model or effort, but a quote or backslash in an argument
    // would change the JSON.
    return R"({"timestamp":")" + at + R"(","type":"turn_context","payload":{"turn_id":")" + turn +
           R"(","model":")" + model + R"(","effort":")" + effort + R"("}})";
}
std::string tokens(const std::string& usage, const std::string& window = "null") {
    // The 999 in total_token_usage is a decoy: rows expect in=100 for one call, so reading the
    // running total instead of last_token_usage would show up at once. Both arguments are bare
    // JSON, and a window of null leaves ctx= out of the text unless an earlier call of the turn
    // gave one.
    return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":999},)"
           R"("last_token_usage":)" +
           usage + R"(,"model_context_window":)" + window + "}}}";
}
// fields holds bare JSON members without a leading comma, for example "duration_ms":7. The rows
// fix how a duration is found: a stated duration_ms of 1500 beats the 5000 between the timestamps,
// and a completed_at 10.5 seconds after the start gives 10500. A completed_at before the start
// gives no duration at all rather than falling back to 5000.
std::string complete(const std::string& fields, const std::string& at = "2025-12-01T09:00:05.000Z") {
    return R"({"timestamp":")" + at + R"(","type":"event_msg","payload":{"type":"task_complete")" +
           (fields.empty() ? "" : "," + fields) + "}}";
}
// The reason decides the outcome: "Cancelled" and "user_interrupt" end a turn as interrupted,
// while "replaced" and the number 7 end it as aborted. The five-second gap to the start gives
// these turns a duration too.
std::string aborted(const std::string& fields) {
    return R"({"timestamp":"2025-12-01T09:00:05.000Z","type":"event_msg","payload":{"type":"turn_aborted")" +
           (fields.empty() ? "" : "," + fields) + "}}";
}
// The five numbers all differ, so a count that lands in the wrong field changes the expected text.
// Two calls with this usage give in=200, cached=40, out=60, reasoning=10 and total=260.
const std::string kUsage =
    R"({"input_tokens":100,"cached_input_tokens":20,"output_tokens":30,"reasoning_output_tokens":5,"total_tokens":130})";

// One case: the log lines in order and the text of each turn they should report, also in order.
// The name becomes part of the test name, so it must be unique within its suite and made of
// letters, digits or underscores.
struct FoldingRow {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> turns;

    // GoogleTest finds this by argument-dependent lookup and prints the name for a failing row.
    // Without it the parameter would be dumped as raw bytes.
    friend void PrintTo(const FoldingRow& row, std::ostream* out) { *out << row.name; }
};

// The suite name is also used by a plain TEST further down. The rows run as Rows/CodexFolding and
// that one as CodexFolding, so a filter on the bare name misses the rows.
class CodexFolding : public ::testing::TestWithParam<FoldingRow> {};

// One cursor serves a whole row, which is how a row can check effects across turns. In
// ModelAndEffortChangesAgainstThePreviousTurn the first turn has nothing to compare with and
// reports no change, gpt-5 to gpt-5-mini gives changed=model, and high to low then gives
// changed=effort.
TEST_P(CodexFolding, ReportsTheTurnsTheLinesFinish) {
    CodexSessionLogCursor cursor;
    std::vector<ParsedTurn> turns;
    // Lines that cannot be used are part of the rows: broken JSON, a payload of the wrong kind, a
    // context without a turn id or an empty line must leave cursor and turns as they were, so the
    // lines after them still fold normally.
    for (const auto& line : GetParam().lines)
        parse_codex_session_event(line, cursor, Emit::Yes, turns);
    // Comparing the whole list also catches extra turns. When context b follows an unfinished a,
    // just one turn may appear, and with calls=0, because the usage gathered for a must not pass
    // to b.
    EXPECT_EQ(turn_texts(turns), GetParam().turns);
}

// In LatestContextWindowWinsAndCallsAdd the third call has {"output_tokens":1} and a null window:
// it counts as a call, makes out 30+30+1=61 and leaves ctx at 200000. In the clamping row,
// 18446744073709551615 input tokens become 9223372036854775807, and adding 5 more must stay there
// instead of overflowing; -5 and the text "12" count as 0, and 2.9 as 2. A window that large is
// dropped, so no ctx appears. An empty model is kept as empty, while a missing one reads as
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexFolding,
    ::testing::Values(
        FoldingRow{
            "OneTurnWithItsTokensAndStatedDuration",
            {meta(R"("cli")"), context("t1"), tokens(kUsage, "400000"),
             complete(R"("turn_id":"t1","duration_ms":1500)")},
            {"completed gpt-5/high calls=1 in=100 cached=20 write=0 out=30 reasoning=5 total=130 ctx=400000 "
             "dur=1500 cli/primary/codex_cli_rs"}},
        FoldingRow{"TokenCountBeforeAnyTurnAddsNothing",
                   {tokens(kUsage), context("t1"), complete("")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown"}},
        FoldingRow{
            "LatestContextWindowWinsAndCallsAdd",
            {context("t1"), tokens(kUsage, "400000"), tokens(kUsage, "200000"),
             tokens(R"({"output_tokens":1})"), complete("")},
            {"completed gpt-5/high calls=3 in=200 cached=40 write=0 out=61 reasoning=10 total=260 ctx=200000 "
             "dur=5000 unknown/primary/unknown"}},
        FoldingRow{"UsageThatIsNoObjectCountsNoCall",
                   {context("t1"), tokens("[1]", "400000"), complete("")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown"}},
        FoldingRow{
            "FinishNamingAnotherTurnLeavesThePendingOne",
            {context("t1"), complete(R"("turn_id":"t2")"), complete(R"("turnId":"t1","duration_ms":7)")},
            {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=7 "
             "unknown/primary/unknown"}},
        FoldingRow{"AbortReasonsByLetterCase",
                   {context("a"), aborted(R"("reason":"Cancelled")"), context("b"),
                    aborted(R"("reason":"user_interrupt")"), context("c"), aborted(R"("reason":"replaced")"),
                    context("d"), aborted(R"("reason":7)")},
                   {"interrupted gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown",
                    "interrupted gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown",
                    "aborted gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown",
                    "aborted gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown"}},
        FoldingRow{"CompletedAtMeasuresFromTheStart",
                   // 1764579610 is 10 seconds after 09:00:00 on 2025-12-01.
                   {context("t1"), complete(R"("completed_at":1764579610.5)")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=10500 "
                    "unknown/primary/unknown"}},
        FoldingRow{"CompletedAtBeforeTheStartGivesNoDuration",
                   {context("t1"), complete(R"("completed_at":1764579590)")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
                    "unknown/primary/unknown"}},
        FoldingRow{"NegativeStatedDurationIsKept",
                   {context("t1"), complete(R"("duration_ms":-4)")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=-4 "
                    "unknown/primary/unknown"}},
        FoldingRow{"NoStartAndNoStatedDurationGivesNone",
                   {R"({"type":"turn_context","payload":{"turn_id":"t1","model":"gpt-5","effort":"low"}})",
                    complete("")},
                   {"completed gpt-5/low calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
                    "unknown/primary/unknown"}},
        FoldingRow{"SubagentSourceObject",
                   {meta(R"({"subagent":{"review":1}})"), context("t1"), complete("")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "subagent/subagent/codex_cli_rs"}},
        FoldingRow{
            "SourceTextsAreTrimmedAndLowered",
            {meta(R"(" VSCode ")", " codex_vscode "), context("a"), complete(""), meta(R"("appserver")"),
             context("b"), complete(""), meta(R"("mcp")", "  "), context("c"), complete("")},
            {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "vscode/primary/codex_vscode",
             "completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "app_server/primary/codex_cli_rs",
             "completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "unknown/primary/unknown"}},
        FoldingRow{
            "ModelAndEffortChangesAgainstThePreviousTurn",
            {context("a", "gpt-5", "high"), complete(""), context("b", "gpt-5-mini", "high"), complete(""),
             context("c", "gpt-5-mini", "low"), complete("")},
            {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "unknown/primary/unknown",
             "completed gpt-5-mini/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "unknown/primary/unknown changed=model",
             "completed gpt-5-mini/low calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "unknown/primary/unknown changed=effort"}},
        FoldingRow{
            "EffortFallbacksAndMissingModel",
            {R"({"type":"turn_context","payload":{"turnId":"a","reasoning_effort":"minimal"}})", complete(""),
             R"({"type":"turn_context","payload":{"turn_id":"b","model":"","reasoningEffort":"xhigh"}})",
             complete("")},
            {"completed unknown/minimal calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
             "unknown/primary/unknown",
             "completed /xhigh calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
             "unknown/primary/unknown changed=model changed=effort"}},
        FoldingRow{
            "NextTurnContextDropsTheUnfinishedTurn",
            {context("a", "gpt-5", "high"), tokens(kUsage), context("b", "gpt-5", "high"), complete("")},
            {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
             "unknown/primary/unknown"}},
        FoldingRow{
            "TypesSpelledWithEscapesAreStillRead",
            {R"({"type":"turn_\u0063ontext","payload":{"turn_id":"t1","model":"gpt-5","effort":"low"}})",
             R"({"type":"event_msg","payload":{"type":"task\u005fcomplete"}})"},
            {"completed gpt-5/low calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
             "unknown/primary/unknown"}},
        FoldingRow{"BrokenAndForeignLinesChangeNothing",
                   {"{not json", "[1,2]", R"({"type":7})", R"({"type":"response_item","payload":{}})",
                    R"({"type":"turn_context","payload":{"model":"gpt-5"}})",
                    R"({"type":"turn_context","payload":[]})",
                    R"({"type":"event_msg","payload":{"type":"task_complete"}})", ""},
                   {}},
        FoldingRow{
            "HugeNegativeAndFractionalCountsAreClamped",
            {context("t1"),
             tokens(R"({"input_tokens":18446744073709551615,"cached_input_tokens":-5,"output_tokens":2.9,)"
                    R"("reasoning_output_tokens":1e300,"total_tokens":"12"})",
                    "18446744073709551615"),
             tokens(R"({"input_tokens":5})"), complete("")},
            {"completed gpt-5/high calls=2 in=9223372036854775807 cached=0 write=0 out=2 "
             "reasoning=9223372036854775807 total=0 dur=5000 unknown/primary/unknown"}}),
    [](const auto& row) { return row.param.name; });

// Lines as the tail read hands them over, bytes as written: each folds as the same line decoded
// first (ill-formed UTF-8 as U+FFFD) does, so only the lines the skim refuses need decoding.
class CodexRawLines : public ::testing::TestWithParam<FoldingRow> {};

// Each path has its own cursor and its own turns, so a state error in one cannot leak into the
// other and hide a difference.
TEST_P(CodexRawLines, FoldAsTheLinesDecodedFirst) {
    CodexSessionLogCursor raw_cursor;
    CodexSessionLogCursor decoded_cursor;
    std::vector<ParsedTurn> raw_turns;
    std::vector<ParsedTurn> decoded_turns;
    for (const auto& line : GetParam().lines) {
        parse_raw_codex_session_event(line, raw_cursor, Emit::Yes, raw_turns);
        // A fresh string for each line, declared outside the call so that it outlives the parse of
        // whatever decoded_line returns.
        std::string repaired;
        parse_codex_session_event(decoded_line(line, repaired), decoded_cursor, Emit::Yes, decoded_turns);
    }
    // This compares the turns themselves, including fields the text might not show. The check
    // below it pins the result to the expected text, so two paths that are wrong in the same way
    // still fail.
    EXPECT_EQ(raw_turns, decoded_turns);
    EXPECT_EQ(turn_texts(raw_turns), GetParam().turns);
}

// The ill-formed bytes sit in ordinary literals between raw ones because a raw literal would keep
// \xff as four characters. The count of U+FFFD matters: \xff\xfe gives two, and the encoded
// surrogate \xed\xa0\x80 gives three, one for each byte. A bad byte inside a string costs just
// that text, but one after the closing brace makes the line invalid JSON, so its usage is lost and
// calls stays 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexRawLines,
    ::testing::Values(
        FoldingRow{"IllFormedBytesInAModelNameAreReadRepaired",
                   {context("t1", "gpt-\xff\xfe"), tokens(kUsage), complete("")},
                   {"completed gpt-\xef\xbf\xbd\xef\xbf\xbd/high calls=1 in=100 cached=20 write=0 out=30 "
                    "reasoning=5 total=130 dur=5000 unknown/primary/unknown"}},
        FoldingRow{
            "CutSequenceAndEncodedSurrogateInAnEffort",
            {context("t1", "gpt-5", "hi\xe2\x82"), context("t2", "gpt-5", "\xed\xa0\x80"), complete("")},
            {"completed gpt-5/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd calls=0 in=0 cached=0 write=0 out=0 "
             "reasoning=0 total=0 dur=5000 unknown/primary/unknown"}},
        FoldingRow{"IllFormedBulkLineBetweenEventsChangesNothing",
                   {context("t1"),
                    R"({"type":"response_item","payload":{"type":"function_call_output","output":"ok )"
                    "\xc3\x28 \xf0\x9f"
                    R"( token_count"}})",
                    tokens(kUsage), complete("")},
                   {"completed gpt-5/high calls=1 in=100 cached=20 write=0 out=30 reasoning=5 total=130 "
                    "dur=5000 unknown/primary/unknown"}},
        FoldingRow{"IllFormedByteOutsideAStringLosesTheLine",
                   {context("t1"), tokens(kUsage) + "\xff", complete("")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown"}},
        FoldingRow{"WordCutByAnIllFormedByteIsNoWord",
                   {context("t1"),
                    R"({"type":"event_msg","payload":{"type":"token)"
                    "\x80"
                    R"(count","info":{"last_token_usage":)" +
                        kUsage + "}}}",
                    complete("")},
                   {"completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 dur=5000 "
                    "unknown/primary/unknown"}},
        FoldingRow{"EscapedWordBesideIllFormedBytes",
                   {R"({"timestamp":"2025-12-01T09:00:00.000Z","type":"turn_\u0063ontext","payload":)"
                    R"({"turn_id":"t1","model":"m)"
                    "\xfe"
                    R"(","effort":"low"}})",
                    complete("")},
                   {"completed m\xef\xbf\xbd/low calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
                    "dur=5000 unknown/primary/unknown"}}),
    [](const auto& row) { return row.param.name; });

// A line that changes a cursor is read however JSON spells its words: each row names the line that
// matters and the word it holds, and every escaped spelling of that word folds as the plain line
// does, while leaving the line out would fold differently.
std::vector<std::string> codex_fold(const std::vector<std::string>& lines) {
    // A new cursor for each call keeps the folds independent, so results for different spellings
    // of the same log can be compared.
    CodexSessionLogCursor cursor;
    std::vector<ParsedTurn> turns;
    for (const auto& line : lines)
        parse_codex_session_event(line, cursor, Emit::Yes, turns);
    return turn_texts(turns);
}

// The row type comes from the shared helper, so this suite supplies just the Codex lines and the
// fold function.
class CodexSpelledLine : public ::testing::TestWithParam<testing::SpelledLineRow> {};

TEST_P(CodexSpelledLine, IsReadInEverySpellingOfItsWords) {
    testing::expect_read_in_every_spelling(GetParam(), codex_fold);
}

// The number is the zero-based index of the line under test, and the word must occur in that line.
// Each row needs a line whose loss shows in the result: without session_meta the source turns from
// exec to unknown, without token_count calls drops from 1 to 0, and without the other three no
// turn is reported. Inserting a line before the tested one means moving its index.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexSpelledLine,
    ::testing::Values(
        testing::SpelledLineRow{
            "SessionMeta", {meta(R"("exec")"), context("t1"), complete("")}, 0, "session_meta"},
        testing::SpelledLineRow{"TurnContext", {context("t1"), complete("")}, 0, "turn_context"},
        testing::SpelledLineRow{
            "TokenCount", {context("t1"), tokens(kUsage), complete("")}, 1, "token_count"},
        testing::SpelledLineRow{"TaskComplete", {context("t1"), complete("")}, 1, "task_complete"},
        testing::SpelledLineRow{"TurnAborted", {context("t1"), aborted("")}, 1, "turn_aborted"}),
    [](const auto& row) { return row.param.name; });

// Replay has to update the state that later turns are compared with, while keeping the replayed
// turns out of the output.
TEST(CodexFolding, ReplayedLinesMoveTheLastModelWithoutReportingTurns) {
    CodexSessionLogCursor cursor;
    std::vector<ParsedTurn> turns;
    // The braces build a temporary list of strings that the range-for keeps alive for the whole
    // loop, so the reference to each line stays valid.
    for (const auto& line : {context("a", "gpt-5", "high"), complete("")})
        parse_codex_session_event(line, cursor, Emit::No, turns);
    EXPECT_TRUE(turns.empty());
    // The finished turn still moved last_model although nothing was reported. Without that, the
    // first turn after a replay would have nothing to compare with.
    EXPECT_EQ(cursor.last_model, "gpt-5");

    // The same cursor goes on, now reporting. o3 differs from the replayed gpt-5 and the effort
    // stays high, so exactly one of the two change flags may be set.
    for (const auto& line : {context("b", "o3", "high"), complete("")})
        parse_codex_session_event(line, cursor, Emit::Yes, turns);
    // An assertion rather than an expectation, because indexing turns[0] on an empty vector would
    // be undefined behaviour.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_TRUE(turns[0].model_changed);
    EXPECT_FALSE(turns[0].reasoning_effort_changed);
}

// usage is a whole JSON object whose count, if present, sits under the key "n", which is the key
// the test asks for.
struct TokenCountRow {
    std::string name;
    std::string usage;
    std::int64_t count;

    friend void PrintTo(const TokenCountRow& row, std::ostream* out) { *out << row.name; }
};

class CodexTokenCount : public ::testing::TestWithParam<TokenCountRow> {};

TEST_P(CodexTokenCount, ClampsToTheSigned64BitRange) {
    EXPECT_EQ(read_token_count(json::parse(GetParam().usage), "n"), GetParam().count);
}

// A missing key or a text gives 0, even when the text holds digits. Fractions are cut toward zero,
// so 41.99 is 41. 9223372036854775808 is one above the signed maximum and 1e19 is above it as a
// floating-point number, so they cover the upper limit for both ways JSON stores a number.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexTokenCount,
    ::testing::Values(TokenCountRow{"Missing", "{}", 0}, TokenCountRow{"Text", R"({"n":"5"})", 0},
                      TokenCountRow{"Plain", R"({"n":42})", 42}, TokenCountRow{"Negative", R"({"n":-42})", 0},
                      TokenCountRow{"AboveSigned", R"({"n":9223372036854775808})", 9223372036854775807},
                      TokenCountRow{"Fraction", R"({"n":41.99})", 41},
                      TokenCountRow{"NegativeFraction", R"({"n":-0.5})", 0},
                      TokenCountRow{"HugeFraction", R"({"n":1e19})", 9223372036854775807}),
    [](const auto& row) { return row.param.name; });

// A Codex log whose earlier turns must not count after the cursor was primed on it.
std::string earlier_session() {
    // Turn a is finished and turn b is left open on purpose. The text ends with a newline, so its
    // size is a line boundary and can serve as the baseline offset.
    return meta(R"("exec")", "codex_exec") + "\n" + context("a", "gpt-5", "medium") + "\n" + tokens(kUsage) +
           "\n" + complete("") + "\n" + context("b", "gpt-5", "medium") + "\n" + tokens(kUsage) + "\n";
}

TEST(CodexPriming, KeepsTheSessionTextsAndLastTurnButNoPendingTurn) {
    test_support::TempDir dir;
    // Kept in a variable because its size is the baseline and the file is later rewritten with the
    // same bytes in front. A different prefix would make the cursor's offset point into the middle
    // of a line.
    const std::string text = earlier_session();
    auto path = dir.write("rollout.jsonl", text);
    auto file = platform::SharedReadFile::open(path);
    ASSERT_TRUE(file);

    // Priming stops at the given offset, here the whole file as it stands.
    auto cursor = prime_codex_cursor(*file, text.size());
    ASSERT_TRUE(cursor) << cursor.error().message;
    EXPECT_EQ(cursor->position.offset, text.size());
    EXPECT_EQ(cursor->session_source, "exec");
    EXPECT_EQ(cursor->client_originator, "codex_exec");
    // This comes from turn a, the finished one. Turn b had also opened and gathered usage, but the
    // next check shows that it is dropped.
    EXPECT_EQ(cursor->last_model, "gpt-5");
    EXPECT_FALSE(cursor->pending);

    // The turn that was running at the baseline finishes: it began before the baseline, so the
    // finishing event finds no pending turn. The next turn counts and compares with the last one.
    dir.write("rollout.jsonl",
              text + complete("") + "\n" + context("c", "gpt-5", "high") + "\n" + complete("") + "\n");
    std::vector<ParsedTurn> turns;
    // Much smaller than any line appended here, so each line arrives in several pieces and the
    // reader has to join them.
    std::array<char, 64> buffer{};
    // Reads through the handle opened before the file grew, starting at the cursor's offset. The
    // append must be visible there, or no turn would be found.
    ASSERT_TRUE(read_codex_session_tail(*file, *cursor, Emit::Yes, turns, buffer));
    // The source and originator come from the session_meta line before the baseline, which is not
    // read again. The effort went from medium in turn a to high in turn c, while the model stayed
    // gpt-5, so changed=effort stands alone.
    EXPECT_EQ(turn_texts(turns),
              (std::vector<std::string>{
                  "completed gpt-5/high calls=0 in=0 cached=0 write=0 out=0 reasoning=0 total=0 "
                  "dur=5000 exec/primary/codex_exec changed=effort"}));
}

TEST(CodexPriming, ReadsOnlyTheHeadAndTheLastHalfMebibyteOfALargeFile) {
    test_support::TempDir dir;
    // The session_meta line is read from the head; a turn that finished in the skipped middle is
    // never replayed, so there is no last model to compare with.
    std::string text =
        meta(R"("cli")") + "\n" + context("a", "early-model", "low") + "\n" + complete("") + "\n";
    // One valid log line of a little over 1000 bytes whose type does not affect the folding, so
    // the padding adds size and nothing else.
    const std::string filler =
        R"({"type":"response_item","payload":{"text":")" + std::string(1000, 'x') + "\"}}\n";
    // At twice the tail size, the last kPrimeTailBytes hold nothing but filler, and the finished
    // turn lies far in front of them. A shorter file could bring that turn back into the tail and
    // give the cursor a last model.
    while (text.size() < 2 * kPrimeTailBytes)
        text += filler;
    auto path = dir.write("rollout.jsonl", text);
    auto file = platform::SharedReadFile::open(path);

    auto cursor = prime_codex_cursor(*file, text.size());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->session_source, "cli");
    // Turn a directly follows the session_meta line, so this also shows that the head supplies the
    // session texts but not the turns.
    EXPECT_EQ(cursor->last_model, std::nullopt);
    // The offset is the requested end even though the middle was not read, so a later tail read
    // starts with new lines.
    EXPECT_EQ(cursor->position.offset, text.size());
}

TEST(CodexListing, ListsJsonlFilesUpToFourFoldersDeepWrittenInTheLastFourteenDays) {
    test_support::TempDir dir;
    const auto root = dir.path() / "sessions";
    // The files can be empty because the listing goes by place, name and write time. The ones
    // below sit on either side of a rule: a/b/c/d is four folders deep and is listed, e makes it
    // five. To std::filesystem the name .jsonl is a stem without an extension, and .JSONL fails
    // because the match is case-sensitive.
    dir.write("sessions/2025/12/01/rollout-a.jsonl", "");
    dir.write("sessions/a/b/c/d/four-deep.jsonl", "");
    dir.write("sessions/a/b/c/d/e/five-deep.jsonl", "");
    dir.write("sessions/2025/12/01/notes.json", "");
    dir.write("sessions/2025/12/01/.jsonl", "");
    dir.write("sessions/2025/12/01/upper.JSONL", "");
    auto old = dir.write("sessions/2025/11/01/rollout-old.jsonl", "");
    // Taken once, so both altered write times and the limit passed to the listing refer to the
    // same moment.
    const auto now = std::chrono::file_clock::now();
    // Set after the write, since writing stamps the file with the current time. Fifteen and
    // thirteen days leave a full day on each side of the fourteen-day limit, so rounding to
    // seconds cannot tip the result.
    std::filesystem::last_write_time(old, now - std::chrono::hours(24 * 15));
    // The folder date is just a name. This file is listed for its write time of 13 days ago,
    // whatever the date in its path.
    auto recent = dir.write("sessions/2025/11/02/rollout-recent.jsonl", "");
    std::filesystem::last_write_time(recent, now - std::chrono::hours(24 * 13));

    // The epoch of file_clock is left to the implementation, so the time is converted to the
    // system clock before it is counted as seconds since 1970.
    const auto now_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::file_clock::to_sys(now).time_since_epoch())
                                       .count());
    auto files = list_codex_session_files(root, now_seconds);
    ASSERT_TRUE(files) << files.error().message;
    // Comparing vectors checks the order as well: the paths come back sorted, with 2025/11 before
    // 2025/12 before a, although the recent file was created last.
    EXPECT_EQ(*files, (std::vector<std::filesystem::path>{root / "2025/11/02/rollout-recent.jsonl",
                                                          root / "2025/12/01/rollout-a.jsonl",
                                                          root / "a/b/c/d/four-deep.jsonl"}));

    // A folder that does not exist gives an empty list and no error, so a machine without any
    // Codex sessions is an ordinary case for the caller.
    auto missing = list_codex_session_files(dir.path() / "nowhere", now_seconds);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace kestrelon::engine
