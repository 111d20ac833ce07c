/*
 * Answers two JSON requests about provider usage. A refresh gathers one outcome per provider and
 * reports failures inside a successful reply, while a history request reads a single provider and
 * turns its failure into the error of the whole request. Both parse their parameters first and
 * return invalid_params before the registry is touched.
 */
#include "kestrelon/engine/snapshots.hpp"

#include <algorithm>

#include "kestrelon/engine/params.hpp"

namespace kestrelon::engine {

using nlohmann::json;

// Keeps the interval within 30 to 60 seconds: 10 becomes 30, 45 stays, 300 becomes 60, and an
// absent value gives 60.
std::uint64_t clamp_quota_refresh_interval(std::optional<std::uint64_t> seconds) {
    if (!seconds)
        return 60;
    return std::clamp<std::uint64_t>(*seconds, 30, 60);
}

namespace {

// Availability filters only the default list. Ids named in the request pass through in their
// order, with duplicates and unavailable providers kept.
std::vector<std::string> choose_provider_ids(const usage::ProviderRegistry& registry,
                                             std::vector<std::string> requested) {
    if (!requested.empty())
        return requested;
    std::vector<std::string> available;
    for (auto& descriptor : registry.list_provider_descriptors()) {
        if (descriptor.available)
            available.push_back(std::move(descriptor.id));
    }
    return available;
}

}  // namespace

std::expected<json, EngineError> snapshots_refresh(Engine& engine, const json& params, SnapshotMode mode) {
    auto request = read_snapshot_refresh_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});

    auto& registry = engine.registry();
    auto provider_ids = choose_provider_ids(registry, std::move(request->provider_ids));
    const std::string instance_id = request->instance_id.empty() ? "default" : request->instance_id;
    const auto interval = clamp_quota_refresh_interval(request->quota_refresh_interval_seconds);

    json snapshots = json::array();
    json errors = json::array();
    for (const auto& provider_id : provider_ids) {
        // An id the registry cannot find skips the interval but still goes to the call below,
        // whose result decides how it is reported.
        if (auto* provider = registry.find(provider_id))
            provider->set_quota_refresh_interval(interval);

        // Read mode is tested first, so force has no effect there.
        usage::ProviderResult<usage::ProviderSnapshot> snapshot =
            mode == SnapshotMode::Read ? registry.call_read_snapshot(provider_id, instance_id)
            : request->force           ? registry.call_force_snapshot(provider_id, instance_id)
                                       : registry.call_snapshot(provider_id, instance_id);
        if (snapshot) {
            snapshots.push_back(json(*snapshot));
            continue;
        }
        const auto& failure = snapshot.error();
        // A failure does not stop the loop: each id adds one entry to either snapshots or errors,
        // and the reply succeeds even when every provider failed.
        errors.push_back(json(usage::SnapshotError{
            .provider_id = provider_id,
            .instance_id = instance_id,
            .code = std::string(usage::provider_error_code(failure.kind)),
            .retryable = usage::provider_error_retryable(failure.kind),
            .message = usage::provider_error_display(failure),
        }));
    }
    return json{{"snapshots", std::move(snapshots)}, {"errors", std::move(errors)}};
}

std::expected<json, EngineError> usage_history(Engine& engine, const json& params) {
    auto request = read_usage_history_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});

    auto snapshot = engine.registry().call_read_snapshot(request->provider_id, request->instance_id);
    if (!snapshot)
        return std::unexpected(engine_error_from(snapshot.error()));
    // Checked before the reply is built because tokenUsage is dereferenced there; account and
    // tokenUsageStatus may be absent.
    if (!snapshot->token_usage)
        return std::unexpected(
            EngineError{"capability_unsupported", request->provider_id + " does not provide token history"});

    json result = json::object();
    result["providerId"] = snapshot->provider_id;
    result["instanceId"] = snapshot->instance_id;
    result["displayName"] = snapshot->display_name;
    result["tokenUsage"] = *snapshot->token_usage;
    result["account"] = usage::to_json_or_null(snapshot->account);
    result["tokenUsageStatus"] = usage::to_json_or_null(snapshot->token_usage_status);
    return result;
}

}  // namespace kestrelon::engine
