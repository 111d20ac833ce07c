/*
 * Parses JSON text into a plain or an insertion-ordered tree through a depth-limited builder, and
 * checks trees that already exist against the nesting limit. Both parse functions run one
 * template, so they report failure alike: an error string in place of the tree. The check on a
 * finished tree keeps its own stack on the heap, so deep input costs no call stack.
 */
#include "kestrelon/usage/json_reader.hpp"

#include <utility>
#include <vector>

#include "json_builder.hpp"

namespace kestrelon::usage {

namespace {

using detail::DepthLimitedBuilder;
using detail::without_input_echo;

template <typename BasicJson>
std::expected<BasicJson, std::string> parse_with_depth_limit(std::string_view text) {
    BasicJson root;
    DepthLimitedBuilder<BasicJson> builder(root);
    try {
        if (BasicJson::sax_parse(text, &builder))
            return root;
    } catch (const typename BasicJson::exception& error) {
        return std::unexpected(without_input_echo(error.what()));
    }
    return std::unexpected(builder.problem());
}

}  // namespace

std::string too_deep_json_text() {
    return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text) {
    return parse_with_depth_limit<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json(std::string_view text) {
    return parse_with_depth_limit<nlohmann::ordered_json>(text);
}

bool within_json_depth(const nlohmann::json& value) {
    if (!value.is_structured())
        return true;
    // One entry per open container: the next child to look at and the end of its children.
    using Cursor = std::pair<nlohmann::json::const_iterator, nlohmann::json::const_iterator>;
    std::vector<Cursor> open;
    open.emplace_back(value.cbegin(), value.cend());
    while (!open.empty()) {
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        const nlohmann::json& child = *next;
        // Advance before the push below: emplace_back may reallocate `open` and leave `next` and
        // `end` dangling. `child` refers into the tree, so it stays valid.
        ++next;
        if (!child.is_structured())
            continue;
        // `open` holds the containers around this child. Were the limit 2, [[1]] would pass and
        // [[[]]] would fail at its innermost array, though that is empty.
        if (open.size() >= kMaxJsonDepth)
            return false;
        open.emplace_back(child.cbegin(), child.cend());
    }
    return true;
}

}  // namespace kestrelon::usage
