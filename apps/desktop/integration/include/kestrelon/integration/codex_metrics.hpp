#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/otlp_encoding.hpp"
#include "kestrelon/integration/provider_metrics.hpp"

// The snapshot half of a Basic collection report. The usage value a page passes is either the
// engine's snapshots result, one ResourceMetrics per snapshot, or the Codex provider's own record
// of its last collection, one ResourceMetrics read from it.
namespace kestrelon::integration {

// The ResourceMetrics of `usage`, in order: one per element of a "snapshots" array (elements that
// are not objects give none), or one for a raw Codex snapshot (an object holding at least one key
// that record has). Anything else gives none, so a machine without Codex reports no Codex data.
std::vector<SnapshotMetrics> codex_snapshot_metrics(const nlohmann::json& usage, std::uint64_t time_unix_nano,
                                                    std::string_view user_id, std::string_view user_name);

// The same, appended to `request` as ResourceMetrics entries of an ExportMetricsServiceRequest.
void codex_basic_metrics(std::string& request, const nlohmann::json& usage, std::uint64_t time_unix_nano,
                         std::string_view user_id, std::string_view user_name);

// The metrics of one raw Codex snapshot.
SnapshotMetrics codex_raw_snapshot_metrics(const nlohmann::json& raw, std::uint64_t time_unix_nano,
                                           std::string_view user_id, std::string_view user_name);

// Appends the points of one rate-limit window (`window` null when the rate limits have none):
// each of its four values that is an integer.
void rate_limit_window_metrics(std::vector<MetricDataPoint>& points, const nlohmann::json* window,
                               std::string_view role);

// The Codex limit's rate-limit snapshot in the raw snapshot's "rateLimits" read result: the
// snapshot itself when its "limitId" is "codex" in any ASCII case, else the "codex" entry of
// "rateLimitsByLimitId", else the snapshot. JSON null when there are no rate limits.
const nlohmann::json& select_codex_rate_limits(const nlohmann::json& raw);

}  // namespace kestrelon::integration
