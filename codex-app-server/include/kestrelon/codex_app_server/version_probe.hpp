#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/candidate_list.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

// Choosing the Codex executable to run: each candidate runs "--version" in turn, and the outcome
// becomes the process-wide record of the last probe.
namespace kestrelon::codex {

// Sleeps between two polls of a probed child. Empty means a real sleep; tests that move a fake
// clock pass a function that moves it.
using ProbeSleep = std::function<void(std::chrono::milliseconds)>;

struct ProbeOptions {
    DiscoveryPlaces places;
    ProbeSleep sleep;
    NpmPrefixCache* npm_prefix = nullptr;  // none: npm is asked every time
};

// Limits of the probe.
inline constexpr std::size_t kCodexAttemptsKept = 8;
inline constexpr std::chrono::milliseconds kCodexProbeBudget{10'000};
inline constexpr std::chrono::milliseconds kCodexCandidateWait{3'000};
inline constexpr std::chrono::milliseconds kCodexProbePoll{20};

// Runs the candidates with "--version" (3 seconds each, 10 seconds in all), chooses the first that
// exits with code 0 and stores the outcome as the process-wide discovery record before returning.
std::optional<CodexCandidate> probe_codex_candidates(const platform::Environment& environment,
                                                     platform::ProcessRunner& runner,
                                                     const platform::Clock& clock,
                                                     const ProbeOptions& options = {});

// A copy of the stored record of the last probe; {"state": "not_checked"} before the first one.
nlohmann::json codex_discovery_state();

// "exit code: " and the code, in decimal, or as "0x" and lower-case hexadecimal when its highest
// bit is set (how Windows reports crashes).
std::string exit_code_text(std::uint32_t code);

}  // namespace kestrelon::codex
