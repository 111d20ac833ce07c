/*
 * Checks the text typed for an ingest endpoint, a token, a user id and a user name, first field by
 * field through two tables and then through whole saves. The save tests share one fixture:
 * settings go to a real file in a temporary folder, the credential to a store in memory, so a test
 * can compare file, store and in-memory state after each outcome. The failure tests look for
 * traces of a save that was refused or broke halfway. The last table saves twice over one state,
 * to see which changes drop the enrollment details kept by the first save.
 */
#include "kestrelon/integration/connection.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>

#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

// One row holds an input and its one expected outcome. An accepted row leaves `error` out; a
// refused row gives the exact error text, and its `normalized` is never compared.
struct EndpointCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from row to row.
    const char* name;
    std::string endpoint;
    std::string normalized;  // empty when refused
    // The test picks its branch by this member, not by `normalized`, so a row that forgets its
    // error is run as one that must succeed.
    std::string_view error = {};

    // GoogleTest finds this by argument-dependent lookup. Without it a failing row would be shown
    // as the raw bytes of the struct.
    friend void PrintTo(const EndpointCase& row, std::ostream* out) { *out << row.name; }
};

class IngestEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(IngestEndpoint, IsNormalizedOrRefusedWithItsText) {
    const auto& row = GetParam();
    const auto result = normalize_ingest_endpoint(row.endpoint);
    if (row.error.empty()) {
        // ASSERT ends the test here on a refusal, because reading `*result` from an expected that
        // holds an error is undefined. The streamed `error()` is evaluated only when the assertion
        // fails.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, row.normalized);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), row.error);
    }
}

