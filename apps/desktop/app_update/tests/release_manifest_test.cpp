/*
 * Feeds hand-written JSON texts to parse_update_manifest and checks the fields or the error text
 * that come back. The parsed manifest then goes to select_update_artifact, which picks a
 * platform's package, and to read_signed_package, which reads a second list under "platforms".
 * validate_update_artifact is tested apart from parsing, on artifacts built directly in the rows.
 * Most error checks look for a part or the start of the text, since the rest carries details of
 * the position or the cause.
 */
#include "kestrelon/app_update/release_manifest.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::app_update;

namespace {

// Holds 64 hexadecimal digits with capitals in the second group of sixteen, so the rows that must
// be valid also show that both letter cases are accepted.
constexpr const char* kDigest = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

std::string artifact(const std::string& url = "https://downloads.example/k.tar.gz",
                     const std::string& format = "tar.gz") {
    // The arguments go into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    return R"({"url":")" + url + R"(","sha256":")" + kDigest + R"(","format":")" + format + R"("})";
}

// Puts `members` after the artifacts object and before the closing brace, so a non-empty text must
// begin with a comma, as in ,"notes":null. A key that the fixed part already has, such as version,
// becomes a duplicate.
std::string manifest_with(const std::string& members) {
    return R"({"schemaVersion":1,"version":"0.1.30","buildNumber":"202612180300","artifacts":{"linux-x86_64":)" +
           artifact() + "}" + members + "}";
}

TEST(ReleaseManifest, MinimalManifestIsCompleteWithEmptyNotes) {
    const auto manifest = parse_update_manifest(manifest_with(""));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->schema_version, 1u);
    EXPECT_EQ(manifest->version, "0.1.30");
    EXPECT_EQ(manifest->build_number, "202612180300");
    // A missing publishedAt stays distinguishable from a present one, while the two missing notes
    // read as empty texts.
    EXPECT_EQ(manifest->published_at, std::nullopt);
    EXPECT_EQ(manifest->notes, "");
    EXPECT_EQ(manifest->notes_zh_cn, "");
    EXPECT_EQ(manifest->artifacts.at("linux-x86_64").format, "tar.gz");
}

// The body mixes what the parser must tolerate: white space around the document, unknown keys at
// the top and inside an artifact, and a null publishedAt. The platform key appears twice under
// artifacts, and the second entry replaces the first. This leniency is for map keys only; a
// repeated field such as version or url is refused in the InvalidManifest rows.
TEST(ReleaseManifest, SkipsUnknownKeysAndKeepsTheLaterOfTwoPlatformEntries) {
    const std::string body =
        R"( {"platforms":{"linux-x86_64":{"url":"u","signature":"s"}},"pub_date":"x","schemaVersion":1,)"
        R"("version":"v0.1.30","buildNumber":"7","publishedAt":null,"notes":" n ","notesZhCn":"z",)"
        R"("artifacts":{"linux-x86_64":{"url":"first","sha256":"","format":"","extra":[1]},)"
        R"("linux-x86_64":)" +
        artifact() + "}}\r\n\t";
    const auto manifest = parse_update_manifest(body);
    ASSERT_TRUE(manifest) << manifest.error();
    // The leading v and the blanks around the notes survive, so parsing neither normalises the
    // version nor trims texts.
    EXPECT_EQ(manifest->version, "v0.1.30");
    EXPECT_EQ(manifest->notes, " n ");
    EXPECT_EQ(manifest->artifacts.at("linux-x86_64").url, "https://downloads.example/k.tar.gz");
    // The signed package comes from "platforms", not from "artifacts": its URL is u, while the
    // artifact for the same platform keeps the long one.
    const auto signed_package = read_signed_package(*manifest, "linux-x86_64");
    ASSERT_TRUE(signed_package) << signed_package.error();
    EXPECT_EQ(signed_package->url, "u");
    EXPECT_EQ(signed_package->signature, "s");
}

struct InvalidCase {
    const char* name;
    std::string body;
    const char* fragment;  // the description must contain it
    friend void PrintTo(const InvalidCase& row, std::ostream* out) { *out << row.name; }
};

class InvalidManifest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidManifest, IsRefusedWithADescription) {
    const auto manifest = parse_update_manifest(GetParam().body);
    ASSERT_FALSE(manifest);
    // Looks for the fragment anywhere in the text, so wording and positions around it may change
    // without breaking a row.
    EXPECT_NE(manifest.error().find(GetParam().fragment), std::string::npos) << manifest.error();
}

