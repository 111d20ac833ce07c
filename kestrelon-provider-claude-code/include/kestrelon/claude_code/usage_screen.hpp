#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/platform/time_zone.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// The quota windows of the Claude CLI's "/usage" screen, in screen order: "five_hour" (primary,
// 300 minutes) for the current session and "seven_day" (secondary, 10,080 minutes) for the week
// over all models; per-model weeks and extra usage give none. `now` is the time of the pass (Unix
// seconds); reset times without a zone are read in `local_zone`. Nothing when the screen shows no
// session window yet, or a percentage outside 0..100 (the screen is still being drawn or is not
// what we think it is). A window whose reset time is not after `now` is dropped.
std::optional<std::vector<usage::QuotaWindow>> parse_usage_windows(
    std::string_view screen, std::uint64_t now,
    const platform::TimeZone& local_zone = platform::TimeZone::local());

// The e-mail (ASCII lower case) and organisation of the "/status" screen, each when shown.
AccountIdentity read_account_identity(std::string_view screen);

// Whether a usage screen, already ASCII-lowercased, shows the costs of API billing ("Total cost:" or
// "Estimated cost:") without any subscription session: such a login has no quotas to read.
bool shows_api_billing_costs(std::string_view lower_screen);

}  // namespace kestrelon::claude_code
