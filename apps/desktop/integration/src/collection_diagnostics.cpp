#include "kestrelon/integration/collection_diagnostics.hpp"

#include <array>
#include <cstdint>

#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/platform/system_info.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::json;

// The variables that decide how Codex reaches the network, in the order the report lists them.
constexpr std::array<std::string_view, 10> kCodexNetworkVariables = {
    "HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",      "http_proxy",
    "https_proxy", "all_proxy",   "no_proxy",  "SSL_CERT_FILE", "SSL_CERT_DIR"};

std::string redacted(const TextRedaction& redact, const std::string& text) {
    return redact ? redact(text) : text;
}

std::string time_or(const std::optional<std::uint64_t>& value, std::string_view absent) {
    return value ? std::to_string(*value) : std::string(absent);
}

std::string status_lines(const IntegrationStatus& status) {
    std::string text = "Kestrelon Basic Collection Diagnostics";
    text += "\nPlatform: " + platform::platform_name();
    text += std::string("\nConfigured: ") + (status.configured ? "true" : "false");
    text += "\nEndpoint: " + (status.endpoint.empty() ? std::string("Not configured") : status.endpoint);
    text += "\nState: " + status.basic_state;
    text += "\nLast collected: " + time_or(status.last_basic_collected_at, "Never");
    text += "\nLast reported: " + time_or(status.last_basic_reported_at, "Never");
    text += "\nLast error: " + status.last_basic_error.value_or("None");
    // The X-Token lives in the Secret Service here; the report says so whether one is stored or not.
    text += "\nX-Token: stored in the Secret Service (not displayed)";
    return text;
}

std::string codex_part(const BasicDiagnosticsRequest& request) {
    std::string text = "Network environment inherited by Codex (values omitted):";
    for (std::string_view name : kCodexNetworkVariables) {
        const bool set = request.environment.get_non_empty(std::string(name)).has_value();
        text += "\n" + std::string(name) + ": " + (set ? "set" : "not set");
    }
    // Indented as the discovery record is kept, then joined into one masked line by the redaction.
    const std::string discovery = request.codex_discovery.dump(2, ' ', false, json::error_handler_t::replace);
    text += "\n\nCodex installation detection:\n";
    text += redacted(request.redact, discovery);
    return text;
}

std::string text_member(const json& record, std::string_view key, std::string_view absent) {
    if (record.is_object()) {
        const auto member = record.find(key);
        if (member != record.end() && member->is_string())
            return member->get<std::string>();
    }
    return std::string(absent);
}

struct SourceLine {
    std::string_view label;
    std::string_view pointer;
};

constexpr std::array<SourceLine, 4> kSourceLines = {{
    {"Quota source", "/quotas/provenance/source"},
    {"Quota quality", "/quotas/provenance/quality"},
    {"Account source", "/account/provenance/source"},
    {"Token usage source", "/tokenUsage/provenance/source"},
}};

std::string text_at(const json& record, std::string_view pointer) {
    try {
        const json::json_pointer at{std::string(pointer)};
        if (record.is_object() && record.contains(at) && record.at(at).is_string())
            return record.at(at).get<std::string>();
    } catch (const json::exception&) {
        // A step through an array by a name finds nothing.
    }
    return "unavailable";
}

const json* array_member(const json& record, std::string_view key) {
    if (!record.is_object())
        return nullptr;
    const auto member = record.find(key);
    return member != record.end() && member->is_array() ? &*member : nullptr;
}

void add_snapshot(std::string& text, const json& snapshot, const TextRedaction& redact) {
    text += "\nAgent: " + text_member(snapshot, "providerId", "unknown");
    for (const SourceLine& line : kSourceLines)
        text += "\n" + std::string(line.label) + ": " + text_at(snapshot, line.pointer);
    const json* warnings = array_member(snapshot, "warnings");
    if (!warnings || warnings->empty())
        text += "\nRequest error: None";
    if (!warnings)
        return;
    for (const json& warning : *warnings) {
        if (warning.is_string())
            text += "\nRequest error: " + redacted(redact, warning.get_ref<const std::string&>());
    }
}

std::string codex_sources(const json& usage) {
    return "Codex rate limits source: " + text_member(usage, "rateLimitsSource", "unknown") +
           "\nCodex account source: " + text_member(usage, "accountSource", "unknown") +
           "\nCodex token usage source: " + text_member(usage, "accountUsageSource", "unknown") +
           "\nCodex app-server error: " + text_member(usage, "codexError", "None");
}

}  // namespace

std::string usage_diagnostics_text(const json& snapshots_result, const TextRedaction& redact) {
    std::string text = "Agent usage diagnostics: snapshots.refresh";
    if (const json* snapshots = array_member(snapshots_result, "snapshots")) {
        for (const json& snapshot : *snapshots)
            add_snapshot(text, snapshot, redact);
    }
    if (const json* errors = array_member(snapshots_result, "errors")) {
        for (const json& error : *errors)
            text += "\nAgent " + text_member(error, "providerId", "unknown") +
                    " failed: " + redacted(redact, text_member(error, "message", "Unknown error"));
    }
    return text;
}

std::expected<std::string, std::string> basic_collection_diagnostics(const ServiceIntegration& state,
                                                                     const BasicDiagnosticsRequest& request) {
    auto status = refresh_integration_status(state);
    if (!status)
        return std::unexpected(std::move(status.error()));
    std::string report = status_lines(*status);
    if (request.kind != "basic")
        return report;
    const std::string codex = codex_part(request);
    if (request.usage_diagnostics)
        return report + "\n\n" + *request.usage_diagnostics + "\n\n" + codex;
    if (request.cached_codex_usage)
        return report + "\n" + codex + "\n" + codex_sources(*request.cached_codex_usage);
    return report + "\nCodex data: no usage refresh has completed\n\n" + codex;
}

}  // namespace kestrelon::integration