// The prefix has 27 bytes, so the whole text is 1,048,603 bytes. Its scheme, host and letters are
// fine in shorter rows, which leaves the length as the reason for the refusal.
const std::string kMebibyteEndpoint = "https://ingest.example.com/" + std::string(1024 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, IngestEndpoint,
    testing::Values(
        EndpointCase{"WithoutPathHasNoTrailingSlash", "https://ingest.example.com",
                     "https://ingest.example.com"},
        EndpointCase{"EveryTrailingSlashGoes", "https://ingest.example.com/otlp//",
                     "https://ingest.example.com/otlp"},
        EndpointCase{"SurroundingWhiteSpaceIsTrimmed", " \t https://ingest.example.com/otlp/\n\u3000",
                     "https://ingest.example.com/otlp"},
        EndpointCase{"SchemeAndHostInCapitalsComeBackInLowerCase", "HTTPS://Ingest.EXAMPLE.com/OTLP/",
                     "https://ingest.example.com/OTLP"},
        EndpointCase{"DefaultHttpsPortIsDropped", "https://ingest.example.com:443/",
                     "https://ingest.example.com"},
        EndpointCase{"DefaultPortWithLeadingZerosIsDropped", "https://ingest.example.com:0443",
                     "https://ingest.example.com"},
        EndpointCase{"OtherPortIsKept", "https://ingest.example.com:4318/v1",
                     "https://ingest.example.com:4318/v1"},
        EndpointCase{"EmptyPortIsDropped", "https://ingest.example.com:/v1", "https://ingest.example.com/v1"},
        EndpointCase{"DotSegmentsAreResolved", "https://ingest.example.com/a/./b/../c/",
                     "https://ingest.example.com/a/c"},
        EndpointCase{"BackslashesAreSlashes", "https:\\\\ingest.example.com\\otlp",
                     "https://ingest.example.com/otlp"},
        EndpointCase{"MissingSlashesAreSupplied", "https:ingest.example.com", "https://ingest.example.com"},
        EndpointCase{"SpaceInPathIsEncoded", "https://ingest.example.com/a b",
                     "https://ingest.example.com/a%20b"},
        EndpointCase{"EmptyUserInfoIsNoCredential", "https://@ingest.example.com",
                     "https://ingest.example.com"},
        EndpointCase{"PlainHttpToLocalhost", "http://localhost:4318/", "http://localhost:4318"},
        EndpointCase{"PlainHttpToLocalhostInCapitals", "HTTP://LOCALHOST/otlp", "http://localhost/otlp"},
        EndpointCase{"PlainHttpDefaultPortIsDropped", "http://127.0.0.1:80/", "http://127.0.0.1"},
        EndpointCase{"PlainHttpToIpv6Loopback", "http://[::1]:4318/v1/", "http://[::1]:4318/v1"},
        EndpointCase{"Ipv6LoopbackInLongFormIsCompressed", "http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        EndpointCase{"ShortIpv4LoopbackIsWrittenInFull", "http://127.1/", "http://127.0.0.1"},
        EndpointCase{"Ipv6AddressInCapitals", "https://[2001:DB8::A]/", "https://[2001:db8::a]"},
        EndpointCase{"EmbeddedIpv4InIpv6", "https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]"},
        EndpointCase{"PlainHttpToAnotherHost", "http://ingest.example.com", "", kEndpointNotSecureError},
        EndpointCase{"PlainHttpToAnotherLoopbackAddress", "http://127.0.0.2", "", kEndpointNotSecureError},
        EndpointCase{"PlainHttpToAnotherIpv6Address", "http://[::2]", "", kEndpointNotSecureError},
        EndpointCase{"FtpScheme", "ftp://files.example.com", "", kEndpointNotBaseUrlError},
        EndpointCase{"FtpWithoutHost", "ftp:", "", kEndpointNotUrlError},
        EndpointCase{"MailtoHasNoHost", "mailto:ops@example.com", "", kEndpointNotBaseUrlError},
        EndpointCase{"HostAndPortReadAsScheme", "localhost:4318", "", kEndpointNotBaseUrlError},
        EndpointCase{"UserAndPassword", "https://user:pw@ingest.example.com", "", kEndpointNotBaseUrlError},
        EndpointCase{"UserOnly", "https://user@ingest.example.com", "", kEndpointNotBaseUrlError},
        EndpointCase{"PasswordOnly", "https://:pw@ingest.example.com", "", kEndpointNotBaseUrlError},
        EndpointCase{"Query", "https://ingest.example.com/otlp?tenant=1", "", kEndpointNotBaseUrlError},
        EndpointCase{"BareQuestionMark", "https://ingest.example.com?", "", kEndpointNotBaseUrlError},
        EndpointCase{"BareHash", "https://ingest.example.com/#", "", kEndpointNotBaseUrlError},
        EndpointCase{"NoScheme", "ingest.example.com", "", kEndpointNotUrlError},
        EndpointCase{"AddressAndPortWithoutScheme", "127.0.0.1:4318", "", kEndpointNotUrlError},
        EndpointCase{"Empty", "", "", kEndpointNotUrlError},
        EndpointCase{"Blank", "   ", "", kEndpointNotUrlError},
        EndpointCase{"SchemeAlone", "https://", "", kEndpointNotUrlError},
        EndpointCase{"UserInfoWithoutHost", "https://user@/otlp", "", kEndpointNotUrlError},
        EndpointCase{"PortOutOfRange", "https://ingest.example.com:65536", "", kEndpointNotUrlError},
        EndpointCase{"PortNotANumber", "https://ingest.example.com:44x", "", kEndpointNotUrlError},
        EndpointCase{"SpaceInHost", "https://ingest example.com", "", kEndpointNotUrlError},
        EndpointCase{"TabInside", "https://ingest.example.com/a\tb", "", kEndpointNotUrlError},
        EndpointCase{"UnclosedIpv6", "https://[::1/otlp", "", kEndpointNotUrlError},
        EndpointCase{"Ipv4PartTooLarge", "https://256.0.0.1", "", kEndpointNotUrlError},
        EndpointCase{"InternationalDomainName", "https://b\u00fccher.example", "", kEndpointNotUrlError},
        EndpointCase{"OneMebibyte", kMebibyteEndpoint, "", kEndpointNotUrlError}),
    [](const auto& row) { return std::string(row.param.name); });

// Same plan as the endpoint table, but the error text is fixed in the test, because it depends on
// the field name passed in and not on the row.
struct FieldCase {
    const char* name;
    std::string text;
    std::string accepted;  // the trimmed text, or empty with `refused`
    // A flag of its own is needed because an empty result is also a valid outcome: the rows Empty
    // and BlankIsEmpty are accepted with an empty text.
    bool refused = false;

    friend void PrintTo(const FieldCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectionField : public testing::TestWithParam<FieldCase> {};

TEST_P(ConnectionField, IsTrimmedOrRefusedByName) {
    const auto& row = GetParam();
    const auto result = validate_connection_field(row.text, "user_id");
    if (row.refused) {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), "user_id is invalid.");
    } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, row.accepted);
    }
}

