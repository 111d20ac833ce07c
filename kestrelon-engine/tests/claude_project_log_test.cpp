/*
 * Folds hand-built Claude session lines into turns and compares these with one-line texts. Lines
 * go one at a time through a cursor that carries the pending turn, the entrypoint and the last
 * model onward, so the order of lines in a row decides its outcome. Further suites check that raw
 * bytes fold like decoded lines and that words spelled with JSON escapes are still read. The
 * remaining tests cover the role taken from a path, priming a cursor at a baseline before reading
 * the tail behind it, and listing the project files.
 */
#include "kestrelon/engine/claude_project_log.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escaped_spellings.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "parsed_turn_text.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using testing::turn_texts;

// Lines as Claude Code writes them, reduced to the fields the folding reads.
std::string prompt(const std::string& content_json = R"("hello")",
                   const std::string& at = "2025-12-01T09:00:00.000Z", const std::string& extra = "") {
    // The content is pasted in as JSON, so a text must bring its own quotes while a list is passed
    // as it is. The extra part lands behind the message inside the outer object and therefore has
    // to begin with a comma.
    return R"({"type":"user","entrypoint":"cli","timestamp":")" + at +
           R"(","message":{"role":"user","content":)" + content_json + "}" + extra + "}";
}
// As in prompt(), stop, usage and extra are pasted as JSON: the default stop is the bare word
// null, and a stop reason needs quotes. The default time is three seconds after that of prompt(),
// which is where the many dur=3000 in the expected texts come from.
std::string reply(const std::string& id, const std::string& model, const std::string& usage,
                  const std::string& stop = "null", const std::string& at = "2025-12-01T09:00:03.000Z",
                  const std::string& extra = "") {
    return R"({"type":"assistant","entrypoint":"cli","timestamp":")" + at + R"(","uuid":"u-)" + id +
           R"(","message":{"id":")" + id + R"(","model":")" + model + R"(","stop_reason":)" + stop +
           R"(,"usage":)" + usage + "}" + extra + "}";
}
// A reply that finishes its turn, at the default time of reply().
std::string end_turn(const std::string& id, const std::string& model, const std::string& usage) {
    return reply(id, model, usage, R"("end_turn")");
}
// Expected texts count both cache figures as input: in = 10 + 5 + 2 = 17, and total = 17 + 20 =
// 37. Two messages with this usage double everything, giving in=34 and total=74.
const std::string kUsage =
    R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":20})";
// For rows where the counts do not matter. The message is still counted, so such turns show
// calls=1 with zero tokens.
const std::string kNoUsage = R"({"output_tokens":0})";

// One script of log lines with the turns it should finish. A row that expects no turns is
// meaningful too: it shows that its lines neither opened nor closed anything that gets reported.
struct FoldingRow {
    std::string name;
    std::vector<std::string> lines;
    // Texts in the form turn_texts gives. Parts that are not known are left out: dur is missing
    // when the closing reply has no timestamp, and configured is missing when no model was found.
    std::vector<std::string> turns;
    // Last, with a default, so that only the row for a subagent log has to name it. That role
    // makes both the source and the role of the turn read "subagent", although its lines say
    // "cli".
    std::string path_role = "primary";

    friend void PrintTo(const FoldingRow& row, std::ostream* out) { *out << row.name; }
};

// A turn opens with a real prompt and is reported in one of three ways: a reply with the stop
// reason end_turn completes it, a turn_duration note completes it, or another prompt after at
// least one reply interrupts it. A second prompt before any reply just replaces the first. Tool
// results, meta lines, blank text and empty lists are no prompts, so a reply that follows only
// such lines reports nothing.
class ClaudeFolding : public ::testing::TestWithParam<FoldingRow> {};

