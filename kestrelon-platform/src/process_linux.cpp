#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process_linux.hpp"
#include "kestrelon/platform/executable_path.hpp"
#include "kestrelon/platform/process.hpp"

extern char** environ;

namespace kestrelon::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long teardown waits for a child it has just killed. SIGKILL ends a process at once unless it
// is stuck in the kernel; we would rather leave a zombie behind than hang the caller.
constexpr std::chrono::milliseconds kReapAfterKillLimit{5'000};

// The longest sleep between two checks of a child's state while nothing else wakes us.
constexpr std::chrono::milliseconds kLongestPollStep{10};

// The longest single wait while the child's end wakes us through its descriptor; only a bound on
// the number poll() is given.
constexpr std::chrono::milliseconds kLongestNotifiedWait{1'000};

// How long a child told to stop by SIGTERM may take to end before its group is killed.
constexpr std::chrono::milliseconds kStopGrace{200};

// How many reads one wake-up may take from a single output stream before the deadline is looked at
// again; a group of children that writes faster than we read must not keep us from killing it.
constexpr int kMostReadsPerWakeUp = 64;

// The point in time `limit` from now. A caller may pass a limit as large as the type allows ("wait
// as long as it takes"), which would overflow the clock's nanoseconds, so the sum stops at the end
// of the clock's range.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit <= std::chrono::milliseconds::zero())
        return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (limit >= room)
        return Clock::time_point::max();
    return now + limit;
}

using detail::ChildGrouping;
using detail::FileActions;
using detail::ignore_sigpipe_once;
using detail::spawn_program;

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw))
        status.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        status.signal = WTERMSIG(raw);
    return status;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

Result<void> check_command(const ProcessSpec& command) {
    if (command.program.empty())
        return std::unexpected(Error{ErrorKind::InvalidInput, "no program given"});
    if (has_nul(command.program.native()))
        return std::unexpected(Error{ErrorKind::InvalidInput, "program path contains a NUL character"});
    for (const auto& argument : command.arguments) {
        if (has_nul(argument))
            return std::unexpected(Error{ErrorKind::InvalidInput, "argument contains a NUL character"});
    }
    if (command.environment) {
        for (const auto& [name, value] : *command.environment) {
            if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
                return std::unexpected(
                    Error{ErrorKind::InvalidInput, "invalid environment variable name or value"});
        }
    }
    if (command.working_directory && has_nul(command.working_directory->native()))
        return std::unexpected(Error{ErrorKind::InvalidInput, "working folder contains a NUL character"});
    return {};
}

// A pipe whose both ends are close-on-exec; the child's end is duplicated onto its standard
// stream by the spawn file actions, which clears the flag only on the duplicate.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A descriptor the child's standard streams are copied from must not itself be 0, 1 or 2: when
// we were started with some of those closed, the system hands them out again, and the spawn's
// copies onto 0, 1 and 2 (made in that order) would overwrite a source before it is copied.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO)
        return fd;
    UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!lifted)
        return std::unexpected(system_error(errno));
    return lifted;
}

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(system_error(errno));
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    auto read_end = above_standard_streams(std::move(pipe.read_end));
    if (!read_end)
        return std::unexpected(read_end.error());
    auto write_end = above_standard_streams(std::move(pipe.write_end));
    if (!write_end)
        return std::unexpected(write_end.error());
    return Pipe{std::move(*read_end), std::move(*write_end)};
}

