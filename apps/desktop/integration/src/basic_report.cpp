#include "kestrelon/integration/basic_report.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <system_error>

#include "kestrelon/integration/codex_metrics.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/otlp_encoding.hpp"
#include "kestrelon/integration/turn_metrics.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "web_url.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::json;

// The stored credential text, none, or the credential store's failure.
using CredentialRead = std::expected<std::optional<std::string>, std::string>;

constexpr std::string_view kNoAgentSelected = "Select at least one Agent for basic collection.";
constexpr std::string_view kNoSelectedData = "No selected Agent data is available yet.";
constexpr std::string_view kInvalidXToken = "Invalid X-Token.";
constexpr std::string_view kInvalidDeviceCredential = "Invalid device credential.";
constexpr std::string_view kEndpointNotLocal =
    "The Data Endpoint must use HTTPS; plain HTTP is allowed only for a local development address.";
constexpr std::string_view kBodyTooLarge =
    "The Basic collection report is larger than 4 MiB and was not sent.";
constexpr std::string_view kOtelMetricsSuffix = "/otel/v1/metrics";
// A refusing reply is read only for its excerpt; a larger one is judged by its status alone.
constexpr std::size_t kLargestReplyBody = 64 * 1024;

constexpr std::array<std::string_view, 4> kTurnMetricProviders = {"claude_code", "codex", "kiro",
                                                                  "qwenwork-cn"};

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// A token goes into a header line; a line break in it would end the header and start another.
bool is_header_safe(std::string_view token) {
    return std::ranges::none_of(token, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// The X-Token read of an attempt, started as soon as the attempt passes the gate: it then runs
// while the stamp is saved and the request is built, none of which needs the other, instead of
// adding a Secret Service round trip after an fsync'd save. The credential is read afresh each
// attempt; nothing of it is kept.
std::future<CredentialRead> read_x_token_ahead(const IntegrationCredentials& credentials) {
    const auto read = [&credentials] { return credentials.read_x_token(); };
    try {
        return std::async(std::launch::async, read);
    } catch (const std::system_error&) {
        // No thread to spare: the read waits until it is asked for, as it did before it overlapped.
        return std::async(std::launch::deferred, read);
    }
}

struct StartedAttempt {
    StoredIntegration settings;
    std::future<CredentialRead> credential;
};

// The report's settings from the live ones, when an attempt starts: stamped and saved under the
// state lock, so that a second report started meanwhile is stopped by the spacing rule. The X-Token
// read starts once the gate is passed, so a report that does not run reads nothing.
std::expected<std::optional<StartedAttempt>, std::string> start_attempt(ServiceIntegration& state,
                                                                        std::uint64_t now,
                                                                        ReportForce force) {
    // Declared outside the state lock: when the save fails, the read is waited for (and dropped)
    // only after the lock is released, never while other commands wait for it.
    std::future<CredentialRead> credential;
    auto started = state.with_settings(
        [&](StoredIntegration& live) -> std::expected<std::optional<StartedAttempt>, std::string> {
            if (!basic_report_due(live, now, force))
                return std::nullopt;
            credential = read_x_token_ahead(state.credentials);
            StoredIntegration stamped = live;
            stamped.last_basic_collected_at = now;
            if (auto saved = save_stored_integration(state, stamped); !saved)
                return std::unexpected(std::move(saved.error()));
            live = stamped;
            return StartedAttempt{.settings = std::move(stamped), .credential = std::move(credential)};
        });
    if (!started)
        return std::unexpected(std::move(started.error()));
    return std::move(*started);
}

// The usage value narrowed to the selected agents.
std::expected<json, std::string> selected_usage(const StoredIntegration& settings, const json& usage) {
    if (!settings.basic_provider_selection_initialized)
        return usage;
    const std::vector<std::string> ids = known_provider_ids(settings.basic_provider_ids);
    if (ids.empty())
        return fail(kNoAgentSelected);
    const auto selected = [&](std::string_view id) { return std::ranges::find(ids, id) != ids.end(); };
    const json* snapshots = usage.is_object() && usage.contains("snapshots") ? &usage["snapshots"] : nullptr;
    if (!snapshots || !snapshots->is_array()) {
        if (!selected("codex"))
            return fail(kNoSelectedData);
        return usage;
    }
    json kept = json::array();
    for (const json& snapshot : *snapshots) {
        if (!snapshot.is_object())
            continue;
        const auto id = snapshot.find("providerId");
        if (id != snapshot.end() && id->is_string() && selected(id->get_ref<const std::string&>()))
            kept.push_back(snapshot);
    }
    if (kept.empty())
        return fail(kNoSelectedData);
    json narrowed = usage;
    narrowed["snapshots"] = std::move(kept);
    return narrowed;
}

std::expected<std::string, std::string> report_body(const StoredIntegration& settings, const json& usage,
                                                    const json& batch, std::uint64_t now) {
    auto selected = selected_usage(settings, usage);
    if (!selected)
        return std::unexpected(std::move(selected.error()));
    const std::uint64_t time_unix_nano = unix_nanos_of_seconds(now);
    std::string body;
    codex_basic_metrics(body, *selected, time_unix_nano, settings.user_id, settings.user_name);
    if (batch.is_object()) {
        if (const auto groups = batch.find("groups"); groups != batch.end() && groups->is_array())
            build_turn_metric_points(body, *groups, batch, time_unix_nano, settings.user_id,
                                     settings.user_name);
    }
    // Nothing to say (every agent's refresh failed, and no turns) is no delivery: an empty request
    // would read as a report that went through.
    if (body.empty())
        return fail(kNoSelectedData);
    if (body.size() > kLargestBasicReportBody)
        return fail(kBodyTooLarge);
    return body;
}

// What a report sends and where, before the credential is known.
struct ReportRequest {
    std::string target;
    std::string body;
};

std::expected<ReportRequest, std::string> report_request(const StoredIntegration& settings, const json& usage,
                                                         const json& batch, std::uint64_t now) {
    auto target = basic_report_target(settings.endpoint);
    if (!target)
        return std::unexpected(std::move(target.error()));
    auto body = report_body(settings, usage, batch, now);
    if (!body)
        return std::unexpected(std::move(body.error()));
    return ReportRequest{.target = std::move(*target), .body = std::move(*body)};
}

// One post of the report. Success exactly when the Data Endpoint answered 200 to 299.
std::expected<void, std::string> post_report(const std::string& credential, ReportRequest request,
                                             const BasicReportSeams& seams) {
    if (!seams.http_clients)
        return fail("No HTTP client is available for Basic collection.");
    auto client = seams.http_clients(basic_report_client_options());
    if (!client)
        return std::unexpected(redacted_error_text(credential, client.error()));
    auto headers = basic_report_headers(credential);
    if (!headers)
        return std::unexpected(std::move(headers.error()));

    auto response = (*client)->send(platform::HttpRequest{.method = "POST",
                                                          .url = std::move(request.target),
                                                          .headers = std::move(*headers),
                                                          .body = std::move(request.body)});
    if (!response) {
        // A reply larger than we read still carries its status: a 2xx one delivered the report.
        const platform::HttpError& error = response.error();
        if (error.kind == platform::HttpErrorKind::TooLarge && error.status) {
            if (*error.status >= 200 && *error.status <= 299)
                return {};
            return std::unexpected(basic_reply_failure(*error.status, {}, credential));
        }
        return std::unexpected(redacted_error_text(credential, error));
    }
    if (response->status >= 200 && response->status <= 299)
        return {};
    return std::unexpected(basic_reply_failure(response->status, response->body, credential));
}

// The request was built while the credential was read; a failure of the read still comes first.
std::expected<void, std::string> attempt_report(const CredentialRead& credential,
                                                std::expected<ReportRequest, std::string> request,
                                                const BasicReportSeams& seams) {
    if (!credential)
        return std::unexpected(credential.error());
    if (!*credential)
        return std::unexpected(x_token_missing_error());
    if (!request)
        return std::unexpected(std::move(request.error()));
    return post_report(**credential, std::move(*request), seams);
}

// Records the attempt in the live settings and saves them, answering the settings as recorded. The
// live settings keep the record even when the save fails: a delivered report stays delivered, and
// the next save writes it.
std::expected<StoredIntegration, std::string> record_attempt(ServiceIntegration& state,
                                                             const std::expected<void, std::string>& attempt,
                                                             std::uint64_t now) {
    auto recorded =
        state.with_settings([&](StoredIntegration& live) -> std::expected<StoredIntegration, std::string> {
            if (attempt) {
                live.last_basic_reported_at = now;
                live.last_basic_error.reset();
            } else {
                live.last_basic_error = attempt.error();
            }
            if (auto saved = save_stored_integration(state, live); !saved)
                return std::unexpected(std::move(saved.error()));
            return live;
        });
    if (!recorded)
        return std::unexpected(std::move(recorded.error()));
    return *recorded;
}

// Splits at white space and joins the words with single spaces; bytes that are not UTF-8 become
// U+FFFD first.
std::string joined_words(std::string_view body) {
    const std::string text = platform::utf8::repair(body);
    std::string joined;
    bool gap = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = platform::utf8::decode(text, at);
        const std::string_view character(text.data() + at, decoded.length);
        at += decoded.length;
        if (platform::utf8::is_white_space(decoded.value)) {
            gap = !joined.empty();
            continue;
        }
        if (gap)
            joined.push_back(' ');
        gap = false;
        joined.append(character);
    }
    return joined;
}

}  // namespace

