#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

namespace kestrelon::claude_code {

// The first argument that makes the executable Claude Code's status-line command.
inline constexpr std::string_view kCaptureArgument = "capture-claude-status";

// Claude Code's status JSON is about 1.5 KB; more than this is refused unread.
inline constexpr std::size_t kStatusInputLimit = 524'288;

// The whole run never takes longer than this, so a slow account lookup or a hanging previous command
// never holds up Claude Code's status line: 3 seconds for the account lookup, discovery included,
// and 3 seconds for the previous command, reading the input inside the same time.
inline constexpr std::chrono::milliseconds kCaptureDeadline{6'000};
inline constexpr std::chrono::milliseconds kAccountLookupDeadline{3'000};

// The exit code of a run ended early by SIGTERM, SIGINT or SIGHUP (as a shell reports SIGTERM).
inline constexpr int kStoppedExitCode = 128 + 15;

// Where the run reads, writes and learns that it must stop. `stop` is a descriptor that becomes
// readable on a termination signal (-1 for none).
struct StatusLineCaptureStreams {
    int input = STDIN_FILENO;
    int output = STDOUT_FILENO;
    int error = STDERR_FILENO;
    int stop = -1;
};

// One status-line refresh: reads the status JSON, records it in the status-line cache, and prints the
// user's previous status line when it prints something, else our own line. Answers the process's exit
// code: 0; 1 after a line "kestrelon-desktop: <reason>" on the error stream (our own line is still
// printed when the input is bad); kStoppedExitCode when the stop descriptor fired, after the previous
// command's group was passed SIGTERM and ended. Never throws.
int run_status_line_capture(const platform::Environment& environment, platform::ProcessRunner& runner,
                            const platform::Clock& clock, const StatusLineCaptureStreams& streams);

// The run as the executable's main() starts it: the process environment, the system runner and
// clock, the standard streams, and SIGTERM, SIGINT and SIGHUP turned into the stop descriptor.
int status_line_capture_main();

// The identity of one rate-limit observation: the compact JSON of the session, prompt, usage and
// API duration Claude Code reported together with the windows read from it.
std::string status_observation_key(const nlohmann::json& status, const ClaudeRateLimits& limits);

// The cache after a capture of `status` at `now`, taking over from `previous` only what outlives one
// capture: the first capture time, the count, the answer flag and, for the same observation, its time
// and identity.
ClaudeStatusCache record_status_capture(const nlohmann::json& status, std::uint64_t now,
                                        const std::optional<ClaudeStatusCache>& previous);

// Our own line: "[<model>] | 5h: 42% | 7d: 8%" and a newline; the percentages are left out when the
// status JSON has none.
std::string default_status_line_text(const nlohmann::json& status);

}  // namespace kestrelon::claude_code
