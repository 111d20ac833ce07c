#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/otlp_encoding.hpp"

// The Basic collection gauges of one provider snapshot, as the engine's "snapshots.read" and
// "snapshots.refresh" write it: resource attributes naming the user, the agent, its instance,
// account and plan, then the collector, account, quota, credit and token points. The snapshot is
// read leniently and never refused; quotas, credits and tokens are reported only when fresh.
namespace kestrelon::integration {

enum class MetricGrouping {
    OnePerPoint,  // every point its own Metric, in point order
    ByName,       // one Metric per name, names in byte order, points in the order they were made
};

// One ResourceMetrics before encoding.
struct SnapshotMetrics {
    MetricAttributes resource;
    std::vector<MetricDataPoint> points;
    MetricGrouping grouping = MetricGrouping::OnePerPoint;
};

// Appends `metrics` to `request` as one ResourceMetrics of the Basic collection scope.
void append_snapshot_metrics(std::string& request, const SnapshotMetrics& metrics,
                             std::uint64_t time_unix_nano);

// The metrics of one snapshot (normally one element of the "snapshots" array).
SnapshotMetrics provider_snapshot_metrics(const nlohmann::json& snapshot, std::uint64_t time_unix_nano,
                                          std::string_view user_id, std::string_view user_name);

// The same, appended to `request` as one ResourceMetrics.
void provider_basic_metrics(std::string& request, const nlohmann::json& snapshot,
                            std::uint64_t time_unix_nano, std::string_view user_id,
                            std::string_view user_name);

// Where a value came from: "usage_scope", "data_source" and "data_quality" (the override when one
// is given), each only when the provenance has it. No provenance gives no attribute at all.
MetricAttributes provenance_attributes(const nlohmann::json* provenance,
                                       std::optional<std::string_view> quality_override = std::nullopt);

// A new attribute list holding only "record_type": how every point's attributes begin.
MetricAttributes record_type_attribute(std::string_view record_type);

// Appends the account token fetch's points: whether it succeeded and, when known, when it last did.
void token_usage_collector_metrics(std::vector<MetricDataPoint>& points, bool available,
                                   std::string_view source, std::optional<std::int64_t> last_success);

// The newest of the daily buckets (objects with a string "startDate"; dates compared as bytes, the
// later of equal dates winning), or null when `buckets` holds none or is no array.
const nlohmann::json* latest_daily_bucket(const nlohmann::json* buckets);

// The sum of the non-negative tokens per date (dates trimmed, a later bucket of a date replacing
// an earlier one); none when the sum passes the signed 64-bit range or `buckets` is no array.
std::optional<std::int64_t> local_token_total(const nlohmann::json* buckets);

}  // namespace kestrelon::integration
