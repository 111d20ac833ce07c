/*
 * Checks how a program path is quoted into a status line command. Two tests compare exact text,
 * one for sh and one for PowerShell. The third passes the sh text to a real /bin/sh, with a small
 * script as the program reporting the arguments it received.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(StatusLineCommandText, SingleQuotesThePathForTheShell) {
    EXPECT_EQ(status_line_command_text("/opt/Kestrelon/kestrelon"),
              "'/opt/Kestrelon/kestrelon' capture-claude-status");
    // A single quote can't be escaped inside single quotes, so '\'' closes the string, adds a
    // literal quote and reopens it.
    EXPECT_EQ(status_line_command_text("/home/o'neil/bin/kestrelon"),
              "'/home/o'\\''neil/bin/kestrelon' capture-claude-status");
}

// The text really runs the program with exactly one argument, whatever the path holds.
TEST(StatusLineCommandText, RunsTheProgramUnderShWhateverItsPathHolds) {
    TempDir dir;
    const auto folder = dir.path() / "we ird $(touch pwned) `x` \"q\" o'neil; & |";
    fs::create_directories(folder);
    const auto program = folder / "kestrelon";
    // printf reuses its format for each value, so the output is the argument count, then each
    // argument, all ending in "|".
    dir.write(program.lexically_relative(dir.path()), "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    auto output = platform::system_process_runner().run(
        platform::ProcessSpec{.program = "/bin/sh",
                              .arguments = {"-c", status_line_command_text(program.string())},
                              .stdout_mode = platform::StreamMode::Pipe,
                              .working_directory = dir.path()},
        platform::RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "1|capture-claude-status|");
    // The shell runs in dir, so an expanded $(touch pwned) would leave its file here.
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(PowershellStatusLineCommand, TurnsBackslashesAndDoublesSingleQuotes) {
    EXPECT_EQ(powershell_status_line_command("C:\\Program Files\\Tools\\app.exe"),
              "powershell -NoProfile -Command \"& 'C:/Program Files/Tools/app.exe' capture-claude-status\"");
    // Inside a PowerShell single-quoted string, '' stands for one quote.
    EXPECT_EQ(powershell_status_line_command("C:\\Users\\O'Neil\\app.exe"),
              "powershell -NoProfile -Command \"& 'C:/Users/O''Neil/app.exe' capture-claude-status\"");
}

}  // namespace
}  // namespace kestrelon::claude_code
