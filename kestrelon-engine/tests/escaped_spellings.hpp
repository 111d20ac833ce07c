#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kestrelon::engine::testing {

// A character as the JSON escape "\u00XX", its hex digits in the case asked for.
inline std::string ascii_escape(char c, bool upper_hex = false) {
    char text[7];
    std::snprintf(text, sizeof text, upper_hex ? "\\u%04X" : "\\u%04x", static_cast<unsigned char>(c));
    return text;
}

// The line with the first `word` in it written in the other ways JSON allows: every character
// escaped, only its first character escaped, and only its last one escaped with upper-case hex
// digits. Each spelling reads as the same JSON as the line.
inline std::vector<std::string> escaped_spellings(const std::string& line, const std::string& word) {
    const std::size_t at = line.find(word);
    if (at == std::string::npos)
        return {};
    auto spelled = [&](const std::string& replacement) {
        std::string text = line;
        text.replace(at, word.size(), replacement);
        return text;
    };
    std::string every;
    for (char c : word)
        every += ascii_escape(c);
    return {spelled(every), spelled(ascii_escape(word.front()) + word.substr(1)),
            spelled(word.substr(0, word.size() - 1) + ascii_escape(word.back(), true))};
}

}  // namespace kestrelon::engine::testing