class LinuxChildProcess final : public ChildProcess {
public:
    LinuxChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd)
        : pid_(pid),
          stdin_(std::move(stdin_fd)),
          stdout_(std::move(stdout_fd)),
          stderr_(std::move(stderr_fd)) {}

    ~LinuxChildProcess() override {
        kill();
        (void)wait_for(kReapAfterKillLimit);
    }

    int pid() const override { return pid_; }

    UniqueFd take_stdin() override { return take(stdin_); }
    UniqueFd take_stdout() override { return take(stdout_); }
    UniqueFd take_stderr() override { return take(stderr_); }

    Result<std::optional<ExitStatus>> try_wait() override {
        std::lock_guard lock(mutex_);
        return reap_locked();
    }

    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) override {
        const auto deadline = deadline_after(limit);
        auto step = std::chrono::milliseconds(1);
        for (;;) {
            auto status = try_wait();
            if (!status || *status)
                return status;
            const auto now = Clock::now();
            if (now >= deadline)
                return std::optional<ExitStatus>{};
            std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
            step = std::min(step * 2, kLongestPollStep);
        }
    }

    void kill() override {
        std::lock_guard lock(mutex_);
        // Once the child is reaped its process-group id may be handed out again, so the group is
        // only signalled while the leader still exists (running or as a zombie).
        if (!status_)
            ::kill(-pid_, SIGKILL);
    }

    // Signals the whole group while its leader still exists (see kill()).
    void signal_group(int signal) {
        std::lock_guard lock(mutex_);
        if (!status_)
            ::kill(-pid_, signal);
    }

    Result<UniqueFd> open_exit_notifier() override {
        std::lock_guard lock(mutex_);
        // Once reaped, the pid may already name some other process.
        if (status_)
            return std::unexpected(Error{ErrorKind::NotFound, "the child has ended and been reaped"});
        // A pidfd is always close-on-exec.
        const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
        if (fd < 0)
            return std::unexpected(system_error(errno));
        return UniqueFd(static_cast<int>(fd));
    }

    // Whether the child has ended, without reaping it: while it stays a zombie its process-group
    // id cannot be reused, so the group can still be killed safely.
    bool has_ended_unreaped() {
        std::lock_guard lock(mutex_);
        if (status_)
            return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid == pid_;
    }

private:
    UniqueFd take(UniqueFd& fd) {
        std::lock_guard lock(mutex_);
        return std::move(fd);
    }

    Result<std::optional<ExitStatus>> reap_locked() {
        if (status_)
            return status_;
        int raw = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &raw, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result < 0)
            return std::unexpected(system_error(errno));
        if (result == 0)
            return std::optional<ExitStatus>{};
        status_ = decode_status(raw);
        return status_;
    }

    const pid_t pid_;
    std::mutex mutex_;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

Result<std::unique_ptr<LinuxChildProcess>> spawn_child(const ProcessSpec& command) {
    ignore_sigpipe_once();
    if (auto valid = check_command(command); !valid)
        return std::unexpected(valid.error());

    UniqueFd opened_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!opened_null)
        return std::unexpected(system_error(errno));
    auto null_device = above_standard_streams(std::move(opened_null));
    if (!null_device)
        return std::unexpected(null_device.error());

    // The parent's ends of the pipes, and the child's ends to be duplicated onto 0, 1 and 2.
    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];
    const StreamMode modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] != StreamMode::Pipe)
            continue;
        auto pipe = make_pipe();
        if (!pipe)
            return std::unexpected(pipe.error());
        if (stream == 0) {
            child_ends[0] = std::move(pipe->read_end);
            parent_ends[0] = std::move(pipe->write_end);
        } else {
            child_ends[stream] = std::move(pipe->write_end);
            parent_ends[stream] = std::move(pipe->read_end);
        }
    }

    FileActions actions;
    if (actions.init_error() != 0)
        return std::unexpected(system_error(actions.init_error()));
    for (int stream = 0; stream < 3; ++stream) {
        const int source = child_ends[stream] ? child_ends[stream].get() : null_device->get();
        if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), source, stream); error != 0)
            return std::unexpected(system_error(error));
    }
    const auto pid =
        spawn_program(actions, ChildGrouping::NewProcessGroup, command.program, command.arguments,
                      command.environment ? &*command.environment : nullptr, command.working_directory);
    if (!pid)
        return std::unexpected(pid.error());

    return std::make_unique<LinuxChildProcess>(*pid, std::move(parent_ends[0]), std::move(parent_ends[1]),
                                               std::move(parent_ends[2]));
}

Result<void> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(system_error(errno));
    return {};
}

// One piped output stream of a child run to its end: read until end of file, keeping at most the
// cap and dropping the rest so the child never blocks on a full pipe.
struct OutputSink {
    UniqueFd fd;
    std::string text;
    bool truncated = false;

