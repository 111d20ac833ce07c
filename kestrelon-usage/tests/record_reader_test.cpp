/*
 * Tests the strict reading of a JSON record against a table of field rules. One group feeds faulty
 * texts to the plain reader and compares the complete error message, position included; the other
 * reads into a struct and looks at both the filled members and the returned document. Both groups
 * use the same policy and equivalent rules, so the failure rows also describe what the struct
 * reader's fields accept. Duplicate keys are refused while parsing, and types and missing fields
 * are judged afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/usage/record_reader.hpp"

using namespace kestrelon::usage;
using nlohmann::json;

namespace {

// A settings-like record: a required text, optional members of each kind and a map whose entries
// are records of their own.
constexpr std::array kGroupFields{FieldRule{"url", FieldType::String, Presence::Required}};
constexpr RecordTable kGroup{"Group", kGroupFields};
// Optional and Nullable members may both be left out, but only a Nullable one may be null:
// "enabled":null is an error, while "interval":null is accepted. The last rule points to kGroup,
// which is applied to every entry of the map.
constexpr std::array kFields{
    FieldRule{"name", FieldType::String, Presence::Required},
    FieldRule{"enabled", FieldType::Boolean, Presence::Optional},
    FieldRule{"interval", FieldType::U64, Presence::Nullable},
    FieldRule{"ids", FieldType::StringList, Presence::Optional},
    FieldRule{"groups", FieldType::Map, Presence::Optional, nullptr, &kGroup},
};
// The name appears in messages, as in "expected struct Sample". AsGiven makes the first wrong
// member in the text the one that is reported.
const RecordPolicy kStrict{"Sample", RecordShape::Object, CheckOrder::AsGiven};

// The text is an owned string because the TooDeep row assembles its input at run time.
struct StrictCase {
    const char* name;
    std::string text;
    std::string message;

    friend void PrintTo(const StrictCase& row, std::ostream* out) { *out << row.name; }
};

class StrictRecordFailure : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictRecordFailure, ReportsTheFirstProblemWithItsPlace) {
    auto read = read_strict_record(GetParam().text, kStrict, kFields);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().message);
}

// Columns count from 1 and mark where the reader stood. For a duplicate or a wrong type that is
// the closing quote of the key: in {"name":"a","name":"b"} the second key ends at column 18. For a
// missing field it is the closing brace of the object lacking it, column 16 in {"enabled":true}.
// DuplicateAfterWrongType reports column 30 although the bad type comes earlier, as duplicates are
// found first. In TooDeep, 16 characters precede the brackets, so column 528 is the 512th bracket.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrictRecordFailure,
    testing::Values(
        StrictCase{"DuplicateKey", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        // The second key is refused before the parser meets the broken value behind it.
        StrictCase{"DuplicateBeforeItsValue", R"({"name":"a","name": nonsense)",
                   "duplicate field `name` at line 1 column 18"},
        StrictCase{"DuplicateAfterWrongType", R"({"enabled":1,"name":"a","name":"b"})",
                   "duplicate field `name` at line 1 column 30"},
        StrictCase{"DuplicateInsideMapEntry", R"({"name":"a","groups":{"g":{"url":"u","url":"v"}}})",
                   "duplicate field `url` at line 1 column 42"},
        StrictCase{"TrailingText", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        StrictCase{"SecondValue", "{\"name\":\"a\"}\n{}", "trailing characters at line 2 column 1"},
        StrictCase{"WrongTypeOnSecondLine", "{\n  \"name\": 5\n}",
                   "invalid type: integer `5`, expected a string at line 2 column 8"},
        // Members are checked in the order of the text, not in the order of their names.
        StrictCase{"FirstWrongTypeInTextOrder", R"({"name":7,"enabled":"x"})",
                   "invalid type: integer `7`, expected a string at line 1 column 7"},
        StrictCase{"NullForOptional", R"({"name":"a","enabled":null})",
                   "invalid type: null, expected a boolean at line 1 column 21"},
        StrictCase{"WrongTypeInMapEntry", R"({"name":"a","groups":{"g":{"url":5}}})",
                   "invalid type: integer `5`, expected a string at line 1 column 32"},
        StrictCase{"MissingRequired", R"({"enabled":true})", "missing field `name` at line 1 column 16"},
        StrictCase{"MissingInMapEntry", R"({"name":"a","groups":{"g":{}}})",
                   "missing field `url` at line 1 column 28"},
        StrictCase{"TopLevelArray", "[]", "invalid type: sequence, expected struct Sample at line 1 column 2"},
        StrictCase{"NotJson", R"({"name":tru})",
                   "syntax error while parsing value - invalid literal at line 1 column 12"},
        StrictCase{"Empty", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', "
                                "or a literal at line 1 column 0"},
        StrictCase{"ByteOrderMark", "\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        StrictCase{"TooDeep", R"({"name":"a","x":)" + std::string(600, '[') + std::string(600, ']') + "}",
                   too_deep_json_text() + " at line 1 column 528"}),
    [](const auto& row) { return std::string(row.param.name); });

// The initial values 30 and "kept" are markers: finding them after a read proves that the reader
// left the member alone.
struct Settings {
    std::string name;
    std::optional<bool> enabled;
    std::optional<std::uint64_t> interval = 30;
    std::vector<std::string> ids{"kept"};
};

// The groups rule has no struct member to fill, so its entries are still checked against kGroup
// but can be read only from the returned document.
const std::array<Field<Settings>, 5> kSettingsFields{
    Field<Settings>{"name", FieldType::String, Presence::Required, &Settings::name},
    Field<Settings>{"enabled", FieldType::Boolean, Presence::Optional, &Settings::enabled},
    Field<Settings>{"interval", FieldType::U64, Presence::Nullable, &Settings::interval},
    Field<Settings>{"ids", FieldType::StringList, Presence::Optional, &Settings::ids},
    Field<Settings>{"groups", FieldType::Map, Presence::Optional, {}, &kGroup},
};

TEST(StrictRecord, SkipsUnknownKeysAsOftenAsTheyComeAndKeepsDefaults) {
    // Whitespace around the object is allowed, unlike other trailing text. The "name":1 inside x
    // raises no error, since values under unknown keys are not checked against the rules.
    auto read = read_strict_record_into<Settings>(
        " {\"x\":1,\"name\":\"n\",\"x\":[{\"name\":1}],\"enabled\":false,\"groups\":{\"g\":{\"url\":\"a\"},"
        "\"g\":{\"url\":\"b\",\"other\":0}}}\r\n\t",
        kStrict, kSettingsFields);
    ASSERT_TRUE(read) << read.error();
    const auto& [settings, document] = *read;
    EXPECT_EQ(settings.name, "n");
    EXPECT_EQ(settings.enabled, false);
    EXPECT_EQ(settings.interval, 30u);
    EXPECT_EQ(settings.ids, std::vector<std::string>{"kept"});
    // An entry key given twice in a map keeps the later entry, and so does an unknown key.
    EXPECT_EQ(document.at("groups").at("g").at("url"), "b");
    EXPECT_EQ(document.at("x"), json::parse(R"([{"name":1}])"));
}

TEST(StrictRecord, NullForANullableMemberLeavesItsDefault) {
    auto read = read_strict_record_into<Settings>(R"({"name":"n","interval":null})", kStrict, kSettingsFields);
    ASSERT_TRUE(read) << read.error();
    // Null does not clear the optional: the value stays 30 instead of becoming empty.
    EXPECT_EQ(read->first.interval, 30u);
}

}  // namespace
