/*
 * Runs shell commands on a pseudo-terminal and checks what the program sees, what comes back and
 * how it ends. Most tests create a terminal from a command, read its output in short slices until
 * an expected text or the closing of the terminal, and then look at the process behind it.
 * Programs print a word such as "ready" first, and tests wait for it before they type, signal or
 * inspect, because nothing else tells that the program has got that far.
 */
#include "kestrelon/platform/pseudo_terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// Generous bounds: on a loaded machine a shell may take seconds to start; a passing run is quick.
constexpr auto kPatience = 30s;

// The environment given here is all that the program gets, so PATH has to be named for the shell
// to find tools such as `stty` and `sleep`.
TerminalCommand shell(std::string script) {
    TerminalCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.environment = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
    return command;
}

// Reads until `needle` shows up (true) or the terminal closes or time runs out (false); what was
// read is kept in `transcript` either way.
bool read_until(PseudoTerminal& terminal, std::string_view needle, std::string& transcript) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The search covers the whole transcript, so a needle split over two reads is still found.
    // Text kept from an earlier call counts too: a needle that was already seen answers true
    // without reading.
    while (transcript.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        auto output = terminal.read(100ms);
        if (!output)
            return false;
        transcript += output->bytes;
        // The last slice can carry both the needle and the closing, so the text is searched once
        // more before giving up.
        if (output->closed)
            return transcript.find(needle) != std::string::npos;
    }
    return true;
}

std::string read_until_closed(PseudoTerminal& terminal) {
    std::string transcript;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto output = terminal.read(100ms);
        if (!output)
            break;
        transcript += output->bytes;
        if (output->closed)
            return transcript;
    }
    // Reached after a read error as well as after the time limit. The failure is recorded without
    // stopping the test, so the caller still gets the partial text.
    ADD_FAILURE() << "the terminal was not closed; read so far: " << transcript;
    return transcript;
}

// Fields of /proc/<pid>/stat after the command name: state, parent, group, session, terminal.
std::vector<long> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or a `)`, so only the
    // last one is a sure end: in `42 (a) b) S 1 42` the fields start at `S`.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return {};
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state;
    // The state letter is stored as its character code ('S' becomes 83) so that all five fields
    // fit one list of numbers. Input that runs short gives fewer fields, which callers notice by
    // the size.
    std::vector<long> fields{state.empty() ? 0 : state[0]};
    for (long value = 0; fields.size() < 5 && rest >> value;)
        fields.push_back(value);
    return fields;
}

TEST(PseudoTerminal, ShowsTheProgramATerminalOfTheRequestedSizeAndType) {
    // The second size differs from a fixed answer, so a terminal that ignored the request could
    // not pass both rounds.
    for (const TerminalSize size : {TerminalSize{}, TerminalSize{80, 24}}) {
        auto command = shell(
            "stty size; test -t 0 && test -t 1 && test -t 2 && echo all-on-terminal; "
            "echo \"term=$TERM\"");
        command.size = size;
        auto terminal = PseudoTerminal::create(command);
        ASSERT_TRUE(terminal) << terminal.error().message;
        const auto transcript = read_until_closed(*terminal);
        // `stty size` prints rows before columns, and the terminal turns the program's newline
        // into "\r\n" on the way out.
        EXPECT_NE(transcript.find(std::to_string(size.rows) + " " + std::to_string(size.columns) + "\r\n"),
                  std::string::npos)
            << transcript;
        EXPECT_NE(transcript.find("all-on-terminal"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("term=xterm-256color"), std::string::npos) << transcript;
        auto status = terminal->process().wait_for(kPatience);
        ASSERT_TRUE(status && *status);
        EXPECT_EQ(**status, (ExitStatus{0, std::nullopt}));
    }
}

TEST(PseudoTerminal, StartsTheProgramAsLeaderOfItsOwnSessionControlledByTheTerminal) {
    // `exec` replaces the shell with the sleep under the same process id, so no further child is
    // left to track.
    auto terminal = PseudoTerminal::create(shell("echo ready; exec sleep 60"));
    ASSERT_TRUE(terminal) << terminal.error().message;
    std::string transcript;
    ASSERT_TRUE(read_until(*terminal, "ready", transcript)) << transcript;
    const pid_t pid = terminal->process().pid();
    const auto fields = stat_fields(pid);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[2], pid) << "process group";
    EXPECT_EQ(fields[3], pid) << "session";
    // The system reports 0 here for a process without a controlling terminal.
    EXPECT_NE(fields[4], 0) << "controlling terminal";
    EXPECT_NE(fields[3], static_cast<long>(::getsid(0)));
}

