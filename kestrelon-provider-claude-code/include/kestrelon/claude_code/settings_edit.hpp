#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// How often an edit of settings.json is begun again on the new content when another program
// changed the file while it was being edited.
inline constexpr int kSettingsEditAttempts = 5;

// What an edit of settings.json that never found the file settled fails with (Operation): "Claude
// settings <path> were changed by another program during each of 5 attempts to edit them; they
// were left as that program wrote them".
std::string settings_kept_changing_text(const std::filesystem::path& path);

// Edits of one top-level member of a JSON object text, such as Claude Code's settings.json, that
// leave every other byte as the user or Claude Code wrote it: numbers as written (integers beyond
// 64 bits too), duplicate keys, member order, layout. Members are found with the shared JSON skim.
//
// When a key occurs more than once at the top level, the last occurrence is the one in force (our
// reader keeps the last value, and so does Claude Code), so it is the one read, replaced and
// removed; earlier occurrences stay as written.
//
// Each fails with InvalidData "not a JSON object that can be edited in place" for a text that is
// not one JSON object, or that the skim is not sure of (see JsonSkim); callers refuse such files.

// The text of the member's value as written, or nothing when the object has no such member.
usage::ProviderResult<std::optional<std::string_view>> top_level_member_text(std::string_view object_text,
                                                                             std::string_view key);

// The text with the member's value replaced by `value_text` exactly as given, or, without such a
// member, the member added after the last one in the manner of the members before it.
usage::ProviderResult<std::string> with_top_level_member_text(std::string_view object_text,
                                                              std::string_view key,
                                                              std::string_view value_text);

// The same with `value` written as the text is: over several lines, indented like the object's
// members, when the object spans lines, else on one line. An empty object gets the value on a line
// of its own, indented by two spaces.
usage::ProviderResult<std::string> with_top_level_member(std::string_view object_text, std::string_view key,
                                                         const nlohmann::ordered_json& value);

// The text without the member and one comma beside it; the text unchanged when there is no such
// member. An object left without members is written "{}".
usage::ProviderResult<std::string> without_top_level_member(std::string_view object_text,
                                                            std::string_view key);

// The statusLine entry that installation writes over `current` (null when there is none): the
// current value's keys when it is an object, with "command" set to `command`, "refreshInterval" to
// 60 and "type" to "command".
nlohmann::ordered_json own_status_line_entry(const nlohmann::ordered_json& current, std::string_view command);

}  // namespace kestrelon::claude_code
