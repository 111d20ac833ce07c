#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::test_support {

// Decodes the bytes of an OTLP ExportMetricsServiceRequest with the official generated decoder (the
// pinned npm @opentelemetry/otlp-transformer that scripts/setup.sh installs), run by node as a real
// child. The answer is that decoder's object form: camelCase field names ("resourceMetrics",
// "scopeMetrics", "dataPoints", "timeUnixNano", "asInt"), 64-bit integers as decimal strings, and
// only the fields the bytes hold, empty texts included. Bytes it cannot decode, or a missing node or
// package, give an error naming why.
platform::Result<nlohmann::json> decode_otlp_metrics(std::string_view bytes);

}  // namespace kestrelon::test_support
