#include "kestrelon/workbuddy/workbuddy_provider.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_workbuddy_billing.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::workbuddy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeClock;
using test_support::FakeWorkBuddyBilling;
using test_support::LoopbackResponse;
using test_support::TempDir;

constexpr std::uint64_t kNow = 1'797'463'800;  // 2026-12-16 23:30:00 UTC
constexpr std::uint64_t kDay = 86'400;
constexpr const char* kSummaryPath = "/billing/meter/get-user-resource-summary";
constexpr const char* kPaidPath = "/billing/meter/get-user-resource-paid-packages";
constexpr const char* kFreePath = "/billing/meter/get-user-resource-free-packages";
constexpr const char* kEnterprisePath = "/v2/billing/meter/get-enterprise-user-usage";
constexpr const char* kToken = "wb-token-5f2c";

constexpr const char* kPersonalSignIn = R"({
    "accessToken": "wb-token-5f2c",
    "account": {"uid": "u-42", "email": "ann@example.com", "oneidAccountId": "acc-1"}
})";

// WorkBuddy's data folder in a temporary folder, and a provider that trusts the fake's CA.
class WorkBuddyProviderTest : public testing::Test {
protected:
    fs::path data() const { return dir_.path() / "workbuddy"; }
    void write(const fs::path& relative, std::string_view contents) const {
        dir_.write(fs::path("workbuddy") / relative, contents);
    }

    void point_at(const std::string& endpoint) const {
        write("cache/acc-product-config-v3.json", json{{"endpoint", endpoint}}.dump());
    }

    std::unique_ptr<WorkBuddyProvider> provider(const fs::path& ca_file = {}) {
        WorkBuddySeams seams{
            .environment = platform::Environment({{"KESTRELON_WORKBUDDY_CONFIG_DIR", data().string()},
                                                  {"HOME", (dir_.path() / "home").string()}}),
            .clock = clock_,
            .http_client_factory = [ca_file, this](platform::HttpClientOptions options) {
                seen_options_.push_back(options);
                if (!ca_file.empty())
                    options.ca_file_override = ca_file;
                return platform::create_http_client(options);
            }};
        auto made = WorkBuddyProvider::create(std::move(seams));
        EXPECT_TRUE(made);
        return std::move(*made);
    }

    usage::ProviderSnapshot snapshot_of(WorkBuddyProvider& provider) {
        auto snapshot = provider.snapshot("default");
        EXPECT_TRUE(snapshot) << snapshot.error().text;
        return snapshot ? *snapshot : usage::ProviderSnapshot{};
    }

    TempDir dir_;
    FakeClock clock_{kNow};
    std::vector<platform::HttpClientOptions> seen_options_;
};

