#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, so no lead byte C0, C1 or F5..FF. Every reader of outside text uses these rules.
namespace kestrelon::platform::utf8 {

// The length of the well-formed sequence that starts at `index`, or 0 when the bytes there are not
// one (or `index` is past the end).
std::size_t sequence_length(std::string_view text, std::size_t index);

// The scalar value of the well-formed sequence at `index` and its length; length 0 when there is none.
struct Decoded {
    char32_t value = 0;
    std::size_t length = 0;
};
Decoded decode(std::string_view text, std::size_t index);

bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string repair(std::string_view text);

// The prefix holding at most `limit` scalar values. An ill-formed byte counts as one.
std::string_view first_scalars(std::string_view text, std::size_t limit);

// True for the characters Unicode gives the White_Space property.
bool is_white_space(char32_t value);

// True for the control characters: U+0000 to U+001F, U+007F and U+0080 to U+009F.
bool is_control(char32_t value);

// The text with every control character left out and every ill-formed sequence replaced by U+FFFD:
// what remains cannot move a terminal's cursor, change its colours or title (no ESC, so no escape
// or OSC sequence; no 8-bit CSI), ring its bell or break a line.
std::string without_controls(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a scalar value. Callers pass scalar values only (no surrogates, nothing
// above U+10FFFF); anything else is written as U+FFFD.
void append(std::string& out, char32_t value);

// Appends the full upper-case mapping of a scalar value, which may be more than one character
// (U+00DF sharp s gives "SS", the ligature U+FB01 gives "FI"). The mapping covers the scripts whose
// words we capitalise: Basic Latin, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian, the Latin
// ligatures and the full-width Latin letters. Every other value, and every value without an
// upper-case form, is appended unchanged.
void append_upper_case(std::string& out, char32_t value);

}  // namespace kestrelon::platform::utf8
