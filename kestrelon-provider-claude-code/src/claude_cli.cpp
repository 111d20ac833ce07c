#include "kestrelon/claude_code/claude_cli.hpp"

#include <cstdio>
#include <system_error>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/platform/path_list.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ProcessSpec;
using platform::RunOptions;
using platform::StreamMode;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr const char* kBinaryName = "claude";

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A candidate passes when it is a file and answers "--version" at all; the text is not judged.
bool passes(platform::ProcessRunner& runner, const platform::Environment& environment,
            const fs::path& candidate, const ChildBudget& budget) {
    return is_file(candidate) && claude_version(runner, environment, candidate, budget).has_value();
}

ProviderError auth_failure(std::string text) {
    return ProviderError{ProviderErrorKind::Operation, std::move(text)};
}

// The CLI answers "auth status" with exit code 1 when nobody is signed in, and still prints its
// document saying so. That is an answer, not a failure: taken as one, the provider shows "not
// logged in" instead of starting a usage probe that can only fail, again at every back-off step.
std::optional<json> signed_out_answer(const platform::RunOutput& output) {
    if (output.status.code != 1 || output.stdout_text.size() > kAuthStatusOutputLimit)
        return std::nullopt;
    auto value = usage::parse_outside_json(output.stdout_text);
    if (!value || !value->is_object())
        return std::nullopt;
    const auto logged_in = value->find("loggedIn");
    if (logged_in == value->end() || !logged_in->is_boolean() || logged_in->get<bool>())
        return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::vector<fs::path> claude_binary_candidates(const platform::Environment& environment) {
    std::vector<fs::path> candidates{fs::path("/usr/local/bin") / kBinaryName};
    if (auto home = home_folder(environment)) {
        candidates.push_back(*home / ".local/bin" / kBinaryName);
        candidates.push_back(*home / "bin" / kBinaryName);
    }
    if (auto path = environment.get("PATH")) {
        for (const auto& entry : platform::split_path_list(*path)) {
            if (is_absolute_config_path(entry))
                candidates.push_back(fs::path(entry) / kBinaryName);
        }
    }
    return candidates;
}

std::optional<fs::path> find_claude_binary(const platform::Environment& environment,
                                           platform::ProcessRunner& runner, const ChildBudget& budget) {
    if (auto chosen = environment.get_non_empty("CLAUDE_BINARY")) {
        if (passes(runner, environment, *chosen, budget))
            return fs::path(*chosen);
    }
    for (const auto& candidate : claude_binary_candidates(environment)) {
        if (budget.exhausted())
            return std::nullopt;
        if (passes(runner, environment, candidate, budget))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> claude_version(platform::ProcessRunner& runner,
                                          const platform::Environment& environment, const fs::path& binary,
                                          const ChildBudget& budget) {
    const auto deadline = budget.limit(kVersionDeadline);
    if (deadline.count() == 0)
        return std::nullopt;
    ProcessSpec command{.program = binary,
                        .arguments = {"--version"},
                        .stdout_mode = StreamMode::Pipe,
                        .environment = environment.variables()};
    // One byte more than the limit is kept, so that an output over the limit shows as such.
    RunOptions options{
        .deadline = deadline, .output_cap = kVersionOutputLimit + 1, .stop_fd = budget.stop_fd()};
    auto output = runner.run(command, options);
    if (!output || output->timed_out || output->stopped || output->status.code != 0)
        return std::nullopt;
    if (output->stdout_text.size() > kVersionOutputLimit)
        return std::nullopt;
    const auto text = platform::utf8::repair(output->stdout_text);
    return std::string(platform::utf8::trim_white_space(text));
}

usage::ProviderResult<json> claude_auth_status(platform::ProcessRunner& runner,
                                               const platform::Environment& environment,
                                               const fs::path& binary, const ChildBudget& budget) {
    const auto deadline = budget.limit(kAuthStatusDeadline);
    if (deadline.count() == 0)
        return std::unexpected(auth_failure("Claude auth status timed out"));
    auto variables = environment.variables();
    variables["DISABLE_AUTOUPDATER"] = "1";
    // Our own override is the only folder passed on; without it the child sees CLAUDE_CONFIG_DIR
    // only when we have it ourselves.
    if (auto folder = environment.get("KESTRELON_CLAUDE_CONFIG_DIR"))
        variables["CLAUDE_CONFIG_DIR"] = *folder;
    ProcessSpec command{.program = binary,
                        .arguments = {"auth", "status", "--json"},
                        .stdout_mode = StreamMode::Pipe,
                        .environment = std::move(variables)};
    RunOptions options{
        .deadline = deadline, .output_cap = kAuthStatusOutputLimit + 1, .stop_fd = budget.stop_fd()};
    auto output = runner.run(command, options);
    if (!output)
        return std::unexpected(auth_failure("Claude auth status failed: " + output.error().message));
    if (output->timed_out)
        return std::unexpected(auth_failure("Claude auth status timed out"));
    if (output->stopped)
        return std::unexpected(auth_failure("Claude auth status was stopped"));
    if (auto signed_out = signed_out_answer(*output))
        return std::move(*signed_out);
    if (output->status.code != 0)
        return std::unexpected(
            auth_failure("Claude auth status exited with " + exit_status_text(output->status)));
    if (output->stdout_text.size() > kAuthStatusOutputLimit)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Claude auth status output is too large"});
    auto value = usage::parse_outside_json(output->stdout_text);
    if (!value)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Invalid Claude auth status: " + value.error()});
    return std::move(*value);
}

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.code)
        return exit_code_text(static_cast<std::uint32_t>(*status.code));
    if (status.signal)
        return "signal: " + std::to_string(*status.signal);
    return "exit code: unknown";
}

std::string exit_code_text(std::uint32_t code) {
    if (code < 0x8000'0000u)
        return "exit code: " + std::to_string(code);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", code);
    return std::string("exit code: 0x") + digits;
}

}  // namespace kestrelon::claude_code
