#pragma once

#include <string>
#include <string_view>

namespace kestrelon::platform {

// Replaces every occurrence of `needle` in `text` by `replacement`, left to right; the search goes
// on after each replacement, so a replacement that holds the needle is not replaced again. An empty
// needle changes nothing. The redaction of secrets in texts we show or log is built on this.
void replace_all(std::string& text, std::string_view needle, std::string_view replacement);

}  // namespace kestrelon::platform
