// Release version texts: the input's first line and the rest are read as two versions, and their
// order must be a real order (each compares equal to itself, and the two directions agree).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/app_update/update_version.hpp"

using namespace kestrelon::app_update;

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kestrelon::fuzz::as_text(data, size);
    const auto line_feed = text.find('\n');
    const auto left = parse_update_version(text.substr(0, line_feed));
    if (!left)
        return 0;
    if (compare_precedence(*left, *left) != std::strong_ordering::equal)
        std::abort();
    if (line_feed == std::string_view::npos)
        return 0;
    const auto right = parse_update_version(text.substr(line_feed + 1));
    if (!right)
        return 0;
    if (compare_precedence(*left, *right) != reversed(compare_precedence(*right, *left)))
        std::abort();
    if (is_newer_release(*left, *right) && is_newer_release(*right, *left))
        std::abort();
    return 0;
}