// Lines that repeat a message id are merged by taking the largest value of each count. With
// outputs of 10, 25 and 25 and an input of 3 on the second line only, the turn has calls=1, in=3,
// out=25 and total=28. Adding across different messages stops at 9223372036854775807 instead of
// wrapping round, and negative, fractional, textual or too large counts become zero.
TEST_P(ClaudeFolding, ReportsTheTurnsTheLinesFinish) {
    // A new cursor for each row, so no pending turn, entrypoint or last model leaks in from
    // another row.
    ClaudeSessionLogCursor cursor;
    cursor.path_role = GetParam().path_role;
    std::vector<ParsedTurn> turns;
    // Finished turns are appended to the same vector; a line that finishes none leaves it as it
    // was.
    for (const auto& line : GetParam().lines)
        parse_claude_session_line(line, cursor, Emit::Yes, turns);
    EXPECT_EQ(turn_texts(turns), GetParam().turns);
}

// Durations run from the prompt to the closing line: a prompt at second 0 interrupted at second 9
// gives 9000, and a replacing prompt at second 2 with its end at second 3 gives 1000. A
// turn_duration of 5000 overrides the timestamps, while the invalid -1 falls back to them, giving
// 60000 for one minute. With two models in one turn the text says "mixed" without a change mark;
// the following turn, purely claude-b, carries changed=model.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeFolding,
    ::testing::Values(
        FoldingRow{
            "PromptToEndOfTurn",
            {prompt(), end_turn("m1", "claude-sonnet-4-5", kUsage)},
            {"completed claude-sonnet-4-5/unknown configured=unknown calls=1 in=17 cached=5 write=2 out=20 "
             "reasoning=0 total=37 dur=3000 cli/primary/unknown"}},
        FoldingRow{"LinesOfOtherKindsBetweenChangeNothing",
                   {prompt(), R"({"type":"file-history-snapshot","snapshot":{"files":{}}})",
                    R"({"type":"summary","summary":"Fix the build","leafUuid":"x"})",
                    end_turn("m1", "claude-x", kNoUsage)},
                   {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 "
                    "reasoning=0 total=0 dur=3000 cli/primary/unknown"}},
        FoldingRow{
            "WordsSpelledWithEscapesAreStillRead",
            {R"({"type":"\u0075ser","\u0065ntrypoint":"vscode","timestamp":"2025-12-01T09:00:00.000Z",)"
             R"("message":{"content":"hi"}})",
             R"({"type":"\u0061ssistant","timestamp":"2025-12-01T09:00:02.000Z","message":{"id":"m1",)"
             R"("model":"claude-x","stop_reason":"end_turn","usage":{"output_tokens":1}}})"},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=1 "
             "reasoning=0 total=1 dur=2000 vscode/primary/unknown"}},
        FoldingRow{
            "RepeatedMessageIdsCountOnceWithTheLargestValues",
            {prompt(), reply("m1", "claude-x", R"({"output_tokens":10})"),
             reply("m1", "claude-x", R"({"output_tokens":25,"input_tokens":3})"),
             end_turn("m1", "claude-x", R"({"output_tokens":25})")},
            {"completed claude-x/unknown configured=unknown calls=1 in=3 cached=0 write=0 out=25 reasoning=0 "
             "total=28 dur=3000 cli/primary/unknown"}},
        FoldingRow{"SyntheticRepliesAddNothing",
                   {prompt(), end_turn("m1", "<synthetic>", kUsage)},
                   {"completed unknown/unknown calls=0 in=0 cached=0 write=0 out=0 reasoning=0 "
                    "total=0 dur=3000 cli/primary/unknown"}},
        FoldingRow{
            "TwoModelsAreMixedAndLeaveTheLastModel",
            {prompt(), end_turn("a", "claude-a", kNoUsage), prompt(), reply("b", "claude-a", kNoUsage),
             end_turn("c", "claude-b", kNoUsage), prompt(), end_turn("d", "claude-b", kNoUsage)},
            {"completed claude-a/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 cli/primary/unknown",
             "completed mixed/unknown configured=unknown calls=2 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 cli/primary/unknown",
             "completed claude-b/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 cli/primary/unknown changed=model"}},
        FoldingRow{"ToolResultsAreNoPromptButASecondPromptInterrupts",
                   {prompt(), reply("m1", "claude-x", kUsage),
                    prompt(R"([{"type":"tool_result","content":"ok"}])", "2025-12-01T09:00:04.000Z"),
                    reply("m2", "claude-x", kUsage),
                    prompt(R"([{"type":"text","text":"stop"}])", "2025-12-01T09:00:09.000Z")},
                   {"interrupted claude-x/unknown configured=unknown calls=2 in=34 cached=10 write=4 out=40 "
                    "reasoning=0 total=74 dur=9000 cli/primary/unknown"}},
        FoldingRow{
            "APromptBeforeAnyReplyReplacesTheTurnWithoutARecord",
            {prompt(R"("first")"), prompt(R"("second")", "2025-12-01T09:00:02.000Z"),
             end_turn("m1", "claude-x", kNoUsage)},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=1000 cli/primary/unknown"}},
        FoldingRow{"MetaLinesBlankTextAndEmptyListsAreNoPrompts",
                   {prompt(R"("hi")", "2025-12-01T09:00:00.000Z", R"(,"isMeta":true)"), prompt(R"(" \n ")"),
                    prompt("[]"), prompt("{}"), end_turn("m1", "claude-x", kUsage)},
                   {}},
        FoldingRow{
            "TurnDurationNoteWinsOverTimestamps",
            {prompt(), reply("m1", "claude-x", kNoUsage),
             R"({"type":"system","subtype":"turn_duration","durationMs":5000,"timestamp":"2025-12-01T09:01:00Z"})",
             prompt(), reply("m2", "claude-x", kNoUsage),
             R"({"type":"system","subtype":"turn_duration","durationMs":-1,"timestamp":"2025-12-01T09:01:00Z"})"},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=5000 cli/primary/unknown",
             "completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=60000 cli/primary/unknown"}},
        FoldingRow{
            "SubagentFolderMakesEveryTurnASubagentTurn",
            {prompt(), end_turn("m1", "claude-x", kNoUsage)},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 subagent/subagent/unknown"},
            "subagent"},
        FoldingRow{
            "SidechainRepliesMarkTheTurn",
            {prompt(), reply("m1", "claude-x", kNoUsage, R"("end_turn")", "2025-12-01T09:00:03.000Z",
                             R"(,"isSidechain":true)")},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 subagent/subagent/unknown"}},
        FoldingRow{
            "EntrypointsAreMappedAndSdkCliIsUnknown",
            {R"({"entrypoint":" VSCode "})", prompt(), end_turn("m1", "claude-x", kNoUsage),
             R"({"type":"progress","entrypoint":"sdk-cli"})",
             R"({"type":"user","entrypoint":"sdk-cli","message":{"content":"go"}})",
             R"({"type":"assistant","message":{"id":"m2","model":"claude-x","stop_reason":"end_turn","usage":{}}})"},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 cli/primary/unknown",
             "completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 unknown/primary/unknown"}},
        FoldingRow{
            "EffortFromOutputConfigElseMessage",
            {prompt(),
             R"({"type":"assistant","message":{"id":"m1","model":"claude-x","output_config":{"effort":"high"},"usage":{}}})",
             R"({"type":"assistant","message":{"id":"m1","model":"claude-x","effort":"low","usage":{},"stop_reason":"end_turn"}})",
             prompt(),
             R"({"type":"assistant","message":{"id":"m2","output_config":{"effort":3},"effort":"low","usage":{},"stop_reason":"end_turn"}})"},
            {"completed claude-x/high configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 cli/primary/unknown",
             "completed unknown/unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 cli/primary/unknown"}},
        FoldingRow{
            "UsageWithoutAnIdIsSkippedButStillEndsTheTurn",
            {prompt(),
             R"({"type":"assistant","message":{"model":"claude-x","usage":{"output_tokens":5},"stop_reason":"end_turn"}})"},
            {"completed unknown/unknown calls=0 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 cli/primary/unknown"}},
        FoldingRow{
            "OddCountsCountAsZero",
            {prompt(),
             end_turn(
                 "m1", "claude-x",
                 R"({"input_tokens":-3,"cache_read_input_tokens":1.5,"output_tokens":18446744073709551615,"cache_creation_input_tokens":"9"})")},
            {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 reasoning=0 "
             "total=0 dur=3000 cli/primary/unknown"}},
        FoldingRow{
            "HugeCountsSaturate",
            {prompt(),
             reply("m1", "claude-x",
                   R"({"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})"),
             end_turn("m2", "claude-x", R"({"input_tokens":1})")},
            {"completed claude-x/unknown configured=unknown calls=2 in=9223372036854775807 cached=0 write=0 "
             "out=9223372036854775807 reasoning=0 total=9223372036854775807 dur=3000 cli/primary/unknown"}},
        FoldingRow{"RepliesWithoutAPromptAndBrokenLinesChangeNothing",
                   {end_turn("m1", "claude-x", kUsage), "{broken", "[]", R"({"type":"summary"})"},
                   {}}),
    [](const auto& row) { return row.param.name; });