// The limit is 1024 bytes, counted after trimming: 2 + 1024 + 2 bytes pass, since the spaces go
// first. It counts bytes and not characters: 1023 letters plus a two-byte é are 1024 characters
// but 1025 bytes, and are refused. A space inside the text is allowed, a tab or another control
// character is not, and the byte 0xff can't occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectionField,
    testing::Values(FieldCase{"Empty", "", ""}, FieldCase{"BlankIsEmpty", " \t ", ""},
                    FieldCase{"SurroundingSpacesAreTrimmed", "  u-42\n", "u-42"},
                    FieldCase{"NonAsciiLetters", "\u00e9quipe \u6771\u4eac", "\u00e9quipe \u6771\u4eac"},
                    FieldCase{"ExactlyTheLongestAfterTrimming", "  " + std::string(1024, 'a') + "  ",
                              std::string(1024, 'a')},
                    FieldCase{"OneByteTooLong", std::string(1025, 'a'), "", true},
                    FieldCase{"TwoByteCharacterOverTheLimit", std::string(1023, 'a') + "\u00e9", "", true},
                    FieldCase{"TabInside", "a\tb", "", true}, FieldCase{"Delete", "a\x7f", "", true},
                    FieldCase{"C1Control", "a\u0085b", "", true},
                    FieldCase{"InvalidUtf8", "a\xff", "", true}),
    [](const auto& row) { return std::string(row.param.name); });

// A second field name shows that the error is built from the argument. The newline sits inside the
// text, where trimming can't remove it. This suite is ConnectionField and the table's is
// Rows/ConnectionField, so their different fixtures don't clash.
TEST(ConnectionField, NamesTheFieldInItsError) {
    EXPECT_EQ(validate_connection_field("a\nb", "user_name").error(), "user_name is invalid.");
}

// The tests use `x_token` to read and write the store directly, so they see what a save really
// left there without going through IntegrationCredentials.
const CredentialTargets kTargets{"com.example.kestrelon/service-integration",
                                 "com.example.kestrelon/device-enrollment"};

