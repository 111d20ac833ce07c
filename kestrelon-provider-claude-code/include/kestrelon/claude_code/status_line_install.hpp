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
// "kestrelon-statusline-backup.json" first, exactly as written, so the capture can still run it and
// removal can put it back. Only the statusLine member of settings.json changes; every other byte
// stays. Clears quotaCollectionDisabled.
//
// settings.json is written only while it is still what was read; when another program (an open
// Claude Code session, an editor) changed it meanwhile, the edit begins again on the new content, up
// to 5 times, and then fails with Operation "Claude settings <path> were changed by another program
// during each of 5 attempts ...". Another program's change is never undone. A settings.json
// without a write bit, one the user may not write, or a link loop fails before anything is written.
// The command names the program as status_line_program gives it for `executable`.
usage::ProviderResult<ClaudeStatusLineStatus> install_status_line(const platform::Environment& environment,
                                                                  const platform::Clock& clock,
                                                                  const std::filesystem::path& executable);

// Puts the user's saved entry back (or removes ours), with the same guard as installation, deletes
// the capture cache and records that the user switched quota collection off. A foreign entry is
// left alone. The backup is kept: a program that saved a copy of settings.json taken before may
// bring our entry back, and only the backup still knows the user's line then. A later look (a
// removal that finds our entry gone, or automatic enabling when it does not install) deletes the
// backup once our entry is gone and the user's own is back, or when it holds nothing of the user's
// (no entry, or one of ours, which is never put back); an unreadable backup is kept.
usage::ProviderResult<ClaudeStatusLineStatus> uninstall_status_line(const platform::Environment& environment,
                                                                    const platform::Clock& clock);

// At engine start: installs when nothing speaks against it, and refreshes our entry's executable
// path when it is ours already; otherwise changes nothing but settling the backup.
usage::ProviderResult<ClaudeStatusLineStatus> auto_enable_status_line(
    const platform::Environment& environment, const platform::Clock& clock,
    const std::filesystem::path& executable);

}  // namespace kestrelon::claude_code
