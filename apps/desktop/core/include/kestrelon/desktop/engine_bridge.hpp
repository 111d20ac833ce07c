#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/poisonable.hpp"

namespace kestrelon::desktop {

class DiagnosticLogger;

inline constexpr const char* kUsageCacheLockPoisoned = "Kestrelon usage cache lock was poisoned.";
inline constexpr const char* kSnapshotDiagnosticsLockPoisoned =
    "Kestrelon snapshot diagnostics lock was poisoned.";

// The read form of the usage-refresh store (`cached_usage`): payload, ageMs, revision.
struct UsageRefreshCacheEntry {
    nlohmann::json payload;
    std::uint64_t age_ms = 0;
    std::uint64_t revision = 0;

    nlohmann::ordered_json to_json() const;
};

// Reads the current Codex discovery record ({"state", "binary", "attempts"}); the real one is
// codex::codex_discovery_state().
using DiscoverySource = std::function<nlohmann::json()>;

// Builds the engine. The desktop's build finds the agents' command-line tools, asking npm for its
// global prefix and each candidate for "--version", which may take seconds.
using EngineBuild = std::function<std::unique_ptr<engine::Engine>()>;

// The log entries of successful snapshots results: one WARN usage "Agent data request failed" per
// text warning of each snapshot (other warnings skipped), then one ERROR usage "Agent snapshot
// failed" per element of "errors". The pages refresh every few minutes and a provider that cannot
// reach its quota page says so at each refresh, so a warning is written once for its snapshot
// (provider and instance) and again only after a result of that snapshot came without it.
class SnapshotLog {
public:
    void write(const nlohmann::json& result, DiagnosticLogger& logger);

private:
    std::mutex lock_;
    // Per snapshot, the warning texts of its last result.
    std::map<std::string, std::set<std::string>> last_warnings_;
};

// The shell's handle on the engine: the engine behind one lock, so exactly one engine method runs
// at a time in the process (a webhook post, which needs none, may run beside it), and three stores
// filled from successful results. A store's lock whose holder threw stays broken for the rest of
// the process ("poisoned"); the engine's does not, since the engine answers a provider's fault as
// that call's error and goes on serving.
class DesktopEngine {
public:
    DesktopEngine(std::unique_ptr<engine::Engine> engine, DiscoverySource discovery,
                  const platform::Clock& clock);

    // Starts `build` on a thread of its own and returns at once, so that finding the agents' tools
    // overlaps the start of the windows and the tray icon instead of holding them up. Every engine
    // call waits until the engine is built; nothing else does. The thread cannot be created:
    // std::system_error.
    DesktopEngine(EngineBuild build, DiscoverySource discovery, const platform::Clock& clock);

    // `engine_request`, whole: the engine call under the lock, then the log entries and stores.
    // Answers the engine's result or the page's error text: the engine error's message (for a
    // provider's fault "Engine method <name> failed: <what>"), or "Kestrelon Engine task failed: "
    // and the fault when even that answer could not be made. Params: null when absent. Never throws.
    std::expected<nlohmann::json, std::string> engine_request(const std::string& method,
                                                              nlohmann::json params,
                                                              DiagnosticLogger& logger);

    // For integration work already on a worker: no log entry, no store; request number 0. Errors as
    // engine_request answers them.
    std::expected<nlohmann::json, std::string> call_engine(const std::string& method, nlohmann::json params);

    // Nothing when no "usage.refresh" result was stored; the lock text when its lock is broken.
    std::expected<std::optional<UsageRefreshCacheEntry>, std::string> lock_usage_cache() const;

    // The last "snapshots.refresh"/"snapshots.read" result, or nothing.
    std::expected<std::optional<nlohmann::json>, std::string> snapshot_diagnostics() const;

    // The current Codex discovery record, null when there is no source or no discovery yet.
    nlohmann::json codex_discovery() const;

private:
    struct EngineOutcome;
    EngineOutcome run_engine_job(const std::string& method, nlohmann::json params,
                                 std::uint64_t request_number);
    void store_usage_refresh(const nlohmann::json& result);
    void store_snapshot_diagnostics(const nlohmann::json& result);
    void log_discovery_change(DiagnosticLogger& logger);
    engine::Engine& built_engine();

    // The engine being built on its own thread, taken over by the first call that needs it.
    std::future<std::unique_ptr<engine::Engine>> pending_engine_;
    std::once_flag engine_taken_;
    std::unique_ptr<engine::Engine> engine_;
    std::mutex engine_lock_;

    DiscoverySource discovery_;
    const platform::Clock& clock_;

    struct CacheEntry {
        nlohmann::json payload;
        std::uint64_t revision = 0;
        std::chrono::steady_clock::time_point stored_at;
    };
    platform::Poisonable<std::optional<CacheEntry>, std::shared_mutex> usage_cache_;
    platform::Poisonable<std::optional<nlohmann::json>, std::shared_mutex> snapshot_diagnostics_;

    std::mutex discovery_lock_;
    std::optional<nlohmann::json> last_discovery_;

    SnapshotLog snapshot_log_;

    std::atomic<std::uint64_t> revision_counter_{1};
    std::atomic<std::uint64_t> request_counter_{1};
};

// The desktop's engine: every provider of this build, and the process-wide Codex discovery record.
// The process's environment is read here, on the calling thread; the engine is built on a thread
// of its own (the constructor above that takes an EngineBuild).
std::shared_ptr<DesktopEngine> create_desktop_engine(const platform::Clock& clock);

// ageMs of a stored-at moment: 0 when it lies after now, the largest value when the count does not
// fit 64 bits.
std::uint64_t age_in_millis(std::chrono::steady_clock::time_point stored_at,
                            std::chrono::steady_clock::time_point now);

}  // namespace kestrelon::desktop
