/*
 * Compares two ways of reading one log line: a skim of the text, and a whole JSON parse followed
 * by codex_log_line_from_json. Each row of the table holds a line and says whether the skim is
 * expected to take it. The whole parse serves as the reference, so a row states no expected
 * members of its own; both the skim's value, when there is one, and the answer of
 * read_codex_log_line must equal it. Lines that are no JSON objects have a separate test, since no
 * reference can be built for them.
 */
#include "kestrelon/engine/codex_log_line.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/engine/session_log_tail.hpp"

namespace kestrelon::engine {
namespace {

// Takes means the skim returns a value. LeavesToTheReader means it returns nothing, and
// read_codex_log_line must still reach the result of the whole parse.
enum class Skim { Takes, LeavesToTheReader };

struct Case {
    const char* name;
    std::string line;
    Skim expected;
    // GoogleTest finds this function by its name and signature and prints the row's name in
    // failures instead of the raw bytes of the struct.
    friend void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }
};

class CodexLogLineReading : public testing::TestWithParam<Case> {};

// Skimmed or parsed whole, a line gives the folding the same members.
TEST_P(CodexLogLineReading, SkimsToTheSameMembersAsAWholeParse) {
    const Case& row = GetParam();
    const auto parsed = parse_log_line(row.line);
    ASSERT_TRUE(parsed) << "every row is a JSON object";
    const CodexLogLine whole = codex_log_line_from_json(*parsed);

    const auto skimmed = skim_codex_log_line(row.line);
    // Checked apart from the members: a skim that declined every line would otherwise pass,
    // because the comparison below runs only when there is a value.
    EXPECT_EQ(skimmed.has_value(), row.expected == Skim::Takes);
    if (skimmed) {
        EXPECT_EQ(*skimmed, whole);
    }
    // Runs for both kinds of row, and is the only comparison of members for a line the skim
    // declines.
    EXPECT_EQ(read_codex_log_line(row.line), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CodexLogLineReading,
    testing::Values(
        Case{"SessionMetaWithTextSource",
             R"({"type":"session_meta","payload":{"originator":" codex_cli_rs ","source":" VSCode "}})",
             Skim::Takes},
        Case{"SubagentSource",
             R"({"type":"session_meta","payload":{"source":{"subAgent":{"depth":1}},"originator":5}})",
             Skim::Takes},
        Case{"SourceObjectWithoutSubagent", R"({"type":"session_meta","payload":{"source":{"agent":1}}})",
             Skim::Takes},
        Case{"SourceRepeated",
             R"({"type":"session_meta","payload":{"source":{"subagent":1},"source":"cli"}})", Skim::Takes},
        Case{"PayloadNotAnObject", R"({"type":"session_meta","payload":"cli"})", Skim::Takes},
        Case{"TurnContext",
             R"({"timestamp":"2025-12-01T09:00:00.000Z","type":"turn_context","payload":{"turn_id":"t1",)"
             R"("turnId":"t2","model":"gpt-5-codex","effort":null,"reasoning_effort":"high",)"
             R"("reasoningEffort":"low","cwd":"/work"}})",
             Skim::Takes},
        Case{"TokenCount",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
             R"({"input_tokens":9},"last_token_usage":{"input_tokens":1200,"cached_input_tokens":1000,)"
             R"("cache_write_input_tokens":3,"output_tokens":80,"reasoning_output_tokens":30,)"
             R"("total_tokens":1280},"model_context_window":272000}}})",
             Skim::Takes},
        Case{"OddTokenCounts",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
             R"({"input_tokens":-4,"cached_input_tokens":2.9,"output_tokens":18446744073709551615,)"
             R"("reasoning_output_tokens":1e300,"total_tokens":"5"},)"
             R"("model_context_window":9223372036854775808}}})",
             Skim::Takes},
        Case{"UsageRepeated",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
             R"({"input_tokens":4},"last_token_usage":{"output_tokens":2}}}})",
             Skim::Takes},
        Case{"UsageNotAnObject",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":[1],)"
             R"("model_context_window":-3}}})",
             Skim::Takes},
        Case{"InfoRepeated",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
             R"({"input_tokens":4}},"info":null}})",
             Skim::Takes},
        Case{"TaskComplete",
             R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","duration_ms":1500,)"
             R"("completed_at":1764579609}})",
             Skim::Takes},
        Case{"DurationsOfEveryKind",
             R"({"type":"event_msg","payload":{"type":"turn_aborted","reason":"Cancelled",)"
             R"("duration_ms":18446744073709551615,"completed_at":1.5e9}})",
             Skim::Takes},
        Case{"NegativeAndFractionalDurations",
             R"({"type":"event_msg","payload":{"type":"turn_aborted","duration_ms":-7,"completed_at":-2.5}})",
             Skim::Takes},
        Case{"FractionalDuration",
             R"({"type":"event_msg","payload":{"type":"task_complete","duration_ms":12.9}})", Skim::Takes},
        Case{
            "PayloadRepeated",
            R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"},"payload":{"reason":"x"}})",
            Skim::Takes},
        Case{"EscapedTypes", R"({"type":"turn_\u0063ontext","payload":{"turn_\u0069d":"t1"}})", Skim::Takes},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\"}}",
             Skim::LeavesToTheReader}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The last line is a complete object followed by a stray character, so a reader that stops at the
// closing brace would wrongly accept it. The rows above run under the prefix Rows/, which lets
// this plain test share their suite name.
TEST(CodexLogLineReading, GivesNothingForLinesThatAreNoObjects) {
    for (const char* line : {"", "[1]", "\"event_msg\"", "{\"type\":\"event_msg\"", "{\"type\":1}x"})
        EXPECT_EQ(read_codex_log_line(line), std::nullopt) << line;
}

}  // namespace
}  // namespace kestrelon::engine
