#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/core_calls.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/http_client.hpp"

// Basic collection: one report of the machine's agent usage to the Data Endpoint as OTLP metrics,
// and the switch that turns the feature on and off.
namespace kestrelon::integration {

// Where every report goes, below the saved endpoint.
inline constexpr std::string_view kBasicIngestPath = "/v1/write/otel-metrics";
// The least time between the starts of two attempts, counted from lastBasicCollectedAt.
inline constexpr std::uint64_t kBasicReportSpacingSeconds = 55;
// A stamp further ahead of the clock than this was not made by a clock we can trust (the clock was
// set back, or the file was edited); it is taken as no stamp, so reports do not stop for hours.
inline constexpr std::uint64_t kBasicStampLeewaySeconds = 60;
// The whole exchange: connection, request and reply.
inline constexpr std::chrono::seconds kBasicReportTimeout{30};
// The largest request we send. A real report is a few kilobytes; a page that hands in a far larger
// usage value gets a refusal rather than a post the platform would refuse anyway.
inline constexpr std::size_t kLargestBasicReportBody = 4 * 1024 * 1024;
// How much of a refusing reply's text a failure quotes, in characters.
inline constexpr std::size_t kBasicReplyExcerptCharacters = 240;

enum class ReportForce { No, Yes };
enum class FailureReporting { Off, On };

// What a report reaches outside the integration state: how it builds its HTTP client (production
// passes platform::create_http_client) and the log for what it cannot answer.
struct BasicReportSeams {
    platform::HttpClientFactory http_clients;
    LogEntry log;
};

// One report's outcome. `delivered` is true exactly when this report's own post was answered with
// a 2xx status; it stays true when recording that afterwards failed, so that the caller still
// acknowledges what the platform already holds.
struct BasicReportOutcome {
    bool delivered = false;
    std::expected<IntegrationStatus, std::string> status;
};

// One report attempt: when Basic collection is on with an endpoint and a user name, and the last
// attempt is at least 55 seconds old (or `force`), stamps lastBasicCollectedAt and saves it, builds
// the snapshot metrics of `usage` (the selected agents only) and the turn metrics of `batch`, posts
// them, and records lastBasicReportedAt or lastBasicError. The status answers; with failure
// reporting on, a failed delivery answers its failure text instead. Runs on a worker: it blocks
// for the whole exchange.
BasicReportOutcome report_basic_collection(ServiceIntegration& state, const nlohmann::json& usage,
                                           const nlohmann::json& batch, ReportForce force,
                                           FailureReporting failure_reporting, const BasicReportSeams& seams);

// Switches Basic collection on (which needs an endpoint, a user name and a stored X-Token, else
// "Save a connection configuration first.") or off (which also clears lastBasicError), and saves.
std::expected<void, std::string> set_basic_enabled(ServiceIntegration& state, bool enabled);

// Switches Basic collection off with `message` as lastBasicError, and saves.
std::expected<void, std::string> disable_basic_collection(ServiceIntegration& state,
                                                          std::string_view message);

// The ids among `provider_ids` that have turn metrics ("claude_code", "codex", "kiro",
// "qwenwork-cn"), in order and with repeats; compared exactly.
std::vector<std::string> turn_metric_provider_ids(std::span<const std::string> provider_ids);

// Whether an attempt may start at `now` (Unix seconds, 0 for a clock before 1970): Basic collection
// on with an endpoint and a user name, and, unless forced, no stamp, or one at least 55 seconds
// old. A stamp in the future counts as 0 seconds old, one more than 60 seconds ahead as none; a
// clock before 1970 is always too early for a stamp.
bool basic_report_due(const StoredIntegration& settings, std::uint64_t now, ReportForce force);

// The address a report for `endpoint` goes to: an http or https URL with a host (plain http only
// to this machine), without query and fragment, whose path loses its trailing "/", then a final
// "/otel/v1/metrics", then a final "/v1/write/otel-metrics", and gains "/v1/write/otel-metrics".
std::expected<std::string, std::string> basic_report_target(std::string_view endpoint);

// The failure text of a reply outside 200 to 299: "The Data Endpoint returned HTTP <status>"
// followed by "." or by ": " and the reply's words joined by single spaces, tokens masked, cut to
// 240 characters.
std::string basic_reply_failure(long status, std::string_view body, std::string_view credential_text);

// The request headers for a stored credential text: the fixed three, "X-Token" and, after an
// enrollment, "X-Kestrelon-Token". A token holding a control character other than tab is refused
// before anything is sent.
std::expected<std::vector<platform::HttpHeader>, std::string> basic_report_headers(
    std::string_view credential_text);

// The options of the one client a report builds.
platform::HttpClientOptions basic_report_client_options();

// "The Data Endpoint is not a valid HTTP or HTTPS URL."
std::string basic_endpoint_invalid_error();
// "Save a connection configuration first."
std::string connection_required_error();

}  // namespace kestrelon::integration
