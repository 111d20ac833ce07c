#include "kestrelon/native/kiro_provider.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_kiro_usage_service.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::native {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using test_support::FakeClock;
using test_support::FakeKiroUsageService;
using test_support::LoopbackResponse;
using test_support::TempDir;

constexpr std::uint64_t kNow = 1'765'000'000;
const std::string kArn = "arn:aws:codewhisperer:us-east-1:123456789012:profile/ABC";

json token(const std::string& access = "token-1", const std::string& arn = kArn,
           const std::string& expires = "2030-01-01T00:00:00Z") {
    return {{"accessToken", access}, {"profileArn", arn}, {"expiresAt", expires}};
}

LoopbackResponse status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return LoopbackResponse{.status = code, .headers = std::move(headers), .body = R"({"message":"no"})"};
}

class KiroProviderTest : public ::testing::Test {
protected:
    KiroProviderTest() { std::filesystem::create_directories(home_.path() / ".kiro/sessions"); }

    std::unique_ptr<KiroProvider> make(std::map<std::string, std::string> variables = {}) {
        if (variables.empty())
            variables = {{"HOME", home_.path().string()}};
        auto provider =
            KiroProvider::create(KiroProviderSeams{.environment = platform::Environment(std::move(variables)),
                                                   .clock = clock_,
                                                   .http_client_factory = platform::create_http_client,
                                                   .origin_override = service_.origin(),
                                                   .ca_file_override = service_.ca_file(),
                                                   .linux_install_dir = home_.path() / "no-install",
                                                   .applications_dir = home_.path() / "no-apps"});
        EXPECT_TRUE(provider) << (provider ? "" : provider.error().text);
        return provider ? std::move(*provider) : nullptr;
    }

    void sign_in(const json& value = token()) {
        home_.write(".aws/sso/cache/kiro-auth-token.json", value.dump());
    }

    std::vector<std::string> warnings(KiroProvider& provider) {
        auto snapshot = provider.snapshot("default");
        EXPECT_TRUE(snapshot);
        return snapshot ? snapshot->warnings : std::vector<std::string>{"failed"};
    }

    FakeClock clock_{kNow};
    TempDir home_;
    FakeKiroUsageService service_;
};

TEST_F(KiroProviderTest, AsksTheServiceWithTheTokenAndReadsTheReply) {
    sign_in();
    auto kiro = make();
    auto snapshot = kiro->snapshot("default");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->warnings.empty());
    EXPECT_EQ(snapshot->account->value.email, "dev@example.com");
    EXPECT_EQ(snapshot->credits->value.balance, 37.5);
    ASSERT_EQ(service_.request_count(), 1u);
    const auto request = service_.requests().front();
    EXPECT_EQ(request.target,
              "/getUsageLimits?origin=AI_EDITOR&resourceType=AGENTIC_REQUEST&isEmailRequired=true&profileArn="
              "arn%3Aaws%3Acodewhisperer%3Aus-east-1%3A123456789012%3Aprofile%2FABC");
    EXPECT_EQ(request.header("authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("user-agent"), std::nullopt);
}

TEST_F(KiroProviderTest, AsksOncePerPeriodAndAtOnceForANewToken) {
    sign_in();
    auto kiro = make();
    auto first = kiro->snapshot("default");
    clock_.advance(seconds(10));
    auto second = kiro->force_snapshot("default");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(second->collected_at, first->collected_at);

    sign_in(token("token-2"));
    EXPECT_EQ(kiro->read_snapshot("default")->collected_at, kNow + 10);
    EXPECT_EQ(service_.request_count(), 2u);
    EXPECT_EQ(service_.requests().back().header("authorization"), "Bearer token-2");

    clock_.advance(seconds(59));
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), 2u);
    clock_.advance(seconds(1));
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), 3u);
}

TEST_F(KiroProviderTest, FailuresBackOffSixtyThenOneTwentyThenTwoFortyAndASuccessResets) {
    sign_in();
    auto kiro = make();
    service_.answer_always(status(500));
    const std::string failed = "provider operation failed: Kiro account request returned HTTP 500";
    for (int wait : {60, 120, 240, 240}) {
        const auto before = service_.request_count();
        EXPECT_EQ(warnings(*kiro), std::vector<std::string>{failed});
        EXPECT_EQ(service_.request_count(), before + 1);
        clock_.advance(seconds(wait - 1));
        EXPECT_EQ(warnings(*kiro), std::vector<std::string>{failed});  // the stored failure
        EXPECT_EQ(service_.request_count(), before + 1) << "wait " << wait;
        clock_.advance(seconds(1));
    }
    service_.answer_always(LoopbackResponse{.status = 200, .body = FakeKiroUsageService::plain_usage_body()});
    EXPECT_TRUE(warnings(*kiro).empty());
    clock_.advance(seconds(60));
    service_.answer_always(status(503));
    (void)kiro->snapshot("default");
    const auto after = service_.request_count();
    clock_.advance(seconds(60));
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), after + 1);
}

