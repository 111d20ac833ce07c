#pragma once

#include <string>
#include <string_view>

namespace kestrelon::usage {

// The text as a double-quoted literal: double quote, backslash and control characters escaped by a
// backslash. Error texts that show a user's value use this form so the value's ends stay visible.
std::string debug_quoted(std::string_view text);

}  // namespace kestrelon::usage
