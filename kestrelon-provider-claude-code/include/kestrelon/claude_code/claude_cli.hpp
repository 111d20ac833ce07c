#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/child_budget.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

inline constexpr std::chrono::milliseconds kVersionDeadline{2'000};
inline constexpr std::chrono::milliseconds kAuthStatusDeadline{3'000};
inline constexpr std::size_t kVersionOutputLimit = 4'096;
inline constexpr std::size_t kAuthStatusOutputLimit = 131'072;

// The places the Claude CLI is looked for after CLAUDE_BINARY, in order: /usr/local/bin/claude,
// ~/.local/bin/claude, ~/bin/claude, then "claude" in each PATH folder. Empty and relative PATH
// entries are skipped: they would name a file in whatever folder a session runs in.
std::vector<std::filesystem::path> claude_binary_candidates(const platform::Environment& environment);

// The first candidate that is a file and answers "--version" (CLAUDE_BINARY first when set and not
// empty). Stops looking when the budget runs out.
std::optional<std::filesystem::path> find_claude_binary(const platform::Environment& environment,
                                                        platform::ProcessRunner& runner,
                                                        const ChildBudget& budget = {});

// "claude --version": the output decoded as UTF-8 (bad sequences become U+FFFD) and trimmed of
// Unicode white space, possibly empty; nothing on any failure, an exit code other than 0, more than
// 4,096 bytes or no answer within 2 seconds.
std::optional<std::string> claude_version(platform::ProcessRunner& runner,
                                          const platform::Environment& environment,
                                          const std::filesystem::path& binary,
                                          const ChildBudget& budget = {});

// "claude auth status --json" as one JSON document, within 3 seconds and 131,072 bytes. The child
// gets DISABLE_AUTOUPDATER=1, and CLAUDE_CONFIG_DIR set to KESTRELON_CLAUDE_CONFIG_DIR when that is
// set, so it reads the same folder we do. Exit code 1 with a document whose "loggedIn" is false is
// that document: the CLI's way of saying that nobody is signed in.
usage::ProviderResult<nlohmann::json> claude_auth_status(platform::ProcessRunner& runner,
                                                         const platform::Environment& environment,
                                                         const std::filesystem::path& binary,
                                                         const ChildBudget& budget = {});

// How a child's end is told: "exit code: 1", or "signal: 9" for a child ended by a signal.
std::string exit_status_text(const platform::ExitStatus& status);

// The Windows way of telling an exit code: decimal below 0x80000000, else "0x" and lower-case hex
// digits, so that 3221225477 reads "exit code: 0xc0000005".
std::string exit_code_text(std::uint32_t code);

}  // namespace kestrelon::claude_code
