/*
 * Converts between path-list strings and their entries; the colon form has no quoting, while the
 * semicolon form uses double quotes to shield separators.
 */
#include "kestrelon/platform/path_list.hpp"

namespace kestrelon::platform {

std::vector<std::string> split_path_list(std::string_view value) {
    std::vector<std::string> entries;
    for (;;) {
        const auto colon = value.find(':');
        // Empty entries are kept: "a::b" gives "a", "" and "b".
        entries.emplace_back(value.substr(0, colon));
        if (colon == std::string_view::npos)
            return entries;
        value.remove_prefix(colon + 1);
    }
}

std::vector<std::string> split_windows_path_list(std::string_view value) {
    // Starts with one entry so back() is valid from the first character.
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (const char c : value) {
        // Quotes are dropped and may open mid-entry: a;"b;c" gives a and b;c.
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            entries.emplace_back();
        else
            entries.back().push_back(c);
    }
    return entries;
}

std::expected<std::string, std::string> join_windows_path_list(const std::vector<std::string>& entries) {
    std::string value;
    for (const auto& entry : entries) {
        // The splitter drops every quote, so one inside an entry could not be read back.
        if (entry.find('"') != std::string::npos)
            return std::unexpected(std::string("a path segment contains a double quote: ") + entry);
        if (!value.empty())
            value += ';';
        if (entry.find(';') != std::string::npos)
            value += '"' + entry + '"';
        else
            value += entry;
    }
    return value;
}

}  // namespace kestrelon::platform
