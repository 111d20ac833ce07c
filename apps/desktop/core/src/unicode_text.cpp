/*
 * Classifies and upper-cases characters through one shared locale object, with ASCII rules as the
 * fallback when the locale cannot be made. to_upper decodes, maps and re-encodes one code point at
 * a time, so the result can differ from the input in byte length.
 */
#include "unicode_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop::unicode {

namespace {

// Made once and never freed: a locale object is read-only after newlocale() and safe to share.
locale_t utf8_locale() {
    // Initialisation of a local static runs once even when threads arrive together. A null result
    // is kept as well, so a failed attempt is not repeated.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

bool ascii_alphanumeric(char32_t value) {
    return (value >= U'0' && value <= U'9') || (value >= U'a' && value <= U'z') ||
           (value >= U'A' && value <= U'Z');
}

}  // namespace

bool is_alphanumeric(char32_t value) {
    const locale_t locale = utf8_locale();
    if (locale == static_cast<locale_t>(nullptr))
        return ascii_alphanumeric(value);
    return ::iswalnum_l(static_cast<wint_t>(value), locale) != 0;
}

std::string to_upper(std::string_view text) {
    const locale_t locale = utf8_locale();
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const platform::utf8::Decoded decoded = platform::utf8::decode(text, at);
        // Length zero marks a byte that does not decode. Copying it and advancing by one keeps it
        // in the output and keeps the loop moving.
        if (decoded.length == 0) {
            out += text[at];
            ++at;
            continue;
        }
        char32_t upper = decoded.value;
        if (locale != static_cast<locale_t>(nullptr))
            upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(decoded.value), locale));
        else if (upper >= U'a' && upper <= U'z')
            upper = upper - U'a' + U'A';
        platform::utf8::append(out, upper);
        at += decoded.length;
    }
    return out;
}

}  // namespace kestrelon::desktop::unicode
