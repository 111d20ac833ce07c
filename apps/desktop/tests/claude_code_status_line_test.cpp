// The whole status-line road with the real Claude Code CLI: the engine installs the built `kestrelon`
// as the status line over the user's own, a signed-in session talks to the loopback Messages API,
// and after one turn the hook has recorded the API's rate limits with the account that the real
// CLI reports, while the user still sees their own line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_messages_api.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

#define REQUIRE_REAL_CLAUDE(claude)                                                   \
    const auto claude = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);   \
    if (!claude) {                                                                    \
        if (test_support::real_peers_required())                                      \
            FAIL() << "Claude Code is not installed under " KESTRELON_TEST_NPM_PREFIX \
                      "; run scripts/setup.sh";                                       \
        GTEST_SKIP() << "Claude Code is not installed; run scripts/setup.sh";         \
    }

ordered_json read_settings(const fs::path& path) {
    auto text = platform::read_bounded(path, 1 << 20);
    return text ? ordered_json::parse(*text, nullptr, false) : ordered_json();
}

// What the engine says back, or the engine's error as a test failure.
json call(engine::Engine& engine, const std::string& method) {
    auto response = engine::engine_dispatch(engine, {method, nullptr, 1});
    EXPECT_FALSE(response.error) << method << ": " << response.error->code << ": " << response.error->message;
    return response.result.value_or(json());
}

TEST(ClaudeCodeStatusLine, RecordsARealTurnsLimitsAndAccountWhileTheUserKeepsTheirLine) {
    REQUIRE_REAL_CLAUDE(claude);
    test_support::FakeMessagesApi api;
    test_support::ClaudeHome home;
    const auto recorder = test_support::write_status_recorder(home.scratch(), "users-own-line");
    const ordered_json user_settings = {
        {"theme", "dark"},
        {"statusLine", {{"type", "command"}, {"command", recorder.string()}, {"padding", 0}}},
        {"env", {{"ZED", "1"}, {"ALPHA", "2"}}},
        {"alwaysThinkingEnabled", false},
    };
    home.write_settings(user_settings.dump(2));

    engine::Engine engine(
        usage::ProviderRegistry{}, engine::PlatformInfo::current(),
        engine::EngineSeams{
            .environment =
                platform::Environment(std::map<std::string, std::string>{{"HOME", home.home().string()}}),
            .executable_path = [] { return platform::Result<fs::path>(fs::path(KESTRELON_EXECUTABLE)); }});
    const auto installed = call(engine, "claude.statusline.install");
    EXPECT_EQ(installed["installed"], true);
    auto expected = user_settings;
    expected["statusLine"]["command"] = "'" KESTRELON_EXECUTABLE "' capture-claude-status";
    expected["statusLine"]["refreshInterval"] = 60;
    EXPECT_EQ(read_settings(home.settings_file()).dump(), expected.dump());

    auto session = test_support::ClaudeSession::start({.program = *claude,
                                                       .home = home.home(),
                                                       .project = home.project(),
                                                       .api_base_url = api.base_url(),
                                                       .environment = {{"CLAUDE_BINARY", claude->string()}}});
    ASSERT_TRUE(session) << session.error().message;

    // Claude Code runs only our command; the user's line can reach the screen through it alone.
    ASSERT_TRUE(session->wait_for_text("users-own-line", 90s)) << session->visible_text();
    ASSERT_TRUE(session->type("hello"));
    ASSERT_TRUE(session->wait_for_text("hello", 30s)) << session->visible_text();
    ASSERT_TRUE(session->type("\r"));

    // The hook records the turn and then runs the user's command with the same input, so the cache
    // is written first and the user's copy of the input a moment later.
    const auto cache_path = home.config_dir() / "kestrelon-status.json";
    const auto recorded_cache = [&]() -> std::optional<claude_code::ClaudeStatusCache> {
        auto cache = claude_code::read_status_cache(cache_path);
        if (cache && cache->rate_limits.five_hour && cache->account_identity)
            return *cache;
        return std::nullopt;
    };
    const auto handed_to_user = [&](const claude_code::ClaudeStatusCache& cache) {
        for (const auto& text : test_support::recorded_statuses(home.scratch())) {
            const auto status = json::parse(text, nullptr, false);
            if (status.is_object() &&
                claude_code::status_observation_key(status, cache.rate_limits) == cache.quota_observation_key)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(session->wait_until(
        [&] {
            const auto cache = recorded_cache();
            return cache && handed_to_user(*cache);
        },
        150s))
        << session->visible_text()
        << "\ncache: " << platform::read_bounded(cache_path, 1 << 20).value_or("<none>");
    const auto cache = *recorded_cache();

    EXPECT_EQ(cache.rate_limits.five_hour,
              (claude_code::ClaudeRateLimitWindow{42.4, api.rate_limits().five_hour_reset}));
    EXPECT_EQ(cache.rate_limits.seven_day,
              (claude_code::ClaudeRateLimitWindow{7.6, api.rate_limits().seven_day_reset}));
    EXPECT_EQ(cache.claude_version, "2.1.351");
    EXPECT_TRUE(cache.saw_api_response);
    EXPECT_EQ(cache.account_identity->email, "tester@example.com");

    const auto removed = call(engine, "claude.statusline.uninstall");
    EXPECT_EQ(removed["installed"], false);
    EXPECT_EQ(read_settings(home.settings_file()).dump(), user_settings.dump());
    EXPECT_TRUE(fs::exists(home.config_dir() / "kestrelon-statusline-backup.json"));

    // Claude Code may save its copy of the settings as it ends, our line included: the kept backup
    // still brings the user's line back, and a later look finds it back and lets the backup go.
    session->end();
    call(engine, "claude.statusline.uninstall");
    call(engine, "claude.statusline.uninstall");
    EXPECT_EQ(read_settings(home.settings_file()).dump(), user_settings.dump());
    EXPECT_FALSE(fs::exists(home.config_dir() / "kestrelon-statusline-backup.json"));
}

}  // namespace
}  // namespace kestrelon::desktop