// Lines as the tail read hands them over, bytes as written: each folds as the same line decoded
// first (ill-formed UTF-8 as U+FFFD) does, so only the lines the skim refuses need decoding.
class ClaudeRawLines : public ::testing::TestWithParam<FoldingRow> {};

// Each line is folded along two paths with separate cursors and turn lists, so that neither path
// can influence the other and the results can be compared at the end.
TEST_P(ClaudeRawLines, FoldAsTheLinesDecodedFirst) {
    ClaudeSessionLogCursor raw_cursor;
    ClaudeSessionLogCursor decoded_cursor;
    std::vector<ParsedTurn> raw_turns;
    std::vector<ParsedTurn> decoded_turns;
    for (const auto& line : GetParam().lines) {
        parse_raw_claude_session_line(line, raw_cursor, Emit::Yes, raw_turns);
        std::string repaired;
        // The reference path: the line is decoded first, then folded by the function the other
        // suites test.
        parse_claude_session_line(decoded_line(line, repaired), decoded_cursor, Emit::Yes, decoded_turns);
    }
    EXPECT_EQ(raw_turns, decoded_turns);
    // The entrypoint is compared on its own because a difference left in the cursor after the last
    // finished turn would not show in the turns.
    EXPECT_EQ(raw_cursor.entrypoint, decoded_cursor.entrypoint);
    // Agreement alone would also hold if both paths were wrong in the same way, so the raw result
    // is checked against the row's text as well.
    EXPECT_EQ(turn_texts(raw_turns), GetParam().turns);
}

