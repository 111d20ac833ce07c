#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

// Finding the native Codex executable: the candidate list, the executable check, the "--version"
// probe and the process-wide record of the last probe.
namespace kestrelon::codex {

// One possible Codex executable: a path and nothing else, not even where it was found.
struct CodexCandidate {
    std::filesystem::path path;
    bool operator==(const CodexCandidate&) const = default;
};

// Places that do not come from the environment. The npm prefixes of the system are fixed on a real
// machine; tests replace them so that a Codex installed on the test machine stays out of the way.
struct DiscoveryPlaces {
    std::vector<std::filesystem::path> system_npm_prefixes{"/usr/local", "/usr"};
};

// Sleeps between two polls of a probed child. Empty means a real sleep; tests that move a fake
// clock pass a function that moves it.
using ProbeSleep = std::function<void(std::chrono::milliseconds)>;

struct ProbeOptions {
    DiscoveryPlaces places;
    ProbeSleep sleep;
};

// Limits of discovery and of the probe.
inline constexpr int kCodexScanDepth = 7;
inline constexpr std::size_t kCodexScanListLimit = 64;
inline constexpr std::size_t kCodexAttemptsKept = 8;
inline constexpr std::chrono::milliseconds kCodexProbeBudget{10'000};
inline constexpr std::chrono::milliseconds kCodexCandidateWait{3'000};
inline constexpr std::chrono::milliseconds kCodexProbePoll{20};

inline constexpr std::string_view kCodexNotFoundMessage =
    "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart Kestrelon, or set "
    "CODEX_BINARY to the native codex executable.";

// Lists the possible Codex executables, in order and without duplicates: CODEX_BINARY, the PATH
// folders, the standalone package under ~/.codex/packages, then the npm prefixes ("npm prefix -g",
// ~/.npm-global and the system prefixes). npm launcher scripts are never candidates; the native
// executable of their package is. Only absolute folders are looked at. Never fails; the only program
// it may start is "npm prefix -g", through `runner`.
std::vector<CodexCandidate> discover_codex_candidates(const platform::Environment& environment,
                                                      platform::ProcessRunner& runner,
                                                      const DiscoveryPlaces& places = {});

// True when the file at `path` (links followed) is a regular ELF executable or shared object with
// an execute bit set; false in every other case, including every read failure.
bool is_console_executable(const std::filesystem::path& path);

// The Windows form of the check above, over the first bytes of a file: a PE image (not a DLL) for
// the console subsystem. False when the bytes end before the headers do.
bool is_windows_console_image(std::span<const unsigned char> header);

// Runs the candidates with "--version" (3 seconds each, 10 seconds in all), chooses the first that
// exits with code 0 and stores the outcome as the process-wide discovery record before returning.
std::optional<CodexCandidate> probe_codex_candidates(const platform::Environment& environment,
                                                     platform::ProcessRunner& runner,
                                                     const platform::Clock& clock,
                                                     const ProbeOptions& options = {});

// A copy of the stored record of the last probe; {"state": "not_checked"} before the first one.
nlohmann::json codex_discovery_state();

// Helpers of the above, public for their own tests and for a Windows build.

// Whether two paths name the same candidate: same components, compared byte for byte, ignoring
// repeated and trailing separators and "." components.
bool same_codex_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless an equal one (by same_codex_path) is in the list already.
void push_unique_candidate(std::vector<CodexCandidate>& list, const std::filesystem::path& path);

// "exit code: " and the code, in decimal, or as "0x" and lower-case hexadecimal when its highest
// bit is set (how Windows reports crashes).
std::string exit_code_text(std::uint32_t code);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string candidate_path_text(const std::filesystem::path& path);

}  // namespace kestrelon::codex
