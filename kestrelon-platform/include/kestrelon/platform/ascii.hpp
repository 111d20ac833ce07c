#pragma once

#include <string>
#include <string_view>

// ASCII-only text helpers. Keys, schemes, header names, switches and the words we look for in a
// program's output are ASCII by definition; folding only A-Z leaves every other byte (and so every
// UTF-8 sequence) as it was, whatever the process locale says.
namespace kestrelon::platform::ascii {

// Spaces, tabs and line ends: what trim removes unless told otherwise.
inline constexpr std::string_view kBlanks = " \t\r\n";

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text);

// Equal once A-Z are folded; no other byte is folded.
bool iequals(std::string_view left, std::string_view right);

// `text` without the leading and trailing bytes found in `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks = kBlanks);

// Whether every byte is below 0x80. Most log and program text is, so this runs a cache line at a
// time before any decoder looks at a byte.
bool is_ascii(std::string_view text);

}  // namespace kestrelon::platform::ascii
