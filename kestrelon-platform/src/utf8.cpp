/*
 * Validates, repairs, decodes, trims and encodes UTF-8 held in plain byte strings. Reading rests
 * on rule_for and well_formed_prefix, which sequence_length, decode and repair share, so they
 * agree on what is well formed. Writing goes through append, which append_upper_case calls for
 * each character it produces. Functions that return a string_view return a part of their input, so
 * that text must outlive the result.
 */
#include "kestrelon/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kestrelon::platform::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes a lead byte allows in the second position (RFC 3629 section 4). The narrowed ranges
// after E0, ED, F0 and F4 are what refuse overlong forms, surrogates and values above U+10FFFF.
struct LeadRule {
    std::size_t length = 0;  // 0: the byte cannot start a sequence
    unsigned second_low = 0x80;
    unsigned second_high = 0xBF;
};

// ED has to be tested before the E1 to EF range that contains it, or surrogates would pass.
// Continuation bytes, C0, C1 and F5 to FF match no case and get length 0.
LeadRule rule_for(unsigned lead) {
    if (lead < 0x80)
        return {1};
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4};
    return {};
}

// The cast to unsigned char comes first because char may be signed, and a byte such as 0xC3 would
// otherwise widen to a huge value.
unsigned byte_at(std::string_view text, std::size_t index) {
    return static_cast<unsigned char>(text[index]);
}

// How many bytes from `index` form the longest start of a well-formed sequence, complete or not.
// A complete sequence gives its length; a byte that starts nothing gives 0.
std::size_t well_formed_prefix(std::string_view text, std::size_t index, const LeadRule& rule) {
    if (rule.length == 0)
        return 0;
    std::size_t count = 1;
    while (count < rule.length && index + count < text.size()) {
        const unsigned next = byte_at(text, index + count);
        // Only the second byte has a range that depends on the lead; later ones accept 80 to BF.
        // E2 82 41 therefore gives a prefix of 2, and E0 80 gives 1.
        const unsigned low = count == 1 ? rule.second_low : 0x80;
        const unsigned high = count == 1 ? rule.second_high : 0xBF;
        if (next < low || next > high)
            break;
        ++count;
    }
    return count;
}

// The zero-width space U+200B is not listed, so trimming keeps it.
constexpr std::array<char32_t, 25> kWhiteSpace{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

}  // namespace

// Gives 0 alike for an index past the end, a malformed sequence and one cut off by the end of the
// text. Loops that advance by this result must handle 0 or they would stand still.
std::size_t sequence_length(std::string_view text, std::size_t index) {
    if (index >= text.size())
        return 0;
    const LeadRule rule = rule_for(byte_at(text, index));
    const std::size_t prefix = well_formed_prefix(text, index, rule);
    return prefix == rule.length ? prefix : 0;
}

Decoded decode(std::string_view text, std::size_t index) {
    const std::size_t length = sequence_length(text, index);
    if (length == 0)
        return {};
    const unsigned lead = byte_at(text, index);
    if (length == 1)
        return {static_cast<char32_t>(lead), 1};
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t offset = 1; offset < length; ++offset)
        value = (value << 6) | (byte_at(text, index + offset) & 0x3Fu);
    return {value, length};
}

bool is_valid(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        // Most text is ASCII; eight bytes at a time tell that faster than decoding each character.
        if (index + 8 <= text.size()) {
            std::uint64_t word = 0;
            // memcpy allows any alignment, which is needed because index can stand anywhere after
            // a multi-byte character. The mask tests the top bit of all eight bytes, so byte order
            // does not matter.
            std::memcpy(&word, text.data() + index, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                index += 8;
                continue;
            }
        }
        const std::size_t length = sequence_length(text, index);
        if (length == 0)
            return false;
        index += length;
    }
    return true;
}

// E2 82 41 becomes one U+FFFD followed by "A", since E2 82 could have begun a sequence and 41 is
// read afresh. The result can be longer than the input, as a single bad byte turns into three.
std::string repair(std::string_view text) {
    std::string repaired;
    repaired.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const LeadRule rule = rule_for(byte_at(text, index));
        const std::size_t prefix = well_formed_prefix(text, index, rule);
        if (prefix != 0 && prefix == rule.length) {
            repaired.append(text.substr(index, prefix));
            index += prefix;
            continue;
        }
        // One replacement for the longest piece that could have begun a sequence, else for the byte.
        repaired.append(kReplacement);
        // At least one byte is consumed, or a byte that starts nothing would be replaced forever.
        index += std::max<std::size_t>(prefix, 1);
    }
    return repaired;
}

// A byte that begins no complete sequence counts as one scalar, so malformed text still advances.
// A well-formed sequence is never cut in half.
std::string_view first_scalars(std::string_view text, std::size_t limit) {
    std::size_t index = 0;
    for (std::size_t count = 0; count < limit && index < text.size(); ++count)
        index += std::max<std::size_t>(1, sequence_length(text, index));
    return text.substr(0, index);
}

bool is_white_space(char32_t value) {
    return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), value) != kWhiteSpace.end();
}

