#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the usage-screen readers.
namespace kestrelon::claude_code::detail {

bool starts_with(std::string_view text, std::string_view prefix);

// The lines of a text cut at each line feed, a carriage return before it dropped; a final piece
// without a line feed is a line too, and a final line feed leaves no empty last line.
std::vector<std::string_view> text_lines(std::string_view text);

// A whole decimal number of ASCII digits (with an optional leading "+" when `allow_plus`), or
// nothing when it does not fit the type or holds anything else.
template <typename T>
std::optional<T> read_decimal(std::string_view text, bool allow_plus = false) {
    if (allow_plus && !text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace kestrelon::claude_code::detail
