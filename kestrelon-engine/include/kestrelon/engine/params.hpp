#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::engine {

// The parameter records of the engine methods. Each reader fails with the shared reader's text,
// which the engine answers as "invalid_params".

struct InitializeParams {
    std::uint32_t protocol_version = 0;
    std::string client_name;
    std::string client_version;
};

// "notifications.send". The signing secret lives only as long as the call that reads it.
struct SendNotificationParams {
    std::string webhook_url;
    bool signature_verification_enabled = false;
    std::string signing_secret;
    std::string text;
};

struct SnapshotRefreshParams {
    std::vector<std::string> provider_ids;
    std::string instance_id = "default";
    bool force = false;
    std::optional<std::uint64_t> quota_refresh_interval_seconds;
};

struct UsageHistoryParams {
    std::string provider_id;
    std::string instance_id = "default";
};

std::expected<InitializeParams, std::string> read_initialize_params(const nlohmann::json& params);
std::expected<SendNotificationParams, std::string> read_send_notification_params(
    const nlohmann::json& params);
std::expected<SnapshotRefreshParams, std::string> read_snapshot_refresh_params(const nlohmann::json& params);
std::expected<UsageHistoryParams, std::string> read_usage_history_params(const nlohmann::json& params);

}  // namespace kestrelon::engine
