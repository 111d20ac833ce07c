#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "kestrelon/claude_code/probe_outcome.hpp"
#include "kestrelon/claude_code/usage_cache.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/pseudo_terminal.hpp"

namespace kestrelon::claude_code {

// The Claude CLI's terminal: 80 rows of 140 columns.
inline constexpr platform::TerminalSize kUsageTerminalSize{.columns = 140, .rows = 80};

// More output than any usage screen needs: a CLI that prints this much is not drawing one.
inline constexpr std::size_t kUsageOutputLimit = 524'288;

// How far one conversation with the CLI got, for naming the stage a failure happened in.
struct UsageScreenProgress {
    bool usage_submitted = false;
    std::optional<std::chrono::steady_clock::time_point> status_submitted_at;
};

// Talks to the interactive Claude CLI running on `terminal` until it has shown a settled usage
// screen and then its account status, or `budget` runs out: answers the terminal queries, accepts
// the folder-trust question once, types "/usage" once the prompt is ready, waits for a complete
// usage screen that stays so for 400 ms, reads its windows, closes it and types "/status" to learn
// the account. Its output is read on a thread of its own while the CLI runs; that thread is joined
// before the call returns. `clock` gives the Unix times the windows are read at; `environment` the
// secrets masked in failure texts. The child is the caller's to end.
std::expected<CachedUsage, ProbeFailure> drive_usage_screen(platform::PseudoTerminal& terminal,
                                                            std::chrono::milliseconds budget,
                                                            UsageScreenProgress& progress,
                                                            const platform::Clock& clock,
                                                            const platform::Environment& environment);

// Types `text`, waits 100 ms and presses Enter; "Claude terminal closed" when a write fails.
std::expected<void, ProbeFailure> submit_terminal_command(platform::PseudoTerminal& terminal,
                                                          std::string_view text);

}  // namespace kestrelon::claude_code
