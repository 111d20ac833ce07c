#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/claude_code/child_budget.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

inline constexpr std::chrono::milliseconds kPreviousCommandDeadline{3'000};

// A status line is one line of text; a command that floods its output would only make the hook
// hold it all in memory, so what comes after the first MiB is dropped.
inline constexpr std::size_t kPreviousCommandOutputCap = 1'048'576;

// The user's own status-line command saved at installation ("/previousStatusLine/command" of the
// backup file), unchanged and possibly empty; nothing when there is none or when it would start
// our own capture again.
std::optional<std::string> previous_status_line_command(const platform::Environment& environment);

// The same for a configuration folder the caller has resolved already.
std::optional<std::string> previous_status_line_command(const std::filesystem::path& config_directory);

// Runs the command the way Claude Code runs status-line commands, "/bin/sh -c <command>" in its
// own process group with the status JSON on standard input and standard error discarded, and
// answers what it printed, whatever its exit code. The group is killed after 3 seconds (or when the
// budget ends), with Operation "Previous Claude status line timed out"; when the budget's stop
// descriptor fires, the group is passed SIGTERM and then killed.
usage::ProviderResult<std::string> run_previous_status_line(platform::ProcessRunner& runner,
                                                            const std::string& command,
                                                            std::string_view input,
                                                            const ChildBudget& budget = {});

}  // namespace kestrelon::claude_code