// The bytes come from ordinary literals, since a raw literal would keep \x as plain characters.
// The byte ff in a model name turns into ef bf bd, the UTF-8 form of U+FFFD. The overlong pair c0
// af is not blank after repair, so it still counts as a prompt. In the last row fe stands before
// the opening brace, where even its replacement is no JSON; that line is lost, and the turn ends
// with m2 and claude-y.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeRawLines,
    ::testing::Values(
        FoldingRow{"IllFormedBytesInAModelNameAreReadRepaired",
                   {prompt(), end_turn("m1", "claude-\xff", kUsage)},
                   {"completed claude-\xef\xbf\xbd/unknown configured=unknown calls=1 in=17 cached=5 write=2 "
                    "out=20 reasoning=0 total=37 dur=3000 cli/primary/unknown"}},
        FoldingRow{"PromptOfIllFormedBytesStillAsks",
                   {prompt("\"\xc0\xaf\""), end_turn("m1", "claude-x", kNoUsage)},
                   {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 "
                    "reasoning=0 total=0 dur=3000 cli/primary/unknown"}},
        FoldingRow{"IllFormedToolResultChangesNothing",
                   {prompt(),
                    prompt(R"([{"type":"tool_result","content":"out )"
                           "\xed\xbf\xbf \xf4\x90\x80\x80"
                           R"("}])"),
                    end_turn("m1", "claude-x", kNoUsage)},
                   {"completed claude-x/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 "
                    "reasoning=0 total=0 dur=3000 cli/primary/unknown"}},
        FoldingRow{
            "IllFormedByteOutsideAStringLosesTheLine",
            {prompt(), "\xfe" + end_turn("m1", "claude-x", kNoUsage), end_turn("m2", "claude-y", kNoUsage)},
            {"completed claude-y/unknown configured=unknown calls=1 in=0 cached=0 write=0 out=0 "
             "reasoning=0 total=0 dur=3000 cli/primary/unknown"}}),
    [](const auto& row) { return row.param.name; });

