#include "kestrelon/integration/account_attributes.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "snapshot_reading.hpp"

namespace kestrelon::integration {

using nlohmann::json;
using namespace snapshot_reading;
namespace ascii = platform::ascii;
namespace utf8 = platform::utf8;

namespace {

constexpr std::string_view kAccountSuffix = " account";

struct FixedSpelling {
    std::string_view lower;
    std::string_view shown;
};

constexpr std::array kFixedSpellings = {
    FixedSpelling{"api", "API"},
    FixedSpelling{"codex", "Codex"},
    FixedSpelling{"chatgpt", "ChatGPT"},
    FixedSpelling{"claude.ai", "Claude.ai"},
    FixedSpelling{"claude code", "Claude Code"},
};

// Steps before the spelling: underscores as spaces, white space trimmed, one trailing " account"
// (in any ASCII case) removed.
std::string normalized_type(std::string_view type) {
    std::string text(type);
    std::replace(text.begin(), text.end(), '_', ' ');
    std::string trimmed(utf8::trim_white_space(text));
    if (trimmed.size() >= kAccountSuffix.size() && ascii::lower(trimmed).ends_with(kAccountSuffix))
        trimmed = std::string(utf8::trim_white_space(
            std::string_view(trimmed).substr(0, trimmed.size() - kAccountSuffix.size())));
    return trimmed;
}

// The words of `text` between runs of white space; an ill-formed byte counts as part of a word.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto decoded = utf8::decode(text, index);
        const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
        if (decoded.length != 0 && utf8::is_white_space(decoded.value)) {
            if (index > start)
                words.push_back(text.substr(start, index - start));
            start = index + length;
        }
        index += length;
    }
    if (start < text.size())
        words.push_back(text.substr(start));
    return words;
}

std::string shown_form(const std::string& text) {
    const std::string lower = ascii::lower(text);
    for (const auto& spelling : kFixedSpellings) {
        if (lower == spelling.lower)
            return std::string(spelling.shown);
    }
    std::string shown;
    for (std::string_view word : words_of(text)) {
        if (!shown.empty())
            shown += ' ';
        shown += capitalize_first(word);
    }
    return shown;
}

bool is_nonblank_text(const json* value) {
    const auto found = text(value);
    return found && !utf8::trim_white_space(*found).empty();
}

// Whether the Codex account holds a plan the usage API reported, with the ids it belongs to, no
// more than 15 minutes ago.
bool codex_plan_is_known(const json& account, std::uint64_t report_second) {
    const auto observed = timestamp(member(&account, "planObservedAt"));
    const auto status = text(member(&account, "planStatus"));
    return is_nonblank_text(member(&account, "accountId")) && is_nonblank_text(member(&account, "userId")) &&
           text(member(&account, "planSource")) == "usage_api" &&
           (status == "cached" || status == "current") && observed && age(report_second, *observed) <= 900;
}

}  // namespace

std::string capitalize_first(std::string_view word) {
    const auto first = utf8::decode(word, 0);
    if (first.length == 0)
        return std::string(word);
    std::string out;
    utf8::append_upper_case(out, first.value);
    out += word.substr(first.length);
    return out;
}

std::string display_account_type(std::optional<std::string_view> type, std::string_view fallback) {
    std::string text = type ? normalized_type(*type) : std::string();
    if (text.empty())
        text = normalized_type(fallback);
    if (text.empty())
        return "Codex";
    return shown_form(text);
}

void plan_attributes(MetricAttributes& attributes, const json& account, std::string_view provider_id,
                     std::uint64_t report_second) {
    const auto plan = codex::read_plan_type(text(member(&account, "planType")));
    if (provider_id != "codex") {
        attributes.push_back({"subscription.plan", plan.value_or("unknown")});
        return;
    }
    if (!plan || !codex_plan_is_known(account, report_second)) {
        attributes.push_back({"subscription_plan_source", "unavailable"});
        attributes.push_back({"subscription_plan_status", "unavailable"});
        attributes.push_back({"subscription.plan", "unknown"});
        return;
    }
    const auto observed = timestamp(member(&account, "planObservedAt"));
    const bool current =
        text(member(&account, "planStatus")) == "current" && age(report_second, *observed) <= 90;
    attributes.push_back({"subscription_plan_source", "usage_api"});
    attributes.push_back({"subscription_plan_status", current ? "current" : "cached"});
    attributes.push_back({"subscription.plan", *plan});
}

}  // namespace kestrelon::integration
