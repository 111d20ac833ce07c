/*
 * Feeds token text to decode_token_claims and compares the outcome with the JSON a row expects, or
 * with nullopt where the token must be refused. The first four rows settle what is read, and the
 * rest what is refused. Only the second dot-separated segment decides the claims: the first row
 * surrounds it with text that is not base64url and still expects them.
 */
#include "kestrelon/codex_app_server/token_claims.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrelon/test_support/codex_cli.hpp"

namespace kestrelon::codex {
namespace {

using nlohmann::json;

// The result must carry no padding: the 5 bytes of [1,2] would otherwise end in "=", which
// PaddingIsRefused expects the decoder to reject.
std::string base64url(std::string_view bytes) {
    return test_support::base64url_encode(bytes);
}

struct ClaimsCase {
    const char* name;
    std::string token;
    std::optional<json> claims;
};

void PrintTo(const ClaimsCase& row, std::ostream* out) {
    *out << row.name;
}

class TokenClaims : public testing::TestWithParam<ClaimsCase> {};

TEST_P(TokenClaims, DecodeAsTheRowSays) {
    const auto& row = GetParam();
    EXPECT_EQ(decode_token_claims(row.token), row.claims);
}

// In base64url e30 is {}. The refused variants build on it: e31 sets a bit that belongs to no
// byte, and e30e3 has 5 characters, a length that no number of bytes encodes to.
INSTANTIATE_TEST_SUITE_P(
    Rows, TokenClaims,
    testing::Values(
        ClaimsCase{"ReadsOnlyTheSecondSegment", "not-base64!." + base64url(R"({"sub":"u1"})") + ".%%%",
                   json{{"sub", "u1"}}},
        ClaimsCase{"TwoSegmentsAreEnough", "h." + base64url(R"({"sub":"u1"})"), json{{"sub", "u1"}}},
        ClaimsCase{"AnyJsonValueIsAPayload", "h." + base64url("[1,2]") + ".s", json::array({1, 2})},
        ClaimsCase{"UrlAlphabetIsRead", "h.eyJrIjoiPj4-In0.s", json{{"k", ">>>"}}},
        ClaimsCase{"OneSegmentIsRefused", base64url(R"({"sub":"u1"})"), std::nullopt},
        ClaimsCase{"EmptyPayloadIsRefused", "h..s", std::nullopt},
        ClaimsCase{"PaddingIsRefused", "h.e30=.s", std::nullopt},
        ClaimsCase{"LeftoverBitsAreRefused", "h.e31.s", std::nullopt},
        ClaimsCase{"StandardAlphabetIsRefused", "h.eyJrIjoiPj4+In0.s", std::nullopt},
        ClaimsCase{"ImpossibleLengthIsRefused", "h.e30e3.s", std::nullopt},
        ClaimsCase{"PayloadThatIsNotJsonIsRefused", "h." + base64url("not json") + ".s", std::nullopt},
        ClaimsCase{"PayloadThatIsNotUtf8IsRefused", "h." + base64url("\"\xff\"") + ".s", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::codex
