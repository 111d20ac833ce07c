/*
 * Checks how parse_absolute_url splits a URL into its parts and which texts it refuses. One table
 * pairs accepted texts with the expected scheme, host, port, path, query and normalised whole, and
 * a second lists texts that must give an error. The errors are also checked for not repeating the
 * input, since a URL can carry a secret.
 */
#include "kestrelon/platform/http_client_url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kestrelon::platform {
namespace {

// One accepted URL with its expected parts. A nullopt port or query means that the text had none;
// the default port of the scheme is not filled in.
struct ReadCase {
    const char* name;
    std::string text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    const char* whole;

    friend void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }
};

class AbsoluteUrl : public testing::TestWithParam<ReadCase> {};

TEST_P(AbsoluteUrl, IsReadIntoItsParts) {
    const auto& row = GetParam();
    auto parsed = parse_absolute_url(row.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->scheme, row.scheme);
    EXPECT_EQ(parsed->host, row.host);
    EXPECT_EQ(parsed->port, row.port);
    EXPECT_EQ(parsed->path, row.path);
    EXPECT_EQ(parsed->query, row.query);
    EXPECT_EQ(parsed->text, row.whole);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AbsoluteUrl,
    testing::Values(ReadCase{"WebhookWithQuery", "https://open.example.com/hook/v2/abc-123?x=1", "https",
                             "open.example.com", std::nullopt, "/hook/v2/abc-123", "x=1",
                             "https://open.example.com/hook/v2/abc-123?x=1"},
                    ReadCase{"SchemeAndHostInLowerCase", "HTTPS://Example.COM:8443/a/../b", "https",
                             "example.com", 8443, "/b", std::nullopt, "https://Example.COM:8443/b"},
                    ReadCase{"PlainHttpWithoutPath", "http://x", "http", "x", std::nullopt, "/", std::nullopt,
                             "http://x/"},
                    ReadCase{"OtherScheme", "ftp://files.example/a", "ftp", "files.example", std::nullopt,
                             "/a", std::nullopt, "ftp://files.example/a"},
                    ReadCase{"BracketedIpv6", "https://[::1]:9/p", "https", "[::1]", 9, "/p", std::nullopt,
                             "https://[::1]:9/p"},
                    ReadCase{"UserInfo", "https://user:pw@h/p", "https", "h", std::nullopt, "/p",
                             std::nullopt, "https://user:pw@h/p"}),
    [](const auto& row) { return std::string(row.param.name); });

struct RefusedCase {
    const char* name;
    std::string text;

    friend void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }
};

class RefusedUrl : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedUrl, IsRefusedWithoutQuotingIt) {
    auto parsed = parse_absolute_url(GetParam().text);
    ASSERT_FALSE(parsed) << parsed->text;
    EXPECT_FALSE(parsed.error().message.empty());
    // Searching for an empty text succeeds at position 0, so the check would fail for the empty
    // row whatever the message says.
    if (!GetParam().text.empty()) {
        EXPECT_EQ(parsed.error().message.find(GetParam().text), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedUrl,
    testing::Values(RefusedCase{"Empty", ""}, RefusedCase{"NoScheme", "example.com/hook/secret-token"},
                    RefusedCase{"SchemeRelative", "//example.com/hook"}, RefusedCase{"NoHost", "https://"},
                    RefusedCase{"FileHasNoHost", "file:///etc/passwd"},
                    RefusedCase{"SchemeWithoutSlashes", "https:example.com/x"},
                    RefusedCase{"Mailto", "mailto:someone@example.com"},
                    RefusedCase{"PortOutOfRange", "https://h:99999/"},
                    RefusedCase{"BlankInPath", "https://h/a b"}, RefusedCase{"LeadingBlank", " https://h/"},
                    RefusedCase{"LineBreak", "https://h/a\r\nX: y"},
                    RefusedCase{"NulCutsNothingShort", std::string("https://h/a\0b", 13)}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::platform
