/*
 * Holds a forward-only skim of JSON text against the outside reader, which acts as the reference.
 * The skim may decline a text the reader would take, but what it accepts must give the same value.
 * A caller peeks or enters, takes or skips one value at a time, and asks `finish` at the end
 * whether the whole text was good. The tests cover this by rebuilding whole values, by skipping
 * them, and by calling single steps. Long strings get sweeps of their own, which shift the awkward
 * bytes through many positions.
 */
#include "kestrelon/usage/json_skim.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::usage {
namespace {

using nlohmann::json;

// Builds the whole value back from a skim, so the skim can be held against the outside reader.
std::optional<json> rebuild(JsonSkim& skim) {
    // Each branch consumes the one value that `peek` announced, so on return the skim stands just
    // behind it, ready for the next key or element.
    switch (skim.peek()) {
        case JsonSkim::Kind::Object: {
            skim.enter_object();
            json object = json::object();
            while (auto key = skim.next_key()) {
                // The name is copied before the nested call moves the skim on, so it does not
                // depend on what the skim does meanwhile.
                const std::string name(*key);
                auto value = rebuild(skim);
                if (!value)
                    return std::nullopt;
                // Assigning by key lets a later duplicate overwrite an earlier one:
                // `{"a":1,"a":"two"}` ends with "two", as the reader has it.
                object[name] = std::move(*value);
            }
            return object;
        }
        case JsonSkim::Kind::Array: {
            skim.enter_array();
            json array = json::array();
            // A false here may mean the closing bracket or a skim that has stopped, and the loop
            // cannot tell which. The array may therefore be partial until `finish` confirms the
            // text.
            while (skim.next_element()) {
                auto value = rebuild(skim);
                if (!value)
                    return std::nullopt;
                array.push_back(std::move(*value));
            }
            return array;
        }
        case JsonSkim::Kind::String:
            return skim.take_text();
        case JsonSkim::Kind::Number:
            return skim.take_number();
        case JsonSkim::Kind::Boolean:
            // `take_true` also answers false for a value that is not a boolean, so its result
            // stands for the literal only because `peek` has named the kind.
            return skim.take_true();
        case JsonSkim::Kind::Null:
            // Null carries no content to take, so it is stepped over and the value is made here.
            skim.skip();
            return json(nullptr);
        case JsonSkim::Kind::None:
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether the skim took the text whole, and what it built from it.
std::optional<json> skim_whole(std::string_view text) {
    JsonSkim skim(text);
    auto value = rebuild(skim);
    // `finish` is asked before the value is handed out, because `rebuild` can return a value
    // although text follows it, as in `{"a":1} x`.
    if (!skim.finish())
        return std::nullopt;
    return value;
}

// Goes over the same text without building anything. Its verdict must match that of `skim_whole`,
// or skipping a member would accept text that reading it refuses.
bool skips_whole(std::string_view text) {
    JsonSkim skim(text);
    skim.skip();
    return skim.finish();
}

// `LeavesToTheReader` means that the skim gives no answer, not that the text is invalid: a text
// with a byte order mark belongs here although the reader takes it.
enum class Skim { Takes, LeavesToTheReader };

struct Case {
    const char* name;
    std::string text;
    Skim expected;
    friend void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }
};

class JsonSkimAgainstReader : public testing::TestWithParam<Case> {};

// Whatever the skim takes, the outside reader takes too and reads as the same value, with the same
// number types; whatever the reader refuses, the skim never takes.
TEST_P(JsonSkimAgainstReader, TakesOnlyWhatTheReaderTakesAndReadsItTheSame) {
    const Case& row = GetParam();
    const auto parsed = parse_outside_json(row.text);
    const auto skimmed = skim_whole(row.text);
    EXPECT_EQ(skimmed.has_value(), row.expected == Skim::Takes);
    EXPECT_EQ(skips_whole(row.text), skimmed.has_value());
    // Nothing is asserted about the reader for a declined text, since it may take it or refuse it.
    if (!skimmed)
        return;
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*skimmed, *parsed);
    // Equality in nlohmann::json holds between 1 and 1.0, so the dumps are compared too: they
    // differ when one side holds an integer and the other a double.
    EXPECT_EQ(skimmed->dump(), parsed->dump());
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The number rows sit on the edges of the 64-bit types: 18446744073709551615 is the largest
// unsigned value and -9223372036854775808 the smallest signed one, and one step past either the
// reader switches to a double. Plain digits are taken as long as a double can hold them, so 300
// nines pass and 400 do not. `NulAfterTheValue` gives its length explicitly, because a string
// built from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonSkimAgainstReader,
    testing::Values(
        Case{"PlainObject", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", Skim::Takes},
        Case{"WhiteSpaceAndCarriageReturn", " {\t\"a\" :\n[ 1 , 2 ] }\r", Skim::Takes},
        Case{"EmptyContainers", R"({"a":{},"b":[],"c":[{}]})", Skim::Takes},
        Case{"DuplicateKeysKeepTheLast", R"({"a":1,"a":"two"})", Skim::Takes},
        Case{"SimpleEscapes", R"(["\"\\\/\b\f\n\r\t"])", Skim::Takes},
        Case{"EscapedKey", R"({"typ\u0065":"user"})", Skim::Takes},
        Case{"UnicodeEscapes", R"(["\u00e9\u20ac\ud83d\ude00\u0000"])", Skim::Takes},
        Case{"RawUtf8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", Skim::Takes},
        Case{"LoneHighSurrogate", R"(["\ud83d"])", Skim::LeavesToTheReader},
        Case{"LoneLowSurrogate", R"(["\ude00"])", Skim::LeavesToTheReader},
        Case{"HighSurrogateThenText", R"(["\ud83dx"])", Skim::LeavesToTheReader},
        Case{"ShortUnicodeEscape", R"(["\u12"])", Skim::LeavesToTheReader},
        Case{"UnknownEscape", R"(["\a"])", Skim::LeavesToTheReader},
        Case{"RawControlCharacter", "[\"a\tb\"]", Skim::LeavesToTheReader},
        Case{"InvalidUtf8", "[\"\xC0\xAF\"]", Skim::LeavesToTheReader},
        Case{"CutUtf8", "[\"\xE2\x82\"]", Skim::LeavesToTheReader},
        Case{"NumberTypes", "[0,-0,7,-7,1.5,-0.25,18446744073709551615,-9223372036854775808]", Skim::Takes},
        Case{"IntegersBeyond64Bits", "[18446744073709551616,-9223372036854775809]", Skim::Takes},
        Case{"Exponents", "[1e3,2E-2,-3.5e+10,1e308]", Skim::Takes},
        Case{"LongPlainNumber", "[" + std::string(300, '9') + "]", Skim::Takes},
        Case{"NumberBeyondTheDouble", "[1e400]", Skim::LeavesToTheReader},
        Case{"IntegerBeyondTheDouble", "[" + std::string(400, '9') + "]", Skim::LeavesToTheReader},
        Case{"LeadingZero", "[01]", Skim::LeavesToTheReader},
        Case{"BareMinus", "[-]", Skim::LeavesToTheReader},
        Case{"FractionWithoutDigits", "[1.]", Skim::LeavesToTheReader},
        Case{"ExponentWithoutDigits", "[1e]", Skim::LeavesToTheReader},
        Case{"LeadingPlus", "[+1]", Skim::LeavesToTheReader},
        Case{"TrailingCommaInObject", R"({"a":1,})", Skim::LeavesToTheReader},
        Case{"TrailingCommaInArray", "[1,]", Skim::LeavesToTheReader},
        Case{"MissingColon", R"({"a" 1})", Skim::LeavesToTheReader},
        Case{"UnquotedKey", "{a:1}", Skim::LeavesToTheReader},
        Case{"MisspelledLiteral", "[tru]", Skim::LeavesToTheReader},
        Case{"MismatchedBrackets", R"({"a":[1}])", Skim::LeavesToTheReader},
        Case{"TextAfterTheValue", R"({"a":1} x)", Skim::LeavesToTheReader},
        Case{"CutOff", R"({"a":"b)", Skim::LeavesToTheReader}, Case{"Empty", "", Skim::LeavesToTheReader},
        Case{"OnlyWhiteSpace", "  ", Skim::LeavesToTheReader},
        // The reader takes these; the skim leaves them to it.
        Case{"ByteOrderMark", "\xEF\xBB\xBF{}", Skim::LeavesToTheReader},
        Case{"NulAfterTheValue", std::string("{}\0x", 4), Skim::LeavesToTheReader},
        Case{"DeepestTheReaderTakes", nested(kMaxJsonDepth), Skim::Takes},
        Case{"DeeperThanTheReaderTakes", nested(kMaxJsonDepth + 1), Skim::LeavesToTheReader}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Long strings are scanned many bytes a step; a byte that ends a plain run is found at whichever
// place of a step it falls, and a string that ends just short of or at a step's end still ends there.
TEST(JsonSkim, FindsWhatEndsAPlainRunAtEveryPlaceOfALongString) {
    // The first five ends are valid inside a string and the next two are not; the empty one leaves
    // a plain run that goes straight to the closing quote.
    const std::pair<const char*, std::string> kEnds[] = {{"EscapedQuote", "\\\""},
                                                         {"Escape", "\\n"},
                                                         {"UnicodeEscape", "\\u00e9"},
                                                         {"TwoByteCharacter", "\xC3\xA9"},
                                                         {"ThreeByteCharacter", "\xE2\x82\xAC"},
                                                         {"RawControlCharacter", "\t"},
                                                         {"InvalidUtf8", "\xC0\xAF"},
                                                         {"NothingMore", ""}};
    for (const auto& [name, end] : kEnds) {
        for (std::size_t before = 0; before <= 40; ++before) {
            // The tail length cycles from 0 to 18 while the lead grows, so the closing quote moves
            // as well: 18 leading bytes get a tail of 18, 19 get none and 20 get one.
            const std::string text =
                "[\"" + std::string(before, 'a') + end + std::string(before % 19, 'b') + "\"]";
            SCOPED_TRACE(std::string(name) + " after " + std::to_string(before) + " bytes");
            const auto parsed = parse_outside_json(text);
            const auto skimmed = skim_whole(text);
            EXPECT_EQ(skips_whole(text), skimmed.has_value());
            // Unlike in the table above, both sides must agree here on refusal too, as none of
            // these texts is one the skim may decline while the reader takes it.
            ASSERT_EQ(skimmed.has_value(), parsed.has_value());
            if (skimmed) {
                EXPECT_EQ(*skimmed, *parsed);
            }
        }
    }
}

// A string stepped over goes 64 bytes a block: a run of backslashes and what follows it read the
// same at every place of a block and across two, the string ending where the reader ends it, and
// what a block cannot take (a \u escape, an unknown escape, a control character, UTF-8) left to the
// byte-wise scan at that place.
TEST(JsonSkim, StepsOverLongStringsByBlocksAsTheReaderReadsThem) {
    // Each piece follows a run of backslashes, and whether it is escaped depends on the run's
    // parity. "n" is a plain letter after two backslashes and a line feed after one; "a" is fine
    // after an even run and an unknown escape after an odd one.
    const std::pair<const char*, std::string> kAfterRuns[] = {{"Quote", "\""},
                                                              {"Letter", "n"},
                                                              {"Slash", "/"},
                                                              {"UnicodeEscape", "u00e9"},
                                                              {"UnknownEscape", "a"},
                                                              {"RawControlCharacter", "\t"},
                                                              {"TwoByteCharacter", "\xC3\xA9"},
                                                              {"InvalidUtf8", "\xC0\xAF"}};
    for (const auto& [name, after] : kAfterRuns) {
        for (std::size_t run = 0; run <= 4; ++run) {
            // Up to 140 leading bytes carry the run across the ends of the first two blocks, at 64
            // and 128. The tail reaches 66 bytes, so what follows the run can itself be longer
            // than a block.
            for (std::size_t before = 0; before <= 140; ++before) {
                const std::string text = "[\"" + std::string(before, 'a') + std::string(run, '\\') + after +
                                         std::string(before % 67, 'b') + "\",7]";
                SCOPED_TRACE(std::string(name) + " after " + std::to_string(run) + " backslashes at " +
                             std::to_string(before));
                const auto parsed = parse_outside_json(text);
                // With the quote after one backslash the string goes on; after two it closes
                // there, the rest is no longer valid JSON, and both must refuse it.
                EXPECT_EQ(skips_whole(text), parsed.has_value());
                if (!parsed)
                    continue;
                // A good verdict alone does not show where the string ended. Skipping it step by
                // step and then finding 7 as the next element does.
                JsonSkim skim(text);
                ASSERT_TRUE(skim.enter_array());
                ASSERT_TRUE(skim.next_element());
                skim.skip();
                ASSERT_TRUE(skim.next_element());
                EXPECT_EQ(skim.take_number(), json(7));
            }
        }
    }
}

TEST(JsonSkim, StepsOverDeepNestingWithoutRecursing) {
    // A million levels are far past `kMaxJsonDepth`, so the skim has to give up on "b", and it
    // must do so without using a stack frame per level.
    const std::string deep = R"({"a":1,"b":)" + nested(1'000'000) + "}";
    JsonSkim skim(deep);
    ASSERT_TRUE(skim.enter_object());
    ASSERT_EQ(skim.next_key(), "a");
    skim.skip();
    ASSERT_EQ(skim.next_key(), "b");
    skim.skip();
    // Once the skim has stopped it stays stopped: no further key comes, and `finish` reports the
    // failure.
    EXPECT_FALSE(skim.next_key());
    EXPECT_FALSE(skim.finish());
}

TEST(JsonSkim, TakesOnlyTheKindAskedForAndStepsOverTheRest) {
    // Every member but the last holds another kind than the one asked for. A mismatch yields
    // nothing but still consumes the value, nested contents included, so the next key is found
    // without an extra `skip`. `finish` is true at the end, so a mismatch does not count as a
    // failure.
    JsonSkim skim(R"({"text":5,"number":"5","flag":"true","object":[1],"array":{"a":[]},"last":"x"})");
    ASSERT_TRUE(skim.enter_object());
    EXPECT_EQ(skim.next_key(), "text");
    EXPECT_EQ(skim.take_text(), std::nullopt);
    EXPECT_EQ(skim.next_key(), "number");
    EXPECT_EQ(skim.take_number(), std::nullopt);
    EXPECT_EQ(skim.next_key(), "flag");
    EXPECT_FALSE(skim.take_true());
    EXPECT_EQ(skim.next_key(), "object");
    EXPECT_FALSE(skim.enter_object());
    EXPECT_EQ(skim.next_key(), "array");
    EXPECT_FALSE(skim.enter_array());
    EXPECT_EQ(skim.next_key(), "last");
    EXPECT_EQ(skim.take_text(), "x");
    EXPECT_FALSE(skim.next_key());
    EXPECT_TRUE(skim.finish());
}

TEST(JsonSkim, TakesANumberAsItsTextAndStopsAtOneThatIsNotANumber) {
    // The number comes back as spelled in the source, so the sign of "-0", the exponent and the
    // digits beyond 64 bits survive where a conversion could lose them.
    JsonSkim skim(R"([-0,12.5e3,18446744073709551616,"7",1e999])");
    ASSERT_TRUE(skim.enter_array());
    ASSERT_TRUE(skim.next_element());
    EXPECT_EQ(skim.take_number_text(), "-0");
    ASSERT_TRUE(skim.next_element());
    EXPECT_EQ(skim.take_number_text(), "12.5e3");
    ASSERT_TRUE(skim.next_element());
    EXPECT_EQ(skim.take_number_text(), "18446744073709551616");
    ASSERT_TRUE(skim.next_element());
    // This element is a quoted "7", a mere mismatch: it is stepped over and the skim goes on. The
    // 1e999 after it gives the same empty answer but ends the skim, and only `finish` tells the
    // two apart.
    EXPECT_EQ(skim.take_number_text(), std::nullopt);
    // Past the range of a double the skim is not sure of the number: it stops, as `skip` would.
    ASSERT_TRUE(skim.next_element());
    EXPECT_EQ(skim.take_number_text(), std::nullopt);
    EXPECT_FALSE(skim.finish());
}

TEST(JsonSkim, TakingTextIntoABufferLeavesItEmptyForAnythingButAString) {
    JsonSkim skim(R"(["a\u00e9",5,"b"])");
    // Old content shows that the buffer is replaced, not appended to.
    std::string out = "left over";
    ASSERT_TRUE(skim.enter_array());
    ASSERT_TRUE(skim.next_element());
    EXPECT_TRUE(skim.take_text(out));
    EXPECT_EQ(out, "a\u00e9");
    ASSERT_TRUE(skim.next_element());
    EXPECT_FALSE(skim.take_text(out));
    // The buffer is cleared on a mismatch, so a caller who reuses it across elements does not
    // mistake the previous text for this one.
    EXPECT_EQ(out, "");
    ASSERT_TRUE(skim.next_element());
    EXPECT_TRUE(skim.take_text(out));
    EXPECT_EQ(out, "b");
    EXPECT_FALSE(skim.next_element());
    EXPECT_TRUE(skim.finish());
}

}  // namespace
}  // namespace kestrelon::usage
