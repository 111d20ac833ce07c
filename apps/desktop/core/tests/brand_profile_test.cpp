/*
 * Checks how a brand profile yields its links, folder name and identifiers, and which URLs are
 * handed on to xdg-open. The link tables use a small fixed profile, while the packaged-brand test
 * reads the profile that is built in. The opener tests search a PATH inside a temporary folder and
 * use a scripted runner that only records starts, so no browser opens. The scheme table builds on
 * that same fixture and counts the recorded starts.
 */
#include "kestrelon/desktop/brand_profile.hpp"

#include <gtest/gtest.h>

#include "kestrelon/desktop/url_opener.hpp"
#include "kestrelon/test_support/scripted_process_runner.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::test_support::ScriptedProcess;
using kestrelon::test_support::ScriptedProcessRunner;
using kestrelon::test_support::TempDir;
using nlohmann::json;
namespace platform = kestrelon::platform;

namespace {

// The three links all differ, so a wrong field or locale shows up in the result. The profile has
// neither a phone nor a websiteDisplayText member, which two rows of the table ask for.
const json kProfile = json::parse(R"({
  "id": "brivel", "desktopIdentifier": "com.brivel.kestrelon", "contactURL": "mailto:sales@example.test",
  "locales": {"en": {"websiteURL": "https://example.test/en"}, "zh": {"websiteURL": "https://example.test/zh"}}
})");

struct LinkCase {
    const char* name;
    std::string field;
    std::string locale;
    std::string expected;  // the link, or the error text
    // Found by gtest when it prints a parameter, so a failing row is shown by its name and not as
    // a dump of its bytes.
    friend void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }
};

class BrandLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(BrandLinks, ChooseTheLinkByFieldAndLocale) {
    // The result holds either a link or an error text. Folding both into one string lets a single
    // table cover links and refusals.
    const auto link = brand_link(kProfile, GetParam().field, GetParam().locale);
    EXPECT_EQ(link ? *link : link.error(), GetParam().expected);
}

// The locale is matched exactly: only "zh" picks the Chinese site, while "ZH", "zh-CN" and "fr"
// all end at the English one. contactURL stands outside locales, so the locale has no effect on
// it. A field that is no link gets "Unknown brand link.", a different text from the one for a
// known field without a usable value.
INSTANTIATE_TEST_SUITE_P(
    Rows, BrandLinks,
    ::testing::Values(LinkCase{"ChineseSite", "websiteURL", "zh", "https://example.test/zh"},
                      LinkCase{"EnglishSite", "websiteURL", "en", "https://example.test/en"},
                      LinkCase{"CapitalZhIsEnglish", "websiteURL", "ZH", "https://example.test/en"},
                      LinkCase{"RegionalZhIsEnglish", "websiteURL", "zh-CN", "https://example.test/en"},
                      LinkCase{"OtherLanguageIsEnglish", "websiteURL", "fr", "https://example.test/en"},
                      LinkCase{"ContactIgnoresTheLocale", "contactURL", "zh", "mailto:sales@example.test"},
                      LinkCase{"PhoneIsNoLink", "phone", "en", "Unknown brand link."},
                      LinkCase{"DisplayTextIsNoLink", "websiteDisplayText", "en", "Unknown brand link."},
                      LinkCase{"EmptyField", "", "en", "Unknown brand link."}),
    [](const auto& info) { return std::string(info.param.name); });

// Both calls ask for known fields. In the first the value is a number, which counts as missing
// just like an absent one; in the second the zh entry exists but holds no websiteURL.
TEST(BrandLinks, AMissingOrNonTextMemberIsReported) {
    EXPECT_EQ(brand_link(json{{"contactURL", 5}}, "contactURL", "en").error(),
              "The packaged brand link is missing.");
    EXPECT_EQ(brand_link(json{{"locales", {{"zh", json::object()}}}}, "websiteURL", "zh").error(),
              "The packaged brand link is missing.");
}

// These names are where data and credentials are kept, so a changed value would no longer lead to
// what was stored under the old one.
TEST(PackagedBrand, NamesItsFolderIdentifierAndCredentialTargets) {
    EXPECT_EQ(brand_folder_name(), "Kestrelon");
    EXPECT_EQ(brand_desktop_identifier(), "com.brivel.kestrelon");
    EXPECT_EQ(x_token_credential_target(), "com.brivel.kestrelon/service-integration");
    EXPECT_EQ(device_credential_target(), "com.brivel.kestrelon/device-enrollment");
    // The id "sennwick" is added to the folder name with a capital letter, while the packaged
    // brand has the plain name. Ids are compared exactly, so "Brivel" is unknown although "brivel"
    // is not.
    EXPECT_EQ(brand_folder_for(json{{"id", "sennwick"}}), "Kestrelon-Sennwick");
    EXPECT_EQ(brand_folder_for(json{{"id", "Brivel"}}).error(), "unknown packaged brand");
    EXPECT_EQ(desktop_identifier_for(json{{"desktopIdentifier", 1}}).error(), "brand desktopIdentifier");
    // Both links of the packaged profile are ones the URL opener accepts.
    EXPECT_TRUE(UrlOpener::is_allowed_url(*brand_link(brand_profile(), "websiteURL", "zh")));
    EXPECT_TRUE(UrlOpener::is_allowed_url(*brand_link(brand_profile(), "contactURL", "en")));
}

