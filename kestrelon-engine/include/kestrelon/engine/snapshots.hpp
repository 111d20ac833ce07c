#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/engine.hpp"

namespace kestrelon::engine {

enum class SnapshotMode { Refresh, Read };

// The interval handed to providers: 60 seconds when the caller gives none, else clamped to 30..60.
std::uint64_t clamp_quota_refresh_interval(std::optional<std::uint64_t> seconds);

// "snapshots.refresh" and "snapshots.read": asks each selected provider in turn and gathers the
// snapshots and the failures into {snapshots, errors}. A provider's failure never fails the call.
std::expected<nlohmann::json, EngineError> snapshots_refresh(Engine& engine, const nlohmann::json& params,
                                                             SnapshotMode mode);

// "usage.history": one provider's stored token history with its account and token status.
std::expected<nlohmann::json, EngineError> usage_history(Engine& engine, const nlohmann::json& params);

}  // namespace kestrelon::engine
