#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/basic_report.hpp"
#include "kestrelon/integration/core_calls.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/integration/service_integration.hpp"

// The bodies of the Basic collection commands and of the per-agent selection commands for Basic
// collection. Each runs on a worker and answers the status or one error text.
namespace kestrelon::integration {

// "The first basic collection report did not complete."
std::string first_report_incomplete_error();
// "Unknown collection kind."
std::string unknown_collection_kind_error();

// `integration_report_basic`: when a report is due, reads a turn-metrics batch for the selected
// agents ("turn.metrics.read"; a failed read is dropped and the report goes on without turns),
// has the report made, and acknowledges the batch ("turn.metrics.ack") exactly when this report's
// own post was delivered. Never runs the Connector or probes Codex: the status it answers is built
// from the saved settings.
std::expected<IntegrationStatus, std::string> run_basic_report(ServiceIntegration& state,
                                                               const nlohmann::json& usage,
                                                               const EngineCall& engine,
                                                               const BasicReportSeams& seams);

// `integration_enable_basic`: switches Basic collection on and reports at once (no spacing, no
// turns); when that report fails or leaves Basic collection other than "active", switches it off
// again with the failure as lastBasicError and answers the failure.
std::expected<IntegrationStatus, std::string> enable_basic_collection(ServiceIntegration& state,
                                                                      const nlohmann::json& usage,
                                                                      const BasicReportSeams& seams);

// `integration_set_basic_enabled`: set_basic_enabled, then the engine's turn metrics are reset
// ("turn.metrics.reset", its outcome ignored) after every success.
std::expected<IntegrationStatus, std::string> switch_basic_collection(ServiceIntegration& state, bool enabled,
                                                                      const EngineCall& engine);

// `integration_set_collection_provider_ids` for kind "basic": the supported ids become the Basic
// selection, Basic collection is on exactly when it is not empty, and the turn metrics are reset
// after the save. Any kind but "basic" answers unknown_collection_kind_error() and changes nothing
// (the caller handles "enhanced" before).
std::expected<IntegrationStatus, std::string> apply_basic_selection(ServiceIntegration& state,
                                                                    std::string_view kind,
                                                                    std::span<const std::string> provider_ids,
                                                                    const EngineCall& engine);

// `integration_migrate_collection_controls`: gives each kind of collection that still has its
// single switch a per-agent selection once (the saved one, or `provider_ids` for a kind that was
// on without one; none for a kind that was off), then saves, also when nothing changed.
std::expected<IntegrationStatus, std::string> migrate_collection_selections(
    ServiceIntegration& state, std::span<const std::string> provider_ids);

}  // namespace kestrelon::integration
