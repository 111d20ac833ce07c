/*
 * Byte-wise text helpers: lower() and iequals() rest on the single-character lower(), trim()
 * answers a view into the caller's memory, and is_ascii() tests large blocks before small ones.
 */
#include "kestrelon/platform/ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrelon::platform::ascii {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool iequals(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) { return lower(a) == lower(b); });
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    // The last search cannot fail once the first has found something. For " ab " the kept range is
    // 1 to 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_ascii(std::string_view text) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* data = text.data();
    std::size_t index = 0;
    // Sixty-four bytes folded into one word per test: the compiler turns the fold into vector ORs.
    for (; index + 64 <= text.size(); index += 64) {
        std::uint64_t words[8];
        // The text may start at any address, so the words are copied out rather than read through
        // a cast pointer.
        std::memcpy(words, data + index, sizeof words);
        std::uint64_t folded = 0;
        for (std::uint64_t word : words)
            folded |= word;
        if ((folded & kHighBits) != 0)
            return false;
    }
    // Of 100 bytes the loop above takes 0 to 63, this one 64 to 95 and the last one the remaining
    // four.
    for (; index + 8 <= text.size(); index += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + index, 8);
        if ((word & kHighBits) != 0)
            return false;
    }
    for (; index < text.size(); ++index) {
        if (static_cast<unsigned char>(data[index]) >= 0x80)
            return false;
    }
    return true;
}

}  // namespace kestrelon::platform::ascii