// Some rows sit right at a border. 4294967296 is 2^32, one more than an unsigned 32-bit number can
// hold, and 600 nested arrays exceed the 512 levels allowed. NullNotes shows that null is refused
// for notes although publishedAt accepts it. DuplicateVersion works because manifest_with has
// already written a version before the added one.
INSTANTIATE_TEST_SUITE_P(
    Rows, InvalidManifest,
    ::testing::Values(
        InvalidCase{"BuildNumberAsNumber",
                    R"({"schemaVersion":1,"version":"1.0.0","buildNumber":5,"artifacts":{}})",
                    "`buildNumber` in struct UpdateManifest"},
        InvalidCase{"NullNotes", manifest_with(R"(,"notes":null)"), "invalid type: null"},
        InvalidCase{"NegativeSchema",
                    R"({"schemaVersion":-1,"version":"1.0.0","buildNumber":"5","artifacts":{}})",
                    "invalid value: integer `-1`"},
        InvalidCase{"SchemaAbove32Bits",
                    R"({"schemaVersion":4294967296,"version":"1.0.0","buildNumber":"5","artifacts":{}})",
                    "expected u32"},
        InvalidCase{"MissingArtifacts", R"({"schemaVersion":2,"version":"1.0.0","buildNumber":"5"})",
                    "missing field `artifacts` in struct UpdateManifest"},
        InvalidCase{
            "ArtifactWithoutFormat",
            R"({"schemaVersion":1,"version":"1.0.0","buildNumber":"5","artifacts":{"linux-x86_64":{"url":"u","sha256":"s"}}})",
            "missing field `format` in struct UpdateArtifact"},
        InvalidCase{
            "ArtifactNotAnObject",
            R"({"schemaVersion":1,"version":"1.0.0","buildNumber":"5","artifacts":{"linux-x86_64":[]}})",
            "expected struct UpdateArtifact"},
        InvalidCase{"DuplicateVersion", manifest_with(R"(,"version":"0.1.31")"), "duplicate field `version`"},
        InvalidCase{
            "DuplicateArtifactUrl",
            R"({"schemaVersion":1,"version":"1.0.0","buildNumber":"5","artifacts":{"linux-x86_64":{"url":"a","url":"b","sha256":"s","format":"f"}}})",
            "duplicate field `url` in struct UpdateArtifact"},
        InvalidCase{"TopLevelArray", "[]", "expected struct UpdateManifest"},
        InvalidCase{"ByteOrderMark", "\xEF\xBB\xBF" + manifest_with(""), "byte-order mark"},
        InvalidCase{"TrailingText", manifest_with("") + " x", "at byte"},
        InvalidCase{"TooDeep", manifest_with(R"(,"deep":)" + std::string(600, '[') + std::string(600, ']')),
                    "nested deeper than 512 levels"}),
    [](const auto& row) { return std::string(row.param.name); });

