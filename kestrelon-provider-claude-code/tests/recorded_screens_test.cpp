#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrelon/claude_code/probe_outcome.hpp"
#include "kestrelon/claude_code/usage_screen.hpp"
#include "kestrelon/claude_code/usage_screen_session.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/pseudo_terminal.hpp"
#include "kestrelon/platform/terminal_screen.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scripted CLI's screens as the usage probe sees them, kept in tests/data/claude-screens for
// the parser tables. KESTRELON_RECORD_SCREENS=1 writes them afresh after the fake has changed.
std::string rendered(const std::string& name) {
    platform::TerminalCommand command;
    command.program = KESTRELON_FAKE_CLAUDE_TUI;
    command.arguments = {"--draw", name};
    command.size = kUsageTerminalSize;
    auto terminal = platform::PseudoTerminal::create(command);
    if (!terminal) {
        ADD_FAILURE() << terminal.error().message;
        return {};
    }
    platform::TerminalScreen screen(kUsageTerminalSize.rows, kUsageTerminalSize.columns);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
        auto output = terminal->read(100ms);
        if (!output)
            break;
        screen.feed(output->bytes);
        if (output->closed)
            return screen.text();
    }
    ADD_FAILURE() << "the fake did not finish drawing " << name;
    return screen.text();
}

class RecordedScreen : public testing::TestWithParam<const char*> {};

TEST_P(RecordedScreen, MatchesWhatTheScriptedCliDraws) {
    const fs::path file = fs::path(KESTRELON_CLAUDE_SCREENS_DIR) / (std::string(GetParam()) + ".txt");
    const auto text = rendered(GetParam());
    if (const char* record = std::getenv("KESTRELON_RECORD_SCREENS"); record && std::string(record) == "1") {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::ostringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(text, recorded.str());
}

INSTANTIATE_TEST_SUITE_P(Screens, RecordedScreen,
                         testing::Values("trust", "prompt", "loading", "usage", "usage-session-only",
                                         "usage-weekly-pending", "load-failure", "offline", "api-billing",
                                         "not-logged-in", "status", "status-no-email"),
                         [](const auto& row) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = row.param; *c != 0; ++c) {
                                 if (*c == '-') {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                                 upper = false;
                             }
                             return name;
                         });

std::string recorded(const std::string& name) {
    std::ifstream in(fs::path(KESTRELON_CLAUDE_SCREENS_DIR) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Screens of the real Claude CLI 2.1.351, offline with a fake sign-in, as the screen model renders
// them (only the probe folder renamed).
TEST(RecordedRealScreen, OfflineUsageIsALoadFailureAndNoQuotaScreen) {
    const auto screen = recorded("real-offline-usage.txt");
    ASSERT_FALSE(screen.empty());
    EXPECT_FALSE(parse_usage_windows(screen, 1'765'000'000));
    auto failure = classify_native_error(screen, CheckLoadFailure::Yes, platform::Environment());
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message.find("Couldn't load usage data"), std::string::npos) << failure->message;
    // It shows an estimated cost, but of a subscription's session, not API billing.
    const std::string lower = platform::ascii::lower(screen);
    ASSERT_NE(lower.find("estimated cost:"), std::string::npos);
    EXPECT_FALSE(shows_api_billing_costs(lower));
}

TEST(RecordedRealScreen, StatusShowsTheAccount) {
    const auto identity = read_account_identity(recorded("real-status.txt"));
    EXPECT_EQ(identity.email, "tester@example.com");
    EXPECT_EQ(identity.organization, "Example Org");
}

}  // namespace
}  // namespace kestrelon::claude_code