class OpenLinks : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedProcessRunner runner;
    void SetUp() override {
        // xdg-open is never started: its start is recorded and it has ended at once.
        runner.otherwise(ScriptedProcess::exits(0));
        // The file gets its execute bit so that it counts as a program when PATH is searched.
        std::filesystem::permissions(dir.write("bin/xdg-open", "#!/bin/sh\n"),
                                     std::filesystem::perms::owner_all);
    }
    // The environment holds nothing but PATH, so the result does not depend on the variables or
    // the xdg-open of the machine that runs the test.
    UrlOpener opener(const std::string& path) {
        return UrlOpener(runner, platform::Environment(std::map<std::string, std::string>{{"PATH", path}}));
    }
};

TEST_F(OpenLinks, HandTheLinkToXdgOpenFoundOnThePath) {
    // PATH here has a relative entry, an empty one between the two colons, and last the folder
    // that holds the file. The program found must be the one from that last, absolute entry.
    UrlOpener urls = opener("relative/bin::" + (dir.path() / "bin").string());
    ASSERT_TRUE(open_brand_link(kProfile, "websiteURL", "zh", urls));
    ASSERT_TRUE(open_brand_link(kProfile, "websiteURL", "zh", urls));
    // Two calls with the same link give two starts, so a repeated link is neither dropped nor
    // merged with the first.
    ASSERT_EQ(runner.spawned().size(), 2u);
    EXPECT_EQ(runner.spawned()[1].program, dir.path() / "bin" / "xdg-open");
    EXPECT_EQ(runner.spawned()[1].arguments, std::vector<std::string>{"https://example.test/zh"});
}

TEST_F(OpenLinks, ReportWhenTheOpenerCannotStart) {
    // Replaces the answer given in SetUp: the program is still found on PATH, but starting it
    // fails.
    runner.otherwise(ScriptedProcess::cannot_start(
        platform::Error{platform::ErrorKind::PermissionDenied, "Permission denied (os error 13)"}));
    UrlOpener urls = opener((dir.path() / "bin").string());
    EXPECT_EQ(open_brand_link(kProfile, "contactURL", "en", urls).error(),
              "Could not open the brand link: Permission denied (os error 13)");
    // This folder does not exist, so the search fails and there is nothing to start. Both reasons
    // follow the same opening words, which lets a user tell them apart.
    UrlOpener without = opener((dir.path() / "elsewhere").string());
    EXPECT_EQ(open_brand_link(kProfile, "contactURL", "en", without).error(),
              "Could not open the brand link: xdg-open was not found on PATH");
}

struct UrlCase {
    const char* name;
    std::string url;
    bool allowed;
    friend void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }
};

// Adds the parameter to the OpenLinks fixture, so each row gets a fresh folder and a fresh runner
// whose count of starts begins at zero.
class UrlOpenerSchemes : public OpenLinks, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UrlOpenerSchemes, OpenOnlyHttpsAndMailtoLinks) {
    UrlOpener urls = opener((dir.path() / "bin").string());
    const auto opened = urls.open(GetParam().url);
    EXPECT_EQ(opened.has_value(), GetParam().allowed);
    // An error alone would not prove a refusal, so the starts are counted too: one for an allowed
    // URL, none for the others.
    EXPECT_EQ(runner.spawned().size(), GetParam().allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UrlOpenerSchemes,
                         ::testing::Values(UrlCase{"Https", "https://example.test/a?b=c", true},
                                           UrlCase{"HttpsInCapitals", "HTTPS://EXAMPLE.TEST", true},
                                           UrlCase{"Mailto", "mailto:sales@example.test", true},
                                           UrlCase{"PlainHttp", "http://example.test", false},
                                           UrlCase{"LocalFile", "file:///etc/passwd", false},
                                           UrlCase{"BarePath", "/usr/bin/xterm", false},
                                           UrlCase{"OptionLike", "--help", false},
                                           UrlCase{"SchemeOnly", "https://", false},
                                           UrlCase{"ControlCharacter", "https://example.test/\n-x", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
