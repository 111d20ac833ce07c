#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Whether an attribute describes the account ("account." or "subscription" at the start of its
// key): QwenWork's account attributes travel on its account points instead of its resource.
bool is_account_attribute(std::string_view key);

// Moves the account attributes out of `attributes`, in order, and returns them; the others keep
// their order.
MetricAttributes take_account_attributes(MetricAttributes& attributes);

}  // namespace kestrelon::integration
