/*
 * Pins how a saved credential text is split into tokens, blanked out of messages and kept in a
 * credential store. The parsing and redaction tests call free functions on literal texts. The
 * store tests share a fixture whose in-memory store is reachable from both sides: the credentials
 * object works through it, while the test seeds it, makes its operations fail and reads its raw
 * contents. Bytes that are not UTF-8 are put in through the store and must come back as a read
 * error.
 */
#include "kestrelon/integration/integration_credentials.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::integration;
using kestrelon::platform::MemoryCredentialStore;

namespace {

const std::string kXToken = "kxtok_4f1c9e";
// Six characters of prefix and 64 hex digits, 70 in all, with both letter cases present. The rows
// for 69 and 71 characters are cut from or added to this value, so its length must stay 70.
const std::string kDeviceToken = "kdevt_" + std::string(32, 'a') + std::string(32, 'F');
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The read's answer, with a failure shown as its text so that a comparison names it.
std::optional<std::string> stored(const IntegrationCredentials& credentials) {
    auto read = credentials.read_x_token();
    return read ? *read : std::optional<std::string>("read failed: " + read.error());
}

// The arguments are pasted in without JSON escaping, so they must hold no quote or backslash.
std::string enrolled(std::string_view device_token, std::string_view x_token = kXToken) {
    return "{\"deviceToken\":\"" + std::string(device_token) + "\",\"xToken\":\"" + std::string(x_token) +
           "\"}";
}

struct CredentialText {
    const char* name;
    std::string text;
    // An empty optional here differs from tokens whose second member is std::nullopt: that is the
    // plain form, parsed well but without a device token.
    std::optional<IntegrationTokens> tokens;  // none: damaged
    friend void PrintTo(const CredentialText& row, std::ostream* out) { *out << row.name; }
};

class ParseIntegrationCredential : public testing::TestWithParam<CredentialText> {};

TEST_P(ParseIntegrationCredential, SplitsTheTextOrCallsItDamaged) {
    const auto tokens = parse_integration_credential(GetParam().text);
    if (GetParam().tokens) {
        ASSERT_TRUE(tokens) << tokens.error();
        EXPECT_EQ(*tokens, *GetParam().tokens);
    } else {
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error(), "The saved X-Token credential is damaged. Save the connection again.");
    }
}

// The first character picks the form: a text that opens with a brace must be a complete enrolled
// object, and other text is the X-Token itself. A space before the brace therefore makes the whole
// text plain, newline included. In DeviceTokenWithG the length is right, 6 + 63 + 1 = 70, so the
// row fails on the digit alone. Row names become test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseIntegrationCredential,
    testing::Values(
        CredentialText{"Empty", "", IntegrationTokens{"", std::nullopt}},
        CredentialText{"PlainWord", "secret-token", IntegrationTokens{"secret-token", std::nullopt}},
        // The plain form is kept exactly: no trimming, whatever it holds after its first character.
        CredentialText{"SpaceThenBrace", " {\"xToken\":1}\n",
                       IntegrationTokens{" {\"xToken\":1}\n", std::nullopt}},
        CredentialText{"Enrolled", enrolled(kDeviceToken), IntegrationTokens{kXToken, kDeviceToken}},
        CredentialText{
            "EnrolledInOtherOrderWithMore",
            "{\"xToken\":\"" + kXToken + "\",\"more\":[1],\"deviceToken\":\"" + kDeviceToken + "\"}",
            IntegrationTokens{kXToken, kDeviceToken}},
        CredentialText{"XTokenOfThePrefixAlone", enrolled(kDeviceToken, "kxtok_"),
                       IntegrationTokens{"kxtok_", kDeviceToken}},
        CredentialText{"LoneBrace", "{", std::nullopt},
        CredentialText{"NotAnObject", "{\"xToken\"]", std::nullopt},
        CredentialText{"DeviceTokenOf69", enrolled(kDeviceToken.substr(0, 69)), std::nullopt},
        CredentialText{"DeviceTokenOf71", enrolled(kDeviceToken + "a"), std::nullopt},
        CredentialText{"DeviceTokenWithG", enrolled("kdevt_" + std::string(63, '0') + "g"), std::nullopt},
        CredentialText{"DeviceTokenWithOtherPrefix", enrolled("kdevx_" + std::string(64, '0')), std::nullopt},
        CredentialText{"XTokenWithOtherPrefix", enrolled(kDeviceToken, "KXTOK_abc"), std::nullopt},
        CredentialText{"XTokenNotAString", "{\"deviceToken\":\"" + kDeviceToken + "\",\"xToken\":7}",
                       std::nullopt},
        CredentialText{"DeviceTokenMissing", "{\"xToken\":\"" + kXToken + "\"}", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RedactIntegrationTokens, MasksTheWholeTextAndEachTokenEverywhere) {
    EXPECT_EQ(redact_integration_tokens("a " + kXToken + " b " + kXToken, kXToken),
              "a " + kMask + " b " + kMask);
    const std::string credential = enrolled(kDeviceToken);
    // The credential has to be replaced as a whole before its tokens are. Were the tokens masked
    // first, the full text would no longer be found and its JSON frame would stay in the output
    // around two masks.
    EXPECT_EQ(redact_integration_tokens("sent " + credential + " with " + kDeviceToken + " and " + kXToken,
                                        credential),
              "sent " + kMask + " with " + kMask + " and " + kMask);
    // An empty credential gives nothing to look for, and an empty search text would match at each
    // position, so the message comes back unchanged.
    EXPECT_EQ(redact_integration_tokens("nothing " + kXToken, ""), "nothing " + kXToken);
}

TEST(RedactIntegrationTokens, MasksADamagedCredentialAsAWhole) {
    // The closing brace is missing, so no tokens can be parsed out, yet the text itself is still
    // masked.
    const std::string damaged = "{\"xToken\":\"" + kXToken + "\"";
    EXPECT_EQ(redact_integration_tokens("echo " + damaged + "!", damaged), "echo " + kMask + "!");
}

TEST(RedactedErrorText, RedactsTheClientsMessage) {
    const kestrelon::platform::HttpError error{kestrelon::platform::HttpErrorKind::Connect,
                                               "could not reach https://x/?t=" + kXToken, std::nullopt};
    EXPECT_EQ(redacted_error_text(kXToken, error), "could not reach https://x/?t=" + kMask);
}

TEST(MaskXToken, MasksEveryLineThatNamesATokenHeaderWhateverItsCase) {
    EXPECT_EQ(mask_x_token("X_TOKEN: kxtok_123"), "X-Token: " + kMask);
    // A matching line is rewritten, not edited: indent, separator, quotes and value give way to
    // one fixed header spelling.
    EXPECT_EQ(mask_x_token("  x-kestrelon-token = abc"), "X-Token: " + kMask);
    EXPECT_EQ(mask_x_token("\"x_token\": \"abc\""), "X-Token: " + kMask);
    // Case is ignored for the match but must not be changed in a line that is kept.
    EXPECT_EQ(mask_x_token("Endpoint: HTTPS://Example"), "Endpoint: HTTPS://Example");
}

class IntegrationCredentialsInStore : public testing::Test {
protected:
    // Declared before credentials, whose initializer uses this pointer; members are built in
    // declaration order.
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    IntegrationCredentials credentials{store, {.x_token = "id/service-integration", .device = "id/device"}};
};

TEST_F(IntegrationCredentialsInStore, ReadsNothingBeforeASaveAndTheSameBytesAfterIt) {
    // Nothing saved is a successful read of an empty optional, so a caller can tell it from a
    // store failure.
    const auto before = credentials.read_x_token();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->has_value());

    ASSERT_TRUE(credentials.save_x_token(kXToken + "\n"));
    EXPECT_EQ(store->contents(),
              (std::map<std::string, std::string>{{"id/service-integration", kXToken + "\n"}}));
    EXPECT_EQ(stored(credentials), std::optional<std::string>(kXToken + "\n"));

    // An empty credential is a saved one.
    ASSERT_TRUE(credentials.save_x_token(""));
    EXPECT_EQ(stored(credentials), std::optional<std::string>(""));
}

