// Outside JSON through the one depth-limited reader, held against nlohmann's own parser without a
// limit: the reader must accept exactly the texts that parser accepts and that nest no deeper than
// the limit, build the same value from them, refuse deeper ones with its own text, and never quote
// the input in a failure (the input may hold a token).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/usage/json_reader.hpp"

using kestrelon::fuzz::check;

namespace {

using nlohmann::json;

// How many containers deep the value goes (0 for a scalar), without recursion.
std::size_t nesting(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, above] = pending.back();
        pending.pop_back();
        if (!current->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *current)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kestrelon::fuzz::as_text(data, size);
    const auto read = kestrelon::usage::parse_outside_json(text);
    const auto ordered = kestrelon::usage::parse_outside_ordered_json(text);
    check(read.has_value() == ordered.has_value());
    if (!read)
        check(!read.error().empty() && read.error().find("last read") == std::string::npos);

    const auto unlimited = kestrelon::fuzz::parse_json(text);
    if (!unlimited) {
        check(!read);
        return 0;
    }
    const bool within = nesting(*unlimited) <= kestrelon::usage::kMaxJsonDepth;
    check(kestrelon::usage::within_json_depth(*unlimited) == within);
    if (!within) {
        check(!read && read.error() == kestrelon::usage::too_deep_json_text());
        return 0;
    }
    check(read.has_value());
    check(*read == *unlimited);
    check(kestrelon::usage::within_json_depth(*read));
    return 0;
}
