#include "kestrelon/claude_code/settings_edit.hpp"

#include <cstddef>
#include <vector>

#include "kestrelon/usage/json_skim.hpp"

namespace kestrelon::claude_code {

using nlohmann::ordered_json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr int kStatusLineRefreshSeconds = 60;

// Editors on some systems start a UTF-8 file with a byte order mark; the JSON reader passes over it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where one member stands: its key's opening quote, and its value's first byte and the byte after.
struct Member {
    std::size_t key_start = 0;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
};

// The top-level object of a text: its braces, its members in order, and the last member with the
// key asked for.
struct ObjectLayout {
    std::size_t open = 0;
    std::size_t close = 0;
    std::vector<Member> members;
    std::optional<std::size_t> found;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

ProviderError not_editable() {
    return ProviderError{ProviderErrorKind::InvalidData, "not a JSON object that can be edited in place"};
}

// Walks the text with the skim, which checks every byte of it as it goes, and notes where things
// stand. Between the end of one value and the next key there is only white space and a comma, so
// the key's place is found from the end of the value before it.
usage::ProviderResult<ObjectLayout> layout_of(std::string_view text, std::string_view key) {
    const std::size_t base = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    const std::string_view body = text.substr(base);
    usage::JsonSkim skim(body);
    if (skim.peek() != usage::JsonSkim::Kind::Object)
        return std::unexpected(not_editable());
    ObjectLayout layout;
    layout.open = base + skim.offset();
    if (!skim.enter_object())
        return std::unexpected(not_editable());
    std::size_t after_previous = skim.offset();
    while (auto name = skim.next_key()) {
        const bool wanted = *name == key;
        Member member;
        std::size_t at = skip_space(body, after_previous);
        if (at < body.size() && body[at] == ',')
            at = skip_space(body, at + 1);
        member.key_start = base + at;
        skim.peek();
        member.value_start = base + skim.offset();
        skim.skip();
        member.value_end = base + skim.offset();
        if (wanted)
            layout.found = layout.members.size();
        layout.members.push_back(member);
        after_previous = skim.offset();
    }
    if (!skim.finish())
        return std::unexpected(not_editable());
    // The skim stopped just past the closing brace; only white space follows it.
    layout.close = text.find_last_of('}');
    return layout;
}

// The white space that starts the line of `at`, when nothing else stands before it on that line.
std::string_view line_indent(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && text[start - 1] != '\n')
        --start;
    const auto lead = text.substr(start, at - start);
    if (lead.find_first_not_of(" \t") != std::string_view::npos)
        return {};
    return lead;
}

std::string_view newline_of(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

bool spans_lines(std::string_view text, const ObjectLayout& layout) {
    return text.substr(layout.open, layout.close - layout.open).find('\n') != std::string_view::npos;
}

// The value over several lines, each after the first indented by `indent` more, or on one line.
usage::ProviderResult<std::string> formatted(const ordered_json& value, bool multi_line,
                                             std::string_view indent, std::string_view newline) {
    std::string dumped;
    try {
        if (!multi_line)
            return value.dump();
        // One level of nesting is indented as the member itself is, when that is plain spaces or tabs.
        const bool uniform =
            !indent.empty() && indent.find_first_not_of(indent.front()) == std::string_view::npos;
        dumped = uniform ? value.dump(static_cast<int>(indent.size()), indent.front()) : value.dump(2);
    } catch (const ordered_json::exception& failure) {
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData, failure.what()});
    }
    std::string text;
    text.reserve(dumped.size());
    for (char c : dumped) {
        if (c != '\n') {
            text += c;
            continue;
        }
        text += newline;
        text += indent;
    }
    return text;
}

std::string quoted(std::string_view key) {
    return ordered_json(std::string(key)).dump();
}

// The separator between a member's key and its value as the member before it has it, so that
// `"a":1` stays tight and `"a" : 1` spaced.
std::string_view key_separator(std::string_view text, const Member& member) {
    std::size_t at = member.value_start;
    while (at > member.key_start && text[at - 1] != ':')
        --at;
    std::size_t from = at - 1;
    while (from > member.key_start && is_space(text[from - 1]))
        --from;
    return text.substr(from, member.value_start - from);
}