TEST(PseudoTerminal, PassesExactlyTheGivenEnvironmentAndWorkingFolder) {
    TempDir dir;
    // Set in the test's own environment, so "absent" in the output shows that the child did not
    // inherit it.
    test_support::ScopedVariable inherited("KESTRELON_PARENT_ONLY", "leaked");
    auto command = shell("pwd; echo \"given=$GIVEN parent=${KESTRELON_PARENT_ONLY:-absent}\"");
    command.environment["GIVEN"] = "yes";
    command.working_directory = dir.path();
    auto terminal = PseudoTerminal::create(command);
    ASSERT_TRUE(terminal) << terminal.error().message;
    const auto transcript = read_until_closed(*terminal);
    EXPECT_NE(transcript.find(dir.path().string() + "\r\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("given=yes parent=absent"), std::string::npos) << transcript;
}

TEST(PseudoTerminal, DeliversTypedLinesToTheProgram) {
    auto terminal = PseudoTerminal::create(shell("echo prompt; read line; echo \"got:$line\""));
    ASSERT_TRUE(terminal) << terminal.error().message;
    std::string transcript;
    ASSERT_TRUE(read_until(*terminal, "prompt", transcript)) << transcript;
    // "\r" is what the Enter key sends; the terminal's line mode turns it into the newline that
    // `read` waits for. The terminal also echoes what is typed, so the test looks for the "got:"
    // prefix, which only the program adds.
    ASSERT_TRUE(terminal->write("hello there\r"));
    EXPECT_TRUE(read_until(*terminal, "got:hello there", transcript)) << transcript;
}

TEST(PseudoTerminal, KillEndsTheWholeGroupIncludingBackgroundChildren) {
    auto terminal = PseudoTerminal::create(shell("sleep 60 & echo \"child=$!\"; wait"));
    ASSERT_TRUE(terminal) << terminal.error().message;
    std::string transcript;
    // Waits for the line end, not just for "child=", so that the id is not read while half its
    // digits are still to come.
    ASSERT_TRUE(read_until(*terminal, "\r\n", transcript)) << transcript;
    const auto at = transcript.find("child=");
    ASSERT_NE(at, std::string::npos) << transcript;
    // The 6 skips "child=", and `stoi` stops at the first character that is not a digit:
    // "child=4711\r\n" gives 4711.
    const pid_t grandchild = std::stoi(transcript.substr(at + 6));

    terminal->process().kill();
    auto status = terminal->process().wait_for(kPatience);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(test_support::wait_until_gone(grandchild));
}

TEST(PseudoTerminal, DestroyingItEndsTheProgram) {
    // Declared outside the block because the terminal, and the process object with it, is gone
    // when the id is checked.
    pid_t pid = 0;
    {
        auto terminal = PseudoTerminal::create(shell("echo ready; exec sleep 60"));
        ASSERT_TRUE(terminal) << terminal.error().message;
        std::string transcript;
        ASSERT_TRUE(read_until(*terminal, "ready", transcript)) << transcript;
        pid = terminal->process().pid();
    }
    EXPECT_TRUE(test_support::wait_until_gone(pid));
}

TEST(PseudoTerminal, GivesUpWritingToAProgramThatReadsNothing) {
    // Raw input, as the agents' interactive CLIs set it: in line mode the terminal drops what does
    // not fit in an unfinished line instead of holding the writer back, so the write could succeed.
    auto terminal = PseudoTerminal::create(shell("stty raw -echo; echo ready; exec sleep 60"));
    ASSERT_TRUE(terminal) << terminal.error().message;
    std::string transcript;
    ASSERT_TRUE(read_until(*terminal, "ready", transcript)) << transcript;
    // 4 MiB is far more than a terminal buffers for a program that never reads, so the write has
    // to stall and run into its 200 ms limit.
    auto written = terminal->write(std::string(4 * 1024 * 1024, 'x'), 200ms);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::TimedOut);
}

TEST(PseudoTerminal, RefusesAMissingProgramAndAnEmptyTerminal) {
    TerminalCommand missing = shell("");
    missing.program = "/nonexistent/program";
    auto not_found = PseudoTerminal::create(missing);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().kind, ErrorKind::NotFound);
    EXPECT_NE(not_found.error().message.find("(os error 2)"), std::string::npos) << not_found.error().message;

    TerminalCommand empty = shell("true");
    // The command itself could start, so the refusal can only come from the size, where one side
    // is 0.
    empty.size = TerminalSize{0, 40};
    auto refused = PseudoTerminal::create(empty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace kestrelon::platform
