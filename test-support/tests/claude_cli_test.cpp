#include "kestrelon/test_support/claude_cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/data_files.hpp"
#include "kestrelon/test_support/fake_messages_api.hpp"

namespace kestrelon::test_support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kPinnedVersion = "2.1.351";

std::optional<std::filesystem::path> real_claude() {
    return npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
}

#define REQUIRE_REAL_CLAUDE(claude)                                                   \
    const auto claude = real_claude();                                                \
    if (!claude) {                                                                    \
        if (real_peers_required())                                                    \
            FAIL() << "Claude Code is not installed under " KESTRELON_TEST_NPM_PREFIX \
                      "; run scripts/setup.sh";                                       \
        GTEST_SKIP() << "Claude Code is not installed; run scripts/setup.sh";         \
    }

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

json fixture(std::string_view name) {
    auto text = platform::read_bounded(data_file(name), 1024 * 1024);
    if (!text)
        throw std::runtime_error(text.error().message);
    return json::parse(*text);
}

TEST(ClaudeCli, ThePinnedNativeExecutablePrintsItsVersionOffline) {
    REQUIRE_REAL_CLAUDE(claude);
    platform::ProcessSpec command;
    command.program = *claude;
    command.arguments = {"--version"};
    command.stdout_mode = platform::StreamMode::Pipe;
    command.environment =
        std::map<std::string, std::string>{{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}};
    auto output = platform::system_process_runner().run(command, {.deadline = 60s});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status.code, 0);
    EXPECT_EQ(output->stdout_text, std::string(kPinnedVersion) + " (Claude Code)\n");
}

// The whole road a status-line hook depends on: a signed-in session in a temporary HOME talks to
// the loopback Messages API, and after one turn hands its status-line command the rate limits that
// the API's headers announced.
TEST(ClaudeCli, HandsTheStatusLineTheRateLimitsOfTheApiAfterATurn) {
    REQUIRE_REAL_CLAUDE(claude);
    FakeMessagesApi api;
    ClaudeHome home;
    const auto recorder = write_status_recorder(home.scratch(), "recorder-line-shown");
    home.write_settings(json{
        {"statusLine", {{"type", "command"}, {"command", recorder.string()}, {"padding", 0}}},
        {"theme", "dark"}}.dump(2));

    auto session = ClaudeSession::start(
        {.program = *claude, .home = home.home(), .project = home.project(), .api_base_url = api.base_url()});
    ASSERT_TRUE(session) << session.error().message;

    // The first status line, drawn once the session is ready, shows that the prompt takes input.
    ASSERT_TRUE(session->wait_for_text("recorder-line-shown", 90s)) << session->visible_text();
    ASSERT_TRUE(session->type("hello"));
    ASSERT_TRUE(session->wait_for_text("hello", 30s)) << session->visible_text();
    ASSERT_TRUE(session->type("\r"));

    const auto with_limits = [&]() -> std::optional<json> {
        for (const auto& text : recorded_statuses(home.scratch())) {
            auto status = json::parse(text, nullptr, false);
            if (status.is_object() && status.contains("rate_limits"))
                return status;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(session->wait_until([&] { return with_limits().has_value(); }, 120s))
        << session->visible_text();
    session->end();

    const auto status = *with_limits();
    const auto& limits = status["rate_limits"];
    EXPECT_DOUBLE_EQ(limits["five_hour"]["used_percentage"].get<double>(), 42.4);
    EXPECT_EQ(limits["five_hour"]["resets_at"], api.rate_limits().five_hour_reset);
    EXPECT_DOUBLE_EQ(limits["seven_day"]["used_percentage"].get<double>(), 7.6);
    EXPECT_EQ(limits["seven_day"]["resets_at"], api.rate_limits().seven_day_reset);
    EXPECT_EQ(status["version"], kPinnedVersion);
    EXPECT_EQ(status["cwd"], home.project().string());
    EXPECT_TRUE(status["prompt_id"].is_string());
    EXPECT_EQ(status["context_window"]["current_usage"]["input_tokens"], 12);

    // The session's first status, before any answer, knows no limits yet.
    const auto statuses = recorded_statuses(home.scratch());
    ASSERT_FALSE(statuses.empty());
    const auto first = json::parse(statuses.front());
    EXPECT_FALSE(first.contains("rate_limits"));

    // The shared fixtures keep the shape this version sends.
    EXPECT_EQ(keys_of(first), keys_of(fixture("claude-status-at-start.json")));
    EXPECT_EQ(keys_of(status), keys_of(fixture("claude-status-after-turn.json")));

    // With non-essential traffic off, a turn is the only request the CLI makes, and it carries the
    // seeded sign-in.
    const auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/messages?beta=true");
        EXPECT_EQ(request.header("authorization"), "Bearer sk-ant-oat01-loopback-access");
        EXPECT_EQ(json::parse(request.body)["stream"], true);
    }
}

struct StripCase {
    std::string name;
    std::string output;
    std::string visible;
    friend void PrintTo(const StripCase& row, std::ostream* out) { *out << row.name; }
};

class StripTerminalControls : public testing::TestWithParam<StripCase> {};

TEST_P(StripTerminalControls, KeepsOnlyTheText) {
    EXPECT_EQ(strip_terminal_controls(GetParam().output), GetParam().visible);
}

INSTANTIATE_TEST_SUITE_P(Rows, StripTerminalControls,
                         testing::Values(StripCase{"PlainText", "a b\r\nc", "a b\nc"},
                                         StripCase{"ColoursAndCursorMoves",
                                                   "\x1b[38;5;246mgrey\x1b[39m\x1b[2C\x1b[?25lx", "greyx"},
                                         StripCase{"TitleEndedByBell", "\x1b]0;title\abody", "body"},
                                         StripCase{"StringEndedByEscapeBackslash", "\x1bP>|xterm\x1b\\after",
                                                   "after"},
                                         StripCase{"CharacterSetAndKeypadModes", "\x1b(B\x1b=text", "text"},
                                         StripCase{"CutShortSequence", "text\x1b[3", "text"},
                                         StripCase{"Utf8Kept", "\xe2\x9d\xaf prompt", "\xe2\x9d\xaf prompt"}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestrelon::test_support
