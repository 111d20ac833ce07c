/*
 * Pins down how values are looked up in parsed JSON by pointer and how they are narrowed to a text
 * or a signed 64-bit integer. The lookups answer with nothing, not an exception, when a path or a
 * type does not fit. The string lookup builds on that by trying several paths in order.
 */
#include "kestrelon/usage/json_pointer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string_view>

namespace kestrelon::usage {
namespace {

using nlohmann::json;

TEST(FirstStringAt, TakesTheFirstNonBlankStringTrimmed) {
    const json value = json::parse(R"({
        "email": "   ",
        "account": {"email": 7},
        "user": {"email": "\u00a0 Ann@Example.com\t"},
        "list": ["first", " second "]
    })");
    // The first path finds only blanks and the second a number, so the search goes on to the
    // third. Trimming there takes off a no-break space (U+00A0) as well as ASCII white space.
    constexpr std::array<std::string_view, 3> kEmail{"/email", "/account/email", "/user/email"};
    EXPECT_EQ(first_string_at(value, kEmail), "Ann@Example.com");
    constexpr std::array<std::string_view, 3> kNone{"/missing", "/account", "not-a-pointer"};
    EXPECT_EQ(first_string_at(value, kNone), std::nullopt);
    constexpr std::array<std::string_view, 1> kIndex{"/list/1"};
    EXPECT_EQ(first_string_at(value, kIndex), "second");
    // An array index may not have a leading zero, so "01" does not stand for element 1.
    constexpr std::array<std::string_view, 1> kBadIndex{"/list/01"};
    EXPECT_EQ(first_string_at(value, kBadIndex), std::nullopt);
}

TEST(AtPointer, UnescapesTokensAndRefusesPointersWithoutLeadingSlash) {
    const json value = json::parse(R"({"a/b": {"~x": 1}, "": 2})");
    // `~1` stands for a slash and `~0` for a tilde, so this walks to key "a/b" and then to "~x".
    ASSERT_NE(at_pointer(value, "/a~1b/~0x"), nullptr);
    EXPECT_EQ(*at_pointer(value, "/a~1b/~0x"), 1);
    // A lone slash holds one empty token: it names the member with the empty key, not the whole
    // document.
    EXPECT_EQ(*at_pointer(value, "/"), 2);
    EXPECT_EQ(at_pointer(value, "a~1b"), nullptr);
    EXPECT_EQ(at_pointer(value, "/a~1b/~0x/deeper"), nullptr);
}

TEST(JsonInt64, TakesIntegersOfTheSigned64BitRangeOnly) {
    EXPECT_EQ(json_int64(json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(json_int64(json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    // One past the maximum still parses, as an unsigned integer, so the range has to be checked
    // and not just the type.
    EXPECT_EQ(json_int64(json::parse("9223372036854775808")), std::nullopt);
    EXPECT_EQ(json_int64(json::parse("1.0")), std::nullopt);
    EXPECT_EQ(json_int64(json::parse("1e3")), std::nullopt);
    EXPECT_EQ(json_int64(json::parse("\"7\"")), std::nullopt);
}

}  // namespace
}  // namespace kestrelon::usage
