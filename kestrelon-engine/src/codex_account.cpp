#include "kestrelon/engine/codex_account.hpp"

#include <utility>

namespace kestrelon::engine {

using codex::AccountUsage;
using codex::AppServerResult;
using codex::ChatGptCredentials;
using codex::CodexAppServerError;
using codex::CodexAppServerErrorKind;
using codex::ProfileServiceError;
using codex::RefreshToken;
using nlohmann::json;

namespace {

using UsageOutcome = std::expected<AccountUsage, ProfileServiceError>;
using PlanOutcome = std::expected<std::string, ProfileServiceError>;

constexpr std::string_view kUsageReadFailed = "account/usage/read failed";
constexpr std::string_view kUsageReadInvalid =
    "account/usage/read returned unavailable or invalid daily buckets";

CodexAccountIdentity identity_of(const ChatGptCredentials& credentials) {
    return {credentials.account_id, credentials.user_id};
}

// A later auth-status read that must still name the account the read began with.
AppServerResult<ChatGptCredentials> reread_same_account(codex::CodexAppServerClient& client,
                                                        RefreshToken refresh,
                                                        const CodexAccountIdentity& identity) {
    auto credentials = codex::read_auth_status(client, refresh);
    if (!credentials)
        return std::unexpected(credentials.error());
    if (identity_of(*credentials) != identity)
        return std::unexpected(
            CodexAppServerError{CodexAppServerErrorKind::Server, std::string(kAccountChangedDuringRead)});
    return credentials;
}

bool is_expired_sign_in(const ProfileServiceError& error) {
    return error.kind == codex::ProfileServiceErrorKind::HttpStatus && error.status == 401;
}

template <typename T>
bool failed_with_expired_sign_in(const std::expected<T, ProfileServiceError>& outcome) {
    return !outcome && is_expired_sign_in(outcome.error());
}

json chatgpt_account_record() {
    return json{{"account", json{{"type", "chatgpt"}}}};
}

// The profile request runs on its own thread while this thread asks for the plan, so the read
// waits for the slower of the two rather than their sum. Should no thread be available, both run
// here one after the other: slower, but with the same outcome.
std::pair<UsageOutcome, PlanOutcome> fetch_usage_and_plan(codex::ProfileServiceClient& profile_service,
                                                          std::optional<AccountUsage> app_server_usage,
                                                          const ChatGptCredentials& credentials) {
    auto thread = codex::profile_fetch_thread(profile_service, app_server_usage, credentials);
    auto plan = profile_service.fetch_plan_usage(credentials);
    if (thread)
        return {thread->join(), std::move(plan)};
    return {profile_service.fetch_profile_with_retry(std::move(app_server_usage), credentials),
            std::move(plan)};
}

}  // namespace

AppServerResult<CodexAccountRead> read_account_usage(codex::CodexAppServerClient& client,
                                                     codex::ProfileServiceClient& profile_service) {
    auto first = codex::read_auth_status(client, RefreshToken::No);
    if (!first)
        return std::unexpected(first.error());
    const CodexAccountIdentity identity = identity_of(*first);
    ChatGptCredentials credentials = std::move(*first);

    // The account record and the usage do not depend on each other, so both requests go out at
    // once; their answers are still judged in this order.
    auto account_sent = codex::send_read_account(client);
    if (!account_sent)
        return std::unexpected(account_sent.error());
    auto usage_sent = codex::send_app_server_request(client, "account/usage/read", nullptr);

    json account_record;
    if (auto account = codex::await_app_server_response(client, *account_sent))
        account_record = std::move(*account);
    else if (codex::is_connection_failure(account.error()))
        return std::unexpected(account.error());
    else
        account_record = chatgpt_account_record();

    std::optional<AccountUsage> app_server_usage;
    std::string_view app_server_problem;
    auto reply = usage_sent ? codex::await_app_server_response(client, *usage_sent)
                            : AppServerResult<json>(std::unexpected(usage_sent.error()));
    if (reply) {
        if (auto series = codex::build_daily_usage_series(*reply, codex::kAppServerUsageSource))
            app_server_usage = std::move(*series);
        else
            app_server_problem = kUsageReadInvalid;
    } else if (codex::is_connection_failure(reply.error())) {
        return std::unexpected(reply.error());
    } else {
        app_server_problem = kUsageReadFailed;
    }

    if (!app_server_usage) {
        auto renewed = reread_same_account(client, RefreshToken::No, identity);
        if (!renewed)
            return std::unexpected(renewed.error());
        credentials = std::move(*renewed);
    }

    auto [usage_outcome, plan_outcome] = fetch_usage_and_plan(profile_service, app_server_usage, credentials);

    // A 401 means the access token has expired: the app-server renews it, and each request that
    // was refused is asked once more with the renewed token.
    if (failed_with_expired_sign_in(usage_outcome) || failed_with_expired_sign_in(plan_outcome)) {
        auto renewed = reread_same_account(client, RefreshToken::Yes, identity);
        if (!renewed)
            return std::unexpected(renewed.error());
        credentials = std::move(*renewed);
        if (failed_with_expired_sign_in(usage_outcome))
            usage_outcome = profile_service.fetch_profile(credentials);
        if (failed_with_expired_sign_in(plan_outcome))
            plan_outcome = profile_service.fetch_plan_usage(credentials);
    }

    // Nothing of the read may be kept if the sign-in changed while it ran.
    if (auto last = reread_same_account(client, RefreshToken::No, identity); !last)
        return std::unexpected(last.error());

    CodexAccountRead read{.identity = identity};
    if (!account_record.is_object() || !account_record.contains("account") ||
        !account_record["account"].is_object())
        account_record = chatgpt_account_record();
    account_record["account"]["accountId"] = identity.account_id;
    account_record["account"]["userId"] = identity.user_id;
    read.account = std::move(account_record);

    if (usage_outcome)
        read.account_usage = json(*usage_outcome);
    else
        read.usage_problem = std::string(app_server_problem) +
                             "; profile_api: " + codex::profile_error_text(usage_outcome.error());
    if (plan_outcome)
        read.plan_type = std::move(*plan_outcome);
    else
        read.plan_problem = "subscription plan: " + codex::profile_error_text(plan_outcome.error());
    return read;
}

}  // namespace kestrelon::engine
