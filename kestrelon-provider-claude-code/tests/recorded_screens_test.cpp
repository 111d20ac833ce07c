#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrelon/claude_code/usage_screen_session.hpp"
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

}  // namespace
}  // namespace kestrelon::claude_code
