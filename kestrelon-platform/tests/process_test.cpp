/*
 * Starts real programs, mostly small shell scripts written to a temporary folder, and checks how
 * their streams, limits and ends are reported. Some tests use `run`, which feeds input, collects
 * output and applies the limits in `RunOptions` in one call; others use `spawn` and drive the
 * child object by hand. Scripts that leave processes behind write their ids to a file, which the
 * test reads back to check whether those processes are gone. A run that was cut short still
 * answers a value, with flags telling why; an error is expected when the program could not be
 * started.
 */
#include "kestrelon/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kestrelon/platform/executable_path.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// The `#!` line lets the system start the file directly through /bin/sh, and the owner's execute
// permission is needed for that start to be allowed.
std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Pipes both outputs so that a run can collect them, and leaves the input mode at its default.
// Tests that need another folder, environment or stream mode change the returned value before
// using it.
ProcessSpec piped(std::filesystem::path program, std::vector<std::string> arguments = {}) {
    ProcessSpec command;
    command.program = std::move(program);
    command.arguments = std::move(arguments);
    command.stdout_mode = StreamMode::Pipe;
    command.stderr_mode = StreamMode::Pipe;
    return command;
}

// Polls for up to about 30 seconds (3000 tries, 10 ms apart). The shell creates the file before
// `echo` fills it, so an empty file counts as not ready yet. Answers 0 when no id turns up;
// callers must check for that before using the id, because `kill` with 0 would signal the test's
// own process group.
pid_t read_pid(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

struct EndCase {
    std::string name;
    std::string script;
    // Each row sets either the code or the signal and leaves the other empty, since a process ends
    // in one way or the other.
    ExitStatus expected;

    // GoogleTest finds this by argument-dependent lookup and then prints the row's name in
    // failures instead of its raw bytes.
    friend void PrintTo(const EndCase& row, std::ostream* out) { *out << row.name; }
};

class ProcessEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ProcessEnd, ReportsExitCodeOrSignal) {
    TempDir dir;
    auto script = write_script(dir, "end.sh", GetParam().script);
    auto output = system_process_runner().run(piped(script), RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status, GetParam().expected);
    EXPECT_FALSE(output->timed_out);
}

// `$$` is the shell's own id, so the last two scripts die by a signal. That has to show up as the
// signal itself, not as a shell-style code such as 128 + 15 = 143.
INSTANTIATE_TEST_SUITE_P(Rows, ProcessEnd,
                         testing::Values(EndCase{"Success", "exit 0", {0, std::nullopt}},
                                         EndCase{"ExitCode", "exit 3", {3, std::nullopt}},
                                         EndCase{"HighExitCode", "exit 255", {255, std::nullopt}},
                                         EndCase{"Terminated", "kill -TERM $$", {std::nullopt, SIGTERM}},
                                         EndCase{"Killed", "kill -KILL $$", {std::nullopt, SIGKILL}}),
                         [](const auto& row) { return row.param.name; });

TEST(ProcessRunner, CapturesBothStreamsSeparately) {
    TempDir dir;
    auto script = write_script(dir, "talk.sh", "printf 'to out'; printf 'to err' >&2");
    auto output = system_process_runner().run(piped(script), RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "to out");
    EXPECT_EQ(output->stderr_text, "to err");
    EXPECT_FALSE(output->truncated);
}

TEST(ProcessRunner, CapsOutputButDrainsTheRestSoTheChildFinishes) {
    TempDir dir;
    // Far more than a pipe holds: a runner that stopped reading at the cap would leave the child
    // blocked until the deadline.
    auto script = write_script(dir, "flood.sh", "head -c 1000000 /dev/zero; echo done >&2");
    RunOptions options;
    options.output_cap = 1000;
    options.deadline = 30s;
    auto output = system_process_runner().run(piped(script), options);
    ASSERT_TRUE(output) << output.error().message;
    // The cap counts for each stream on its own: standard output stops at 1000 of 1,000,000 bytes,
    // while the five bytes on standard error arrive whole. The script writes them only after
    // `head` has ended, so they also show that the flood was drained.
    EXPECT_EQ(output->stdout_text.size(), 1000u);
    EXPECT_EQ(output->stderr_text, "done\n");
    EXPECT_TRUE(output->truncated);
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->status.code, 0);
}

