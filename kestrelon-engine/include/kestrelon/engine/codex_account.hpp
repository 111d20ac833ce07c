#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/engine/codex_account_identity.hpp"

namespace kestrelon::engine {

inline constexpr std::string_view kAccountChangedDuringRead = "ChatGPT account changed during usage read";

// What the account step of a Codex collection learnt: who is signed in, the account record, the
// daily token usage and the subscription plan, all of one ChatGPT account. A source that gave
// nothing leaves its problem text instead.
struct CodexAccountRead {
    CodexAccountIdentity identity;
    std::optional<std::string> usage_problem;
    std::optional<std::string> plan_type;
    std::optional<std::string> plan_problem;  // begins with "subscription plan: "
    // The "account/read" result whose `account` object carries the identity's accountId and userId.
    nlohmann::json account;
    // An AccountUsage object, from the app-server or else from the profile service.
    std::optional<nlohmann::json> account_usage;
};

// Reads the sign-in, the account record, the daily token usage (app-server first, the profile
// service when the app-server cannot answer) and the plan (usage service). Fails only on a
// connection failure of the app-server, when the sign-in cannot be read, or when the signed-in
// account changes while the read runs; every problem of the usage and plan sources is reported in
// `usage_problem` and `plan_problem` instead.
codex::AppServerResult<CodexAccountRead> read_account_usage(codex::CodexAppServerClient& client,
                                                            codex::ProfileServiceClient& profile_service);

}  // namespace kestrelon::engine