TEST_F(WorkBuddyProviderTest, PersonalAccountGetsPoolsPlanAndPackageDates) {
    const std::string code = "TCACA_code_002_AkiJS3ZHF5";
    FakeWorkBuddyBilling billing({
        {kSummaryPath,
         FakeWorkBuddyBilling::json_answer(
             json{{"data",
                   {{"data",
                     {{"SubscriptionPackageCode", code},
                      {"Packages",
                       {{{"PackageCode", code}, {"CycleTotalCapacity", 100}, {"CycleRemainCapacity", 60}},
                        {{"PackageCode", "TCACA_code_007_nzdH5h4Nl0"},
                         {"CycleTotalCapacity", "50"},
                         {"CycleRemainCapacity", "10"}}}}}}}}}
                 .dump())},
        {kPaidPath,
         FakeWorkBuddyBilling::json_answer(
             json{{"data", {{"Accounts", {{{"PackageCode", code}, {"CycleEndTime", kNow + 10 * kDay}}}}}}}
                 .dump())},
        {kFreePath,
         FakeWorkBuddyBilling::json_answer(
             R"({"Accounts": [{"PackageCode": "TCACA_code_007_nzdH5h4Nl0", "ExpiredTime": "2026-12-31 23:59:59"}]})")},
    });
    write("auth/workbuddy-desktop.info", kPersonalSignIn);
    write("storage/skeleton/account-snapshot.json",
          R"({"primary": {"editionType": "free", "savedAt": "1797000000.6"}})");
    point_at(billing.base_url() + "//");

    auto provider_under_test = provider(billing.ca_file());
    auto snapshot = snapshot_of(*provider_under_test);

    ASSERT_TRUE(snapshot.credits);
    const auto& credits = snapshot.credits->value;
    EXPECT_EQ(credits.balance, 70);
    EXPECT_EQ(credits.available, true);
    EXPECT_EQ(credits.unlimited, false);
    ASSERT_EQ(credits.pools.size(), 2u);
    EXPECT_EQ(credits.pools[0],
              (usage::CreditPool{
                  .kind = "subscription", .balance = 60, .total = 100, .resets_at = kNow + 10 * kDay}));
    EXPECT_EQ(
        credits.pools[1],
        (usage::CreditPool{.kind = "additional", .balance = 10, .total = 50, .expires_at = 1'798'732'799}));
    EXPECT_EQ(snapshot.credits->provenance.source.kind, usage::SourceKind::ProviderApi);
    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->value, (usage::ProviderAccount{.account_id = "acc-1",
                                                               .user_id = "u-42",
                                                               .email = "ann@example.com",
                                                               .plan_type = "Standard",
                                                               .plan_source = "billing_api",
                                                               .plan_observed_at = kNow}));
    EXPECT_TRUE(snapshot.warnings.empty());

    const auto requests = billing.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, kSummaryPath);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(requests[0].header("x-user-id"), "u-42");
    EXPECT_EQ(requests[0].header("accept-language"), "zh-CN");
    EXPECT_EQ(requests[0].header("user-agent"), "Kestrelon/0.1.0");
    EXPECT_EQ(requests[0].header("x-enterprise-id"), std::nullopt);
    EXPECT_EQ(requests[1].target, kPaidPath);
    EXPECT_EQ(requests[2].target, kFreePath);
    EXPECT_EQ(json::parse(requests[2].body)["SlicePeriodStartTime"], "2026-12-17 00:00:00");
    EXPECT_EQ(seen_options_.at(0).total_timeout, std::chrono::seconds(8));
    EXPECT_EQ(seen_options_.at(0).redirects, platform::RedirectPolicy::DoNotFollow);
}

TEST_F(WorkBuddyProviderTest, EnterpriseAccountSendsOnlyTheHeadersItHas) {
    FakeWorkBuddyBilling billing(
        {{kEnterprisePath,
          FakeWorkBuddyBilling::json_answer(R"({"data": {"limitNum": "500", "usedNum": 120}})")}});
    write("auth/auth.info", R"({"token": {"access_token": "wb-token-5f2c"}, "type": "ENTERPRISE",
                               "tenant": {"id": "t-9"}, "domain": "corp.example"})");
    point_at(billing.base_url());

    auto provider_under_test = provider(billing.ca_file());
    auto snapshot = snapshot_of(*provider_under_test);

    ASSERT_TRUE(snapshot.credits);
    EXPECT_EQ(snapshot.credits->value.balance, 380);
    EXPECT_EQ(snapshot.credits->value.available, true);
    EXPECT_TRUE(snapshot.credits->value.pools.empty());
    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->value.account_type, "ENTERPRISE");
    EXPECT_EQ(snapshot.account->value.plan_type, std::nullopt);
    const auto requests = billing.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-tenant-id"), "t-9");
    EXPECT_EQ(requests[0].header("x-domain"), "corp.example");
    EXPECT_EQ(requests[0].header("x-enterprise-id"), std::nullopt);
}

