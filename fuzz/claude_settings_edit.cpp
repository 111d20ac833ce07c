// Claude Code's settings.json through the edit that installs our status line: whatever the text,
// nothing may crash; when the edit succeeds, the result is a JSON object whose statusLine is our
// entry and whose other members read as before, and putting the old member back (or taking ours out
// again) gives the original bytes, so no other byte was touched.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/usage/json_reader.hpp"

using kestrelon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    using nlohmann::ordered_json;
    const auto text = fuzz::as_text(data, size);

    auto before = usage::parse_outside_ordered_json(text);
    auto old_member = claude_code::top_level_member_text(text, "statusLine");
    // The skim accepts no text that the reader refuses, and finds every object's members.
    check(!old_member || (before && before->is_object()));

    static const ordered_json kNone;
    const bool had = before && before->is_object() && before->contains("statusLine");
    const auto entry = claude_code::own_status_line_entry(had ? (*before)["statusLine"] : kNone,
                                                          "'/opt/k' capture-claude-status");
    auto installed = claude_code::with_top_level_member(text, "statusLine", entry);
    auto removed = claude_code::without_top_level_member(text, "statusLine");
    check(installed.has_value() == old_member.has_value() && removed.has_value() == old_member.has_value());
    if (!installed)
        return 0;
    check(had == old_member->has_value());

    // In value: our entry in force, every other member as it was.
    auto after = usage::parse_outside_json(*installed);
    check(after && after->is_object());
    check((*after)["statusLine"] == nlohmann::json(entry));
    nlohmann::json rest(*before);
    rest.erase("statusLine");
    after->erase("statusLine");
    check(*after == rest);

    // In bytes: only the member changed.
    if (*old_member) {
        auto restored = claude_code::with_top_level_member_text(*installed, "statusLine", **old_member);
        check(restored && *restored == text);
    } else {
        auto taken_out = claude_code::without_top_level_member(*installed, "statusLine");
        check(taken_out.has_value());
        if (!before->empty())
            check(*taken_out == text);
    }

    // Removal leaves the other members as they were (an earlier duplicate may come into force).
    auto without = usage::parse_outside_json(*removed);
    check(without && without->is_object());
    without->erase("statusLine");
    check(*without == rest);
    return 0;
}