BasicReportOutcome report_basic_collection(ServiceIntegration& state, const json& usage, const json& batch,
                                           ReportForce force, FailureReporting failure_reporting,
                                           const BasicReportSeams& seams) {
    // One reading of the clock for the stamp, the points' time and lastBasicReportedAt.
    const std::uint64_t now = unix_time_seconds(state.clock);
    auto started = start_attempt(state, now, force);
    if (!started)
        return {.delivered = false, .status = std::unexpected(std::move(started.error()))};
    if (!*started)
        return {.delivered = false, .status = refresh_integration_status(state)};

    auto request = report_request((*started)->settings, usage, batch, now);
    // One reading of the credential serves the attempt and the status it answers.
    const CredentialRead credential = (*started)->credential.get();
    const auto attempt = attempt_report(credential, std::move(request), seams);
    BasicReportOutcome outcome{.delivered = attempt.has_value(), .status = {}};
    auto recorded = record_attempt(state, attempt, now);
    if (!recorded) {
        if (outcome.delivered && seams.log)
            seams.log("ERROR", "integration",
                      "Basic collection report was delivered but could not be recorded",
                      json{{"error", recorded.error()}});
        outcome.status = std::unexpected(std::move(recorded.error()));
        return outcome;
    }
    if (!attempt && failure_reporting == FailureReporting::On) {
        outcome.status = std::unexpected(attempt.error());
        return outcome;
    }
    if (credential)
        outcome.status =
            integration_status_of(*recorded, credential->has_value(), enhanced_collection_of(state));
    else
        outcome.status = std::unexpected(credential.error());
    return outcome;
}

