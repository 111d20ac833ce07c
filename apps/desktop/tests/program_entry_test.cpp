// The executable's first argument chooses its mode, before it does anything else.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

struct EntryCase {
    std::string name;
    std::vector<std::string> arguments;
    bool hook_mode = false;
    friend void PrintTo(const EntryCase& row, std::ostream* out) { *out << row.name; }
};

class ProgramEntry : public testing::TestWithParam<EntryCase> {};

// Hook mode answers "[]" with our own line; every other start loads the desktop shell, which finds
// no display here and fails before it takes the lock or opens the log. Neither leaves anything in
// the home folder but, in hook mode, the capture cache: no data folder, log or lock.
TEST_P(ProgramEntry, OnlyTheExactFirstArgumentStartsHookMode) {
    const test_support::TempDir home;
    fs::create_directories(home.path() / ".claude");
    platform::ProcessSpec command{.program = KESTRELON_EXECUTABLE,
                                  .arguments = GetParam().arguments,
                                  .stdout_mode = platform::StreamMode::Pipe,
                                  .stderr_mode = platform::StreamMode::Pipe,
                                  .environment = std::map<std::string, std::string>{
                                      {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}};
    auto output = platform::system_process_runner().run(command, {.deadline = 30s, .stdin_text = "[]"});
    ASSERT_TRUE(output) << output.error().message;

    if (GetParam().hook_mode) {
        EXPECT_EQ(output->status.code, 0);
        EXPECT_EQ(output->stdout_text, "[Claude]\n");
        EXPECT_EQ(output->stderr_text, "");
        EXPECT_EQ(tree(home.path()), (std::set<std::string>{".claude", ".claude/kestrelon-status.json"}));
    } else {
        EXPECT_EQ(output->status.code, 1);
        EXPECT_EQ(output->stdout_text, "");
        EXPECT_EQ(output->stderr_text,
                  "kestrelon: no graphical display to show the tray program on (DISPLAY and "
                  "WAYLAND_DISPLAY are unset)\n");
        EXPECT_EQ(tree(home.path()), std::set<std::string>{".claude"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProgramEntry,
    testing::Values(EntryCase{"CaptureArgument", {"capture-claude-status"}, true},
                    EntryCase{"LaterArgumentsIgnored", {"capture-claude-status", "--help", "x"}, true},
                    EntryCase{"NoArgument", {}, false},
                    EntryCase{"OtherLetterCase", {"Capture-Claude-Status"}, false},
                    EntryCase{"LongerArgument", {"capture-claude-status-now"}, false},
                    EntryCase{"OptionForm", {"--capture-claude-status"}, false},
                    EntryCase{"CaptureArgumentSecond", {"--minimized", "capture-claude-status"}, false}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestrelon::desktop
