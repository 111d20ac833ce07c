#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What the desktop core hands the integration. The integration sits below the core and never
// links it: it reaches the engine and the program's log only through these two calls, which the
// core binds to its engine bridge and its diagnostic log.
namespace kestrelon::integration {

// One engine method with its params (null when absent), answered as the engine bridge answers a
// call made from a worker: the result, or the error text the pages would show.
using EngineCall = std::function<std::expected<nlohmann::json, std::string>(const std::string& method,
                                                                            nlohmann::json params)>;

// One entry of the diagnostic log: level, category, message and its key=value fields (an object,
// or null for none).
using LogEntry = std::function<void(std::string_view level, std::string_view category,
                                    std::string_view message, const nlohmann::json& fields)>;

}  // namespace kestrelon::integration
