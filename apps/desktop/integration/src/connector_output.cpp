#include "kestrelon/integration/connector_output.hpp"

#include <algorithm>
#include <array>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/connector_version.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/line_splitter.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::integration {

namespace {

namespace ascii = platform::ascii;
namespace utf8 = platform::utf8;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr std::array<std::string_view, 5> kYes = {"1", "on", "yes", "true", "enabled"};
constexpr std::array<std::string_view, 5> kNo = {"0", "no", "off", "false", "disabled"};
constexpr std::array<std::string_view, 5> kInstalled = {"1", "yes", "true", "installed", "on"};
constexpr std::array<std::string_view, 4> kNotInstalled = {"0", "no", "false", "not installed"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Characters that may open a line of a list before the name itself.
bool is_bullet(char c) {
    return c == '-' || c == '*' || c == '+';
}

// A name's characters: the agent names hold letters, digits, "-" and "_" only.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A line's words as an absence would be written: lower-cased, without a closing full stop.
std::string absence_words(std::string_view text) {
    std::string words = ascii::lower(utf8::trim_white_space(text));
    while (!words.empty() && words.back() == '.')
        words.pop_back();
    return words;
}

constexpr std::array<std::string_view, 2> kAbsences = {"not installed", "not found"};

// Whether `words` hold `agent` as a whole word.
bool names_word(std::string_view words, std::string_view agent) {
    for (std::size_t at = 0; at < words.size();) {
        std::size_t end = at;
        while (end < words.size() && is_name_character(words[end]) && words[end] != '.')
            ++end;
        if (end > at && words.substr(at, end - at) == agent)
            return true;
        at = end == at ? at + 1 : end;
    }
    return false;
}

// The line "not installed" or "not found" itself, or a line ending in it that names the agent
// before ("plugin codex is not installed", "codex: not found").
bool is_absence(std::string_view line, std::string_view agent) {
    const std::string words = absence_words(line);
    for (std::string_view absence : kAbsences) {
        if (words == absence)
            return true;
        if (words.ends_with(absence) &&
            names_word(std::string_view(words).substr(0, words.size() - absence.size()), ascii::lower(agent)))
            return true;
    }
    return false;
}

}  // namespace

std::string readable_connector_output(std::string_view output) {
    const std::string folded = fold_command_output(output);
    std::string readable;
    readable.reserve(folded.size());
    std::string_view rest = folded;
    // A UTF-16 mark read as UTF-8 arrives as two replacement characters before the first line.
    while (rest.starts_with(kReplacement))
        rest.remove_prefix(kReplacement.size());
    for (std::size_t at = 0; at < rest.size(); ++at) {
        if (rest.substr(at).starts_with(kByteOrderMark))
            at += kByteOrderMark.size() - 1;
        else
            readable.push_back(rest[at]);
    }
    return readable;
}

std::optional<std::string> lowercase_output_field(std::string_view text, std::string_view label) {
    if (auto value = output_field_value(text, label))
        return ascii::lower(*value);
    return std::nullopt;
}

bool output_says_absent(std::string_view text, std::string_view agent) {
    for (std::string_view line : platform::text_lines(text))
        if (is_absence(line, agent))
            return true;
    return false;
}

bool plugin_list_names_agent(std::string_view text, std::string_view agent) {
    if (agent.empty())
        return false;
    for (std::string_view line : platform::text_lines(text)) {
        std::string_view rest = utf8::trim_white_space(line);
        if (!rest.empty() && is_bullet(rest.front()) && (rest.size() == 1 || rest[1] == ' '))
            rest = utf8::trim_white_space(rest.substr(1));
        std::size_t length = 0;
        while (length < rest.size() && is_name_character(rest[length]))
            ++length;
        std::string_view word = rest.substr(0, length);
        // "codex." at the end of a sentence-like line still names codex; a dotted word does not.
        while (word.ends_with('.'))
            word.remove_suffix(1);
        if (ascii::iequals(word, agent))
            return true;
    }
    return false;
}

std::expected<AgentEnabled, std::string> parse_agent_status_fields(std::string_view joined_output) {
    const std::string text = readable_connector_output(joined_output);
    if (const auto installed = lowercase_output_field(text, "installed")) {
        if (one_of(kNotInstalled, *installed))
            return AgentEnabled::No;
        if (!one_of(kInstalled, *installed))
            return std::unexpected(
                "The Connector returned an unrecognized Agent Installed status: " + *installed + ".");
    }
    const auto enabled = lowercase_output_field(text, "enabled");
    if (!enabled)
        return std::unexpected("The Connector status output did not contain an Enabled field.");
    if (one_of(kYes, *enabled))
        return AgentEnabled::Yes;
    if (one_of(kNo, *enabled))
        return AgentEnabled::No;
    return std::unexpected("The Connector returned an unrecognized Agent Enabled status: " + *enabled + ".");
}

CodexInstallSignature codex_install_signature(std::string_view joined_output) {
    static constexpr std::array<std::string_view, 8> kHookWarning = {
        "wrote plugin:",
        "hook command:",
        "installed plugin root:",
        "updated plugin cache:",
        "updated codex config:",
        "updated codex hooks:",
        "codex did not discover the morvask user hook",
        "failed to run prebuilt installer helper action: trust-hook",
    };
    static constexpr std::array<std::string_view, 3> kUndefinedVariable = {"variableisundefined",
                                                                           "wrote plugin:", "hook command:"};
    const std::string text = fold_command_output(joined_output);
    const auto holds_all = [&text](const auto& parts) {
        return std::all_of(parts.begin(), parts.end(),
                           [&text](std::string_view part) { return text.find(part) != std::string::npos; });
    };
    if (holds_all(kHookWarning))
        return CodexInstallSignature::HookWarning;
    if (holds_all(kUndefinedVariable))
        return CodexInstallSignature::UndefinedVariable;
    return CodexInstallSignature::None;
}

}  // namespace kestrelon::integration
