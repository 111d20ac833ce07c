/*
 * Starts a program on a new pseudo terminal and exchanges bytes with it through the master end.
 * create() checks the command, opens and sizes the terminal, then spawns the program with the
 * slave side as its standard input, output and error. The master is non-blocking, so write() and
 * read() try the call first and wait in poll() only when it would block. Each of them fixes one
 * deadline on entry, so several waits share the one limit.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "child_process_linux.hpp"
#include "kestrelon/platform/pseudo_terminal.hpp"

namespace kestrelon::platform {
namespace {

using Clock = std::chrono::steady_clock;
using detail::FileActions;

// The most one read() hands back, so that a program that never stops drawing cannot keep a
// caller from looking at what came.
constexpr std::size_t kReadChunk = 64 * 1024;

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Programs, arguments and environment entries reach a new process as NUL-terminated strings, so a
// NUL inside one would silently cut it short. Refusing it here gives an error before any terminal
// is opened.
Result<void> check_command(const TerminalCommand& command) {
    if (command.program.empty())
        return std::unexpected(Error{ErrorKind::InvalidInput, "no program given"});
    if (has_nul(command.program.native()))
        return std::unexpected(Error{ErrorKind::InvalidInput, "program path contains a NUL character"});
    for (const auto& argument : command.arguments) {
        if (has_nul(argument))
            return std::unexpected(Error{ErrorKind::InvalidInput, "argument contains a NUL character"});
    }
    for (const auto& [name, value] : command.environment) {
        // An '=' in the name would move the split between name and value: name "A=B" with value
        // "c" makes "A=B=c", which reads back as A set to "B=c". A value may hold '='.
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
            return std::unexpected(
                Error{ErrorKind::InvalidInput, "invalid environment variable name or value"});
    }
    if (command.working_directory && has_nul(command.working_directory->native()))
        return std::unexpected(Error{ErrorKind::InvalidInput, "working folder contains a NUL character"});
    if (command.size.columns == 0 || command.size.rows == 0)
        return std::unexpected(Error{ErrorKind::InvalidInput, "terminal size must not be zero"});
    return {};
}

struct OpenedTerminal {
    UniqueFd master;
    std::string slave_name;
};

// Opens a new pseudo terminal of the given size. Both ends are opened close-on-exec, so that a
// child started meanwhile by another thread holds neither; only our own child opens the terminal
// side, by name.
Result<OpenedTerminal> open_terminal(TerminalSize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return std::unexpected(system_error(errno));
    // The slave side cannot be opened until it is unlocked, and the child opens it by name later.
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return std::unexpected(system_error(errno));
    char name[128];
    if (int error = ::ptsname_r(master.get(), name, sizeof name); error != 0)
        return std::unexpected(system_error(error));
    // winsize takes rows before columns; the two zeros are the pixel sizes. Setting it before the
    // child exists means the program's first size query already sees it.
    const winsize window{size.rows, size.columns, 0, 0};
    if (::ioctl(master.get(), TIOCSWINSZ, &window) != 0)
        return std::unexpected(system_error(errno));
    // The flag belongs to the open terminal, not to the descriptor number, so copies from
    // clone_master() are non-blocking too. Without it read() and write() could hang in the kernel
    // and never reach their deadline.
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(system_error(errno));
    return OpenedTerminal{std::move(master), name};
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        // Rounded up: with 0.4 ms left, rounding down would give poll() a time-out of 0 and spin
        // until the deadline.
        const auto left = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds::zero();
        pollfd entry{fd, events, 0};
        // The cap keeps the count within an int. A wait of 150 s becomes polls of 60, 60 and 30 s,
        // which is why a poll that runs out is checked against the deadline below.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        // A hang-up or error on the descriptor also counts as ready; the caller finds out which
        // when it repeats its read or write.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return std::unexpected(system_error(errno));
        if (ready == 0 && Clock::now() >= deadline)
            return false;
    }
}

}  // namespace

Result<PseudoTerminal> PseudoTerminal::create(const TerminalCommand& command) {
    detail::ignore_sigpipe_once();
    if (auto valid = check_command(command); !valid)
        return std::unexpected(valid.error());
    auto terminal = open_terminal(command.size);
    if (!terminal)
        return std::unexpected(terminal.error());

    // The child becomes a session leader before its file actions run; opening the terminal then
    // (without O_NOCTTY) makes it the session's controlling terminal, as a login does.
    FileActions actions;
    if (actions.init_error() != 0)
        return std::unexpected(system_error(actions.init_error()));
    if (int error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                                       terminal->slave_name.c_str(), O_RDWR, 0);
        error != 0)
        return std::unexpected(system_error(error));
    // File actions run in the order they were added, so descriptor 0 is already the terminal when
    // it is copied to 1 and 2.
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), STDIN_FILENO, stream); error != 0)
            return std::unexpected(system_error(error));
    }
    const auto pid =
        detail::spawn_program(actions, detail::ChildGrouping::NewSession, command.program, command.arguments,
                              &command.environment, command.working_directory);
    if (!pid)
        return std::unexpected(pid.error());
    return PseudoTerminal(std::move(terminal->master), detail::adopt_child(*pid));
}

// The copy can be closed on its own, but both descriptors draw on the same stream: bytes read
// through one are gone for the other.
Result<UniqueFd> PseudoTerminal::clone_master() const {
    UniqueFd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return std::unexpected(system_error(errno));
    return copy;
}

// The terminal may take only part of the bytes, so the rest is offered again until none is left.
// After a time-out some may already have been delivered and the error does not say how many, so
// sending the same bytes again can repeat input. Even a limit of zero makes one attempt.
Result<void> PseudoTerminal::write(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t written = ::write(master_.get(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(system_error(errno));
        auto ready = wait_ready(master_.get(), POLLOUT, deadline);
        if (!ready)
            return std::unexpected(ready.error());
        if (!*ready)
            return std::unexpected(Error{ErrorKind::TimedOut, "the program did not take its input in time"});
    }
    return {};
}

// Gathers what is waiting and returns as soon as there is something to show. An empty result with
// `closed` unset means the limit passed without output, which is not an error.
Result<TerminalOutput> PseudoTerminal::read(std::chrono::milliseconds limit) {
    TerminalOutput output;
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(master_.get(), buffer, sizeof buffer);
        if (count > 0) {
            output.bytes.append(buffer, static_cast<std::size_t>(count));
            // Tested after the append, so a result can pass the mark by less than one buffer:
            // 65,535 bytes plus 4,096 gives 69,631.
            if (output.bytes.size() >= kReadChunk)
                return output;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Linux reports a terminal whose other side nobody holds any more as EIO (end of file on
        // some other systems).
        if (count == 0 || errno == EIO) {
            // Bytes gathered earlier in this call go back along with `closed`, so a caller has to
            // take them before it acts on the end.
            output.closed = true;
            return output;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(system_error(errno));
        if (!output.bytes.empty())
            return output;
        auto ready = wait_ready(master_.get(), POLLIN, deadline);
        if (!ready)
            return std::unexpected(ready.error());
        if (!*ready)
            return output;
    }
}

}  // namespace kestrelon::platform