TEST(ProcessRunner, OutputOfExactlyTheCapIsNotTruncated) {
    TempDir dir;
    auto script = write_script(dir, "exact.sh", "printf 12345");
    RunOptions options;
    // Five bytes against a cap of five: `truncated` means that bytes were dropped, not merely that
    // the cap was reached.
    options.output_cap = 5;
    auto output = system_process_runner().run(piped(script), options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "12345");
    EXPECT_FALSE(output->truncated);
}

TEST(ProcessRunner, DeadlineKillsTheChildAndItsDescendants) {
    TempDir dir;
    auto pid_file = dir.path() / "grandchild.pid";
    // `$!` is the id of the background sleep. The second sleep keeps the shell itself alive, so
    // the deadline meets both a running child and a running grandchild.
    auto script = write_script(dir, "hang.sh", "sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60");
    RunOptions options;
    // Long enough for the shell to start its background child and note its id even on a loaded
    // machine; the deadline has to find the grandchild running to show that it ends it.
    options.deadline = 3s;
    auto output = system_process_runner().run(piped(script), options);
    // Reaching the deadline is not an error: the run still answers a value, and `timed_out` tells
    // what happened.
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->timed_out);
    EXPECT_EQ(output->status.signal, SIGKILL);
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(test_support::wait_until_gone(grandchild));
}

TEST(ProcessRunner, DescendantHoldingTheOutputOpenIsKilledAtTheDeadline) {
    TempDir dir;
    auto pid_file = dir.path() / "grandchild.pid";
    // The child itself ends at once, but a descendant keeps its output pipe open.
    auto script = write_script(dir, "leave.sh", "sleep 60 & echo $! > '" + pid_file.string() + "'; exit 0");
    RunOptions options;
    options.deadline = 3s;
    auto output = system_process_runner().run(piped(script), options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->timed_out);
    // The child ended by itself before the deadline, so its own exit code is kept even though the
    // run as a whole timed out. Code that looks only at the status would miss the timeout.
    EXPECT_EQ(output->status.code, 0);
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(test_support::wait_until_gone(grandchild));
}

TEST(ProcessRunner, StopDescriptorPassesSigtermToTheGroupThenKillsWhatIsLeft) {
    TempDir dir;
    auto pid_file = dir.path() / "stubborn.pid";
    auto term_file = dir.path() / "term";
    // The child notes the SIGTERM it is passed; a descendant that ignores SIGTERM shows that the
    // group is killed after the grace.
    auto script = write_script(dir, "stoppable.sh",
                               "trap 'echo got-term > \"" + term_file.string() +
                                   "\"; exit 3' TERM\n"
                                   "(trap '' TERM; sleep 60) &\n"
                                   "echo $! > '" +
                                   pid_file.string() +
                                   "'\n"
                                   // `wait` returns when the signal arrives, so the trap runs within
                                   // the grace even on a loaded machine.
                                   "while :; do sleep 1 & wait $!; done");
    int stop[2];
    // Close-on-exec keeps both ends of the stop pipe out of the child.
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    UniqueFd stop_read(stop[0]);
    UniqueFd stop_write(stop[1]);
    // The script writes the id file only after setting its trap, so waiting for that file keeps
    // the stop from arriving before the shell can catch SIGTERM. It has to happen on another
    // thread because `run` blocks this one.
    std::thread stopper([&] {
        if (read_pid(pid_file) > 0)
            (void)::write(stop_write.get(), "x", 1);
    });
    RunOptions options;
    options.deadline = 60s;
    // The runner gets the read end only as a number to watch; `stop_read` still owns it and must
    // outlive the run.
    options.stop_fd = stop_read.get();
    const auto started = std::chrono::steady_clock::now();
    auto output = system_process_runner().run(piped(script), options);
    // Join before the first assertion on the output: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->stopped);
    EXPECT_FALSE(output->timed_out);
    // Half of the 60 seconds that the deadline and the descendant's sleep would take, so only the
    // stop can explain an end this early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const pid_t stubborn = read_pid(pid_file);
    ASSERT_GT(stubborn, 0);
    EXPECT_TRUE(test_support::wait_until_gone(stubborn));
    std::ifstream term(term_file);
    std::string seen;
    // The trap writes this word, so finding it shows that the child really received SIGTERM and
    // had time to act on it before the group was killed.
    term >> seen;
    EXPECT_EQ(seen, "got-term");
}