std::expected<void, std::string> set_basic_enabled(ServiceIntegration& state, bool enabled) {
    if (!enabled) {
        return save_settings_change(state, [](StoredIntegration& settings) {
            settings.basic_enabled = false;
            settings.last_basic_error.reset();
        });
    }
    // Read before the state lock is taken: the credential store may be slow, and the settings need
    // not wait for it.
    auto credential = state.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    return save_settings_change(state, [&](StoredIntegration& settings) -> std::expected<void, std::string> {
        if (settings.endpoint.empty() || settings.user_name.empty() || !*credential)
            return std::unexpected(connection_required_error());
        settings.basic_enabled = true;
        return {};
    });
}

std::expected<void, std::string> disable_basic_collection(ServiceIntegration& state,
                                                          std::string_view message) {
    return save_settings_change(state, [message](StoredIntegration& settings) {
        settings.basic_enabled = false;
        settings.last_basic_error = std::string(message);
    });
}

std::vector<std::string> turn_metric_provider_ids(std::span<const std::string> provider_ids) {
    std::vector<std::string> kept;
    for (const std::string& id : provider_ids) {
        if (std::ranges::find(kTurnMetricProviders, id) != kTurnMetricProviders.end())
            kept.push_back(id);
    }
    return kept;
}

bool basic_report_due(const StoredIntegration& settings, std::uint64_t now, ReportForce force) {
    if (!settings.basic_enabled || settings.endpoint.empty() || settings.user_name.empty())
        return false;
    if (force == ReportForce::Yes || !settings.last_basic_collected_at)
        return true;
    if (now == 0)
        return false;
    const std::uint64_t stamp = *settings.last_basic_collected_at;
    if (stamp > now)
        return stamp - now > kBasicStampLeewaySeconds;
    return now - stamp >= kBasicReportSpacingSeconds;
}

