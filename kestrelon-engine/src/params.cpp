#include "kestrelon/engine/params.hpp"

#include <array>

#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::ParamField;
using usage::ParamType;
using usage::Presence;

namespace {

template <typename T>
void assign(const std::optional<json>& value, T& target) {
    if (value)
        target = value->get<T>();
}

}  // namespace

std::expected<InitializeParams, std::string> read_initialize_params(const json& params) {
    static constexpr std::array kFields{
        ParamField{"protocolVersion", ParamType::U32, Presence::Required},
        ParamField{"clientName", ParamType::String, Presence::Optional},
        ParamField{"clientVersion", ParamType::String, Presence::Optional},
    };
    auto values = usage::read_param_record(params, "InitializeParams", kFields);
    if (!values)
        return std::unexpected(values.error());
    InitializeParams result;
    assign((*values)[0], result.protocol_version);
    assign((*values)[1], result.client_name);
    assign((*values)[2], result.client_version);
    return result;
}

std::expected<SendNotificationParams, std::string> read_send_notification_params(const json& params) {
    static constexpr std::array kFields{
        ParamField{"webhookUrl", ParamType::String, Presence::Required},
        ParamField{"signatureVerificationEnabled", ParamType::Boolean, Presence::Optional},
        ParamField{"signingSecret", ParamType::String, Presence::Optional},
        ParamField{"text", ParamType::String, Presence::Required},
    };
    auto values = usage::read_param_record(params, "SendNotificationParams", kFields);
    if (!values)
        return std::unexpected(values.error());
    SendNotificationParams result;
    assign((*values)[0], result.webhook_url);
    assign((*values)[1], result.signature_verification_enabled);
    assign((*values)[2], result.signing_secret);
    assign((*values)[3], result.text);
    return result;
}

std::expected<SnapshotRefreshParams, std::string> read_snapshot_refresh_params(const json& params) {
    static constexpr std::array kFields{
        ParamField{"providerIds", ParamType::StringList, Presence::Optional},
        ParamField{"instanceId", ParamType::String, Presence::Optional},
        ParamField{"force", ParamType::Boolean, Presence::Optional},
        ParamField{"quotaRefreshIntervalSeconds", ParamType::U64, Presence::Nullable},
    };
    auto values = usage::read_param_record(params, "SnapshotRefreshParams", kFields);
    if (!values)
        return std::unexpected(values.error());
    SnapshotRefreshParams result;
    assign((*values)[0], result.provider_ids);
    assign((*values)[1], result.instance_id);
    assign((*values)[2], result.force);
    if ((*values)[3])
        result.quota_refresh_interval_seconds = (*values)[3]->get<std::uint64_t>();
    return result;
}

std::expected<UsageHistoryParams, std::string> read_usage_history_params(const json& params) {
    static constexpr std::array kFields{
        ParamField{"providerId", ParamType::String, Presence::Required},
        ParamField{"instanceId", ParamType::String, Presence::Optional},
    };
    auto values = usage::read_param_record(params, "UsageHistoryParams", kFields);
    if (!values)
        return std::unexpected(values.error());
    UsageHistoryParams result;
    assign((*values)[0], result.provider_id);
    assign((*values)[1], result.instance_id);
    return result;
}

}  // namespace kestrelon::engine