struct FailureCase {
    const char* name;
    LoopbackResponse answer;
    const char* warning;
    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class WorkBuddyBillingFailure : public WorkBuddyProviderTest,
                                public testing::WithParamInterface<FailureCase> {};

// The account stays; the failure becomes the one warning, and nothing is asked a second time.
TEST_P(WorkBuddyBillingFailure, KeepsTheAccountAndWarns) {
    FakeWorkBuddyBilling billing(
        {{kSummaryPath, GetParam().answer}, {"/elsewhere", FakeWorkBuddyBilling::json_answer("{}")}});
    write("auth/workbuddy-desktop.info", kPersonalSignIn);
    point_at(billing.base_url());

    auto provider_under_test = provider(billing.ca_file());
    auto snapshot = snapshot_of(*provider_under_test);

    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->value.user_id, "u-42");
    EXPECT_FALSE(snapshot.credits);
    EXPECT_EQ(snapshot.warnings, std::vector<std::string>{GetParam().warning});
    EXPECT_EQ(billing.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkBuddyBillingFailure,
    testing::Values(
        FailureCase{"Unauthorized",
                    {.status = 401, .body = "{}"},
                    "provider operation failed: WorkBuddy credit request returned HTTP 401 Unauthorized"},
        FailureCase{
            "ServerError",
            {.status = 500, .body = "oops"},
            "provider operation failed: WorkBuddy credit request returned HTTP 500 Internal Server Error"},
        FailureCase{"RedirectIsNotFollowed",
                    {.status = 302, .headers = {{"Location", "/elsewhere"}}},
                    "provider operation failed: WorkBuddy credit request returned HTTP 302 Found"},
        FailureCase{"BodyThatIsNotJson",
                    {.status = 200, .body = "<html>"},
                    "provider returned invalid data: Invalid WorkBuddy credit response: "
                    "[json.exception.parse_error.101] parse error at line 1, column 1: "
                    "syntax error while parsing value - invalid literal"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WorkBuddyProviderTest, PlainHttpEndpointIsRefusedBeforeAnythingIsSent) {
    test_support::LoopbackHttpServer plain(
        [](const test_support::LoopbackRequest&) { return LoopbackResponse{.status = 200, .body = "{}"}; });
    write("auth/workbuddy-desktop.info", kPersonalSignIn);
    for (const auto& endpoint : {plain.base_url(), "HTTPS://127.0.0.1:" + std::to_string(plain.port())}) {
        point_at(endpoint);
        auto snapshot = snapshot_of(*provider());
        EXPECT_EQ(
            snapshot.warnings,
            std::vector<std::string>{"provider returned invalid data: WorkBuddy endpoint must use HTTPS"});
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(WorkBuddyProviderTest, TokenWithLineBreakIsRefusedWithoutRepeatingIt) {
    FakeWorkBuddyBilling billing({{kSummaryPath, FakeWorkBuddyBilling::json_answer("{}")}});
    write("auth/workbuddy-desktop.info",
          R"({"accessToken": "wb-token\r\nX-Injected: yes", "account": {"uid": "u-42"}})");
    point_at(billing.base_url());

    auto snapshot = snapshot_of(*provider(billing.ca_file()));

    ASSERT_EQ(snapshot.warnings.size(), 1u);
    EXPECT_EQ(snapshot.warnings[0],
              "provider operation failed: WorkBuddy credit request failed: the value of "
              "request header \"Authorization\" contains a line break or NUL");
    EXPECT_TRUE(billing.requests().empty());
}

TEST_F(WorkBuddyProviderTest, EncryptedSessionAsksNothing) {
    FakeWorkBuddyBilling billing({{kSummaryPath, FakeWorkBuddyBilling::json_answer("{}")}});
    // The marker at a later location wins over a token text at an earlier one.
    write("auth/workbuddy-desktop.info",
          R"({"accessToken": "wb-token-5f2c", "data": {"accessToken": {"$wbEncrypted": 1, "v": "..."}}})");
    write("storage/skeleton/account-snapshot.json", R"({"uid": "u-7"})");
    point_at(billing.base_url());

    auto snapshot = snapshot_of(*provider(billing.ca_file()));

    EXPECT_EQ(snapshot.warnings, std::vector<std::string>{"This WorkBuddy build encrypts its local session; "
                                                          "remaining credit cannot be read."});
    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->value.user_id, "u-7");
    EXPECT_TRUE(billing.requests().empty());
}

TEST_F(WorkBuddyProviderTest, MarkerOtherThanOneIsNoEncryptionAndAnObjectIsNoToken) {
    write("auth/workbuddy-desktop.info", R"({"accessToken": {"$wbEncrypted": true}, "uid": "u-1"})");
    auto snapshot = snapshot_of(*provider());
    EXPECT_EQ(snapshot.warnings,
              std::vector<std::string>{"WorkBuddy is signed out; remaining credit is unavailable."});
}

TEST_F(WorkBuddyProviderTest, AccountSnapshotAloneGivesPlanAndSavedTime) {
    write("storage/skeleton/account-snapshot.json",
          R"({"uid": "top", "primary": {"uid": "u-3", "editionType": "PRO ", "savedAt": 1.7e12}})");
    auto snapshot = snapshot_of(*provider());
    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->value, (usage::ProviderAccount{.user_id = "u-3",
                                                               .plan_type = "Standard",
                                                               .plan_source = "local_account_snapshot",
                                                               .plan_observed_at = 1'700'000'000}));
    EXPECT_EQ(snapshot.account->provenance.source.kind, usage::SourceKind::LocalAuth);
    EXPECT_EQ(snapshot.warnings,
              std::vector<std::string>{"WorkBuddy is signed out; remaining credit is unavailable."});
}

TEST_F(WorkBuddyProviderTest, SnapshotFailures) {
    EXPECT_EQ(provider()->snapshot("other").error(),
              (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                    "WorkBuddy instance other was not discovered"}));
    fs::create_directories(data());
    EXPECT_EQ(provider()->snapshot("default").error(),
              (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                    "WorkBuddy did not provide account or credit data"}));
    write("auth/auth.info", "{\"accessToken\": \"wb-token-5f2c\"");
    auto damaged = provider()->snapshot("default");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().text.starts_with("Invalid WorkBuddy data: "));
    EXPECT_EQ(damaged.error().text.find(kToken), std::string::npos);

    WorkBuddySeams no_home{.environment = platform::Environment(
                               std::map<std::string, std::string>{{"KESTRELON_WORKBUDDY_CONFIG_DIR", ""}}),
                           .clock = clock_,
                           .http_client_factory = platform::create_http_client};
    auto without_folder = WorkBuddyProvider::create(std::move(no_home));
    ASSERT_TRUE(without_folder);
    EXPECT_EQ((*without_folder)->snapshot("default").error(),
              (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                    "WorkBuddy data directory was not found"}));
    EXPECT_FALSE((*without_folder)->descriptor().available);
}

TEST_F(WorkBuddyProviderTest, ReadSnapshotBuildsOnceThenReturnsTheStoredCopy) {
    write("storage/skeleton/account-snapshot.json", R"({"uid": "u-3"})");
    auto provider_under_test = provider();
    auto first = provider_under_test->read_snapshot("default");
    ASSERT_TRUE(first);
    clock_.advance(std::chrono::hours(1));
    write("storage/skeleton/account-snapshot.json", R"({"uid": "u-4"})");
    auto second = provider_under_test->read_snapshot("default");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(provider_under_test->snapshot("default")->collected_at, kNow + 3600);
    EXPECT_FALSE(provider_under_test->read_snapshot("x"));
}

TEST_F(WorkBuddyProviderTest, DescriptorTellsInstalledAndSignedIn) {
    auto provider_under_test = provider();
    auto missing = provider_under_test->descriptor();
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.instances.at(0).detail, std::nullopt);
    EXPECT_EQ(missing.capabilities, (std::vector<std::string>{"account.read", "usage.credits"}));

    fs::create_directories(data());
    EXPECT_EQ(provider_under_test->descriptor().instances.at(0).detail,
              "Sign in to WorkBuddy to read credit balance");
    EXPECT_FALSE(provider_under_test->is_connected());

    write("auth/auth.info", "{}");
    auto signed_in = provider_under_test->descriptor();
    EXPECT_TRUE(signed_in.available);
    EXPECT_EQ(signed_in.id, "workbuddy");
    EXPECT_EQ(signed_in.instances.at(0), (usage::ProviderInstance{.id = "default",
                                                                  .display_name = "Default",
                                                                  .detail = "Account and credit balance",
                                                                  .available = true}));
    EXPECT_TRUE(provider_under_test->is_connected());
}

TEST(WorkBuddyProviderCreate, FallsBackToAPlainClientAndFailsOnlyWhenThatFailsToo) {
    std::vector<platform::HttpClientOptions> asked;
    FakeClock clock{kNow};
    WorkBuddySeams seams{
        .clock = clock,
        .http_client_factory = [&asked](const platform::HttpClientOptions& options)
            -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
            asked.push_back(options);
            if (asked.size() == 1)
                return std::unexpected(platform::HttpError{platform::HttpErrorKind::Transport, "no TLS"});
            return platform::create_http_client(options);
        }};
    EXPECT_TRUE(WorkBuddyProvider::create(seams));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(asked[1].user_agent, "");

    seams.http_client_factory = [](const platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        return std::unexpected(platform::HttpError{platform::HttpErrorKind::Transport, "no TLS"});
    };
    auto refused = WorkBuddyProvider::create(seams);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), (usage::ProviderError{usage::ProviderErrorKind::Unavailable, "no TLS"}));

    seams.http_client_factory = nullptr;
    EXPECT_EQ(WorkBuddyProvider::create(seams).error(),
              (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                    "WorkBuddy was given no HTTP client factory"}));
}

}  // namespace
}  // namespace kestrelon::workbuddy