// A line that changes a cursor is read however JSON spells its words: each row names the line that
// matters and the word it holds, and every escaped spelling of that word folds as the plain line
// does, while leaving the line out would fold differently. The lines hold no other word that would
// have them read anyway.
std::vector<std::string> claude_fold(const std::vector<std::string>& lines) {
    // The cursor is local, so each call folds its lines from scratch. Comparing one spelling with
    // another depends on that.
    ClaudeSessionLogCursor cursor;
    cursor.path_role = "primary";
    std::vector<ParsedTurn> turns;
    for (const auto& line : lines)
        parse_claude_session_line(line, cursor, Emit::Yes, turns);
    return turn_texts(turns);
}

// The row type comes from the shared spelling helpers, which take the folding as a function.
class ClaudeSpelledLine : public ::testing::TestWithParam<testing::SpelledLineRow> {};

TEST_P(ClaudeSpelledLine, IsReadInEverySpellingOfItsWords) {
    // Hands over claude_fold rather than a finished result, because the helper has to fold the
    // lines again for each spelling.
    testing::expect_read_in_every_spelling(GetParam(), claude_fold);
}

// Unlike prompt(), this names no entrypoint. In the Entrypoint row only the separate first line
// can then supply "vscode"; a prompt with its own "cli" would hide that the line was missed.
const std::string kBarePrompt =
    R"({"type":"user","timestamp":"2025-12-01T09:00:00.000Z","message":{"content":"hi"}})";
// Names no entrypoint either, and completes the turn by itself through its stop reason.
const std::string kBareEnd =
    R"({"type":"assistant","timestamp":"2025-12-01T09:00:02.000Z","message":{"id":"m1","model":"claude-x",)"
    R"("stop_reason":"end_turn","usage":{"output_tokens":1}}})";
// Has no stop reason, so the turn stays open and only the turn_duration note in the last row can
// finish it.
const std::string kBareReply =
    R"({"type":"assistant","message":{"id":"m1","model":"claude-x","usage":{"output_tokens":1}}})";

// The number is the index of the line under test, and the last string is the word to respell in
// it. Dropping that line changes the outcome each time: without the prompt no turn opens, without
// the reply or the note it does not finish, and without the entrypoint line the source is no
// longer "vscode".
INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeSpelledLine,
    ::testing::Values(
        testing::SpelledLineRow{
            "Entrypoint", {R"({"entrypoint":"vscode"})", kBarePrompt, kBareEnd}, 0, "entrypoint"},
        testing::SpelledLineRow{"UserPrompt", {kBarePrompt, kBareEnd}, 0, "user"},
        testing::SpelledLineRow{"AssistantReply", {kBarePrompt, kBareEnd}, 1, "assistant"},
        testing::SpelledLineRow{
            "TurnDuration",
            {kBarePrompt, kBareReply, R"({"type":"system","subtype":"turn_duration","durationMs":1234})"},
            2,
            "turn_duration"}),
    [](const auto& row) { return row.param.name; });

TEST(ClaudePathRole, SubagentFoldersAnywhereInThePath) {
    // The folder name has to match as a whole path component: "subagents" counts, while
    // "subagents-old" in the last check leaves the role at primary.
    EXPECT_EQ(claude_path_role("/h/.claude/projects/-repo/s1/subagents/agent-1.jsonl"), "subagent");
    EXPECT_EQ(claude_path_role("/h/.claude/projects/-repo/s1.jsonl"), "primary");
    EXPECT_EQ(claude_path_role("/h/.claude/projects/-repo/subagents-old/a.jsonl"), "primary");
}

