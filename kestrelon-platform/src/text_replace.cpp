/*
 * Replaces in place from left to right, resuming after each inserted text, so a replacement
 * containing the needle cannot loop.
 */
#include "kestrelon/platform/text_replace.hpp"

namespace kestrelon::platform {

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
    if (needle.empty())
        return;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + replacement.size()))
        text.replace(at, needle.size(), replacement);
}

}  // namespace kestrelon::platform
