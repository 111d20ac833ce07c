#include "kestrelon/integration/connector_runner.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/path_list.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::integration {

namespace {

namespace fs = std::filesystem;

// Each stream is held in memory whole. A Connector that prints more than this is not one we
// understand, and a cut-off answer must never be read as a complete one, so the run fails instead.
constexpr std::size_t kOutputCap = 16 * 1024 * 1024;
constexpr const char* kOutputCapText = "16 MiB";

// How long output is still read after the child ended. A process it started in a session of its own
// may keep the pipes open for as long as it lives; what the child itself wrote has arrived by then.
constexpr std::chrono::milliseconds kDrainAfterExit{2'000};

constexpr std::size_t kDiagnosticsLimit = 4000;

// The folders where the programs the Connector starts (node, npm, git, a shell) usually live, after
// whatever the inherited PATH lists.
constexpr const char* kSystemFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// A PATH entry as a run can trust it: absolute (a relative one would be looked up from whatever
// folder the Connector happens to be in) and without ":" (which would split it in two).
bool usable_path_entry(std::string_view entry) {
    return !entry.empty() && entry.front() == '/' && entry.find(':') == std::string_view::npos;
}

// Repeated and trailing separators say nothing about which folder is meant; letter case does.
std::string comparable_entry(std::string_view entry) {
    std::string compared;
    for (const char c : entry) {
        if (c == '/' && !compared.empty() && compared.back() == '/')
            continue;
        compared += c;
    }
    if (compared.size() > 1 && compared.back() == '/')
        compared.pop_back();
    return compared;
}

// The temporary folder the alias goes in: TMPDIR of the environment the run inherits, when absolute.
fs::path temporary_folder(const platform::Environment& environment) {
    const auto value = environment.get_non_empty("TMPDIR");
    if (value && usable_path_entry(*value))
        return *value;
    return "/tmp";
}

// The Codex executable as a run should use it: made absolute against the current folder, since the
// Connector looks for it in a folder of the PATH we build and that PATH holds absolute folders only.
std::optional<fs::path> resolved_codex(const ConnectorHost& host) {
    auto codex = host.locate_codex ? host.locate_codex() : std::nullopt;
    if (!codex || codex->empty())
        return std::nullopt;
    if (codex->is_relative()) {
        std::error_code error;
        const auto current = fs::current_path(error);
        if (!error)
            return current / *codex;
    }
    return codex;
}

// The Connector starts Codex by the bare name "codex". When the executable found is called something
// else (a platform-suffixed binary of the npm package), a private folder holding a link of that name
// is put at the front of the PATH.
std::expected<fs::path, std::string> make_codex_alias(const fs::path& codex, const fs::path& temporary) {
    std::string pattern = (temporary / "kestrelon-codex-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("Could not prepare the Codex command directory: " + platform::system_error_text(errno));
    const fs::path folder(pattern);
    std::error_code error;
    fs::create_symlink(codex, folder / "codex", error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return std::unexpected("Could not prepare the Codex command: " + platform::system_error_text(error.value()));
    }
    return folder;
}

std::vector<std::string> path_candidates(const fs::path& connector_executable,
                                         const std::optional<fs::path>& codex,
                                         const std::optional<fs::path>& alias_folder,
                                         const platform::Environment& environment) {
    std::vector<std::string> candidates;
    if (alias_folder)
        candidates.push_back(alias_folder->string());
    if (codex && codex->has_parent_path())
        candidates.push_back(codex->parent_path().string());
    candidates.push_back(connector_executable.has_parent_path() ? connector_executable.parent_path().string()
                                                                : std::string("."));
    if (const auto inherited = environment.get("PATH")) {
        for (auto& entry : platform::split_path_list(*inherited))
            candidates.push_back(std::move(entry));
    }
    if (const auto npm_prefix = environment.get_non_empty("NPM_CONFIG_PREFIX"))
        candidates.push_back((fs::path(*npm_prefix) / "bin").string());
    for (const char* folder : kSystemFolders)
        candidates.emplace_back(folder);
    return candidates;
}

}  // namespace

std::string connector_path_value(const std::vector<std::string>& candidates) {
    std::vector<std::string> seen;
    std::string value;
    for (const auto& entry : candidates) {
        if (!usable_path_entry(entry))
            continue;
        auto compared = comparable_entry(entry);
        if (std::find(seen.begin(), seen.end(), compared) != seen.end())
            continue;
        seen.push_back(std::move(compared));
        if (!value.empty())
            value += ':';
        value += entry;
    }
    return value;
}

CommandEnvironment::CommandEnvironment(std::string path_value, std::optional<fs::path> codex_executable,
                                       std::optional<fs::path> temporary_codex_folder)
    : path_value_(std::move(path_value)),
      codex_executable_(std::move(codex_executable)),
      temporary_codex_folder_(std::move(temporary_codex_folder)) {}

CommandEnvironment::CommandEnvironment(CommandEnvironment&& other) noexcept
    : path_value_(std::move(other.path_value_)),
      codex_executable_(std::move(other.codex_executable_)),
      temporary_codex_folder_(std::exchange(other.temporary_codex_folder_, std::nullopt)) {}

CommandEnvironment::~CommandEnvironment() {
    if (!temporary_codex_folder_)
        return;
    std::error_code ignored;
    fs::remove_all(*temporary_codex_folder_, ignored);
}

std::expected<CommandEnvironment, std::string> prepare_command_environment(
    const fs::path& connector_executable, const ConnectorHost& host) {
    const auto codex = resolved_codex(host);
    std::optional<fs::path> alias_folder;
    if (codex && codex->filename() != "codex") {
        auto made = make_codex_alias(*codex, temporary_folder(host.environment));
        if (!made)
            return std::unexpected(std::move(made.error()));
        alias_folder = std::move(*made);
    }
    auto path_value =
        connector_path_value(path_candidates(connector_executable, codex, alias_folder, host.environment));
    return CommandEnvironment(std::move(path_value), codex, std::move(alias_folder));
}

std::string fold_command_output(std::string_view joined) {
    std::string folded;
    folded.reserve(joined.size());
    for (const char c : joined) {
        if (c != '\0')
            folded += platform::ascii::lower(c);
    }
    return folded;
}

namespace {

std::optional<std::string> recognised_failure(const CommandOutput& output) {
    const auto folded = fold_command_output(join_command_output(output));
    if (folded.find("unknown command \"config\"") != std::string::npos)
        return "The connector version is too old. Update the connector, then try enabling the Agent again.";
    const bool names_codex = folded.find("exec: \"codex\"") != std::string::npos ||
                             folded.find("exec: \"codex.exe\"") != std::string::npos;
    if (names_codex && folded.find("executable file not found") != std::string::npos)
        return "Could not find a runnable Codex executable. Check the Codex installation, then retry "
               "enabling "
               "enhanced collection. See diagnostics for the detected path.";
    return std::nullopt;
}

// The environment the child gets: the one the run inherits, what the command adds, and our PATH.
std::map<std::string, std::string> child_environment(const ConnectorHost& host,
                                                     const ConnectorCommand& command,
                                                     const CommandEnvironment& prepared) {
    auto variables = host.environment.variables();
    for (const auto& [name, value] : command.environment)
        variables[name] = value;
    variables["PATH"] = prepared.path_value();
    return variables;
}

std::uint32_t exit_code_of(const platform::ExitStatus& status) {
    if (status.code)
        return static_cast<std::uint32_t>(*status.code);
    // A child ended by a signal reports what a shell would: 128 plus the signal.
    return 128U + static_cast<std::uint32_t>(status.signal.value_or(0));
}

std::expected<CommandOutput, std::string> run_locked(ConnectorHost& host, const ConnectorCommand& command,
                                                     std::optional<std::string_view> input,
                                                     std::chrono::seconds deadline) {
    auto prepared = prepare_command_environment(host.integration.paths.connector_executable, host);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    if (!command.program.is_absolute())
        return std::unexpected(std::string("Could not start the Connector process: the program ") +
                               command.program.string() + " is not an absolute path.");

    const platform::ProcessSpec process{
        .program = command.program,
        .arguments = command.arguments,
        .stdin_mode = platform::StreamMode::Null,
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Pipe,
        .environment = child_environment(host, command, *prepared),
        .working_directory = std::nullopt,
    };
    platform::RunOptions options;
    options.deadline = deadline;
    options.output_cap = kOutputCap;
    if (input)
        options.stdin_text = std::string(*input);
    options.input_failure = platform::InputFailure::EndRun;
    options.drain_after_exit = kDrainAfterExit;
    // Nothing a Connector or installer run starts in its group outlives the run.
    options.group_after_exit = platform::GroupAfterExit::End;

    auto ran = host.runner.run(process, options);
    if (!ran) {
        if (ran.error().kind == platform::ErrorKind::TimedOut)
            return std::unexpected(std::move(ran.error().message));
        return std::unexpected("Could not start the Connector process: " + ran.error().message);
    }
    if (ran->input_error)
        return std::unexpected("Could not write to the Connector process: " + ran->input_error->message);
    if (ran->timed_out)
        return std::unexpected(std::string("The Connector operation timed out."));
    if (ran->truncated)
        return std::unexpected(std::string("The Connector wrote more than ") + kOutputCapText +
                               " of output on one stream.");

    CommandOutput output{
        .stdout_text = platform::utf8::repair(ran->stdout_text),
        .stderr_text = platform::utf8::repair(ran->stderr_text),
        .exit_code = exit_code_of(ran->status),
    };
    if (output.exit_code != 0) {
        if (auto failure = recognised_failure(output))
            return std::unexpected(std::move(*failure));
    }
    return output;
}

}  // namespace

std::expected<CommandOutput, std::string> run_connector(ConnectorHost& host, const ConnectorCommand& command,
                                                        std::optional<std::string_view> input,
                                                        std::chrono::seconds deadline) {
    auto result = host.integration.connector_process_lock().with(
        [&](std::monostate&) { return run_locked(host, command, input, deadline); });
    if (!result)
        return std::unexpected(std::string("Connector process lock was poisoned."));
    return std::move(*result);
}

std::expected<CommandOutput, std::string> run_connector_command(ConnectorHost& host,
                                                                const std::vector<std::string>& arguments,
                                                                std::optional<std::string_view> input,
                                                                std::chrono::seconds deadline) {
    const auto& executable = host.integration.paths.connector_executable;
    std::error_code error;
    if (!fs::is_regular_file(executable, error))
        return std::unexpected(std::string("qor-agent-connector is not installed."));
    return run_connector(host,
                         ConnectorCommand{.program = executable, .arguments = arguments, .environment = {}},
                         input, deadline);
}

std::string join_command_output(const CommandOutput& output) {
    const auto out = platform::utf8::trim_white_space(output.stdout_text);
    const auto err = platform::utf8::trim_white_space(output.stderr_text);
    std::string joined(out);
    if (!joined.empty() && !err.empty())
        joined += '\n';
    joined += err;
    return joined;
}

std::string command_output_diagnostics(std::string_view output, std::string_view credential_text) {
    const auto redacted = redact_integration_tokens(output, credential_text);
    std::string masked;
    std::string_view rest(redacted);
    for (;;) {
        const auto end = rest.find('\n');
        masked += mask_x_token(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        masked += '\n';
        rest.remove_prefix(end + 1);
    }
    const auto trimmed = platform::utf8::trim_white_space(masked);
    if (trimmed.empty())
        return "No diagnostic output.";
    return std::string(platform::utf8::first_scalars(trimmed, kDiagnosticsLimit));
}

}  // namespace kestrelon::integration