struct RetryAfterRow {
    std::string name;
    bool after_success;
    std::string value;
    int wait;

    friend void PrintTo(const RetryAfterRow& row, std::ostream* out) { *out << row.name; }
};

class KiroRetryAfter : public KiroProviderTest, public ::testing::WithParamInterface<RetryAfterRow> {};

TEST_P(KiroRetryAfter, LengthensTheWaitUpToADay) {
    sign_in();
    auto kiro = make();
    if (GetParam().after_success)
        service_.script({LoopbackResponse{.status = 200,
                                          .headers = {{"Retry-After", GetParam().value}},
                                          .body = FakeKiroUsageService::plain_usage_body()}});
    else
        service_.script({status(429, {{"Retry-After", GetParam().value}})});
    (void)kiro->snapshot("default");
    clock_.advance(seconds(GetParam().wait - 1));
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), 1u);
    clock_.advance(seconds(1));
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, KiroRetryAfter,
                         ::testing::Values(RetryAfterRow{"AfterFailure", false, "120", 120},
                                           RetryAfterRow{"CappedAtADay", false, "1000000", 86'400},
                                           RetryAfterRow{"ShorterThanTheIntervalIsIgnored", true, "5", 60},
                                           RetryAfterRow{"DateIsIgnored", false,
                                                         "Wed, 21 Oct 2037 07:28:00 GMT", 60}),
                         [](const auto& row) { return row.param.name; });

TEST(KiroRetryAfterValue, AcceptsOnlyPlainWholeSeconds) {
    EXPECT_EQ(parse_retry_after("120"), 120u);
    EXPECT_EQ(parse_retry_after("+7"), 7u);
    EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615u);
    for (const char* refused : {"", "+", "1.5", " 5", "5 ", "-1", "18446744073709551616", "\x01"})
        EXPECT_EQ(parse_retry_after(refused), std::nullopt) << refused;
}

struct CredentialRow {
    std::string name;
    std::optional<json> file;  // nothing: no token file
    std::string warning;

    friend void PrintTo(const CredentialRow& row, std::ostream* out) { *out << row.name; }
};

class KiroCredentials : public KiroProviderTest, public ::testing::WithParamInterface<CredentialRow> {};

TEST_P(KiroCredentials, ProblemsBecomeAWarningWithoutARequest) {
    if (GetParam().file)
        sign_in(*GetParam().file);
    auto kiro = make();
    EXPECT_EQ(warnings(*kiro), std::vector<std::string>{GetParam().warning});
    EXPECT_EQ(service_.request_count(), 0u);
}

const std::string kSignIn = "provider is unavailable: Sign in to Kiro IDE to read account usage";

INSTANTIATE_TEST_SUITE_P(
    Rows, KiroCredentials,
    ::testing::Values(
        CredentialRow{"NoFile", std::nullopt, "provider is unavailable: Native state file is unavailable"},
        CredentialRow{"BlankToken", token("  "), kSignIn},
        CredentialRow{"NoExpiry", json{{"accessToken", "t"}, {"profileArn", kArn}}, kSignIn},
        CredentialRow{"ExpiryNotRfc3339", token("t", kArn, "2030-01-01"), kSignIn},
        CredentialRow{"ExpiresThisSecond", token("t", kArn, "2025-12-06T05:46:40.900Z"),
                      "provider is unavailable: Kiro sign-in expired; open Kiro to refresh it"},
        CredentialRow{"ShortArn", token("t", "arn:aws:codewhisperer"), kSignIn},
        CredentialRow{"OtherRegion", token("t", "arn:aws:codewhisperer:ap-south-1:1:profile/A"),
                      "provider is unavailable: Kiro profile region is not supported by this adapter"},
        CredentialRow{"HostLikeRegion", token("t", "arn:aws:codewhisperer:evil.example.com/x#:1:profile/A"),
                      "provider is unavailable: Kiro profile region is not supported by this adapter"}),
    [](const auto& row) { return row.param.name; });

