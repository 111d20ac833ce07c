#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/otlp_encoding.hpp"

// The turn half of a Basic collection request: one ResourceMetrics per group of a turn-metrics
// batch, as the engine's "turn.metrics.read" answers it.
namespace kestrelon::integration {

// Appends to `request` one ResourceMetrics (field 1 of an ExportMetricsServiceRequest) per element
// of `groups`, in order. `batch` is the whole batch, whose window stands in for a group's own;
// `report_time_unix_nano` stamps groups without a window end. Never fails: ill-typed fields take
// their defaults.
void build_turn_metric_points(std::string& request, const nlohmann::json& groups, const nlohmann::json& batch,
                              std::uint64_t report_time_unix_nano, std::string_view user_id,
                              std::string_view user_name);

// One group's ResourceMetrics before encoding: its resource attributes, one point per metric in
// order, and the time every point carries.
struct TurnGroupMetrics {
    MetricAttributes resource;
    std::vector<MetricDataPoint> points;
    std::uint64_t time_unix_nano = 0;
};

// The metrics of one element of a batch's groups, as build_turn_metric_points encodes them.
TurnGroupMetrics turn_group_metrics(const nlohmann::json& group, const nlohmann::json& batch,
                                    std::uint64_t report_time_unix_nano, std::string_view user_id,
                                    std::string_view user_name);

// Whether one of the seven base metrics stays in a group of `provider`. Kiro and QwenWork report no
// model changes, Kiro no turns without token usage, and neither a model-call count for a group
// whose model calls carried no usage at all; every other provider keeps all seven.
bool keep_turn_metric(std::string_view provider, const nlohmann::json& group, std::string_view metric_name);

// Whether an attribute describes the account ("account." or "subscription" at the start of its
// key): QwenWork's account attributes travel on its account points instead of its resource.
bool is_account_attribute(std::string_view key);

// Moves the account attributes out of `attributes`, in order, and returns them; the others keep
// their order.
MetricAttributes take_account_attributes(MetricAttributes& attributes);

}  // namespace kestrelon::integration
