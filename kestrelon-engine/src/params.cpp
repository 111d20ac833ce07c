/*
 * Turns the JSON parameters of a call into typed structs, with one reader for each struct. A
 * reader owns a constant table whose rows tie a JSON key to a value type, a presence rule and the
 * struct member to fill. It passes that table and the struct's name to one shared helper, which
 * leaves the reading to usage::read_record. The result is either the filled struct or an error
 * string, and no input is kept between calls.
 */
#include "kestrelon/engine/params.hpp"

#include <array>

#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::Field;
using usage::FieldType;
using usage::Presence;

namespace {

// Params and N are both deduced from the table, so a row can be added without a count to update,
// and a row for another struct's members does not compile.
template <typename Params, std::size_t N>
std::expected<Params, std::string> read(const json& params, std::string_view name,
                                        const std::array<Field<Params>, N>& fields) {
    return usage::read_record<Params>(params, usage::param_policy(name), fields);
}

}  // namespace

std::expected<InitializeParams, std::string> read_initialize_params(const json& params) {
    using P = InitializeParams;
    // Built on the first call and only read afterwards; the language guarantees a single
    // initialisation even when first calls race.
    static const std::array kFields{
        Field<P>{"protocolVersion", FieldType::U32, Presence::Required, &P::protocol_version},
        Field<P>{"clientName", FieldType::String, Presence::Optional, &P::client_name},
        Field<P>{"clientVersion", FieldType::String, Presence::Optional, &P::client_version},
    };
    return read(params, "InitializeParams", kFields);
}

// signingSecret is Optional whatever signatureVerificationEnabled says. The tie between the two is
// checked by send_notification, which refuses a blank secret only when signing is on.
std::expected<SendNotificationParams, std::string> read_send_notification_params(const json& params) {
    using P = SendNotificationParams;
    static const std::array kFields{
        Field<P>{"webhookUrl", FieldType::String, Presence::Required, &P::webhook_url},
        Field<P>{"signatureVerificationEnabled", FieldType::Boolean, Presence::Optional,
                 &P::signature_verification_enabled},
        Field<P>{"signingSecret", FieldType::String, Presence::Optional, &P::signing_secret},
        Field<P>{"text", FieldType::String, Presence::Required, &P::text},
    };
    return read(params, "SendNotificationParams", kFields);
}

std::expected<TurnMetricAckParams, std::string> read_turn_metric_ack_params(const json& params) {
    using P = TurnMetricAckParams;
    static const std::array kFields{
        Field<P>{"batchId", FieldType::String, Presence::Required, &P::batch_id},
    };
    return read(params, "TurnMetricAckParams", kFields);
}

std::expected<SnapshotRefreshParams, std::string> read_snapshot_refresh_params(const json& params) {
    using P = SnapshotRefreshParams;
    static const std::array kFields{
        Field<P>{"providerIds", FieldType::StringList, Presence::Optional, &P::provider_ids},
        Field<P>{"instanceId", FieldType::String, Presence::Optional, &P::instance_id},
        Field<P>{"force", FieldType::Boolean, Presence::Optional, &P::force},
        Field<P>{"quotaRefreshIntervalSeconds", FieldType::U64, Presence::Nullable,
                 &P::quota_refresh_interval_seconds},
    };
    return read(params, "SnapshotRefreshParams", kFields);
}

std::expected<UsageHistoryParams, std::string> read_usage_history_params(const json& params) {
    using P = UsageHistoryParams;
    static const std::array kFields{
        Field<P>{"providerId", FieldType::String, Presence::Required, &P::provider_id},
        Field<P>{"instanceId", FieldType::String, Presence::Optional, &P::instance_id},
    };
    return read(params, "UsageHistoryParams", kFields);
}

}  // namespace kestrelon::engine
