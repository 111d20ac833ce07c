#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrelon/claude_code/status_line_status.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// The statusLine command Claude Code runs through "/bin/sh -c": the executable path in single
// quotes (each ' written '\'' so no character of the path means anything to the shell), then
// " capture-claude-status".
std::string status_line_command_text(std::string_view executable_path);

// The form a Windows build writes, run by PowerShell: powershell -NoProfile -Command "& 'C:/path'
// capture-claude-status", backslashes turned into slashes and single quotes doubled.
std::string powershell_status_line_command(std::string_view executable_path);

// Makes our capture Claude Code's status-line command. The user's own statusLine entry is saved in
// "kestrelon-statusline-backup.json" first, so the capture can still run it and removal can put it
// back; the user's other settings keep their values and order. Clears quotaCollectionDisabled. The
// command names the program as status_line_program gives it for `executable`.
usage::ProviderResult<ClaudeStatusLineStatus> install_status_line(const platform::Environment& environment,
                                                                  const platform::Clock& clock,
                                                                  const std::filesystem::path& executable);

// Puts the user's saved entry back (or removes ours), deletes the backup and the capture cache and
// records that the user switched quota collection off. A foreign entry is left alone.
usage::ProviderResult<ClaudeStatusLineStatus> uninstall_status_line(const platform::Environment& environment,
                                                                    const platform::Clock& clock);

// At engine start: installs when nothing speaks against it, and refreshes our entry's executable
// path when it is ours already; otherwise changes nothing.
usage::ProviderResult<ClaudeStatusLineStatus> auto_enable_status_line(
    const platform::Environment& environment, const platform::Clock& clock,
    const std::filesystem::path& executable);

}  // namespace kestrelon::claude_code