// Covers U+0000 to U+001F and U+007F to U+009F, so tabs and line feeds count as controls too.
bool is_control(char32_t value) {
    return value < 0x20 || (value >= 0x7F && value <= 0x9F);
}

std::string without_controls(std::string_view raw) {
    // Repairing first means decode cannot fail below; a zero length would leave the index where it
    // is and never end the loop.
    const std::string text = repair(raw);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const Decoded scalar = decode(text, index);
        if (!is_control(scalar.value))
            kept.append(text, index, scalar.length);
        index += scalar.length;
    }
    return kept;
}

std::string_view trim_white_space(std::string_view text) {
    // Most texts begin and end with a printable ASCII character, which is never white space.
    auto printable_ascii = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != ' ' && (byte < 0x09 || byte > 0x0D);
    };
    if (!text.empty() && printable_ascii(text.front()) && printable_ascii(text.back()))
        return text;
    for (;;) {
        // An emptied text decodes to length 0, which ends this loop.
        const Decoded first = decode(text, 0);
        if (first.length == 0 || !is_white_space(first.value))
            break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // The last scalar starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (byte_at(text, start) & 0xC0u) == 0x80u)
            --start;
        const Decoded last = decode(text, start);
        // The length check stops at a malformed tail. In a space followed by 0x80, the walk back
        // lands on the space, whose length 1 does not reach the end, so both bytes stay.
        if (last.length == 0 || start + last.length != text.size() || !is_white_space(last.value))
            break;
        text.remove_suffix(last.length);
    }
    return text;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD. U+00E9 takes
// the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append(std::string& out, char32_t value) {
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        value = 0xFFFD;
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

namespace {

// Blocks where upper and lower case alternate: the upper-case letter at the even value when
// `upper_is_even`, else at the odd one.
bool is_alternating_lower(char32_t value, char32_t first, char32_t last, bool upper_is_even) {
    return value >= first && value <= last && ((value % 2 == 0) != upper_is_even);
}

// The upper-case forms that are more than one character, from Unicode's special casing.
struct ExpandedUpper {
    char32_t lower;
    std::u32string_view upper;
};
// Searched before simple_upper, which would return these characters unchanged.
constexpr ExpandedUpper kExpandedUpper[] = {
    {0x00DF, U"SS"},
    {0x0149, U"\u02BCN"},
    {0x0390, U"\u0399\u0308\u0301"},
    {0x03B0, U"\u03A5\u0308\u0301"},
    {0x0587, U"\u0535\u0552"},
    {0xFB00, U"FF"},
    {0xFB01, U"FI"},
    {0xFB02, U"FL"},
    {0xFB03, U"FFI"},
    {0xFB04, U"FFL"},
    {0xFB05, U"ST"},
    {0xFB06, U"ST"},
};

// Maps one character to one character, and anything not covered comes back as it is. The gaps in
// the ranges matter: 0xF7 is the division sign, and final sigma 0x3C2 would land on 0x3A2, so the
// switch sends it to 0x3A3 instead.
char32_t simple_upper(char32_t value) {
    if ((value >= U'a' && value <= U'z') || (value >= 0xE0 && value <= 0xFE && value != 0xF7) ||
        (value >= 0x3B1 && value <= 0x3CB && value != 0x3C2) || (value >= 0x430 && value <= 0x44F) ||
        (value >= 0xFF41 && value <= 0xFF5A))
        return value - 0x20;
    if (value >= 0x450 && value <= 0x45F)
        return value - 0x50;
    if (value >= 0x561 && value <= 0x586)
        return value - 0x30;
    if (value >= 0x3AD && value <= 0x3AF)
        return value - 0x25;
    // The parity of upper case changes between blocks: U+0101 maps to U+0100, while U+013A maps to
    // U+0139.
    if (is_alternating_lower(value, 0x100, 0x12F, true) || is_alternating_lower(value, 0x132, 0x137, true) ||
        is_alternating_lower(value, 0x139, 0x148, false) || is_alternating_lower(value, 0x14A, 0x177, true) ||
        is_alternating_lower(value, 0x179, 0x17E, false) || is_alternating_lower(value, 0x460, 0x481, true) ||
        is_alternating_lower(value, 0x48A, 0x4BF, true) || is_alternating_lower(value, 0x4C1, 0x4CE, false) ||
        is_alternating_lower(value, 0x4D0, 0x52F, true))
        return value - 1;
    switch (value) {
        case 0xB5:
            return 0x39C;
        case 0xFF:
            return 0x178;
        case 0x131:
            return U'I';
        case 0x17F:
            return U'S';
        case 0x3AC:
            return 0x386;
        case 0x3C2:
            return 0x3A3;
        case 0x3CC:
            return 0x38C;
        case 0x3CD:
            return 0x38E;
        case 0x3CE:
            return 0x38F;
        case 0x4CF:
            return 0x4C0;
        default:
            return value;
    }
}

}  // namespace

void append_upper_case(std::string& out, char32_t value) {
    for (const auto& expanded : kExpandedUpper) {
        if (expanded.lower == value) {
            for (char32_t upper : expanded.upper)
                append(out, upper);
            return;
        }
    }
    append(out, simple_upper(value));
}

}  // namespace kestrelon::platform::utf8
