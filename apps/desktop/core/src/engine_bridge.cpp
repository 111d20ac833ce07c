#include "kestrelon/desktop/engine_bridge.hpp"

#include <limits>
#include <stdexcept>
#include <variant>

#include "kestrelon/codex_app_server/version_probe.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/worker_pool.hpp"

namespace kestrelon::desktop {

namespace {

constexpr const char* kEngineTaskFailed = "Kestrelon Engine task failed: ";

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

nlohmann::json quota_source_of(const nlohmann::json& snapshot) {
    static const nlohmann::json::json_pointer kPointer("/quotas/provenance/source");
    try {
        if (snapshot.contains(kPointer))
            return snapshot.at(kPointer);
    } catch (const nlohmann::json::exception&) {
    }
    return nullptr;
}

}  // namespace

struct DesktopEngine::EngineOutcome {
    struct JobFailed {
        std::string reason;
    };
    std::variant<engine::EngineResponse, JobFailed> value;
};

nlohmann::ordered_json UsageRefreshCacheEntry::to_json() const {
    nlohmann::ordered_json out;
    out["payload"] = payload;
    out["ageMs"] = age_ms;
    out["revision"] = revision;
    return out;
}

std::uint64_t age_in_millis(std::chrono::steady_clock::time_point stored_at,
                            std::chrono::steady_clock::time_point now) {
    if (now <= stored_at)
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stored_at).count();
    const auto whole_seconds = static_cast<std::uint64_t>(elapsed / 1'000'000'000);
    const auto nanos = static_cast<std::uint64_t>(elapsed % 1'000'000'000);
    if (whole_seconds > std::numeric_limits<std::uint64_t>::max() / 1000)
        return std::numeric_limits<std::uint64_t>::max();
    return platform::saturating_add(whole_seconds * 1000, nanos / 1'000'000);
}

DesktopEngine::DesktopEngine(std::unique_ptr<engine::Engine> engine, DiscoverySource discovery,
                             const platform::Clock& clock)
    : engine_(std::move(engine)), discovery_(std::move(discovery)), clock_(clock) {}

DesktopEngine::DesktopEngine(EngineBuild build, DiscoverySource discovery, const platform::Clock& clock)
    : pending_engine_(std::async(std::launch::async, std::move(build))),
      discovery_(std::move(discovery)),
      clock_(clock) {}

std::shared_ptr<DesktopEngine> create_desktop_engine(const platform::Clock& clock) {
    // The GUI toolkit may write to the environment while it starts, beside the engine's thread.
    EngineBuild build = [environment = platform::Environment::from_process()]() mutable {
        return std::make_unique<engine::Engine>(engine::Engine::create(std::move(environment)));
    };
    return std::make_shared<DesktopEngine>(
        std::move(build), [] { return codex::codex_discovery_state(); }, clock);
}

engine::Engine& DesktopEngine::built_engine() {
    // The first caller waits for the build and the others for that caller. A build that threw fails
    // the call that waited for it, and every later one, as a fault of that call.
    std::call_once(engine_taken_, [this] {
        if (pending_engine_.valid())
            engine_ = pending_engine_.get();
    });
    if (!engine_)
        throw std::runtime_error("the engine could not be built");
    return *engine_;
}

DesktopEngine::EngineOutcome DesktopEngine::run_engine_job(const std::string& method, nlohmann::json params,
                                                           std::uint64_t request_number) {
    // A webhook post waits on the network for up to half a minute and touches nothing the other
    // methods change, so it runs beside them rather than holding every refresh up.
    std::unique_lock guard(engine_lock_, std::defer_lock);
    try {
        engine::Engine& engine = built_engine();
        if (engine::engine_method_needs_lock(method))
            guard.lock();
        return {engine::engine_dispatch(engine, {method, std::move(params), request_number})};
    } catch (...) {
        // The engine answers a fault inside a method as that method's error; what still arrives
        // here (memory running out while that answer is written) fails this call alone, and the
        // next call is served as usual.
        return {EngineOutcome::JobFailed{describe_worker_fault("engine_request", std::current_exception())}};
    }
}

std::expected<nlohmann::json, std::string> DesktopEngine::engine_request(const std::string& method,
                                                                         nlohmann::json params,
                                                                         DiagnosticLogger& logger) {
    const bool usage_refresh = method == "usage.refresh";
    const std::uint64_t request_number = request_counter_.fetch_add(1);
    EngineOutcome outcome = run_engine_job(method, std::move(params), request_number);

    if (auto* failed = std::get_if<EngineOutcome::JobFailed>(&outcome.value)) {
        const std::string reply = kEngineTaskFailed + failed->reason;
        logger.write_entry("ERROR", "engine", "Engine worker task failed",
                           {{"error", reply}, {"method", method}});
        return std::unexpected(reply);
    }
    engine::EngineResponse& response = std::get<engine::EngineResponse>(outcome.value);
    if (response.error) {
        logger.write_entry("ERROR", "engine", "Engine returned an error",
                           {{"error", response.error->message}, {"method", method}});
        return std::unexpected(response.error->message);
    }
    nlohmann::json result = response.result ? std::move(*response.result) : nlohmann::json(nullptr);
    if (usage_refresh)
        store_usage_refresh(result);
    if (method == "snapshots.read" || method == "snapshots.refresh") {
        snapshot_log_.write(result, logger);
        store_snapshot_diagnostics(result);
    }
    if (method == "providers.list")
        log_discovery_change(logger);
    return result;
}

std::expected<nlohmann::json, std::string> DesktopEngine::call_engine(const std::string& method,
                                                                      nlohmann::json params) {
    EngineOutcome outcome = run_engine_job(method, std::move(params), 0);
    if (auto* failed = std::get_if<EngineOutcome::JobFailed>(&outcome.value))
        return std::unexpected(kEngineTaskFailed + failed->reason);
    engine::EngineResponse& response = std::get<engine::EngineResponse>(outcome.value);
    if (response.error)
        return std::unexpected(response.error->message);
    return response.result ? std::move(*response.result) : nlohmann::json(nullptr);
}

void DesktopEngine::store_usage_refresh(const nlohmann::json& result) {
    // The revision is taken before the write lock, so two results finishing together get distinct
    // revisions and the later writer stays, whichever revision it has.
    const std::uint64_t revision = revision_counter_.fetch_add(1);
    try {
        (void)usage_cache_.with([&](std::optional<CacheEntry>& entry) {
            entry = CacheEntry{result, revision, clock_.monotonic_now()};
        });
    } catch (...) {
        // The store is broken from now on and says so to its readers; this result still goes to
        // the page.
    }
}

void SnapshotLog::write(const nlohmann::json& result, DiagnosticLogger& logger) {
    if (!result.is_object())
        return;
    // Held while writing, so two results finishing together write a warning once.
    std::lock_guard guard(lock_);
    const auto snapshots = result.find("snapshots");
    if (snapshots != result.end() && snapshots->is_array()) {
        for (const nlohmann::json& snapshot : *snapshots) {
            if (!snapshot.is_object())
                continue;
            const nlohmann::json provider_id = member_or_null(snapshot, "providerId");
            const std::string key =
                nlohmann::json::array({provider_id, member_or_null(snapshot, "instanceId")}).dump();
            std::set<std::string> current;
            const auto warnings = snapshot.find("warnings");
            if (warnings != snapshot.end() && warnings->is_array()) {
                const std::set<std::string>& written = last_warnings_[key];
                for (const nlohmann::json& warning : *warnings) {
                    if (!warning.is_string())
                        continue;
                    const std::string& text = warning.get_ref<const std::string&>();
                    if (!current.insert(text).second || written.contains(text))
                        continue;
                    logger.write_entry("WARN", "usage", "Agent data request failed",
                                       {{"error", warning},
                                        {"provider_id", provider_id},
                                        {"quota_source", quota_source_of(snapshot)}});
                }
            }
            last_warnings_[key] = std::move(current);
        }
    }
    const auto errors = result.find("errors");
    if (errors != result.end() && errors->is_array()) {
        for (const nlohmann::json& error : *errors) {
            logger.write_entry("ERROR", "usage", "Agent snapshot failed",
                               {{"error", member_or_null(error, "message")},
                                {"provider_id", member_or_null(error, "providerId")}});
        }
    }
}

void DesktopEngine::store_snapshot_diagnostics(const nlohmann::json& result) {
    try {
        (void)snapshot_diagnostics_.with([&](std::optional<nlohmann::json>& stored) { stored = result; });
    } catch (...) {
        // As for the usage cache: the store is broken, the result is still answered.
    }
}

nlohmann::json DesktopEngine::codex_discovery() const {
    return discovery_ ? discovery_() : nlohmann::json(nullptr);
}

void DesktopEngine::log_discovery_change(DiagnosticLogger& logger) {
    const nlohmann::json current = codex_discovery();
    // The entry is written under the lock, so two concurrent "providers.list" calls write one
    // entry for one change.
    std::lock_guard guard(discovery_lock_);
    if (last_discovery_ && *last_discovery_ == current)
        return;
    const nlohmann::json state = member_or_null(current, "state");
    const bool found = state.is_string() && state.get_ref<const std::string&>() == "found";
    logger.write_entry(found ? "INFO" : "WARN", "discovery", "Codex installation detection",
                       current.is_object() ? current : nlohmann::json::object());
    last_discovery_ = current;
}

std::expected<std::optional<UsageRefreshCacheEntry>, std::string> DesktopEngine::lock_usage_cache() const {
    auto entry = usage_cache_.read([&](const std::optional<CacheEntry>& stored) {
        if (!stored)
            return std::optional<UsageRefreshCacheEntry>{};
        return std::optional<UsageRefreshCacheEntry>{UsageRefreshCacheEntry{
            stored->payload, age_in_millis(stored->stored_at, clock_.monotonic_now()), stored->revision}};
    });
    if (!entry)
        return std::unexpected(std::string(kUsageCacheLockPoisoned));
    return *std::move(entry);
}

std::expected<std::optional<nlohmann::json>, std::string> DesktopEngine::snapshot_diagnostics() const {
    auto stored =
        snapshot_diagnostics_.read([](const std::optional<nlohmann::json>& value) { return value; });
    if (!stored)
        return std::unexpected(std::string(kSnapshotDiagnosticsLockPoisoned));
    return *std::move(stored);
}

}  // namespace kestrelon::desktop