std::string spliced(std::string_view text, std::size_t from, std::size_t to, std::string_view insert) {
    std::string result;
    result.reserve(text.size() - (to - from) + insert.size());
    result.append(text.substr(0, from));
    result.append(insert);
    result.append(text.substr(to));
    return result;
}

// Adds the member after the last one, separated as the last two are (or by a comma and the last
// member's line break and indentation), or on a line of its own in an empty object.
std::string with_new_member(std::string_view text, const ObjectLayout& layout, std::string_view key,
                            std::string_view value_text) {
    const auto newline = newline_of(text);
    if (layout.members.empty()) {
        const auto inside = text.substr(layout.open + 1, layout.close - layout.open - 1);
        std::string member = std::string(newline) + "  " + quoted(key) + ": " + std::string(value_text);
        if (inside.find('\n') == std::string_view::npos)
            member += newline;
        return spliced(text, layout.open + 1, layout.open + 1, member);
    }
    const Member& last = layout.members.back();
    std::string member;
    if (layout.members.size() >= 2) {
        const Member& before = layout.members[layout.members.size() - 2];
        member = text.substr(before.value_end, last.key_start - before.value_end);
    } else if (spans_lines(text, layout)) {
        member = "," + std::string(newline) + std::string(line_indent(text, last.key_start));
    } else {
        member = ", ";
    }
    member += quoted(key);
    member += key_separator(text, last);
    member += value_text;
    return spliced(text, last.value_end, last.value_end, member);
}

}  // namespace

usage::ProviderResult<std::optional<std::string_view>> top_level_member_text(std::string_view object_text,
                                                                             std::string_view key) {
    auto layout = layout_of(object_text, key);
    if (!layout)
        return std::unexpected(layout.error());
    if (!layout->found)
        return std::nullopt;
    const Member& member = layout->members[*layout->found];
    return object_text.substr(member.value_start, member.value_end - member.value_start);
}

usage::ProviderResult<std::string> with_top_level_member_text(std::string_view object_text,
                                                              std::string_view key,
                                                              std::string_view value_text) {
    auto layout = layout_of(object_text, key);
    if (!layout)
        return std::unexpected(layout.error());
    if (!layout->found)
        return with_new_member(object_text, *layout, key, value_text);
    const Member& member = layout->members[*layout->found];
    return spliced(object_text, member.value_start, member.value_end, value_text);
}

usage::ProviderResult<std::string> with_top_level_member(std::string_view object_text, std::string_view key,
                                                         const ordered_json& value) {
    auto layout = layout_of(object_text, key);
    if (!layout)
        return std::unexpected(layout.error());
    const auto newline = newline_of(object_text);
    usage::ProviderResult<std::string> value_text;
    if (layout->found) {
        const Member& member = layout->members[*layout->found];
        value_text = formatted(value, spans_lines(object_text, *layout),
                               line_indent(object_text, member.key_start), newline);
    } else if (layout->members.empty()) {
        value_text = formatted(value, true, "  ", newline);
    } else {
        value_text = formatted(value, spans_lines(object_text, *layout),
                               line_indent(object_text, layout->members.back().key_start), newline);
    }
    if (!value_text)
        return std::unexpected(value_text.error());
    if (!layout->found)
        return with_new_member(object_text, *layout, key, *value_text);
    const Member& member = layout->members[*layout->found];
    return spliced(object_text, member.value_start, member.value_end, *value_text);
}

usage::ProviderResult<std::string> without_top_level_member(std::string_view object_text,
                                                            std::string_view key) {
    auto layout = layout_of(object_text, key);
    if (!layout)
        return std::unexpected(layout.error());
    if (!layout->found)
        return std::string(object_text);
    const auto index = *layout->found;
    const auto& members = layout->members;
    if (index > 0)
        return spliced(object_text, members[index - 1].value_end, members[index].value_end, "");
    if (members.size() > 1)
        return spliced(object_text, members[0].key_start, members[1].key_start, "");
    return spliced(object_text, layout->open + 1, layout->close, "");
}

ordered_json own_status_line_entry(const ordered_json& current, std::string_view command) {
    // The user's further keys (padding, say) stay where they were.
    ordered_json entry = current.is_object() ? current : ordered_json::object();
    entry["command"] = std::string(command);
    entry["refreshInterval"] = kStatusLineRefreshSeconds;
    entry["type"] = "command";
    return entry;
}

}  // namespace kestrelon::claude_code
