// Any bytes through the strict UTF-8 helpers, checked against what their contract promises: a
// repaired text is valid and leaves valid text alone, decoding agrees with the sequence length and
// never yields an overlong form, a surrogate or a value past U+10FFFF, a scalar prefix is a prefix
// that grows with its limit, and trimming gives a part of the text that a second trim leaves as
// it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "kestrelon/platform/utf8.hpp"

using kestrelon::fuzz::check;

namespace {

namespace utf8 = kestrelon::platform::utf8;

std::size_t shortest_length(char32_t value) {
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kestrelon::fuzz::as_text(data, size);

    bool walks_cleanly = true;
    for (std::size_t index = 0; index < text.size();) {
        const auto length = utf8::sequence_length(text, index);
        if (length == 0) {
            walks_cleanly = false;
            break;
        }
        index += length;
    }
    check(utf8::is_valid(text) == walks_cleanly);

    for (std::size_t index = 0; index <= text.size(); ++index) {
        const auto decoded = utf8::decode(text, index);
        check(decoded.length == utf8::sequence_length(text, index));
        if (decoded.length == 0)
            continue;
        check(decoded.value <= 0x10FFFF && (decoded.value < 0xD800 || decoded.value > 0xDFFF));
        check(decoded.length == shortest_length(decoded.value));
        (void)utf8::is_white_space(decoded.value);
    }

    const std::string repaired = utf8::repair(text);
    check(utf8::is_valid(repaired));
    if (utf8::is_valid(text))
        check(repaired == text);

    std::vector<std::size_t> limits{0, 1, 2, text.size() / 2, text.size()};
    std::sort(limits.begin(), limits.end());
    std::size_t previous = 0;
    for (const auto limit : limits) {
        const auto prefix = utf8::first_scalars(text, limit);
        check(prefix.data() == text.data() && prefix.size() >= previous && prefix.size() <= text.size());
        previous = prefix.size();
    }
    check(utf8::first_scalars(text, text.size()).size() == text.size());

    const auto trimmed = utf8::trim_white_space(text);
    check(trimmed.empty() ||
          (trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size()));
    check(utf8::trim_white_space(trimmed) == trimmed);
    return 0;
}