    void drain(std::size_t cap) {
        char buffer[16 * 1024];
        for (int reads = 0; reads < kMostReadsPerWakeUp; ++reads) {
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count > 0) {
                const std::size_t room = cap - std::min(cap, text.size());
                const std::size_t kept = std::min(room, static_cast<std::size_t>(count));
                text.append(buffer, kept);
                if (kept < static_cast<std::size_t>(count))
                    truncated = true;
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // End of file or a read error: either way nothing more will come.
            fd.reset();
            return;
        }
    }
};

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& command) override {
        auto child = spawn_child(command);
        if (!child)
            return std::unexpected(child.error());
        return std::unique_ptr<ChildProcess>(std::move(*child));
    }

    Result<RunOutput> run(const ProcessSpec& command, const RunOptions& options) override {
        const auto deadline = deadline_after(options.deadline);
        ProcessSpec effective = command;
        if (options.stdin_text)
            effective.stdin_mode = StreamMode::Pipe;
        auto spawned = spawn_child(effective);
        if (!spawned)
            return std::unexpected(spawned.error());
        LinuxChildProcess& child = **spawned;

        UniqueFd input = child.take_stdin();
        std::string_view pending =
            options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
        if (pending.empty())
            input.reset();
        OutputSink out{child.take_stdout(), {}, false};
        OutputSink err{child.take_stderr(), {}, false};
        for (int fd : {input.get(), out.fd.get(), err.fd.get()}) {
            if (fd < 0)
                continue;
            if (auto nonblocking = set_nonblocking(fd); !nonblocking)
                return std::unexpected(nonblocking.error());
        }

        // With a descriptor for the child's end the wait sleeps until something happens; without
        // one (an old kernel) it is cut into short steps, since the end could be the only thing
        // left to notice.
        auto notifier = child.open_exit_notifier();
        UniqueFd exit_fd = notifier ? std::move(*notifier) : UniqueFd();

        RunOutput output;
        bool ended = false;
        auto drain_end = Clock::time_point::max();
        for (;;) {
            if (!ended) {
                ended = child.has_ended_unreaped();
                if (ended && options.drain_after_exit)
                    drain_end = deadline_after(*options.drain_after_exit);
                if (ended)
                    exit_fd.reset();
            }
            if (ended && !out.fd && !err.fd)
                break;
            const auto now = Clock::now();
            if (now >= deadline) {
                output.timed_out = true;
                child.kill();
                break;
            }
            if (now >= drain_end) {
                output.drain_cut = true;
                child.kill();
                break;
            }

            pollfd fds[5];
            nfds_t count = 0;
            if (options.stop_fd >= 0)
                fds[count++] = pollfd{options.stop_fd, POLLIN, 0};
            for (int fd : {out.fd.get(), err.fd.get()}) {
                if (fd >= 0)
                    fds[count++] = pollfd{fd, POLLIN, 0};
            }
            if (input)
                fds[count++] = pollfd{input.get(), POLLOUT, 0};
            if (exit_fd)
                fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
            auto step =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, drain_end) - now) +
                std::chrono::milliseconds(1);
            step = std::min(step, exit_fd ? kLongestNotifiedWait : kLongestPollStep);
            const int ready = ::poll(fds, count, static_cast<int>(step.count()));
            if (ready < 0 && errno != EINTR) {
                const int error = errno;
                child.kill();
                return std::unexpected(system_error(error));
            }
            if (ready <= 0)
                continue;
            if (options.stop_fd >= 0 && fds[0].revents != 0) {
                output.stopped = true;
                stop(child);
                break;
            }
            for (nfds_t index = 0; index < count; ++index) {
                if (fds[index].revents == 0)
                    continue;
                if (fds[index].fd == out.fd.get())
                    out.drain(options.output_cap);
                else if (fds[index].fd == err.fd.get())
                    err.drain(options.output_cap);
                else if (input && fds[index].fd == input.get())
                    output.input_error = write_some(input, pending);
            }
            if (output.input_error && options.input_failure == InputFailure::EndRun) {
                child.kill();
                break;
            }
        }
        input.reset();

        bool killed = output.timed_out || output.stopped || output.drain_cut ||
                      (output.input_error && options.input_failure == InputFailure::EndRun);
        // The child has ended but is not reaped yet, so its group id cannot have been reused.
        if (!killed && options.group_after_exit == GroupAfterExit::End) {
            child.kill();
            killed = true;
        }
        auto status = child.wait_for(killed ? kReapAfterKillLimit : options.deadline);
        if (!status)
            return std::unexpected(status.error());
        if (!*status)
            return std::unexpected(Error{ErrorKind::TimedOut, "child did not end after being killed"});
        output.status = **status;
        output.stdout_text = std::move(out.text);
        output.stderr_text = std::move(err.text);
        output.truncated = out.truncated || err.truncated;
        return output;
    }

