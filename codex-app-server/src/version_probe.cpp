#include "kestrelon/codex_app_server/version_probe.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "kestrelon/codex_app_server/executable_image.hpp"

namespace kestrelon::codex {
namespace {

namespace fs = std::filesystem;
using platform::Environment;
using platform::ProcessRunner;

// SIGKILL ends a child at once unless it is stuck in the kernel; we would rather go on to the next
// candidate than hang on such a child.
constexpr std::chrono::milliseconds kKilledChildWait{5'000};

// Each poll sleeps at least one poll interval, so on a real clock the deadline always comes first.
// The count only matters for a clock that stands still, such as a test's, which must not keep us
// polling a child that never ends.
constexpr int kMostPolls = 2 * static_cast<int>(kCodexCandidateWait / kCodexProbePoll);

// The attempt texts are shown to users and read by support as they are; this one keeps the product's
// wording on every platform.
constexpr std::string_view kNotExecutableText = "not a readable Windows console executable";
constexpr std::string_view kTimedOutText = "--version timed out (maximum 3 seconds per candidate)";

// Ends a child that overran or could not be watched and waits for it, for a bounded time.
void end_child(platform::ChildProcess& child) {
    child.kill();
    (void)child.wait_for(kKilledChildWait);
}

std::optional<std::string> exit_status_error(const platform::ExitStatus& status) {
    if (status.code) {
        if (*status.code == 0)
            return std::nullopt;
        return "--version failed: " + exit_code_text(static_cast<std::uint32_t>(*status.code));
    }
    if (status.signal)
        return "--version failed: signal: " + std::to_string(*status.signal);
    return std::string("--version failed: unknown exit status");
}

// Runs one candidate with "--version" and judges its exit code. Nothing means the candidate is
// chosen; otherwise the text says why it was not.
std::optional<std::string> check_candidate(const fs::path& path, const Environment& environment,
                                           ProcessRunner& runner, const platform::Clock& clock,
                                           const ProbeSleep& sleep,
                                           std::chrono::steady_clock::time_point overall_deadline) {
    if (!is_console_executable(path))
        return std::string(kNotExecutableText);

    platform::ProcessSpec command;
    command.program = path;
    command.arguments = {"--version"};
    command.environment = environment.variables();
    auto spawned = runner.spawn(command);
    if (!spawned)
        return "could not execute --version: " + spawned.error().message;
    auto& child = **spawned;

    const auto deadline = std::min(clock.monotonic_now() + kCodexCandidateWait, overall_deadline);
    for (int poll = 0;; ++poll) {
        auto status = child.try_wait();
        if (!status) {
            end_child(child);
            return "could not wait for --version: " + status.error().message;
        }
        if (*status)
            return exit_status_error(**status);
        if (clock.monotonic_now() >= deadline || poll >= kMostPolls) {
            end_child(child);
            return std::string(kTimedOutText);
        }
        if (sleep)
            sleep(kCodexProbePoll);
        else
            std::this_thread::sleep_for(kCodexProbePoll);
    }
}

// The one process-wide state of discovery. Its lock is held only while the record is copied or
// replaced, never while candidates are found or run.
struct DiscoveryStore {
    std::mutex mutex;
    nlohmann::json record = nlohmann::json::object({{"state", "not_checked"}});
};

DiscoveryStore& discovery_store() {
    static DiscoveryStore store;
    return store;
}

void store_codex_discovery(const std::optional<fs::path>& chosen, nlohmann::json attempts) {
    nlohmann::json record = nlohmann::json::object();
    record["binary"] = chosen ? nlohmann::json(candidate_path_text(*chosen)) : nlohmann::json(nullptr);
    record["state"] = chosen ? "found" : (attempts.empty() ? "not_found" : "probe_failed");
    record["attempts"] = std::move(attempts);
    auto& store = discovery_store();
    std::lock_guard lock(store.mutex);
    store.record = std::move(record);
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
    if ((code & 0x8000'0000u) == 0)
        return "exit code: " + std::to_string(code);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t rest = code; rest != 0; rest >>= 4)
        hex.insert(hex.begin(), kDigits[rest & 0xf]);
    return "exit code: 0x" + hex;
}

std::optional<CodexCandidate> probe_codex_candidates(const Environment& environment, ProcessRunner& runner,
                                                     const platform::Clock& clock,
                                                     const ProbeOptions& options) {
    const auto candidates =
        discover_codex_candidates(environment, runner, options.places, options.npm_prefix);
    std::chrono::steady_clock::duration remaining = kCodexProbeBudget;
    nlohmann::json attempts = nlohmann::json::array();
    for (const auto& candidate : candidates) {
        const auto start = clock.monotonic_now();
        auto error =
            check_candidate(candidate.path, environment, runner, clock, options.sleep, start + remaining);
        if (attempts.size() < kCodexAttemptsKept) {
            attempts.push_back(nlohmann::json::object({
                {"path", candidate_path_text(candidate.path)},
                {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
            }));
        }
        if (!error) {
            store_codex_discovery(candidate.path, std::move(attempts));
            return candidate;
        }
        const auto now = clock.monotonic_now();
        const auto spent = now > start ? now - start : std::chrono::steady_clock::duration::zero();
        if (spent >= remaining)
            break;
        remaining -= spent;
    }
    store_codex_discovery(std::nullopt, std::move(attempts));
    return std::nullopt;
}

nlohmann::json codex_discovery_state() {
    auto& store = discovery_store();
    std::lock_guard lock(store.mutex);
    return store.record;
}

}  // namespace kestrelon::codex