std::expected<std::string, std::string> basic_report_target(std::string_view endpoint) {
    auto url = parse_web_url(endpoint);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
        return std::unexpected(basic_endpoint_invalid_error());
    if (!is_trusted_transport(*url))
        return fail(kEndpointNotLocal);
    url->query.reset();
    url->fragment.reset();
    std::string_view path = url->path;
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.ends_with(kOtelMetricsSuffix))
        path.remove_suffix(kOtelMetricsSuffix.size());
    if (path.ends_with(kBasicIngestPath))
        path.remove_suffix(kBasicIngestPath.size());
    url->path = std::string(path) + std::string(kBasicIngestPath);
    return url->serialize();
}

std::string basic_reply_failure(long status, std::string_view body, std::string_view credential_text) {
    std::string text = "The Data Endpoint returned HTTP " + std::to_string(status);
    const std::string words = joined_words(body);
    if (words.empty())
        return text + ".";
    // Masked before it is cut, so that a token straddling the cut cannot leave its start behind.
    const std::string masked = redact_integration_tokens(words, credential_text);
    return text + ": " + std::string(platform::utf8::first_scalars(masked, kBasicReplyExcerptCharacters));
}

std::expected<std::vector<platform::HttpHeader>, std::string> basic_report_headers(
    std::string_view credential_text) {
    auto tokens = parse_integration_credential(credential_text);
    if (!tokens)
        return std::unexpected(std::move(tokens.error()));
    if (tokens->x_token.empty())
        return std::unexpected(x_token_missing_error());
    if (!is_header_safe(tokens->x_token))
        return fail(kInvalidXToken);
    if (tokens->device_token && !is_header_safe(*tokens->device_token))
        return fail(kInvalidDeviceCredential);
    std::vector<platform::HttpHeader> headers{
        {.name = "Content-Type", .value = "application/x-protobuf"},
        {.name = "Accept", .value = "application/x-protobuf"},
        {.name = "To-Headless", .value = "true"},
        {.name = "X-Token", .value = std::move(tokens->x_token), .sensitive = true},
    };
    if (tokens->device_token)
        headers.push_back(
            {.name = "X-Kestrelon-Token", .value = std::move(*tokens->device_token), .sensitive = true});
    return headers;
}

platform::HttpClientOptions basic_report_client_options() {
    platform::HttpClientOptions options;
    options.connect_timeout = kBasicReportTimeout;
    options.total_timeout = kBasicReportTimeout;
    // A redirect is a failure: the X-Token goes to the address the user saved and nowhere else.
    options.redirects = platform::RedirectPolicy::DoNotFollow;
    options.body_cap = kLargestReplyBody;
    return options;
}

std::string basic_endpoint_invalid_error() {
    return "The Data Endpoint is not a valid HTTP or HTTPS URL.";
}

std::string connection_required_error() {
    return "Save a connection configuration first.";
}

}  // namespace kestrelon::integration
