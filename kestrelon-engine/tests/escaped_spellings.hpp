#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A log whose line `line` changes what the folding reports, and the word that line holds.
struct SpelledLineRow {
    std::string name;
    std::vector<std::string> lines;
    std::size_t line = 0;
    std::string word;

    friend void PrintTo(const SpelledLineRow& row, std::ostream* out) { *out << row.name; }
};

// Every escaped spelling of the row's word folds as the plain line does, while leaving the line
// out folds differently: the line matters, and no spelling of it is passed over. `fold` gives the
// turns a list of lines makes.
template <typename Fold>
void expect_read_in_every_spelling(const SpelledLineRow& row, Fold fold) {
    const auto plain = fold(row.lines);
    auto without = row.lines;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(row.line));
    ASSERT_NE(fold(without), plain);
    const auto spellings = escaped_spellings(row.lines[row.line], row.word);
    ASSERT_FALSE(spellings.empty());
    for (const auto& spelling : spellings) {
        auto lines = row.lines;
        lines[row.line] = spelling;
        EXPECT_EQ(fold(lines), plain) << spelling;
    }
}

}  // namespace kestrelon::engine::testing
