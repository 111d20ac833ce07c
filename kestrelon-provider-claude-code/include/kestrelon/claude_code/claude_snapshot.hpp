#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/usage_probe.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// The account type of a login to the consumer web subscription, as the pages recognise it.
inline constexpr std::string_view kSubscriptionAccountType = "claude.ai";

// What a Claude Code snapshot knows when it derives the signed-in account.
struct AccountFacts {
    const nlohmann::json* auth_status = nullptr;    // "auth status --json", when there is one
    const ClaudeStatusCache* capture = nullptr;     // the status-line capture, when there is one
    bool quotas_present = false;                    // the snapshot shows quota windows
    std::optional<std::string> recent_probe_email;  // from recent_probe_email()
    std::uint64_t now = 0;                          // the snapshot's time
};

// The account of a Claude Code snapshot: its type from the auth method (or from quota windows that
// only a subscription has), e-mail and plan from the auth status, else the e-mail a recent usage
// probe saw. Nothing when the CLI says it is signed out and no capture speaks for a login, or when
// neither a type nor an e-mail is known.
std::optional<usage::ObservedValue<usage::ProviderAccount>> claude_account(const AccountFacts& facts);

// The e-mail of the last usage probe, while no probe has failed since and the result is at most 180
// seconds old (and at most 5 seconds ahead of `now`).
std::optional<std::string> recent_probe_email(const UsageProbeState& state, std::uint64_t now);

// Sets "refreshInterval" of this program's own status line in settings.json back to 60 when it is
// anything else. Claude Code's other settings are left alone; problems become warnings.
void keep_status_line_refresh_interval(const platform::Environment& environment,
                                       std::vector<std::string>& warnings);

}  // namespace kestrelon::claude_code
