#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

// Every run of the Connector, and of the script that installs it, goes through run_connector: one
// run at a time under the Connector process lock, a PATH of our own making, output read whole up
// to a cap, and the child's whole process group killed and reaped on every way out.
namespace kestrelon::integration {

// A finished run: both streams decoded as UTF-8 (invalid sequences become U+FFFD) and the exit
// code, 0 meaning success to every caller.
struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::uint32_t exit_code = 0;

    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// What to run: a program by absolute path, its arguments, and variables added to the environment
// the runner gives it (the runner sets PATH itself).
struct ConnectorCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
};

// The Codex executable a run should find, or nothing when none was found. The desktop binds it to
// the Codex discovery; tests hand in a fixed answer.
using CodexLocator = std::function<std::optional<std::filesystem::path>()>;

// What a run needs besides the integration state: the process runner, the environment the child
// inherits, and where Codex is.
struct ConnectorHost {
    ServiceIntegration& integration;
    platform::ProcessRunner& runner;
    platform::Environment environment;
    CodexLocator locate_codex;
};

// The PATH and Codex alias made for one run. It owns its temporary Codex folder: the folder goes,
// with everything in it, when the record does (a failure to remove it is ignored).
class CommandEnvironment {
public:
    CommandEnvironment(std::string path_value, std::optional<std::filesystem::path> codex_executable,
                       std::optional<std::filesystem::path> temporary_codex_folder);
    CommandEnvironment(CommandEnvironment&& other) noexcept;
    CommandEnvironment& operator=(CommandEnvironment&&) = delete;
    CommandEnvironment(const CommandEnvironment&) = delete;
    CommandEnvironment& operator=(const CommandEnvironment&) = delete;
    ~CommandEnvironment();

    const std::string& path_value() const { return path_value_; }
    const std::optional<std::filesystem::path>& codex_executable() const { return codex_executable_; }
    const std::optional<std::filesystem::path>& temporary_codex_folder() const {
        return temporary_codex_folder_;
    }

private:
    std::string path_value_;
    std::optional<std::filesystem::path> codex_executable_;
    std::optional<std::filesystem::path> temporary_codex_folder_;
};

// The PATH for a child of the Connector's, made of absolute folders only: the Codex alias folder
// (when the Codex executable is not named "codex"), the Codex executable's folder, the Connector
// folder, the inherited PATH, then the usual system folders; duplicates and entries that are
// empty, relative or hold ":" are dropped.
std::expected<CommandEnvironment, std::string> prepare_command_environment(
    const std::filesystem::path& connector_executable, const ConnectorHost& host);

// The PATH value made of `candidates` in their order: entries that are empty, relative or hold ":"
// left out, and each folder kept once, at its first place (repeated and trailing "/" do not make a
// different folder; letter case does).
std::string connector_path_value(const std::vector<std::string>& candidates);

// Runs `command` under the Connector process lock. `input`, when given, is written to the child's
// standard input, which is then closed. A finished child with a non-zero exit code is a result,
// except for the two failures the runner recognises (a Connector too old for "config", a Codex it
// cannot run); every other failure is one English sentence: the program not given by absolute path,
// a start failure, input the child did not take, the deadline, or more than 16 MiB on one stream.
// Output is read for at most 2 seconds after the child ends: a process it left running in a session
// of its own may hold the pipes for as long as it lives, and the run answers with what was read.
// A throw while the lock is held (from the Codex locator, or an allocation) breaks the lock for good:
// every later run answers "Connector process lock was poisoned.".
std::expected<CommandOutput, std::string> run_connector(ConnectorHost& host, const ConnectorCommand& command,
                                                        std::optional<std::string_view> input,
                                                        std::chrono::seconds deadline);

// run_connector with the managed Connector as the program, or
// "qor-agent-connector is not installed." (without taking the lock) when it is not a regular file.
std::expected<CommandOutput, std::string> run_connector_command(ConnectorHost& host,
                                                                const std::vector<std::string>& arguments,
                                                                std::optional<std::string_view> input,
                                                                std::chrono::seconds deadline);

// Standard output and standard error, each trimmed, the non-empty ones joined by a line feed.
std::string join_command_output(const CommandOutput& output);

// The joined output as its words are looked for: every NUL removed (UTF-16 output read as bytes then
// reads as its text) and A-Z lower-cased.
std::string fold_command_output(std::string_view joined);

// Output fit to show: tokens redacted, every line masked, trimmed, at most 4000 characters, or
// "No diagnostic output.".
std::string command_output_diagnostics(std::string_view output, std::string_view credential_text);

}  // namespace kestrelon::integration
