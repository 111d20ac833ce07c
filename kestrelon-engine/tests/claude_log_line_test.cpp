/*
 * Holds the quick skim of a Claude log line to the result of a whole JSON parse. For each row the
 * parameterized test builds reference members from the parsed object, then compares them with the
 * skim's members, if it gave any, and with what the combined reader returns. The rows also fix
 * which lines the skim takes itself, so a skim that gives up too readily fails as well. A separate
 * test covers input that is not one complete JSON object, for which the reader gives nothing.
 */
#include "kestrelon/engine/claude_log_line.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/engine/session_log_tail.hpp"

namespace kestrelon::engine {
namespace {

// LeavesToTheReader means that the skim returns nothing; the row still demands the full members
// from read_claude_log_line.
enum class Skim { Takes, LeavesToTheReader };

struct Case {
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    std::string line;
    Skim expected;
    // Without this, GoogleTest would print a failing row as a dump of the struct's bytes.
    friend void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }
};

class ClaudeLogLineReading : public testing::TestWithParam<Case> {};

// Skimmed or parsed whole, a line gives the folding the same members.
TEST_P(ClaudeLogLineReading, SkimsToTheSameMembersAsAWholeParse) {
    const Case& row = GetParam();
    const auto parsed = parse_log_line(row.line);
    // A fatal check, because the next statement dereferences the result.
    ASSERT_TRUE(parsed) << "every row is a JSON object";
    const ClaudeLogLine whole = claude_log_line_from_json(*parsed);

    const auto skimmed = skim_claude_log_line(row.line);
    // Checked in both directions: declining a line marked Takes is a failure, and so is accepting
    // one that should be left to the reader.
    EXPECT_EQ(skimmed.has_value(), row.expected == Skim::Takes);
    if (skimmed) {
        EXPECT_EQ(*skimmed, whole);
    }
    // Runs for both kinds of row. An empty optional is unequal to any value, so this also proves
    // that the reader gave members at all.
    EXPECT_EQ(read_claude_log_line(row.line), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeLogLineReading,
    testing::Values(
        Case{"Prompt",
             R"({"type":"user","entrypoint":"cli","timestamp":"2025-12-01T09:00:00Z","isSidechain":true,)"
             R"("message":{"role":"user","content":"fix it"}})",
             Skim::Takes},
        Case{"MetaPrompt", R"({"type":"user","isMeta":true,"message":{"content":"x"}})", Skim::Takes},
        Case{"MetaNotABoolean", R"({"type":"user","isMeta":"true","message":{"content":"x"}})", Skim::Takes},
        Case{"BlankPromptWithEscapedSpaces", R"({"type":"user","message":{"content":" \n\t\u00a0\u3000"}})",
             Skim::Takes},
        Case{"PromptOfOneEscapedLetter", R"({"type":"user","message":{"content":"\u0041"}})", Skim::Takes},
        Case{"OnlyToolResults",
             R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text"}]},)"
             R"({"type":"tool_result"}]}})",
             Skim::Takes},
        Case{"ToolResultAndText",
             R"({"type":"user","message":{"content":[{"type":"tool_result"},{"type":"text","text":"x"}]}})",
             Skim::Takes},
        Case{"ListElementsOtherThanObjects",
             R"({"type":"user","message":{"content":[{"type":"tool_result"},3]}})", Skim::Takes},
        Case{"BlockWithoutType", R"({"type":"user","message":{"content":[{"kind":"tool_result"}]}})",
             Skim::Takes},
        Case{"BlockTypeRepeated",
             R"({"type":"user","message":{"content":[{"type":"text","type":"tool_result"}]}})", Skim::Takes},
        Case{"EmptyContentList", R"({"type":"user","message":{"content":[]}})", Skim::Takes},
        Case{"ContentNeitherTextNorList", R"({"type":"user","message":{"content":{"text":"x"}}})",
             Skim::Takes},
        Case{"Reply",
             R"({"type":"assistant","uuid":"u-1","message":{"id":"msg_1","model":"claude-sonnet-4-5",)"
             R"("stop_reason":"end_turn","output_config":{"effort":"high"},"effort":"low",)"
             R"("usage":{"input_tokens":12,"cache_read_input_tokens":20000,)"
             R"("cache_creation_input_tokens":300,"output_tokens":90}}})",
             Skim::Takes},
        Case{"EffortOfAnotherType",
             R"({"type":"assistant","message":{"output_config":{"effort":5},"effort":"low"}})", Skim::Takes},
        Case{"OutputConfigNotAnObject",
             R"({"type":"assistant","message":{"output_config":"high","effort":"low"}})", Skim::Takes},
        Case{"OddCounts",
             R"({"type":"assistant","message":{"usage":{"input_tokens":-1,"cache_read_input_tokens":1.5,)"
             R"("cache_creation_input_tokens":9223372036854775808,"output_tokens":"7"}}})",
             Skim::Takes},
        Case{"UsageRepeated",
             R"({"type":"assistant","message":{"usage":{"output_tokens":5},"usage":{"input_tokens":3}}})",
             Skim::Takes},
        Case{"UsageNotAnObject", R"({"type":"assistant","message":{"usage":[1]}})", Skim::Takes},
        Case{
            "MessageRepeated",
            R"({"type":"assistant","message":{"id":"a","usage":{"output_tokens":5}},"message":{"model":"m"}})",
            Skim::Takes},
        Case{"MessageNotAnObject", R"({"type":"assistant","message":"hello","uuid":"u"})", Skim::Takes},
        Case{"TurnDuration", R"({"type":"system","subtype":"turn_duration","durationMs":5000})", Skim::Takes},
        Case{"DurationsOutOfRange",
             R"({"type":"system","subtype":"turn_duration","durationMs":-5,"durationMs":1e3})", Skim::Takes},
        Case{"EscapedKeysAndValues",
             R"({"typ\u0065":"us\u0065r","entrypoint":"\u0043LI","message":{"content":"x"}})", Skim::Takes},
        Case{"MembersOfOtherTypes",
             R"({"type":5,"entrypoint":null,"timestamp":[],"uuid":{},"subtype":false})", Skim::Takes},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{\"type\":\"user\",\"message\":{\"content\":\"x\"}}",
             Skim::LeavesToTheReader}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The parameterized suite of the same name runs under the prefix "Rows/", so this plain test forms
// a suite of its own.
TEST(ClaudeLogLineReading, GivesNothingForLinesThatAreNoObjects) {
    // The last two lines are an object left open and a complete object followed by a surplus
    // brace; for the latter, reading must not stop content at the first closing brace.
    for (const char* line : {"", "[1]", "\"user\"", "{\"type\":\"user\"", "{\"type\":\"user\"}}"})
        EXPECT_EQ(read_claude_log_line(line), std::nullopt) << line;
}

}  // namespace
}  // namespace kestrelon::engine
