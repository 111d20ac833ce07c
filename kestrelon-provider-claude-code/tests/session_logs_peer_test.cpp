// The token history over session logs that the real Claude Code CLI writes in print mode, talking
// to a loopback fake of the Messages API.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/claude_code/local_token_history.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_messages_api.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string utc_date_now() {
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day date(days);
    char text[11];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

class SessionLogsPeer : public testing::Test {
protected:
    void SetUp() override {
        binary_ = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
        if (binary_)
            return;
        if (test_support::real_peers_required())
            ADD_FAILURE() << "the Claude Code CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        GTEST_SKIP() << "the Claude Code CLI is not installed";
    }

    // One prompt in print mode, run in `folder`, answered by `api`.
    void run_print_mode(const fs::path& folder, const test_support::FakeMessagesApi& api) {
        fs::create_directories(folder);
        platform::ProcessSpec claude{
            .program = *binary_,
            .arguments = {"-p", "Say hello."},
            .stdout_mode = platform::StreamMode::Pipe,
            .stderr_mode = platform::StreamMode::Pipe,
            .environment =
                std::map<std::string, std::string>{{"HOME", (dir_.path() / "home").string()},
                                                   {"CLAUDE_CONFIG_DIR", config_.string()},
                                                   {"ANTHROPIC_BASE_URL", api.base_url()},
                                                   {"ANTHROPIC_API_KEY", "sk-ant-loopback"},
                                                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                   {"PATH", "/usr/bin:/bin"}},
            .working_directory = folder,
        };
        auto run = platform::system_process_runner().run(claude, platform::RunOptions{.deadline = 120s});
        ASSERT_TRUE(run) << run.error().message;
        ASSERT_EQ(run->status.code, 0) << run->stdout_text << run->stderr_text;
    }

    std::optional<fs::path> binary_;
    test_support::TempDir dir_;
    fs::path config_ = dir_.path() / "claude-config";
};

TEST_F(SessionLogsPeer, CountsEachAnsweredMessageOnceAndPassesOverTheProbesSessions) {
    // Every answer of this fake carries the same message id, as a resumed session repeats one.
    test_support::FakeMessagesApi user_api;
    test_support::FakeMessagesApi probe_api({.message_id = "msg_probe"});
    // A probe folder whose name Claude Code changes in more places than "/" and ".".
    const auto probe_folder = dir_.path() / "xdg_state.d/kestrelon/claude-usage-probe";
    const auto before = utc_date_now();
    run_print_mode(dir_.path() / "work", user_api);
    run_print_mode(dir_.path() / "work", user_api);
    run_print_mode(probe_folder, probe_api);
    const auto after = utc_date_now();

    test_support::FakeClock clock;
    std::optional<SessionUsageCache> cache;
    std::vector<std::string> warnings;
    const auto found =
        collect_local_token_usage(config_ / "stats-cache.json", config_ / "projects", cache, warnings,
                                  {clock, 1'765'000'000, {.probe_folder = probe_folder}});
    ASSERT_TRUE(found);
    EXPECT_TRUE(warnings.empty());
    // The fake's 12 input and 5 output tokens, once, on the UTC date the CLI wrote.
    ASSERT_EQ(found->value.daily.size(), 1u);
    EXPECT_TRUE(found->value.daily[0].start_date == before || found->value.daily[0].start_date == after)
        << found->value.daily[0].start_date;
    EXPECT_EQ(found->value.daily[0].tokens, 17u);
    EXPECT_EQ(found->value.lifetime, 17u);

    // Without the probe folder its session counts, too.
    auto scan = scan_claude_sessions(config_ / "projects");
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->usage);
    EXPECT_EQ(scan->usage->lifetime, 34u);
    EXPECT_EQ(scan->unreadable_lines, 0u);
}

}  // namespace
}  // namespace kestrelon::claude_code
