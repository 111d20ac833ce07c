#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {

enum class StreamMode { Null, Pipe };

struct ProcessSpec {
    std::filesystem::path program;       // run as given; never looked up on PATH
    std::vector<std::string> arguments;  // without the program itself
    StreamMode stdin_mode = StreamMode::Null;
    StreamMode stdout_mode = StreamMode::Null;
    StreamMode stderr_mode = StreamMode::Null;
    // Replaces the inherited environment when set.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(const ExitStatus&) const = default;
};

// One started child, leader of its own process group. Destroying it ends the whole group and
// reaps the child, waiting a bounded time.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;

    // The parent's ends of the piped streams; each can be taken once (an empty UniqueFd when the
    // stream was not piped or was taken already).
    virtual UniqueFd take_stdin() = 0;
    virtual UniqueFd take_stdout() = 0;
    virtual UniqueFd take_stderr() = 0;

    // Asks without waiting whether the child has ended.
    virtual Result<std::optional<ExitStatus>> try_wait() = 0;

    // Waits at most `limit` for the child to end; nothing when it is still running.
    virtual Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) = 0;

    // Ends the child's whole process group (SIGKILL). Safe to call after it ended.
    virtual void kill() = 0;

    // A descriptor that polls readable once the child has ended, so a wait for its end can sit in
    // the same poll() as its pipes. It does not reap the child. An error when the system cannot
    // give one or the child has been reaped already; callers then learn of the end by asking.
    virtual Result<UniqueFd> open_exit_notifier() {
        return std::unexpected(Error{ErrorKind::Io, "this child cannot be watched for its end"});
    }
};

// What a run does when the child's standard input cannot take the rest of `stdin_text` (it closed
// its input or ended): go on reading its output, or end the run at once, killing the group.
enum class InputFailure { Continue, EndRun };
// What becomes of the child's process group once the child itself has ended: left alone, or
// killed, so that nothing the child started in its group outlives the run.
enum class GroupAfterExit { Keep, End };

struct RunOptions {
    std::chrono::milliseconds deadline{10'000};  // the whole group is killed when it passes
    std::size_t output_cap = 1024 * 1024;        // per stream; the rest is drained and dropped
    // Written to the child's standard input (piped for the purpose), which is then closed. Without
    // it a piped standard input is closed at once, so the child reads end of file.
    std::optional<std::string> stdin_text;
    // A descriptor that becomes readable when the caller has to give up, such as a signal
    // descriptor for SIGTERM: the child's group is then sent SIGTERM, given a short grace to end
    // and killed, and the run answers at once. -1 for none. The runner never reads from it.
    int stop_fd = -1;
    InputFailure input_failure = InputFailure::Continue;
    // How long output is still read once the child has ended. A descendant in a session of its own
    // keeps a copy of the pipes and the group kill does not reach it, so without a bound the run
    // would wait for it up to the deadline. Past the bound the group is killed and the run answers
    // with what was read (`drain_cut` set). Nothing: read to the deadline.
    std::optional<std::chrono::milliseconds> drain_after_exit;
    GroupAfterExit group_after_exit = GroupAfterExit::Keep;
};

struct RunOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
    bool truncated = false;
    bool stopped = false;  // ended early because `stop_fd` became readable
    // The failed write to standard input, when one failed; with InputFailure::EndRun the run ended there.
    std::optional<Error> input_error;
    bool drain_cut = false;  // output still open `drain_after_exit` after the child ended
};

// Starts child programs. Code is handed a runner instead of starting processes itself, so tests
// can substitute one.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts a child and returns at once. A failure to start carries the system's description
    // followed by " (os error N)"; a missing program is kind NotFound, a refused one
    // PermissionDenied.
    virtual Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& command) = 0;

    // Runs a short-lived child to its end: output drained while waiting, capped, and the whole
    // group killed at the deadline. Piped streams of `command` are read; others go to the null device.
    virtual Result<RunOutput> run(const ProcessSpec& command, const RunOptions& options) = 0;
};

// The real runner (posix_spawn). SIGPIPE is ignored process-wide the first time it is used, so a
// child that closes its input cannot kill us with a write.
ProcessRunner& system_process_runner();

}  // namespace kestrelon::platform
