#include "kestrelon/claude_code/previous_status_line.hpp"

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/usage/json_pointer.hpp"

namespace kestrelon::claude_code {

using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

ProviderError operation(std::string text) {
    return ProviderError{ProviderErrorKind::Operation, std::move(text)};
}

}  // namespace

std::optional<std::string> previous_status_line_command(const platform::Environment& environment) {
    auto location = resolve_claude_config_dir(environment);
    if (!location)
        return std::nullopt;
    return previous_status_line_command(location->directory);
}

std::optional<std::string> previous_status_line_command(const std::filesystem::path& config_directory) {
    const auto path = config_directory / kStatusLineBackupFileName;
    if (!names_file(path))
        return std::nullopt;
    auto backup = read_json_file(path, kLargeJsonFileLimit);
    if (!backup)
        return std::nullopt;
    const auto* command = usage::at_pointer(*backup, "/previousStatusLine/command");
    if (command == nullptr || !command->is_string())
        return std::nullopt;
    auto text = command->get<std::string>();
    // Our own command in the backup would have every capture start another one.
    if (text.find(kCaptureArgument) != std::string::npos)
        return std::nullopt;
    return text;
}

usage::ProviderResult<std::string> run_previous_status_line(platform::ProcessRunner& runner,
                                                            const std::string& command,
                                                            std::string_view input,
                                                            const ChildBudget& budget) {
    const auto deadline = budget.limit(kPreviousCommandDeadline);
    if (deadline.count() == 0)
        return std::unexpected(operation("Previous Claude status line timed out"));
    platform::ProcessSpec shell{.program = "/bin/sh",
                                .arguments = {"-c", command},
                                .stdin_mode = platform::StreamMode::Pipe,
                                .stdout_mode = platform::StreamMode::Pipe};
    // The input is written while the output is drained, inside the same deadline, so a command
    // that never reads its input cannot hold the hook beyond it.
    platform::RunOptions options{.deadline = deadline,
                                 .output_cap = kPreviousCommandOutputCap,
                                 .stdin_text = std::string(input),
                                 .stop_fd = budget.stop_fd()};
    auto output = runner.run(shell, options);
    if (!output)
        return std::unexpected(operation("Could not run previous status line: " + output.error().message));
    if (output->stopped)
        return std::unexpected(operation("Previous Claude status line was stopped"));
    if (output->timed_out)
        return std::unexpected(operation("Previous Claude status line timed out"));
    return std::move(output->stdout_text);
}

}  // namespace kestrelon::claude_code
