#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {

struct TerminalSize {
    std::uint16_t columns = 120;
    std::uint16_t rows = 40;
};

// A program to run on a terminal of its own. Its environment is exactly `environment` (TERM
// included: which terminal it claims to be is the caller's choice).
struct TerminalCommand {
    std::filesystem::path program;       // run as given; never looked up on PATH
    std::vector<std::string> arguments;  // without the program itself
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> working_directory;
    TerminalSize size;
};

// What one read from the terminal gave.
struct TerminalOutput {
    std::string bytes;
    // Every process on the terminal's side has closed it (the program ended, and its children with
    // it, or they let go of it): nothing more will come.
    bool closed = false;
};

// A child running on a fresh pseudo terminal, as if started in a terminal window: it leads a
// session of its own with the terminal as its controlling terminal, so it is also the leader of its
// own process group. We hold the terminal's other side, reading what the program shows and writing
// what a user would type. Destroying the object ends the child's whole group (waiting a bounded
// time for it) and closes the terminal.
class PseudoTerminal {
public:
    // Opens the terminal with `command.size` and starts the program on it. A failure to start
    // carries the system's description followed by " (os error N)".
    static Result<PseudoTerminal> create(const TerminalCommand& command);

    PseudoTerminal(PseudoTerminal&&) noexcept = default;
    PseudoTerminal& operator=(PseudoTerminal&&) noexcept = default;
    ~PseudoTerminal() = default;

    // The program's process: its pid, waiting for it, and ending its group (SIGKILL).
    ChildProcess& process() { return *child_; }

    // Our side of the terminal, non-blocking, for callers that poll it with other descriptors.
    int master_fd() const { return master_.get(); }

    // A second descriptor of our side (close-on-exec, sharing its non-blocking state), for a
    // reader on another thread that must be able to outlast or close independently of this one.
    Result<UniqueFd> clone_master() const;

    // Writes every byte, as typed. Fails with kind TimedOut when the program leaves them unread
    // for `limit`, and with Io once the terminal's other side is closed.
    Result<void> write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Returns what the program has shown so far, waiting at most `limit` for the first byte;
    // empty bytes when nothing came in time.
    Result<TerminalOutput> read(std::chrono::milliseconds limit);

private:
    PseudoTerminal(UniqueFd master, std::unique_ptr<ChildProcess> child)
        : master_(std::move(master)), child_(std::move(child)) {}

    // Declared first so that it is closed last: the child's group is ended while its terminal is
    // still open, and never learns of a hang-up before it is killed.
    UniqueFd master_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace kestrelon::platform
