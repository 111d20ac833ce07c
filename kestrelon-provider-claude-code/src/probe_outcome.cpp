#include "kestrelon/claude_code/probe_outcome.hpp"

#include <array>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "pattern.hpp"
#include "usage_text.hpp"

namespace kestrelon::claude_code {

using detail::Pattern;

namespace {

// The CLI marks the failure with a cross (U+2718) before the text, and offline it says "Couldn't
// load usage data" rather than "Failed to load usage data". Both are recognised, so the probe ends
// at once with the CLI's own words instead of after its whole budget.
const Pattern& failed_to_load_pattern() {
    static const Pattern pattern(
        "(?im)^\\s*(?:\u2718\\s*)?(?:error:\\s*)?"
        "(?:failed to load usage(?: data)?|couldn['\u2019]t load usage(?: data)?)\\b");
    return pattern;
}

const Pattern& retry_prompt_pattern() {
    static const Pattern pattern(R"((?i)^\s*(?:r\s+to retry|esc\s+to cancel)\b)");
    return pattern;
}

const Pattern& retry_after_pattern() {
    static const Pattern pattern(R"((?i)(?:retry after|try again in)\s+(\d+)\s*(?:s|second))");
    return pattern;
}

const Pattern& secret_assignment_pattern() {
    static const Pattern pattern(
        R"((?i)(["']?(?:authorization|(?:access|refresh|id)[_-]?token|api[_-]?key|password|secret)["']?\s*[:=]\s*))"
        R"((?:"[^"]*"|'[^']*'|(?:bearer|basic)\s+[^\s"',;}]+|[^\s"',;}]+))");
    return pattern;
}

// Credentials in header form first, then API keys in the vendor's "sk-ant-api03-..." form.
const Pattern& bearer_token_pattern() {
    static const Pattern pattern(
        R"((?i)\b(?:bearer|basic)\s+[^\s"',;}]+|\bsk-ant-(?:api03-)?[A-Za-z0-9_-]+)");
    return pattern;
}

const Pattern& url_pattern() {
    static const Pattern pattern(R"(https?://[^\s"'<>]+)");
    return pattern;
}

const Pattern& email_pattern() {
    static const Pattern pattern(R"([^\s@]+@[^\s@]+)");
    return pattern;
}

constexpr std::array<std::string_view, 6> kNativeErrorPhrases{
    "not logged in",
    "please log in",
    "select login method",
    "settings error",
    "only available for subscription",
    "unknown command: /usage",
};

constexpr std::array<const char*, 3> kSecretVariables{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                      "CLAUDE_CODE_OAUTH_TOKEN"};

constexpr std::size_t kDetailLines = 8;
constexpr std::size_t kRedactedScalars = 600;
// U+276F, the CLI's input prompt: the failure detail ends where the prompt begins.
constexpr std::string_view kPromptGlyph = "\u276f";

std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto decoded = platform::utf8::decode(text, index);
        const auto length = decoded.length == 0 ? 1 : decoded.length;
        if (decoded.length != 0 && platform::utf8::is_white_space(decoded.value)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank)
                out += ' ';
            pending_blank = false;
            out.append(text.substr(index, length));
        }
        index += length;
    }
    return out;
}

std::string replace_every(std::string_view text, std::string_view needle, std::string_view replacement) {
    std::string out;
    std::size_t copied = 0;
    for (auto found = text.find(needle); found != std::string_view::npos; found = text.find(needle, copied)) {
        out.append(text.substr(copied, found - copied));
        out.append(replacement);
        copied = found + needle.size();
    }
    out.append(text.substr(copied));
    return out;
}

std::optional<ProbeFailure> load_failure(std::string_view screen, const platform::Environment& environment) {
    const auto match = failed_to_load_pattern().find(screen);
    if (!match)
        return std::nullopt;
    std::string detail;
    std::size_t kept = 0;
    for (const auto line : detail::text_lines(screen.substr(match->begin()))) {
        if (kept == kDetailLines || retry_prompt_pattern().find(line) ||
            detail::starts_with(platform::utf8::trim_white_space(line), kPromptGlyph))
            break;
        if (kept != 0)
            detail += ' ';
        detail.append(line);
        ++kept;
    }
    std::optional<std::uint64_t> retry_after;
    if (const auto retry = retry_after_pattern().find(detail))
        retry_after = detail::read_decimal<std::uint64_t>(retry->group(1), true);
    return ProbeFailure{
        .message = "Claude /usage could not fetch subscription quotas; nativeError=" +
                   redact_probe_output(detail, environment),
        .retry_after_seconds = retry_after,
        .quotas_unavailable = false,
    };
}

}  // namespace

std::optional<ProbeFailure> classify_native_error(std::string_view screen,
                                                  CheckLoadFailure check_load_failure,
                                                  const platform::Environment& environment) {
    for (const auto line : detail::text_lines(screen)) {
        const auto lower = platform::ascii::lower(line);
        for (const auto phrase : kNativeErrorPhrases) {
            if (lower.find(phrase) == std::string::npos)
                continue;
            return ProbeFailure{
                .message =
                    "Claude subscription quotas are unavailable; check native CLI login and /usage "
                    "support; nativeError=" +
                    redact_probe_output(line, environment),
                .quotas_unavailable = true,
            };
        }
    }
    if (check_load_failure == CheckLoadFailure::No)
        return std::nullopt;
    return load_failure(screen, environment);
}

std::string redact_probe_output(std::string_view text, const platform::Environment& environment) {
    auto out = collapse_white_space(text);
    for (const auto* name : kSecretVariables) {
        const auto value = environment.get(name);
        if (value && !value->empty() && platform::utf8::is_valid(*value))
            out = replace_every(out, *value, "[REDACTED]");
    }
    out = secret_assignment_pattern().replace_all(
        out, [](const detail::PatternMatch& match) { return std::string(match.group(1)) + "[REDACTED]"; });
    out = bearer_token_pattern().replace_all(out, [](const detail::PatternMatch&) { return "[REDACTED]"; });
    out = url_pattern().replace_all(out, [](const detail::PatternMatch&) { return "[URL]"; });
    out = email_pattern().replace_all(out, [](const detail::PatternMatch&) { return "[email]"; });
    const auto kept = platform::utf8::first_scalars(out, kRedactedScalars);
    if (kept.size() < out.size())
        return std::string(kept) + "\u2026";
    return out;
}

}  // namespace kestrelon::claude_code
