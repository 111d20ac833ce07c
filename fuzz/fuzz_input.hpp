#pragma once

// What every harness does with the fuzzer's bytes before handing them to the code under test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/usage/json_skim.hpp"

namespace kestrelon::fuzz {

// A property the harness checks: when it does not hold, the fuzzer stops and keeps the input.
inline void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as one JSON value, or nothing when it is not JSON. There is deliberately no limit on
// nesting here: outside input reaches our readers as deep as a peer cares to make it, and whatever
// limit applies must be the code's own, so that is what gets tried. nlohmann parses and destroys
// without recursion, so this step alone survives any depth. Targets whose input only ever arrives
// through the depth-limited reader (app-server replies) use that reader instead, as the code does.
inline std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// A log line the skim steps over whole (long strings a block at a time) must be one the outside
// reader takes as well: the skim never takes what the reader refuses.
inline void check_skim_takes_only_what_the_reader_takes(std::string_view line) {
    usage::JsonSkim skim(line);
    skim.skip();
    if (skim.finish())
        check(usage::parse_outside_json(line).has_value());
}

}  // namespace kestrelon::fuzz