TEST(ProcessRunner, FeedsStdinTextWhileReadingOutput) {
    // Larger than both pipe buffers together, so writing everything before reading would deadlock.
    std::string input;
    for (int line = 0; line < 50'000; ++line)
        input += "line " + std::to_string(line) + "\n";
    RunOptions options;
    options.stdin_text = input;
    // The input comes to 538,890 bytes (300,000 for the fixed text and newlines, 238,890 digits),
    // well below this cap of 4 MiB, so `cat` must give all of it back.
    options.output_cap = 4 * 1024 * 1024;
    options.deadline = 30s;
    auto output = system_process_runner().run(piped("/bin/cat"), options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, input);
    EXPECT_EQ(output->status.code, 0);
}

TEST(ProcessRunner, ChildThatIgnoresItsInputDoesNotBreakTheRun) {
    TempDir dir;
    // `exec 0<&-` closes the script's input, so the pipe loses its reader and writing to it fails.
    // With the default options that failure must neither end the run nor raise SIGPIPE in the test
    // program.
    auto script = write_script(dir, "deaf.sh", "exec 0<&-; echo ok");
    RunOptions options;
    options.stdin_text = std::string(1024 * 1024, 'x');
    auto output = system_process_runner().run(piped(script), options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "ok\n");
    EXPECT_EQ(output->status.code, 0);
}

TEST(ProcessRunner, InputFailureCanEndTheRunAndItsGroup) {
    TempDir dir;
    auto script = write_script(dir, "refuse.sh", "exec 0<&-; sleep 60");
    RunOptions options;
    // More than the pipe holds, so the write is still going on when the child closes its input.
    options.stdin_text = std::string(1024 * 1024, 'x');
    // With this choice the failed write ends the run: the group is killed at once instead of
    // sleeping on for a minute. The run still answers a value, and the failure is kept in
    // `input_error`.
    options.input_failure = InputFailure::EndRun;
    options.deadline = 60s;
    auto output = system_process_runner().run(piped(script), options);
    ASSERT_TRUE(output) << output.error().message;
    ASSERT_TRUE(output->input_error);
    // Error 32 is EPIPE on Linux, a write to a pipe that nobody reads any more.
    EXPECT_NE(output->input_error->message.find("(os error 32)"), std::string::npos)
        << output->input_error->message;
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->status.signal, SIGKILL);
}

TEST(ProcessRunner, DrainBoundAnswersWhenADetachedDescendantHoldsTheOutput) {
    TempDir dir;
    // `setsid` forks only when it already leads a process group. A background job of a
    // non-interactive shell does not, so `$!` remains the id of the sleep itself.
    auto pid_file = dir.path() / "detached.pid";
    // setsid puts the sleep out of the child's group, where the group kill cannot reach it.
    auto script = write_script(dir, "detach.sh",
                               "setsid sleep 60 & echo $! > '" + pid_file.string() + "'; echo done; exit 0");
    RunOptions options;
    options.deadline = 60s;
    // Bounds how long output is still read once the child has exited. The detached sleep holds the
    // pipe open, so without this bound the run would wait for an end of file until the sleep or
    // the deadline ran out.
    options.drain_after_exit = 200ms;
    auto output = system_process_runner().run(piped(script), options);
    const pid_t detached = read_pid(pid_file);
    // The detached process is ended before the output is checked, because a failing ASSERT there
    // would return and leave it running.
    ASSERT_GT(detached, 0);
    ::kill(detached, SIGKILL);
    EXPECT_TRUE(test_support::wait_until_gone(detached));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->drain_cut);
    EXPECT_FALSE(output->timed_out);
    // What arrived before the drain was cut is kept.
    EXPECT_EQ(output->stdout_text, "done\n");
    EXPECT_EQ(output->status.code, 0);
}

