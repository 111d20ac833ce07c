#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::claude_code {

// Why one usage probe gave no quota windows.
struct ProbeFailure {
    std::string message;                               // the English sentence the snapshot shows as a warning
    std::optional<std::uint64_t> retry_after_seconds;  // the CLI asked us to wait this long
    bool quotas_unavailable = false;                   // this login cannot have subscription quotas read now
    bool operator==(const ProbeFailure&) const = default;
};

// Whether a failure to load the usage data counts: only while "/usage" is on screen.
enum class CheckLoadFailure { No, Yes };

// The CLI's own errors on a screen: a line saying the CLI is not logged in, has no subscription or
// does not know "/usage" (quotas unavailable), else, when `check_load_failure` is Yes, its failure
// to load the usage data with up to eight lines of detail and any retry delay it announces.
// Nothing when the screen shows neither. Texts are redacted with `environment`'s secrets.
std::optional<ProbeFailure> classify_native_error(std::string_view screen,
                                                  CheckLoadFailure check_load_failure,
                                                  const platform::Environment& environment);

// A text from the CLI or the machine made fit for a warning: white space collapsed; the values of
// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN and CLAUDE_CODE_OAUTH_TOKEN (as `environment` holds them),
// secret-looking assignments, bearer and basic credentials and API keys shown as "[REDACTED]", web
// addresses as "[URL]", e-mail addresses as "[email]"; at most 600 characters and "…".
std::string redact_probe_output(std::string_view text, const platform::Environment& environment);

}  // namespace kestrelon::claude_code
