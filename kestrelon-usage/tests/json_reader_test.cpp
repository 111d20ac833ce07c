/*
 * Checks the two readers for JSON from outside, one sorting object members and one keeping their
 * order, and the depth check for values already built. All share a limit of 512 levels. Text rows
 * go through both readers, which must agree on the value or on the error; depth rows build their
 * value while the test runs. The helpers make nested text or values of a given depth, so rows can
 * sit exactly at the limit and one past it.
 */
#include "kestrelon/usage/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace kestrelon::usage {
namespace {

using nlohmann::json;

const std::string kTooDeep = "JSON nested deeper than 512 levels";

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The innermost empty array counts as a level: depth 3 gives `[[[]]]`.
std::string nested_arrays_text(std::size_t depth) {
    return repeated("[", depth) + repeated("]", depth);
}

// Depth 2 gives `{"k":{"k":null}}`. The null at the centre is a scalar and adds no level, so 512
// here is still within the limit.
std::string nested_objects_text(std::size_t depth) {
    return repeated(R"({"k":)", depth) + "null" + repeated("}", depth);
}

// Built by wrapping, so building it recurses no more than reading it may.
json nested_arrays(std::size_t depth) {
    json value = json::array();
    // Counting starts at 1 because the empty array above is already the first level.
    for (std::size_t level = 1; level < depth; ++level) {
        json outer = json::array();
        // Moving keeps each step at constant cost; a copy would walk every level built so far,
        // recursing as it went.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

json nested_objects(std::size_t depth) {
    json value = json::object();
    for (std::size_t level = 1; level < depth; ++level) {
        json outer = json::object();
        outer["k"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

// One input text with its expected outcome, run through both readers.
struct ReadRow {
    const char* name;
    std::string text;
    // Only the beginning of the message is compared, so a row can stop at the parser's error code
    // and leave its wording open.
    std::optional<std::string> error_start;  // nothing: the text is read
    std::string never_in_error = {};         // a piece of the input the error must not quote

    // GoogleTest finds this by argument-dependent lookup and prints the row's name, not its text,
    // which may be 200,000 characters long.
    friend void PrintTo(const ReadRow& row, std::ostream* out) { *out << row.name; }
};

class OutsideJson : public testing::TestWithParam<ReadRow> {};

TEST_P(OutsideJson, IsReadOrRefusedAsTheRowSays) {
    const auto& row = GetParam();
    auto value = parse_outside_json(row.text);
    auto ordered = parse_outside_ordered_json(row.text);
    if (!row.error_start) {
        ASSERT_TRUE(value) << value.error();
        ASSERT_TRUE(ordered) << ordered.error();
        // The library's own parser is the yardstick for accepted text. The ordered value has
        // another type, so it is dumped and parsed again before it is compared.
        EXPECT_EQ(*value, json::parse(row.text));
        EXPECT_EQ(*value, json::parse(ordered->dump()));
        return;
    }
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().starts_with(*row.error_start)) << value.error();
    if (!row.never_in_error.empty()) {
        // Input can carry credentials, as the row with a cut-off token shows, so the message must
        // not repeat the piece of text it failed on.
        EXPECT_EQ(value.error().find(row.never_in_error), std::string::npos) << value.error();
    }
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error(), value.error());
}

// The depth rows test the boundary from both sides. In `DeepMemberAfterShallowOnes` the outer
// object adds one level to 512 arrays, which makes 513. The unclosed rows expect the depth error,
// not a syntax error, so the limit has to act before the end of the text is reached.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutsideJson,
    testing::Values(
        ReadRow{"Scalar", "42", std::nullopt},
        ReadRow{"ObjectWithArrays", R"( {"a": [1, -2, 3.5, "x\u00e9", true, null], "b": {}} )", std::nullopt},
        ReadRow{"ArraysAtTheLimit", nested_arrays_text(512), std::nullopt},
        ReadRow{"ObjectsAtTheLimit", nested_objects_text(512), std::nullopt},
        ReadRow{"ArraysOneLevelTooDeep", nested_arrays_text(513), kTooDeep},
        ReadRow{"ObjectsOneLevelTooDeep", nested_objects_text(513), kTooDeep},
        ReadRow{"ArraysHundredThousandDeep", nested_arrays_text(100'000), kTooDeep},
        ReadRow{"ObjectsHundredThousandDeep", nested_objects_text(100'000), kTooDeep},
        ReadRow{"MixedContainersHundredThousandDeep", repeated(R"([{"k":)", 50'000), kTooDeep},
        ReadRow{"UnclosedHundredThousandDeep", repeated("[", 100'000), kTooDeep},
        ReadRow{"DeepMemberAfterShallowOnes", R"({"a":1,"b":)" + nested_arrays_text(512) + "}", kTooDeep},
        ReadRow{"LineCutInsideAToken", R"({"authToken":"eyJhbGciOi-secret-part)",
                "[json.exception.parse_error.101] parse error at line 1, column 37: syntax error while "
                "parsing value - invalid string: missing closing quote",
                "secret-part"},
        ReadRow{"LiteralCutShort", R"({"a":tru)", "[json.exception.parse_error.101]", "tru"},
        ReadRow{"NumberTooLarge", "[1e999999]", "[json.exception.out_of_range.406] number overflow",
                "999999"},
        ReadRow{"StringThatIsNotUtf8", "[\"ab\xff\"]", "[json.exception.parse_error.101]", "ab"},
        ReadRow{"TrailingText", "{} trailing", "[json.exception.parse_error.101]", "trailing"},
        ReadRow{"Empty", "", "[json.exception.parse_error.101]"}),
    [](const auto& row) { return std::string(row.param.name); });

// A repeated key keeps its first place but takes its last value: "b" stays in front of "a" and
// becomes 4. The sorting reader gives the same values with the keys in alphabetical order at both
// levels.
TEST(OutsideJson, OrderedReadingKeepsMemberOrderAndTheLastOfDuplicateKeys) {
    const std::string text = R"({"b":1,"a":{"d":2,"c":3},"b":4})";
    auto ordered = parse_outside_ordered_json(text);
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(ordered->dump(), R"({"b":4,"a":{"d":2,"c":3}})");
    auto sorted = parse_outside_json(text);
    ASSERT_TRUE(sorted) << sorted.error();
    EXPECT_EQ(sorted->dump(), R"({"a":{"c":3,"d":2},"b":4})");
}

// The value is built when the row runs: copying a deep value would recurse once per level.
struct DepthRow {
    const char* name;
    std::function<json()> build;
    bool within;

    friend void PrintTo(const DepthRow& row, std::ostream* out) { *out << row.name; }
};

class JsonDepth : public testing::TestWithParam<DepthRow> {};

TEST_P(JsonDepth, IsJudgedAsTheRowSays) {
    EXPECT_EQ(within_json_depth(GetParam().build()), GetParam().within);
}

// Each element is a one-number array, so the value is two levels deep however large `count` is. It
// shows that depth is judged, not size.
json wide_array(std::size_t count) {
    json value = json::array();
    for (std::size_t i = 0; i < count; ++i)
        value.push_back(json::array({i}));
    return value;
}

// Object keys are sorted, so "z" comes after the shallow "a" and "b", and a check that stopped at
// the first members would miss it. The object itself is one level: 511 nested arrays under "z"
// reach 512 and pass, 512 make 513 and fail.
json with_member(std::string key, json member) {
    json value = json{{"a", 1}, {"b", json::array({1, 2})}};
    value[std::move(key)] = std::move(member);
    return value;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JsonDepth,
    testing::Values(
        DepthRow{"Scalar", [] { return json("text"); }, true},
        DepthRow{"EmptyObject", [] { return json::object(); }, true},
        DepthRow{"ArraysAtTheLimit", [] { return nested_arrays(512); }, true},
        DepthRow{"ObjectsAtTheLimit", [] { return nested_objects(512); }, true},
        DepthRow{"ArraysOneLevelTooDeep", [] { return nested_arrays(513); }, false},
        DepthRow{"ObjectsOneLevelTooDeep", [] { return nested_objects(513); }, false},
        DepthRow{"ArraysHundredThousandDeep", [] { return nested_arrays(100'000); }, false},
        DepthRow{"ObjectsHundredThousandDeep", [] { return nested_objects(100'000); }, false},
        DepthRow{"WideButShallow", [] { return wide_array(10'000); }, true},
        DepthRow{"DeepMemberAfterShallowOnes", [] { return with_member("z", nested_arrays(512)); }, false},
        DepthRow{"LimitReachedInALaterMember", [] { return with_member("z", nested_arrays(511)); }, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::usage
