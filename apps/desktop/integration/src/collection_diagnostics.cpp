/*
 * Builds plain-text diagnostic reports for basic and enhanced collection. The basic report starts
 * from the refreshed integration status and, for the "basic" kind, adds the Codex environment, the
 * discovery record and the best usage information the request carries. The enhanced report runs
 * Connector commands and places their output beside the stored settings. A Connector command that
 * fails becomes text in its own section, whereas a failure to read status, read or save settings,
 * or prepare the environment ends the report with an error. Helpers put a newline before each
 * added line, so callers supply the separators between parts.
 */
#include "kestrelon/integration/collection_diagnostics.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kestrelon/integration/connector_version.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/platform/system_info.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::json;

// The variables that decide how Codex reaches the network, in the order the report lists them.
constexpr std::array<std::string_view, 10> kCodexNetworkVariables = {
    "HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",      "http_proxy",
    "https_proxy", "all_proxy",   "no_proxy",  "SSL_CERT_FILE", "SSL_CERT_DIR"};

// The redaction is optional: when none is set, the text is returned unchanged, so masking is up to
// the caller that builds the request.
std::string redacted(const TextRedaction& redact, const std::string& text) {
    return redact ? redact(text) : text;
}

// Prints the stored number as it is, without turning it into a date. A stored 0 prints "0"; only a
// missing value gives the absent word.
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

// Reports only whether each variable is set, because proxy addresses can contain a user name and
// password. A variable that exists but is empty counts as "not set". The discovery record is
// dumped with the replace handler, so invalid UTF-8 in it, such as in a path, becomes a
// replacement character and does not throw.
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

// A record that is not an object, a missing key and a value of another type all give the absent
// text. An empty string is a value and is returned as such.
std::string text_member(const json& record, std::string_view key, std::string_view absent) {
    if (record.is_object()) {
        const auto member = record.find(key);
        if (member != record.end() && member->is_string())
            return member->get<std::string>();
    }
    return std::string(absent);
}

// Pairs a report label with the JSON pointer that text_at follows inside a snapshot.
struct SourceLine {
    std::string_view label;
    std::string_view pointer;
};

// Each pointer must begin with "/". A misspelled one raises no error, since text_at turns every
// failed lookup into "unavailable".
constexpr std::array<SourceLine, 4> kSourceLines = {{
    {"Quota source", "/quotas/provenance/source"},
    {"Quota quality", "/quotas/provenance/quality"},
    {"Account source", "/account/provenance/source"},
    {"Token usage source", "/tokenUsage/provenance/source"},
}};

// Follows the pointer one level at a time: "/quotas/provenance/source" on {"quotas":
// {"provenance": {"source": "app_server"}}} gives "app_server". Building the pointer stays inside
// the try because a malformed one throws as well.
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

// Gives null both for a missing key and for a value that is not an array, so callers need one
// test. The pointer refers into the record and is valid only while the record lives unchanged.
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
    // Missing and empty warnings both print "None". The separate null test below is still needed,
    // because the loop dereferences the pointer.
    if (!warnings || warnings->empty())
        text += "\nRequest error: None";
    if (!warnings)
        return;
    for (const json& warning : *warnings) {
        if (warning.is_string())
            text += "\nRequest error: " + redacted(redact, warning.get_ref<const std::string&>());
    }
}

// Reads the flat keys of a raw Codex record, unlike add_snapshot, which reads nested provenance
// members.
std::string codex_sources(const json& usage) {
    return "Codex rate limits source: " + text_member(usage, "rateLimitsSource", "unknown") +
           "\nCodex account source: " + text_member(usage, "accountSource", "unknown") +
           "\nCodex token usage source: " + text_member(usage, "accountUsageSource", "unknown") +
           "\nCodex app-server error: " + text_member(usage, "codexError", "None");
}

// One Connector run as a report section: the run's failure, or its output masked.
std::string connector_section(ConnectorHost& host, const std::vector<std::string>& arguments,
                              std::string_view credential_text) {
    // A failed run returns its error as the section text, so one broken command does not cost the
    // reader the rest of the report.
    auto output = run_connector_command(host, arguments, std::nullopt, kConnectorVersionDeadline);
    if (!output)
        return output.error();
    return command_output_diagnostics(join_command_output(*output), credential_text);
}