// Saving for real: the settings file in a temporary app folder, the credential in memory.
class SaveConnection : public ::testing::Test {
protected:
    // The order of these members matters: `state` is initialized from `dir`, `store` and `clock`,
    // so it must be declared after them, and it is destroyed before them.
    TempDir dir;
    // Shared with the credentials inside `state`, so a test can seed the store, make it fail and
    // look into it while the code under test uses it.
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    FakeClock clock{1'765'000'000};
    // Starts from default settings with no file on disk, which is what lets the refusal tests take
    // a missing file as proof that nothing was written.
    ServiceIntegration state{IntegrationPaths{.state_path = dir.path() / "service-integration.json"},
                             StoredIntegration{}, IntegrationCredentials(store, kTargets), clock};

    // The defaults are a valid user, so a test names only what it is about. A token can be absent
    // (nullopt) or blank text, and the tests cover both.
    std::expected<void, std::string> save(std::string_view endpoint, std::optional<std::string_view> token,
                                          std::string_view user_id = "u-1",
                                          std::string_view user_name = "Ada",
                                          std::optional<EnrollmentDetails> enrollment = std::nullopt) {
        return save_connection(state, endpoint, token, user_id, user_name, std::move(enrollment));
    }
    // Takes a new copy at each call, so it shows the latest save. The result is dereferenced
    // unchecked, so call it only while the state can still be read.
    StoredIntegration settings() { return *state.copy_settings(); }
    // A failed read and a missing entry both come back as nullopt; a test that expects a token
    // fails in either case.
    std::optional<std::string> credential() {
        auto stored = store->get(kTargets.x_token);
        return stored ? *stored : std::nullopt;
    }
};

TEST_F(SaveConnection, SavesTheNormalizedConnectionAndTheTrimmedToken) {
    // Puts in two values that `save` takes no argument for. The save must clear the old error and
    // yet leave the switch as it was, so it can't simply start from fresh settings.
    ASSERT_TRUE(state.with_settings([](StoredIntegration& settings) {
        settings.last_basic_error = "the last report failed";
        settings.basic_enabled = true;
    }));
    const auto saved = save(" HTTPS://Ingest.Example.com:443/otlp/ ", "  kxtok_abc\n ", "  u-1 ", "\tAda ");
    ASSERT_TRUE(saved) << saved.error();

    const auto now = settings();
    EXPECT_EQ(now.endpoint, "https://ingest.example.com/otlp");
    EXPECT_EQ(now.user_id, "u-1");
    EXPECT_EQ(now.user_name, "Ada");
    EXPECT_FALSE(now.last_basic_error);
    EXPECT_TRUE(now.basic_enabled);
    EXPECT_EQ(credential(), "kxtok_abc");

    // Reads the bytes on disk, because the in-memory settings could look right while the token had
    // still been written to the file.
    const std::string file = read_text(state.paths.state_path);
    EXPECT_NE(file.find("https://ingest.example.com/otlp"), std::string::npos) << file;
    EXPECT_EQ(file.find("kxtok_abc"), std::string::npos) << "the X-Token reached the settings file";
    struct stat info {};
    ASSERT_EQ(::stat(state.paths.state_path.c_str(), &info), 0);
    // The mask drops the file type bits that `st_mode` also carries. What is left must be read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SaveConnection, ABlankTokenKeepsTheStoredCredentialWithItsDeviceToken) {
    // An enrolled credential is one JSON text with both tokens. It is compared as a whole, so a
    // save that kept only the X-Token and lost the device token would show.
    const std::string enrolled =
        "{\"deviceToken\":\"kdevt_" + std::string(64, 'a') + "\",\"xToken\":\"kxtok_1\"}";
    ASSERT_TRUE(store->set(kTargets.x_token, enrolled));
    ASSERT_TRUE(save("https://ingest.example.com", " \t"));
    EXPECT_EQ(credential(), enrolled);
    // An absent token must act like the blank one above, while the new user id still gets saved.
    ASSERT_TRUE(save("https://ingest.example.com", std::nullopt, "u-2"));
    EXPECT_EQ(credential(), enrolled);
    EXPECT_EQ(settings().user_id, "u-2");
}

// The same blank token passes in the test before; the difference is that the store is empty here.
// The check has to come before any write, as neither a file nor a credential may appear.
TEST_F(SaveConnection, ABlankTokenWithNoneStoredIsRefusedAndWritesNothing) {
    const auto saved = save("https://ingest.example.com", "   ");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "X-Token is required.");
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
    EXPECT_TRUE(store->contents().empty());
}

// Each call has one bad field among good ones, so the error shows which check refused it. The last
// one differs from the others: a blank user name is missing, not invalid.
TEST_F(SaveConnection, RefusedFieldsChangeNothing) {
    EXPECT_EQ(save("https://ingest.example.com?x", "kxtok_1").error(), kEndpointNotBaseUrlError);
    EXPECT_EQ(save("https://ingest.example.com", "kxtok_1", "u\x01").error(), "user_id is invalid.");
    EXPECT_EQ(save("https://ingest.example.com", "kxtok_1", "u-1", std::string(1025, 'n')).error(),
              "user_name is invalid.");
    EXPECT_EQ(save("https://ingest.example.com", "kxtok_1", "u-1", "  ").error(), "user_name is required.");
    // Checked once after the four refusals, so a write by any of them would show here.
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
    EXPECT_TRUE(store->contents().empty());
    EXPECT_TRUE(settings().endpoint.empty());
}

// The user id is optional, unlike the user name: two spaces are trimmed to an empty text, and that
// is stored.
TEST_F(SaveConnection, AnEmptyUserIdIsSavedEmpty) {
    ASSERT_TRUE(save("https://ingest.example.com", "kxtok_1", "  "));
    EXPECT_EQ(settings().user_id, "");
}

TEST_F(SaveConnection, ACredentialThatCannotBeSavedPutsTheEarlierSettingsFileBack) {
    ASSERT_TRUE(save("https://old.example.com", "kxtok_old", "u-1", "Ada"));
    const std::string before = read_text(state.paths.state_path);
    // Switched on only now, because the first save needs a working `set`. Reads keep working, as
    // the last check of this test relies on them.
    store->fail("set", "the keyring is locked");

    const auto saved = save("https://new.example.com", "kxtok_new", "u-2", "Grace");
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("could not save the X-Token"), std::string::npos) << saved.error();
    // Compares the whole text, so writing the old values back in another form would fail too.
    EXPECT_EQ(read_text(state.paths.state_path), before);
    EXPECT_EQ(settings().endpoint, "https://old.example.com");
    EXPECT_EQ(settings().user_name, "Ada");
    EXPECT_EQ(credential(), "kxtok_old");
}

