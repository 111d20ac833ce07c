#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/environment.hpp"

// The plain-text reports behind the settings page's diagnostics: what the user can read and copy
// when Basic or Enhanced collection does not work. They show no token and no proxy value.
namespace kestrelon::integration {

// The log's masking of one text (redact_log_text of the desktop core): secrets masked, white space
// joined into single spaces, long texts cut.
using TextRedaction = std::function<std::string(std::string_view)>;

// The usage section of the report, from the last snapshots result the engine answered: per agent
// where its quota, account and token usage came from and its request errors, then each failed
// agent. Warning texts and error messages pass through `redact`.
std::string usage_diagnostics_text(const nlohmann::json& snapshots_result, const TextRedaction& redact);

// What the desktop gathers for the report.
struct BasicDiagnosticsRequest {
    std::string kind;  // exactly "basic" adds the Codex part
    // The desktop's text on the last snapshots result; only for "basic", when it holds one.
    std::optional<std::string> usage_diagnostics;
    // The last "usage.refresh" result (a raw Codex snapshot); only for "basic", when there is one.
    std::optional<nlohmann::json> cached_codex_usage;
    // The last Codex discovery record, null before the first.
    nlohmann::json codex_discovery;
    const platform::Environment& environment;
    TextRedaction redact;
};

// The nine lines of the saved connection and Basic collection state; for kind "basic" also the
// proxy variables that Codex inherits (as set or not set), the Codex discovery on one masked line,
// and either the usage diagnostics or the sources of the cached Codex usage. Fails only when the
// status cannot be built.
std::expected<std::string, std::string> basic_collection_diagnostics(const ServiceIntegration& state,
                                                                     const BasicDiagnosticsRequest& request);

// The saved Connector state, the environment Connector runs get, and the Connector's own "version",
// "list" and "status <agent>" output (masked, 20 seconds each), in sections separated by blank
// lines. A version output that parses is saved as a version check first. Fails only on a broken
// state lock, a failed save or an environment that cannot be prepared; a missing or failing
// Connector is reported inside the text.
std::expected<std::string, std::string> enhanced_collection_diagnostics(ConnectorHost& host);

}  // namespace kestrelon::integration