TEST_F(KiroProviderTest, ACredentialErrorForgetsTheDeadline) {
    sign_in();
    auto kiro = make();
    (void)kiro->snapshot("default");
    sign_in(token("token-1", kArn, "2020-01-01T00:00:00Z"));
    EXPECT_EQ(warnings(*kiro).size(), 1u);
    sign_in();
    (void)kiro->snapshot("default");
    EXPECT_EQ(service_.request_count(), 2u);
}

TEST_F(KiroProviderTest, RepliesThatCannotBeReadAreInvalidData) {
    sign_in();
    auto kiro = make();
    service_.script({LoopbackResponse{.status = 204}});
    EXPECT_EQ(warnings(*kiro),
              std::vector<std::string>{"provider returned invalid data: Invalid Kiro account response"});
}

TEST_F(KiroProviderTest, ATokenWithALineBreakIsNeverSentNorShown) {
    sign_in(token("secret\r\nX-Injected: 1"));
    auto kiro = make();
    const auto shown = warnings(*kiro);
    EXPECT_EQ(shown,
              std::vector<std::string>{
                  "provider operation failed: Kiro account request failed; check connectivity and sign-in"});
    EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(KiroProviderTest, ARedirectIsNotFollowed) {
    sign_in();
    auto kiro = make();
    service_.script({status(302, {{"Location", service_.origin() + "/elsewhere"}})});
    EXPECT_EQ(warnings(*kiro),
              std::vector<std::string>{"provider operation failed: Kiro account request returned HTTP 302"});
    EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(KiroProviderTest, WrongInstanceAndMissingInstallationFail) {
    auto kiro = make();
    EXPECT_EQ(kiro->snapshot("Default").error().text, "Unknown native instance");
    std::filesystem::remove_all(home_.path() / ".kiro");
    EXPECT_EQ(kiro->snapshot("default").error().text, "Kiro IDE was not found");
    EXPECT_FALSE(kiro->descriptor().available);
}

TEST_F(KiroProviderTest, InstallationChecksAndTheHomeOverride) {
    std::filesystem::remove_all(home_.path() / ".kiro");
    home_.write("Applications/Kiro.app", "a file, not the app");
    EXPECT_FALSE(make()->descriptor().available);
    std::filesystem::remove(home_.path() / "Applications/Kiro.app");
    std::filesystem::create_directories(home_.path() / "Applications/Kiro.app");
    EXPECT_TRUE(make()->descriptor().available);
    EXPECT_TRUE(make({{"KESTRELON_KIRO_HOME", ""}})->descriptor().available);
    // LOCALAPPDATA's Kiro.exe belongs to a Windows build.
    home_.write("local/Programs/Kiro/Kiro.exe", "MZ");
    EXPECT_FALSE(make({{"LOCALAPPDATA", (home_.path() / "local").string()}})->descriptor().available);
}

TEST_F(KiroProviderTest, TheTokenFileOverrideIsTakenAsGiven) {
    auto kiro = make({{"HOME", home_.path().string()}, {"KESTRELON_KIRO_AUTH_PATH", "/nowhere/token.json"}});
    EXPECT_EQ(kiro->token_file(), std::filesystem::path("/nowhere/token.json"));
}

TEST_F(KiroProviderTest, TheRefreshIntervalIsClamped) {
    auto kiro = make();
    for (auto [given, stored] : {std::pair{10, 30}, std::pair{45, 45}, std::pair{600, 60}}) {
        kiro->set_quota_refresh_interval(given);
        EXPECT_EQ(kiro->refresh_interval(), static_cast<std::uint64_t>(stored));
    }
}

TEST(KiroServiceOrigin, OnlyTheThreeRegionsHaveOneAndOverridesMustBeLoopbackHttps) {
    EXPECT_EQ(kiro_service_origin("us-east-1"), "https://q.us-east-1.amazonaws.com");
    EXPECT_TRUE(kiro_service_origin("eu-central-1"));
    EXPECT_FALSE(kiro_service_origin("US-EAST-1"));
    FakeClock clock{kNow};
    for (const char* refused :
         {"http://127.0.0.1:4000", "https://example.com", "https://127.0.0.1:4000/path"})
        EXPECT_FALSE(
            KiroProvider::create(KiroProviderSeams{.environment = platform::Environment(),
                                                   .clock = clock,
                                                   .http_client_factory = platform::create_http_client,
                                                   .origin_override = std::string(refused)}))
            << refused;
}

TEST(KiroProviderCreate, RefusesToBuildWithoutAnHttpClientFactory) {
    FakeClock clock{kNow};
    EXPECT_EQ(KiroProvider::create(KiroProviderSeams{.clock = clock}).error(),
              (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                    "Kiro was given no HTTP client factory"}));
}

}  // namespace
}  // namespace kestrelon::native