// With no earlier file to put back, undoing the save means deleting the new file, not leaving an
// empty or default one.
TEST_F(SaveConnection, ACredentialThatCannotBeSavedLeavesNoSettingsFileWhenThereWasNone) {
    store->fail("set", "the keyring is locked");
    ASSERT_FALSE(save("https://new.example.com", "kxtok_new"));
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
    EXPECT_TRUE(settings().endpoint.empty());
}

TEST_F(SaveConnection, ASettingsFileThatCannotBeWrittenLeavesTheCredentialAndMemoryAlone) {
    // Stored directly and not through `save`, which would create a file on the very path the
    // folder needs.
    ASSERT_TRUE(store->set(kTargets.x_token, "kxtok_old"));
    // A folder makes the write fail for whichever user runs the test; a read-only file would not
    // stop root.
    std::filesystem::create_directory(state.paths.state_path);  // a folder where the file belongs
    ASSERT_FALSE(save("https://new.example.com", "kxtok_new"));
    EXPECT_EQ(credential(), "kxtok_old");
    EXPECT_TRUE(settings().endpoint.empty());
}

TEST_F(SaveConnection, ABrokenStateLockIsReportedAndNothingIsWritten) {
    // An exception thrown inside the callback leaves the settings possibly half changed, and the
    // state refuses use from then on. It also passes through `with_settings`, so it has to be
    // caught for the test to go on.
    try {
        (void)state.with_settings(
            [](StoredIntegration&) -> int { throw std::runtime_error("half changed"); });
    } catch (const std::runtime_error&) {
    }
    const auto saved = save("https://ingest.example.com", "kxtok_1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Service Integration state lock was poisoned.");
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
}

// The values of the second save, and whether the enrollment details of the first must survive it.
struct EnrollmentKeptCase {
    const char* name;
    const char* endpoint;
    std::optional<std::string_view> token;
    const char* user_id;
    const char* user_name;
    bool kept;

    friend void PrintTo(const EnrollmentKeptCase& row, std::ostream* out) { *out << row.name; }
};

// SaveConnection already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SaveAfterEnrollment : public SaveConnection, public testing::WithParamInterface<EnrollmentKeptCase> {};

TEST_P(SaveAfterEnrollment, KeepsTheEnrollmentOnlyForTheSameConnection) {
    ASSERT_TRUE(save("https://ingest.example.com/otlp", "kxtok_enrolled", "u-1", "Ada",
                     EnrollmentDetails{"https://enroll.example.com/bind/",
                                       "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"}));
    const auto& row = GetParam();
    // Passes no enrollment, so details found afterwards can only have been carried over from the
    // first save.
    ASSERT_TRUE(save(row.endpoint, row.token, row.user_id, row.user_name));
    const auto now = settings();
    if (row.kept) {
        // The slash at the end is still there: this endpoint is stored as given, unlike the ingest
        // endpoint.
        EXPECT_EQ(now.enrollment_endpoint, "https://enroll.example.com/bind/");
        EXPECT_EQ(now.masked_invitation_code, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    } else {
        EXPECT_FALSE(now.enrollment_endpoint);
        EXPECT_FALSE(now.masked_invitation_code);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SaveAfterEnrollment,
    testing::Values(EnrollmentKeptCase{"OnlyTheUserNameChanged", "https://ingest.example.com/otlp",
                                       std::nullopt, "u-1", "Grace", true},
                    EnrollmentKeptCase{"SameEndpointTypedDifferently", "HTTPS://INGEST.example.com/otlp/",
                                       "  ", "u-1", "Ada", true},
                    EnrollmentKeptCase{"ATokenTyped", "https://ingest.example.com/otlp", "kxtok_enrolled",
                                       "u-1", "Ada", false},
                    EnrollmentKeptCase{"OtherEndpoint", "https://ingest.example.com/v2", std::nullopt, "u-1",
                                       "Ada", false},
                    EnrollmentKeptCase{"OtherUserId", "https://ingest.example.com/otlp", std::nullopt, "u-9",
                                       "Ada", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
