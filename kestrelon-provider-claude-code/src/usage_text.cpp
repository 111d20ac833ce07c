/*
 * Prefix test and line cutting on views into the caller's text, with nothing copied, so that text
 * must outlive the lines returned.
 */
#include "usage_text.hpp"

namespace kestrelon::claude_code::detail {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        // A last piece without a line feed keeps its carriage return: "a\r\nb\r" gives "a" and
        // "b\r".
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace kestrelon::claude_code::detail