TEST_F(IntegrationCredentialsInStore, DeletesOnlyTheXTokenAndCountsAMissingOneAsDeleted) {
    ASSERT_TRUE(store->set("id/device", "device secret"));
    ASSERT_TRUE(credentials.save_x_token(kXToken));
    ASSERT_TRUE(credentials.delete_x_token());
    ASSERT_TRUE(credentials.delete_x_token());
    EXPECT_EQ(store->contents(), (std::map<std::string, std::string>{{"id/device", "device secret"}}));
}

// Each operation puts the store's own text in parentheses behind a sentence naming what failed, so
// both levels reach the caller.
TEST_F(IntegrationCredentialsInStore, NamesTheSecretServiceAndItsTextWhenTheStoreFails) {
    store->fail("get", "Could not read from the Secret Service: locked");
    store->fail("set", "Could not write to the Secret Service: locked");
    store->fail("remove", "Could not remove from the Secret Service: locked");
    EXPECT_EQ(credentials.read_x_token().error(),
              "Secret Service could not read the X-Token (Could not read from the Secret Service: locked).");
    EXPECT_EQ(credentials.save_x_token(kXToken).error(),
              "Secret Service could not save the X-Token (Could not write to the Secret Service: locked).");
    EXPECT_EQ(
        credentials.delete_x_token().error(),
        "Secret Service could not delete the X-Token (Could not remove from the Secret Service: locked).");
}

struct StoredBytes {
    const char* name;
    std::string bytes;
    std::string error;
    friend void PrintTo(const StoredBytes& row, std::ostream* out) { *out << row.name; }
};

// Joins the store fixture with a parameter, which lets TEST_P use both the members and GetParam().
class IntegrationCredentialsNotUtf8 : public IntegrationCredentialsInStore,
                                      public testing::WithParamInterface<StoredBytes> {};

TEST_P(IntegrationCredentialsNotUtf8, IsAnErrorWithTheDecodersText) {
    ASSERT_TRUE(store->set("id/service-integration", GetParam().bytes));
    const auto read = credentials.read_x_token();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().error);
}

// The index is the offset of the first byte that cannot be decoded, and the count covers it and
// the bytes that still fitted behind it. E2 82 opens a three-byte character and z breaks it,
// giving 2 bytes from index 0; after ED the byte A0 is out of range, so ED counts alone, at index
// 1. Input that ends too early has its own text: "token" fills 0 to 4 and the cut character starts
// at 5.
INSTANTIATE_TEST_SUITE_P(Rows, IntegrationCredentialsNotUtf8,
                         testing::Values(StoredBytes{"LoneContinuation", "ab\x80z",
                                                     "invalid utf-8 sequence of 1 bytes from index 2"},
                                         StoredBytes{"BrokenThreeByteForm", "\xE2\x82z",
                                                     "invalid utf-8 sequence of 2 bytes from index 0"},
                                         StoredBytes{"Surrogate", "a\xED\xA0\x80",
                                                     "invalid utf-8 sequence of 1 bytes from index 1"},
                                         StoredBytes{"EndsInsideACharacter", "token\xF0\x9F\x98",
                                                     "incomplete utf-8 byte sequence from index 5"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