TEST(ClaudePriming, TakesTheEntrypointFromTheHeadAndTheLastModelFromTheTail) {
    test_support::TempDir dir;
    // One finished turn by claude-x, followed by a turn that claude-y has answered but not ended.
    const std::string text = prompt() + "\n" + end_turn("m1", "claude-x", kUsage) + "\n" + prompt() + "\n" +
                             reply("m2", "claude-y", kUsage) + "\n";
    auto path = dir.write("projects/-repo/s1.jsonl", text);
    auto file = platform::SharedReadFile::open(path);
    // The text's length is the baseline: what lies before it only prepares the cursor, and reading
    // goes on from there.
    auto cursor = prime_claude_cursor(*file, text.size());
    ASSERT_TRUE(cursor) << cursor.error().message;
    EXPECT_EQ(cursor->entrypoint, "cli");
    // The model of the last finished turn; claude-y does not count, as its turn is still running.
    EXPECT_EQ(cursor->last_model, "claude-x");
    // The running turn is not carried over, so it cannot be reported later with only part of its
    // calls.
    EXPECT_FALSE(cursor->pending);
    EXPECT_EQ(cursor->position.offset, text.size());

    // The turn running at the baseline ends after it: its end finds no pending turn.
    dir.write("projects/-repo/s1.jsonl", text + end_turn("m2", "claude-y", kUsage) + "\n");
    std::vector<ParsedTurn> turns;
    // Far shorter than the appended line, so the line cannot fit into the buffer whole.
    std::array<char, 32> buffer{};
    ASSERT_TRUE(read_claude_session_tail(*file, *cursor, turns, buffer));
    EXPECT_TRUE(turns.empty());
}

TEST(ClaudePriming, WithoutAnyEntrypointTheTailDecidesAndTurnsShowUnknown) {
    test_support::TempDir dir;
    // A single prompt without an entrypoint, so neither the head nor the tail has one to offer.
    const std::string text = R"({"type":"user","message":{"content":"hi"}})"
                             "\n";
    auto path = dir.write("s1.jsonl", text);
    auto file = platform::SharedReadFile::open(path);
    auto cursor = prime_claude_cursor(*file, text.size());
    ASSERT_TRUE(cursor);
    // Not finding an entrypoint is no error: priming succeeds and leaves the field empty.
    EXPECT_EQ(cursor->entrypoint, "");

    std::vector<ParsedTurn> turns;
    // Priming hands over no running turn, so a new prompt has to open one before the reply can end
    // it. This prompt names no entrypoint and leaves the field empty.
    parse_claude_session_line(R"({"type":"user","message":{"content":"go"}})", *cursor, Emit::Yes, turns);
    parse_claude_session_line(end_turn("m1", "claude-x", kNoUsage), *cursor, Emit::Yes, turns);
    // Fatal, because the element is accessed next.
    ASSERT_EQ(turns.size(), 1u);
    // The reply line carried "cli", so the turn it ends shows it.
    EXPECT_EQ(turns[0].session_source, "cli");
}

TEST(ClaudeListing, SkipsOrphanedNamesAndListsSubagentConversations) {
    test_support::TempDir dir;
    const auto root = dir.path() / "projects";
    // The files are empty, so the listing can only go by their paths and names, not by what they
    // contain.
    dir.write("projects/-repo/s1.jsonl", "");
    // Differs from a normal log only by the ".orphaned-" part of its name, and must be missing
    // from the result.
    dir.write("projects/-repo/s1.orphaned-123.jsonl", "");
    dir.write("projects/-repo/s1/subagents/agent-a.jsonl", "");
    auto files = list_claude_project_files(root, platform::unix_time_seconds());
    // Fatal, because the list is dereferenced below; the message is only read when the listing
    // failed.
    ASSERT_TRUE(files) << files.error().message;
    // Paths sort by component: the folder "s1" before the file "s1.jsonl".
    EXPECT_EQ(*files, (std::vector<std::filesystem::path>{root / "-repo/s1/subagents/agent-a.jsonl",
                                                          root / "-repo/s1.jsonl"}));
}

}  // namespace
}  // namespace kestrelon::engine