private:
    // Passes the caller's SIGTERM on to the child's group, so a program that cleans up on it can,
    // then makes sure nothing of the group is left: while the leader is not reaped its group id
    // cannot be reused, so the final SIGKILL reaches only the child's own descendants.
    static void stop(LinuxChildProcess& child) {
        child.signal_group(SIGTERM);
        const auto give_up = deadline_after(kStopGrace);
        while (!child.has_ended_unreaped() && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        child.kill();
    }

    // Writes what the pipe takes now. A child that closed its input gets no more of it; the failed
    // write is answered for callers that must know all of their input arrived.
    static std::optional<Error> write_some(UniqueFd& input, std::string_view& pending) {
        std::optional<Error> failure;
        while (!pending.empty()) {
            const ssize_t written = ::write(input.get(), pending.data(), pending.size());
            if (written > 0) {
                pending.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return std::nullopt;
            failure =
                written < 0 ? system_error(errno) : Error{ErrorKind::Io, "the input pipe took no bytes"};
            break;
        }
        input.reset();
        return failure;
    }
};

}  // namespace

namespace detail {

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<pid_t> spawn_program(FileActions& actions, ChildGrouping grouping,
                            const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>* environment,
                            const std::optional<std::filesystem::path>& working_directory) {
    // Every descriptor of ours is opened close-on-exec, but libraries we link may not be as
    // careful; closing everything above the standard streams keeps their sockets and files
    // out of the child.
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); error != 0)
        return std::unexpected(system_error(error));
    if (working_directory) {
        if (int error = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_directory->c_str());
            error != 0)
            return std::unexpected(system_error(error));
    }

    SpawnAttributes attributes;
    if (attributes.init_error() != 0)
        return std::unexpected(system_error(attributes.init_error()));
    // We ignore SIGPIPE ourselves, and an ignored signal survives exec; the child gets the default
    // back, together with an empty signal mask, so it behaves as if started from a shell.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    const short flags = (grouping == ChildGrouping::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (int error = ::posix_spawnattr_setflags(attributes.get(), flags); error != 0)
        return std::unexpected(system_error(error));
    // Group 0 makes the child the leader of a new group, so a deadline can end its descendants too.
    if (grouping == ChildGrouping::NewProcessGroup)
        if (int error = ::posix_spawnattr_setpgroup(attributes.get(), 0); error != 0)
            return std::unexpected(system_error(error));
    if (int error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults); error != 0)
        return std::unexpected(system_error(error));
    if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask); error != 0)
        return std::unexpected(system_error(error));

    std::vector<std::string> argument_texts;
    argument_texts.reserve(arguments.size() + 1);
    argument_texts.push_back(program.string());
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    std::vector<char*> envp;
    char** environment_block = environ;
    if (environment) {
        for (const auto& [name, value] : *environment)
            environment_texts.push_back(name + "=" + value);
        for (auto& text : environment_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        environment_block = envp.data();
    }

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is run exactly as given, never looked up on PATH.
    if (int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                  environment_block);
        error != 0)
        return std::unexpected(system_error(error));
    return pid;
}

std::unique_ptr<ChildProcess> adopt_child(pid_t pid) {
    return std::make_unique<LinuxChildProcess>(pid, UniqueFd(), UniqueFd(), UniqueFd());
}

}  // namespace detail

ProcessRunner& system_process_runner() {
    ignore_sigpipe_once();
    static SystemProcessRunner runner;
    return runner;
}

Result<std::filesystem::path> current_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(system_error(error.value()));
    return path;
}

}  // namespace kestrelon::platform
