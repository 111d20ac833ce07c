#pragma once

#include <string>
#include <string_view>

// Unicode character classes from the C library's C.UTF-8 locale, asked through a locale object of
// our own so that the process's global locale is never touched.
namespace kestrelon::desktop::unicode {

// Alphabetic or numeric by the Unicode rules (letters and digits of any script).
bool is_alphanumeric(char32_t value);

// Upper case by the Unicode simple case mapping; ill-formed bytes stay as they are.
std::string to_upper(std::string_view text);

}  // namespace kestrelon::desktop::unicode