// The parser accepts a schema number it does not know as long as the required fields are there.
// Refusing it is left to check_app_update, which can then name the number in its error.
TEST(ReleaseManifest, SchemaVersionTwoReadsSoTheCheckCanRefuseIt) {
    const auto manifest =
        parse_update_manifest(R"({"schemaVersion":2,"version":"1.0.0","buildNumber":"5","artifacts":{}})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->schema_version, 2u);
}

TEST(ReleaseManifest, SelectsOnlyThisPlatformsPackage) {
    const auto manifest = parse_update_manifest(
        R"({"schemaVersion":1,"version":"1.0.0","buildNumber":"5","artifacts":{"windows-x86_64":)" +
        artifact() + "}}");
    ASSERT_TRUE(manifest);
    // The whole sentence is compared here, so the requested platform key must appear in it, not
    // the key the manifest does have.
    EXPECT_EQ(select_update_artifact(*manifest, "linux-x86_64").error(),
              "The update manifest has no package for linux-x86_64.");
    EXPECT_TRUE(select_update_artifact(*manifest, "windows-x86_64"));
    // Passes only where the tests run on Linux with one of these two processor types; a port to
    // another platform has to extend it.
    EXPECT_TRUE(running_platform_key() == "linux-x86_64" || running_platform_key() == "linux-aarch64");
}

struct ArtifactCase {
    const char* name;
    // The platform is part of the row and not taken from the running machine, so the Windows rules
    // are tested on Linux too.
    UpdateArtifact artifact;
    UpdatePlatform platform;
    const char* error;  // empty: valid
    friend void PrintTo(const ArtifactCase& row, std::ostream* out) { *out << row.name; }
};

class ArtifactValidation : public ::testing::TestWithParam<ArtifactCase> {};

// The order shows in the row HttpBeforeEverythingElse: its digest "g" and its format "NSIS" are
// wrong as well, yet the HTTPS error must be the one reported. Changing the order of the checks
// would change which message is returned.
TEST_P(ArtifactValidation, ChecksInOrderAndStopsAtTheFirstFailure) {
    const auto valid = validate_update_artifact(GetParam().artifact, GetParam().platform);
    if (std::string(GetParam().error).empty()) {
        EXPECT_TRUE(valid) << valid.error();
        return;
    }
    ASSERT_FALSE(valid);
    // Compares only the start, because the text for an invalid URL goes on after the colon with
    // the reason.
    EXPECT_TRUE(valid.error().starts_with(GetParam().error)) << valid.error();
}

// Passes the URL checks, so in the rows that use it only the digest or the format can be the cause
// of a refusal.
const std::string kGood = "https://downloads.example/k.tar.gz";

// The digest rows miss the required form by one step each: 63 digits, 65 digits, and 64 characters
// whose last one is g. The format rows show that the comparison is case-sensitive, that each
// platform has its own format, and that the message repeats the format as it was given.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArtifactValidation,
    ::testing::Values(ArtifactCase{"LinuxTarball", {kGood, kDigest, "tar.gz"}, UpdatePlatform::Linux, ""},
                      ArtifactCase{"WindowsInstaller", {kGood, kDigest, "nsis"}, UpdatePlatform::Windows, ""},
                      ArtifactCase{"RelativeUrl",
                                   {"k.tar.gz", kDigest, "tar.gz"},
                                   UpdatePlatform::Linux,
                                   "The update package URL is invalid: "},
                      ArtifactCase{"HttpBeforeEverythingElse",
                                   {"http://downloads.example/k", "g", "NSIS"},
                                   UpdatePlatform::Linux,
                                   "Update packages must use HTTPS."},
                      ArtifactCase{"Digest63",
                                   {kGood, std::string(63, 'a'), "tar.gz"},
                                   UpdatePlatform::Linux,
                                   "The update package SHA-256 is invalid."},
                      ArtifactCase{"Digest65",
                                   {kGood, std::string(65, 'a'), "tar.gz"},
                                   UpdatePlatform::Linux,
                                   "The update package SHA-256 is invalid."},
                      ArtifactCase{"DigestWithG",
                                   {kGood, std::string(63, 'a') + "g", "tar.gz"},
                                   UpdatePlatform::Linux,
                                   "The update package SHA-256 is invalid."},
                      ArtifactCase{"LinuxRefusesInstaller",
                                   {kGood, kDigest, "nsis"},
                                   UpdatePlatform::Linux,
                                   "Unsupported Linux update format: nsis."},
                      ArtifactCase{"LinuxFormatInCapitals",
                                   {kGood, kDigest, "TAR.GZ"},
                                   UpdatePlatform::Linux,
                                   "Unsupported Linux update format: TAR.GZ."},
                      ArtifactCase{"WindowsFormatInCapitals",
                                   {kGood, kDigest, "NSIS"},
                                   UpdatePlatform::Windows,
                                   "Unsupported Windows update format: NSIS."}),
    [](const auto& row) { return std::string(row.param.name); });

// Covers three ways to have no signed package: a signature that is a number, no entry for the
// platform, and no "platforms" member at all.
TEST(SignedPackage, NeedsAnEntryWithUrlAndSignatureTexts) {
    auto manifest =
        parse_update_manifest(manifest_with(R"(,"platforms":{"linux-x86_64":{"url":"u","signature":5}})"));
    // Parsing succeeds despite the number in place of the signature, so the entries under
    // "platforms" are judged only when read_signed_package reads them.
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(read_signed_package(*manifest, "linux-x86_64"));
    EXPECT_FALSE(read_signed_package(*manifest, "linux-aarch64"));
    manifest = parse_update_manifest(manifest_with(""));
    EXPECT_FALSE(read_signed_package(*manifest, "linux-x86_64"));
}

}  // namespace