// The version section; a version output that parses is recorded as a version check.
std::expected<std::string, std::string> version_section(ConnectorHost& host, bool installed,
                                                        std::string_view credential_text) {
    // Not being installed is a normal answer here, not an error. The only error this function
    // returns is a failed settings save.
    if (!installed)
        return "qor-agent-connector is not installed.";
    auto output = run_connector_command(host, {"version"}, std::nullopt, kConnectorVersionDeadline);
    if (!output)
        return output.error();
    const std::string joined = join_command_output(*output);
    // Only a successful run whose output parses updates the settings. Other output is still shown
    // but leaves the stored version and check time alone, so a failed check does not look like a
    // recent one.
    if (output->exit_code == 0) {
        if (const auto version = connector_version_status(joined)) {
            const std::uint64_t now = unix_time_seconds(host.integration.clock);
            // Producing the report therefore writes to the settings: the version and its check
            // time are changed together in one save.
            auto saved = save_settings_change(host.integration, [&](StoredIntegration& settings) {
                apply_connector_version(settings, *version);
                settings.enhanced_last_checked_at = now;
            });
            if (!saved)
                return std::unexpected(std::move(saved.error()));
        }
    }
    // Masking comes after parsing, so it cannot alter the text that the version is read from.
    return command_output_diagnostics(joined, credential_text);
}

// The names "a" and "b" give "a, b"; an empty list gives empty text.
std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// Snapshots and errors are read independently, so a result holding both lists the agents that
// worked and those that failed. If neither array is present, only the heading remains.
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
    // Any other kind ends with the status lines, before the environment or discovery record is
    // examined.
    if (request.kind != "basic")
        return report;
    const std::string codex = codex_part(request);
    // Usage diagnostics supplied with the request take precedence over a cached Codex record. The
    // cached record is used only without them, and the final return covers the case where neither
    // exists.
    if (request.usage_diagnostics)
        return report + "\n\n" + *request.usage_diagnostics + "\n\n" + codex;
    if (request.cached_codex_usage)
        return report + "\n" + codex + "\n" + codex_sources(*request.cached_codex_usage);
    return report + "\nCodex data: no usage refresh has completed\n\n" + codex;
}

std::expected<std::string, std::string> enhanced_collection_diagnostics(ConnectorHost& host) {
    const std::filesystem::path& executable = host.integration.paths.connector_executable;
    std::error_code ignored;
    // With the error code overload, a path that cannot be examined counts as not installed and
    // does not throw.
    const bool installed = std::filesystem::is_regular_file(executable, ignored);
    // The credential serves only to mask its tokens in the Connector's output.
    const std::string credential =
        host.integration.credentials.read_x_token().value_or(std::nullopt).value_or("");

    // Must run before the settings are copied: it may save a newly read version, and the copy
    // below then shows that version and check time. Taken earlier, the copy would print the
    // previous values above the fresh output.
    auto version = version_section(host, installed, credential);
    if (!version)
        return std::unexpected(std::move(version.error()));
    auto settings = host.integration.copy_settings();
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    // Prepared here so the report can show the Codex executable, search path and alias that this
    // environment holds.
    auto environment = prepare_command_environment(executable, host);
    if (!environment)
        return std::unexpected(std::move(environment.error()));

    const std::vector<std::string> agents = enhanced_connector_agents(*settings);
    // Each element is separated from the next by a blank line. The Codex executable, PATH and
    // alias lines share one element and so stay together. PATH is repaired because an environment
    // value need not be valid UTF-8.
    std::vector<std::string> sections = {
        "Kestrelon Enhanced Collection Diagnostics",
        "Platform: " + platform::platform_name(),
        "Installed version: " + settings->enhanced_version.value_or("Unknown"),
        "Latest version: " + settings->enhanced_latest_version.value_or("Unavailable"),
        "Version availability: " + settings->enhanced_version_availability.value_or("unavailable"),
        "Last version check: " + time_or(settings->enhanced_last_checked_at, "Never"),
        "Last update error: " + settings->enhanced_update_error.value_or("None"),
        "Last setup error: " + settings->last_enhanced_error.value_or("None"),
        std::string("Enhanced collection enabled: ") + (settings->enhanced_enabled ? "true" : "false"),
        "Selected Agents: " + join_names(agents),
        "Managed Connector: " + executable.string(),
        "Codex executable: " +
            (environment->codex_executable() ? environment->codex_executable()->string()
                                             : std::string("Not found")) +
            "\nConnector process PATH: " + platform::utf8::repair(environment->path_value()) +
            "\nTemporary Codex command alias: " + (environment->temporary_codex_folder() ? "yes" : "no"),
        std::move(*version)};
    // The agents are queried one after another, each in its own run. With two selected agents the
    // whole report takes four Connector commands: version, list and two status calls. Without the
    // executable, the version section already says why these are absent.
    if (installed) {
        sections.push_back(connector_section(host, {"list"}, credential));
        for (const std::string& agent : agents)
            sections.push_back(connector_section(host, {"status", agent}, credential));
    }
    std::string report;
    for (const std::string& section : sections)
        report += (report.empty() ? "" : "\n\n") + section;
    return report;
}

}  // namespace kestrelon::integration
