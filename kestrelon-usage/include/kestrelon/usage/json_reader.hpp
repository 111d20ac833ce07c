#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// How deep JSON from outside the process may nest. Real replies and files stay far below it; a
// deeper text is refused before anything walks it recursively (copies, dumps, comparisons).
inline constexpr std::size_t kMaxJsonDepth = 512;

// The refusal of input nested deeper than kMaxJsonDepth: "JSON nested deeper than 512 levels".
std::string too_deep_json_text();

// The one reader for JSON that comes from outside the process: child output, HTTP bodies, files
// and page parameters. It parses without recursion and refuses input nested deeper than
// kMaxJsonDepth with "JSON nested deeper than 512 levels". Other failures carry the JSON library's
// message without the part that quotes the input, which may hold a secret.
std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text);

// The same for files whose member order must be kept when they are written back.
std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json(std::string_view text);

// True when `value` nests no deeper than kMaxJsonDepth, checked without recursion. For values that
// were built in the process from outside parts (engine parameters arrive already parsed).
bool within_json_depth(const nlohmann::json& value);

}  // namespace kestrelon::usage
