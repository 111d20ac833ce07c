#include "kestrelon/integration/basic_collection.hpp"

#include <optional>
#include <vector>

namespace kestrelon::integration {

namespace {

using nlohmann::json;

constexpr std::string_view kDisableFailedJoin =
    " Basic collection could not be disabled after the failed first report: ";

// What a report command reads under the state lock: whether a report is due and, when it is, the
// agents whose turn metrics go with it.
struct DueReport {
    bool due = false;
    std::vector<std::string> turn_providers;
};

std::expected<DueReport, std::string> due_report(ServiceIntegration& state) {
    auto decided = state.with_settings([&state](StoredIntegration& settings) {
        // The clock matters only for a stamp; without one the report is due at any time.
        const std::uint64_t now = settings.last_basic_collected_at ? unix_time_seconds(state.clock) : 0;
        DueReport report{.due = basic_report_due(settings, now, ReportForce::No), .turn_providers = {}};
        if (!report.due)
            return report;
        report.turn_providers = settings.basic_provider_selection_initialized
                                    ? turn_metric_provider_ids(settings.basic_provider_ids)
                                    : std::vector<std::string>{"codex"};
        return report;
    });
    if (!decided)
        return std::unexpected(std::move(decided.error()));
    return std::move(*decided);
}

// The batch to send with the report; null when there is none to read or the read failed, so the
// report goes out with the snapshot metrics alone.
json read_turn_batch(const EngineCall& engine, const std::vector<std::string>& providers) {
    if (providers.empty() || !engine)
        return nullptr;
    auto batch = engine("turn.metrics.read", json{{"providerIds", providers}});
    return batch ? std::move(*batch) : json(nullptr);
}

void acknowledge_batch(const EngineCall& engine, const json& batch) {
    if (!engine || !batch.is_object())
        return;
    const auto id = batch.find("batchId");
    if (id == batch.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return;
    // A refused or failed acknowledgement leaves the batch pending; the next report sends it again.
    (void)engine("turn.metrics.ack", json{{"batchId", *id}});
}

void reset_turn_metrics(const EngineCall& engine) {
    if (engine)
        (void)engine("turn.metrics.reset", nullptr);
}

// A kind of collection that still has its single switch gets its per-agent selection.
void migrate_selection(bool& enabled, std::vector<std::string>& ids, bool& initialized, bool& migrated,
                       std::span<const std::string> offered) {
    if (migrated)
        return;
    std::vector<std::string> selection;
    if (enabled) {
        selection = known_provider_ids(ids);
        if (selection.empty())
            selection = known_provider_ids(offered);
    }
    enabled = !selection.empty();
    ids = std::move(selection);
    initialized = true;
    migrated = true;
}

}  // namespace

std::string first_report_incomplete_error() {
    return "The first basic collection report did not complete.";
}

std::string unknown_collection_kind_error() {
    return "Unknown collection kind.";
}

std::expected<IntegrationStatus, std::string> run_basic_report(ServiceIntegration& state, const json& usage,
                                                               const EngineCall& engine,
                                                               const BasicReportSeams& seams) {
    auto report = due_report(state);
    if (!report)
        return std::unexpected(std::move(report.error()));
    auto before = refresh_integration_status(state);
    if (!before || !report->due)
        return before;
    const json batch = read_turn_batch(engine, report->turn_providers);
    BasicReportOutcome outcome =
        report_basic_collection(state, usage, batch, ReportForce::No, FailureReporting::Off, seams);
    // Decided by this post alone: another report may have moved lastBasicReportedAt meanwhile, and
    // a delivered report whose record could not be saved must still not be sent twice.
    if (outcome.delivered)
        acknowledge_batch(engine, batch);
    return std::move(outcome.status);
}

std::expected<IntegrationStatus, std::string> enable_basic_collection(ServiceIntegration& state,
                                                                      const json& usage,
                                                                      const BasicReportSeams& seams) {
    if (auto enabled = set_basic_enabled(state, true); !enabled)
        return std::unexpected(std::move(enabled.error()));
    BasicReportOutcome outcome =
        report_basic_collection(state, usage, nullptr, ReportForce::Yes, FailureReporting::On, seams);
    if (!outcome.status) {
        const std::string& failure = outcome.status.error();
        if (auto disabled = disable_basic_collection(state, failure); !disabled)
            return std::unexpected(failure + std::string(kDisableFailedJoin) + disabled.error());
        return std::unexpected(failure);
    }
    if (outcome.status->basic_state == "active")
        return std::move(outcome.status);
    if (auto disabled = disable_basic_collection(state, first_report_incomplete_error()); !disabled)
        return std::unexpected(std::move(disabled.error()));
    return std::unexpected(first_report_incomplete_error());
}

std::expected<IntegrationStatus, std::string> switch_basic_collection(ServiceIntegration& state, bool enabled,
                                                                      const EngineCall& engine) {
    if (auto switched = set_basic_enabled(state, enabled); !switched)
        return std::unexpected(std::move(switched.error()));
    reset_turn_metrics(engine);
    return refresh_integration_status(state);
}

std::expected<IntegrationStatus, std::string> apply_basic_selection(ServiceIntegration& state,
                                                                    std::string_view kind,
                                                                    std::span<const std::string> provider_ids,
                                                                    const EngineCall& engine) {
    std::vector<std::string> ids = known_provider_ids(provider_ids);
    if (kind != "basic") {
        // The lock is still taken, so a broken one answers as it would for "basic".
        if (auto checked = state.copy_settings(); !checked)
            return std::unexpected(std::move(checked.error()));
        return std::unexpected(unknown_collection_kind_error());
    }
    auto saved = save_settings_change(state, [&](StoredIntegration& settings) {
        settings.basic_enabled = !ids.empty();
        settings.basic_provider_ids = std::move(ids);
        settings.basic_provider_selection_initialized = true;
        settings.basic_per_agent_controls_migrated = true;
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    reset_turn_metrics(engine);
    return refresh_integration_status(state);
}

std::expected<IntegrationStatus, std::string> migrate_collection_selections(
    ServiceIntegration& state, std::span<const std::string> provider_ids) {
    const std::vector<std::string> offered = known_provider_ids(provider_ids);
    auto saved = state.with_settings([&](StoredIntegration& live) {
        migrate_selection(live.basic_enabled, live.basic_provider_ids,
                          live.basic_provider_selection_initialized, live.basic_per_agent_controls_migrated,
                          offered);
        migrate_selection(live.enhanced_enabled, live.enhanced_provider_ids,
                          live.enhanced_provider_selection_initialized,
                          live.enhanced_per_agent_controls_migrated, offered);
        // A failed save keeps the migration in memory; the next successful save writes it.
        return save_stored_integration(state, live);
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    if (!*saved)
        return std::unexpected(std::move(saved->error()));
    return refresh_integration_status(state);
}

}  // namespace kestrelon::integration
