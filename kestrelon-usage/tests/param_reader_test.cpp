/*
 * Checks a reader that matches JSON parameters against a table of field rules, and the
 * descriptions of values that its error messages contain. A record may come as an object, matched
 * by key, or as an array, matched by position in the table. Success gives one optional value per
 * rule, in table order; failure gives one message, compared here word for word. The later tests
 * call the describing function directly, mostly for the way it writes floating-point numbers.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kestrelon/usage/param_reader.hpp"

using namespace kestrelon::usage;
using nlohmann::json;

namespace {

// A record shaped like the engine's notification parameters: two required texts around optional
// members, so both missing-field and array-length rules show.
constexpr std::array kFields{
    FieldRule{"webhookUrl", FieldType::String, Presence::Required},
    FieldRule{"enabled", FieldType::Boolean, Presence::Optional},
    FieldRule{"version", FieldType::U32, Presence::Optional},
    FieldRule{"interval", FieldType::U64, Presence::Nullable},
    FieldRule{"ids", FieldType::StringList, Presence::Optional},
};

// `params` is JSON text and `message` the complete expected error, not just its beginning.
struct FailureCase {
    const char* name;
    const char* params;
    const char* message;

    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class ParamReaderFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ParamReaderFailure, ReportsTheReadersText) {
    // The name passed here appears in messages about the record as a whole, as in "expected struct
    // Sample"; messages about a single member give the expected type instead.
    auto values = read_param_record(json::parse(GetParam().params), "Sample", kFields);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), GetParam().message);
}

// An integer outside the range is an invalid value, while a floating-point number is an invalid
// type, even 12.0, which is whole. 4294967296 is 2^32, one more than u32 holds. An empty object
// reports the missing field by name, but an empty array reports its length. `["u", "yes"]` is long
// enough, since the members after the first may be left out, so it fails on the type of its second
// element.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParamReaderFailure,
    testing::Values(
        FailureCase{"Null", "null", "invalid type: null, expected struct Sample"},
        FailureCase{"Text", R"("x")", R"(invalid type: string "x", expected struct Sample)"},
        FailureCase{"Integer", "7", "invalid type: integer `7`, expected struct Sample"},
        FailureCase{"Boolean", "false", "invalid type: boolean `false`, expected struct Sample"},
        FailureCase{"MissingRequired", "{}", "missing field `webhookUrl`"},
        FailureCase{"NullForText", R"({"webhookUrl": null})", "invalid type: null, expected a string"},
        FailureCase{"NumberForBoolean", R"({"webhookUrl": "u", "enabled": 1})",
                    "invalid type: integer `1`, expected a boolean"},
        FailureCase{"NegativeU32", R"({"webhookUrl": "u", "version": -1})",
                    "invalid value: integer `-1`, expected u32"},
        FailureCase{"TooLargeU32", R"({"webhookUrl": "u", "version": 4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        FailureCase{"FractionU64", R"({"webhookUrl": "u", "interval": 45.5})",
                    "invalid type: floating point `45.5`, expected u64"},
        FailureCase{"WholeFractionU64", R"({"webhookUrl": "u", "interval": 12.0})",
                    "invalid type: floating point `12.0`, expected u64"},
        FailureCase{"NegativeU64", R"({"webhookUrl": "u", "interval": -5})",
                    "invalid value: integer `-5`, expected u64"},
        FailureCase{"ObjectForList", R"({"webhookUrl": "u", "ids": {}})",
                    "invalid type: map, expected a sequence"},
        FailureCase{"NumberInList", R"({"webhookUrl": "u", "ids": ["a", 2]})",
                    "invalid type: integer `2`, expected a string"},
        FailureCase{"ListForText", R"({"webhookUrl": []})", "invalid type: sequence, expected a string"},
        FailureCase{"EscapedText", R"({"webhookUrl": "u", "enabled": "a\"b\n"})",
                    R"(invalid type: string "a\"b\n", expected a boolean)"},
        FailureCase{"EmptyArray", "[]", "invalid length 0, expected struct Sample with 5 elements"},
        FailureCase{"LongArray", R"(["u", true, 1, 2, [], 9])",
                    "invalid length 6, expected fewer elements in array"},
        FailureCase{"WrongTypeInArray", R"(["u", "yes"])",
                    R"(invalid type: string "yes", expected a boolean)"},
        FailureCase{"NullForOptionalInArray", R"(["u", null])", "invalid type: null, expected a boolean"}),
    [](const auto& row) { return std::string(row.param.name); });

// Results are found by position in `kFields`, not by key, so reordering that table changes what
// each index below means. The unknown key "other" is passed over without an error.
TEST(ParamReader, TakesMembersByKeyAndIgnoresOthers) {
    auto values = read_param_record(
        json::parse(R"({"webhookUrl": "u", "other": 1, "interval": null, "ids": ["a"]})"), "Sample", kFields);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ((*values)[0], json("u"));
    EXPECT_EQ((*values)[1], std::nullopt);
    EXPECT_EQ((*values)[3], std::nullopt);  // null counts as absent for a nullable member
    EXPECT_EQ((*values)[4], json::array({"a"}));
}

// Three elements stand for the first three rules, and the two left out come back empty. 4294967295
// is the largest value u32 holds, the accepted neighbour of the refused 4294967296.
TEST(ParamReader, TakesArraysInDeclarationOrderWithTrailingOptionalsLeftOut) {
    auto values = read_param_record(json::parse(R"(["u", true, 4294967295])"), "Sample", kFields);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ((*values)[1], json(true));
    EXPECT_EQ((*values)[2]->get<std::uint64_t>(), 4294967295u);
    EXPECT_EQ((*values)[3], std::nullopt);
}

TEST(ParamReader, NamesOneElementInTheSingular) {
    // A table with a single rule is needed to reach the "1 element" wording; `kFields` gives "5
    // elements".
    constexpr std::array kOne{FieldRule{"batchId", FieldType::String, Presence::Required}};
    auto values = read_param_record(json::array(), "TurnMetricAckParams", kOne);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), "invalid length 0, expected struct TurnMetricAckParams with 1 element");
}

TEST(DescribeJsonValue, NamesEveryKindOfValue) {
    // The exponent makes the parser store a double, so the number is described as floating point
    // and gets a decimal point although it is whole.
    EXPECT_EQ(describe_json_value(json::parse("1e3")), "floating point `1000.0`");
    EXPECT_EQ(describe_json_value(json::parse("0.1")), "floating point `0.1`");
    // This is the largest unsigned 64-bit value, so it is still an integer; one more would be
    // parsed as a double.
    EXPECT_EQ(describe_json_value(json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(describe_json_value(json::parse("[1]")), "sequence");
    EXPECT_EQ(describe_json_value(json::parse("{}")), "map");
    EXPECT_EQ(describe_json_value(json::parse("true")), "boolean `true`");
}

// One number as JSON text, with the digits expected between the backquotes of the description.
struct FloatCase {
    const char* name;
    const char* json_text;
    const char* description;

    friend void PrintTo(const FloatCase& row, std::ostream* out) { *out << row.name; }
};

class DescribeFloat : public testing::TestWithParam<FloatCase> {};

// A fraction is written with the shortest digits that read back as the same number, never with an
// exponent, zero-padded when the number is large, and always with a decimal point.
TEST_P(DescribeFloat, WritesShortestDigitsWithoutAnExponent) {
    EXPECT_EQ(describe_json_value(json::parse(GetParam().json_text)),
              std::string("floating point `") + GetParam().description + "`");
}

// Integers too big for 64 bits are parsed as doubles and lose digits: 18446744073709551616 needs
// just the 17 digits 18446744073709552 to be identified, and three zeros fill it up to its 20
// places. Small numbers are padded after the point instead, so -2.5e-5 becomes -0.000025. The
// largest double takes 17 digits and 292 zeros.
INSTANTIATE_TEST_SUITE_P(
    Rows, DescribeFloat,
    testing::Values(
        FloatCase{"Tenth", "0.1", "0.1"}, FloatCase{"WholeFraction", "12.0", "12.0"},
        FloatCase{"Large", "1e20", "100000000000000000000.0"},
        // The nearest double to 1e23 is 99999999999999991611392; the shortest digits
        // that identify it are 1 followed by zeros.
        FloatCase{"LargeInexact", "1e23", "100000000000000000000000.0"},
        FloatCase{"IntegerBeyondU64", "18446744073709551616", "18446744073709552000.0"},
        FloatCase{"IntegerBelowI64", "-9223372036854775809", "-9223372036854776000.0"},
        FloatCase{"Small", "1e-7", "0.0000001"}, FloatCase{"SmallWithDigits", "-2.5e-5", "-0.000025"},
        FloatCase{"NegativeZero", "-0.0", "-0.0"}, FloatCase{"Mixed", "123456789.125", "123456789.125"},
        FloatCase{"Largest", "1.7976931348623157e308",
                  "17976931348623157"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "0000000000000000000000000.0"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DescribeJsonValue, EscapesControlCharactersInTexts) {
    // C0 and C1 controls and DEL are escaped; letters beyond ASCII and the single quote are not.
    EXPECT_EQ(describe_json_value(json::parse(R"("a\u0000\u001b\u007f\u0085\u009f\u00e9\u00a9'")")),
              "string \"a\\0\\u{1b}\\u{7f}\\u{85}\\u{9f}\u00e9\u00a9'\"");
}

}  // namespace