TEST(ProcessRunner, EndingTheGroupAfterExitStopsWhatTheChildLeftRunningInIt) {
    // `Keep` is the control case: it shows that the sleep survives unless asked otherwise, so its
    // end under `End` comes from the setting and not from the shell's exit.
    for (const GroupAfterExit after : {GroupAfterExit::Keep, GroupAfterExit::End}) {
        TempDir dir;
        auto pid_file = dir.path() / "left.pid";
        // The sleep stays in the child's group, its output sent away so the run does not wait for it.
        auto script = write_script(dir, "leave.sh",
                                   "sleep 60 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; exit 0");
        RunOptions options;
        options.group_after_exit = after;
        auto output = system_process_runner().run(piped(script), options);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_EQ(output->status.code, 0);
        const pid_t left = read_pid(pid_file);
        ASSERT_GT(left, 0);
        if (after == GroupAfterExit::End) {
            EXPECT_TRUE(test_support::wait_until_gone(left));
        } else {
            // Signal 0 delivers nothing; `kill` only checks that the process exists and may be
            // signalled.
            EXPECT_EQ(::kill(left, 0), 0) << "a kept group's process is still running";
            ::kill(left, SIGKILL);
            EXPECT_TRUE(test_support::wait_until_gone(left));
        }
    }
}

TEST(ProcessRunner, ChildGetsTheDefaultSigpipeBehaviour) {
    TempDir dir;
    // With SIGPIPE ignored, `yes` would see a write error and complain on standard error instead
    // of quietly dying when `head` stops reading.
    auto script = write_script(dir, "pipe.sh", "yes | head -n 1");
    auto output = system_process_runner().run(piped(script), RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "y\n");
    EXPECT_EQ(output->stderr_text, "");
}

