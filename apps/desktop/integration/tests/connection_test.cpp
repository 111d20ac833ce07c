#include "kestrelon/integration/connection.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace kestrelon::integration;

namespace {

struct EndpointCase {
    const char* name;
    std::string endpoint;
    std::string normalized;  // empty when refused
    std::string_view error = {};

    friend void PrintTo(const EndpointCase& row, std::ostream* out) { *out << row.name; }
};

class IngestEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(IngestEndpoint, IsNormalizedOrRefusedWithItsText) {
    const auto& row = GetParam();
    const auto result = normalize_ingest_endpoint(row.endpoint);
    if (row.error.empty()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, row.normalized);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), row.error);
    }
}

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

struct FieldCase {
    const char* name;
    std::string text;
    std::string accepted;  // the trimmed text, or empty with `refused`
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

TEST(ConnectionField, NamesTheFieldInItsError) {
    EXPECT_EQ(validate_connection_field("a\nb", "user_name").error(), "user_name is invalid.");
}

}  // namespace
