/*
 * Turns text into a double-quoted form for messages, byte by byte: quotes, backslashes and control
 * characters become escapes, everything else is copied as it stands.
 */
#include "kestrelon/usage/quoted.hpp"

#include <cstdio>

namespace kestrelon::usage {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // the test for values below 0x20.
        const auto c = static_cast<unsigned char>(text[index]);
        // The C1 control characters U+0080..U+009F are encoded as 0xC2 followed by 0x80..0x9F.
        // They are control characters like those below 0x20 and get the same \u{..} form.
        if (c == 0xc2 && index + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[index + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", next);
                out += escaped;
                ++index;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                    out += escaped;
                } else {
                    // Bytes from 0x80 up land here too, so other UTF-8 sequences stay whole.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kestrelon::usage