TEST(ProcessRunner, ReplacesEnvironmentAndSetsWorkingFolder) {
    TempDir dir;
    auto script = write_script(dir, "where.sh", "echo \"$GREETING:${HOME:-none}\"; pwd");
    auto work = dir.path() / "work";
    std::filesystem::create_directories(work);
    auto command = piped(script);
    // The map replaces the whole environment instead of adding to it. HOME is not in it, so
    // `${HOME:-none}` prints "none".
    command.environment =
        std::map<std::string, std::string>{{"GREETING", "hello"}, {"PATH", "/usr/bin:/bin"}};
    command.working_directory = work;
    auto output = system_process_runner().run(command, RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    // The folder is resolved first because `pwd` may print the real path when the temporary folder
    // is reached through a symbolic link.
    EXPECT_EQ(output->stdout_text, "hello:none\n" + std::filesystem::canonical(work).string() + "\n");
}

TEST(ProcessRunner, PassesArgumentsUnchanged) {
    // The "sh" after the script becomes `$0`, so `$@` starts at "a b". `printf` repeats its format
    // for each argument: "a b", the empty one and "$HOME" give `a b||$HOME|`. A lost empty
    // argument would drop a bar, and a second shell pass would expand the variable.
    auto output = system_process_runner().run(
        piped("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "$HOME"}), RunOptions{});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "a b||$HOME|");
}

TEST(ProcessRunner, LeaksNoDescriptorIntoTheChild) {
    TempDir dir;
    // A descriptor opened without close-on-exec, as a careless library might.
    const int stray = ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    // F_DUPFD gives the lowest free number from 50 upwards and leaves close-on-exec off, so this
    // copy would survive into the child. The high number also catches a runner that closes only
    // the first few descriptors.
    const int high = ::fcntl(stray, F_DUPFD, 50);
    ::close(stray);
    ASSERT_GE(high, 50);
    auto output = system_process_runner().run(piped("/bin/ls", {"/proc/self/fd"}), RunOptions{});
    ::close(high);
    ASSERT_TRUE(output) << output.error().message;
    // ls sees its three standard streams and the descriptor it lists the folder with.
    EXPECT_EQ(output->stdout_text, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, DoesNotSearchPath) {
    // A shell would find "sh" through PATH. Here the name is used as a path as it stands, and no
    // such file lies in the current folder.
    auto output = system_process_runner().run(piped("sh", {"-c", "exit 0"}), RunOptions{});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, ErrorKind::NotFound);
}

TEST(ProcessRunner, ReportsStartFailuresWithTheSystemText) {
    TempDir dir;
    // The failure has to come back from `spawn` itself, not later as an exit code such as the 127
    // a shell would give.
    auto missing = system_process_runner().spawn(piped(dir.path() / "missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // Written without `write_script`, so the file exists but lacks the execute permission; that
    // separates this case from the missing file above.
    auto not_executable = dir.write("plain.txt", "echo hi\n");
    auto refused = system_process_runner().spawn(piped(not_executable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
}

TEST(ProcessRunner, RefusesArgumentsWithNul) {
    // The explicit length keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a". The system takes arguments as NUL-terminated text, so passing this one
    // on would silently shorten it.
    auto output = system_process_runner().run(piped("/bin/echo", {std::string("a\0b", 3)}), RunOptions{});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, ErrorKind::InvalidInput);
}

TEST(ChildProcess, TryWaitTellsRunningFromEnded) {
    TempDir dir;
    auto script = write_script(dir, "wait.sh", "read line; exit 4");
    ProcessSpec command;
    command.program = script;
    command.stdin_mode = StreamMode::Pipe;
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;

    // The answer has two layers: the outer one tells whether asking worked, the inner one whether
    // the child has ended. A running child is therefore a good answer that holds no status.
    auto running = (*child)->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());

    // Closing the child's input lets `read` return and the script end.
    (*child)->take_stdin().reset();
    auto ended = (*child)->wait_for(10s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 4);

    // The system hands out an exit status only once, so a repeated question must be answered from
    // what the child object remembered.
    auto again = (*child)->try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (ExitStatus{4, std::nullopt}));
}

TEST(ChildProcess, ExitNotifierTurnsReadableWhenTheChildEndsAndLeavesItUnreaped) {
    ProcessSpec command;
    command.program = "/bin/cat";
    command.stdin_mode = StreamMode::Pipe;
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    auto notifier = (*child)->open_exit_notifier();
    ASSERT_TRUE(notifier) << notifier.error().message;

    pollfd entry{notifier->get(), POLLIN, 0};
    // A timeout of 0 makes `poll` answer at once, and 0 ready entries means that the notifier is
    // still quiet.
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the child still runs";

    (*child)->take_stdin().reset();  // cat sees the end of its input and ends
    entry.revents = 0;
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1);
    EXPECT_NE(entry.revents & POLLIN, 0);

    // The notifier only tells; the exit status is still there to be collected.
    auto ended = (*child)->try_wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (ExitStatus{0, std::nullopt}));

    // Once the status is collected, the process id no longer stands for this child and could be
    // given to another process, so a new notifier is refused.
    auto after_reaping = (*child)->open_exit_notifier();
    ASSERT_FALSE(after_reaping);
    EXPECT_EQ(after_reaping.error().kind, ErrorKind::NotFound);
}

TEST(ChildProcess, TalksOverPipedStreams) {
    ProcessSpec command;
    command.program = "/bin/cat";
    command.stdin_mode = StreamMode::Pipe;
    command.stdout_mode = StreamMode::Pipe;
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    // Taking a stream hands its descriptor over to the caller, who then decides when it closes.
    auto input = (*child)->take_stdin();
    auto output = (*child)->take_stdout();
    ASSERT_TRUE(input);
    ASSERT_TRUE(output);
    EXPECT_FALSE((*child)->take_stdout()) << "a stream can be taken only once";
    EXPECT_FALSE((*child)->take_stderr()) << "standard error was not piped";

    const std::string message = "{\"id\":1}\n";
    // Nine bytes fit into an empty pipe, so one write takes them all although nothing is being
    // read yet.
    ASSERT_EQ(::write(input.get(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
    // Must come before the read loop: `cat` ends only when its input does, and the loop ends only
    // when `cat` closes its output. With the input still open both sides would wait for ever.
    input.reset();
    std::string received;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(output.get(), buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<std::size_t>(count));
    EXPECT_EQ(received, message);
    auto ended = (*child)->wait_for(10s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->code, 0);
}

TEST(ChildProcess, KillEndsARunningChild) {
    ProcessSpec command;
    command.program = "/bin/sleep";
    command.arguments = {"60"};
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    (*child)->kill();
    auto ended = (*child)->wait_for(10s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->signal, SIGKILL);
    (*child)->kill();  // after the end: harmless
}

TEST(ChildProcess, DestroyingARunningChildEndsItsGroupPromptly) {
    TempDir dir;
    auto pid_file = dir.path() / "grandchild.pid";
    auto script =
        write_script(dir, "linger.sh", "sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60");
    ProcessSpec command;
    command.program = script;
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    // Noted now because the child object no longer exists after the reset below.
    const pid_t pid = (*child)->pid();
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);

    const auto started = std::chrono::steady_clock::now();
    // Destroys the child object and leaves a null pointer inside the result, so `child` must not
    // be used through the pointer after this.
    child->reset();
    // Not a speed check: a destructor that waited for the child would take the full minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The direct child must already be reaped when the destructor returns. The grandchild is not
    // ours to reap, so its end is waited for instead.
    EXPECT_TRUE(test_support::process_reaped(pid)) << "the child was reaped";
    EXPECT_TRUE(test_support::wait_until_gone(grandchild));
}

TEST(ChildProcess, LimitsAsLargeAsTheTypeAllowsMeanNoLimit) {
    // "Wait as long as it takes" written as the largest duration must not overflow the clock's
    // arithmetic into a time in the past.
    ProcessSpec command;
    command.program = "/bin/sh";
    // The short sleep makes sure that the child is still running at the first check; a limit that
    // overflowed would then give up and be noticed.
    command.arguments = {"-c", "sleep 0.2; exit 7"};
    auto child = system_process_runner().spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    // The clock counts in finer units than milliseconds, so converting this value or adding it to
    // the current time would overflow unless it is treated as no limit.
    auto ended = (*child)->wait_for(std::chrono::milliseconds::max());
    ASSERT_TRUE(ended) << ended.error().message;
    ASSERT_TRUE(ended->has_value()) << "gave up waiting at once";
    EXPECT_EQ((*ended)->code, 7);

    RunOptions options;
    options.deadline = std::chrono::milliseconds::max();
    auto output = system_process_runner().run(piped("/bin/sh", {"-c", "sleep 0.2; echo done"}), options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->stdout_text, "done\n");
}

// Closes this program's standard input for the life of the object and puts it back afterwards.
class ClosedStandardInput {
public:
    // The copy is placed at 10 or above so that it stays clear of the standard streams, and with
    // close-on-exec so that no child inherits it.
    ClosedStandardInput() : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10)) {
        // EBADF means that descriptor 0 was closed before we came: the wanted state already holds,
        // and there is nothing to restore. `errno` is read first, before another call can change
        // it.
        closed_already_ = saved_ < 0 && errno == EBADF;
        if (saved_ >= 0)
            ::close(STDIN_FILENO);
    }
    // A copy would restore and close the same saved descriptor a second time.
    ClosedStandardInput(const ClosedStandardInput&) = delete;
    ClosedStandardInput& operator=(const ClosedStandardInput&) = delete;
    ~ClosedStandardInput() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
    }
    bool ok() const { return saved_ >= 0 || closed_already_; }

private:
    int saved_;
    bool closed_already_ = false;
};

TEST(ProcessRunner, WorksWhenOurOwnStandardInputIsClosed) {
    // A program started without standard streams gets descriptor 0 back from the next open or
    // pipe; the child's streams must still be wired as asked, not to whatever landed on 0.
    auto command = piped("/bin/sh", {"-c", "readlink /proc/self/fd/2; cat"});
    // `readlink` prints where the child's standard error leads, so the output itself shows the
    // wiring: first /dev/null, then the line `cat` copied from its input.
    command.stderr_mode = StreamMode::Null;
    RunOptions options;
    options.stdin_text = "fed\n";
    // Declared outside the block so that the assertions run after standard input is back. It
    // starts as an error, so a run that never took place cannot pass.
    Result<RunOutput> output = std::unexpected(Error{ErrorKind::Io, "not run"});
    {
        ClosedStandardInput closed;
        ASSERT_TRUE(closed.ok());
        output = system_process_runner().run(command, options);
    }
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "/dev/null\nfed\n");
    EXPECT_EQ(output->status.code, 0);
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(path->is_absolute());
    // Tied to the file name of the test program, so renaming that program means changing this text
    // too.
    EXPECT_EQ(path->filename(), "kestrelon-platform-tests");
}

}  // namespace
}  // namespace kestrelon::platform
