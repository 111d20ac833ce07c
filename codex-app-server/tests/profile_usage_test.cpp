#include "kestrelon/codex_app_server/profile_usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::codex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::LoopbackHttpServer;
using test_support::LoopbackRequest;
using test_support::LoopbackResponse;
using test_support::LoopbackTransport;

const ChatGptCredentials kCredentials{"test-bearer-token", "acct-123", "user-9"};

constexpr ProfileServiceError error_of(ProfileServiceErrorKind kind, std::uint16_t status = 0) {
    return {kind, status};
}

// ---- Plan normalisation --------------------------------------------------------------------------

struct PlanCase {
    std::string name;
    std::optional<std::string> text;
    std::optional<std::string> plan;

    friend void PrintTo(const PlanCase& row, std::ostream* out) { *out << row.name; }
};

class PlanType : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanType, IsNormalised) {
    EXPECT_EQ(read_plan_type(GetParam().text), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanType,
    testing::Values(PlanCase{"NoText", std::nullopt, std::nullopt}, PlanCase{"Empty", "", std::nullopt},
                    PlanCase{"AllBlank", " \t\n ", std::nullopt},
                    PlanCase{"PlusWithSpaces", "  Plus ", "plus"},
                    PlanCase{"UnicodeSpacesTrimmed", "\u3000Team\u00a0\u2029", "team"},
                    PlanCase{"OverlongSpaceIsNotWhiteSpace", "\xc0\xa0Plus", "\xc0\xa0plus"},
                    PlanCase{"InnerSpaceKept", "Pro Lite", "pro lite"},
                    PlanCase{"NonAsciiLettersKeepTheirCase", "\u00c9QUIPE", "\u00c9quipe"},
                    PlanCase{"Nil", "nil", std::nullopt}, PlanCase{"NullUpperCase", "NULL", std::nullopt},
                    PlanCase{"AngleNilUpperCase", "<NIL>", std::nullopt},
                    PlanCase{"UnknownMixedCase", " Unknown ", std::nullopt},
                    PlanCase{"PlaceholderInsideAWordIsAPlan", "nullable", "nullable"}),
    [](const auto& row) { return row.param.name; });

// ---- Where the token may be sent ---------------------------------------------------------------

TEST(ProfileServiceOrigin, ProductionClientTalksToTheChatGptService) {
    ProfileServiceClient client;
    EXPECT_EQ(client.origin(), "https://chatgpt.com");
    auto created = ProfileServiceClient::create({});
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->origin(), "https://chatgpt.com");
}

struct OriginCase {
    std::string name;
    std::string override_origin;
    std::string accepted_as;  // empty when the override must be refused

    friend void PrintTo(const OriginCase& row, std::ostream* out) { *out << row.name; }
};

class ProfileServiceOriginOverride : public testing::TestWithParam<OriginCase> {};

TEST_P(ProfileServiceOriginOverride, IsOnlyTakenForLoopback) {
    const auto& row = GetParam();
    ProfileServiceOptions options;
    options.origin_override = row.override_origin;
    auto created = ProfileServiceClient::create(options);
    if (row.accepted_as.empty()) {
        ASSERT_FALSE(created) << (*created)->origin();
        EXPECT_NE(created.error().message.find("127.0.0.1, ::1 or localhost"), std::string::npos);
    } else {
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ((*created)->origin(), row.accepted_as);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProfileServiceOriginOverride,
    testing::Values(OriginCase{"LoopbackIpv4WithPort", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
                    OriginCase{"LoopbackIpv6", "http://[::1]:8080/", "http://[::1]:8080"},
                    OriginCase{"LocalhostAnyCase", "HTTP://LocalHost", "http://LocalHost"},
                    OriginCase{"RealService", "https://chatgpt.com", ""},
                    OriginCase{"OtherLoopbackAddress", "http://127.0.0.2:80", ""},
                    OriginCase{"LoopbackAsSubdomain", "http://127.0.0.1.example.com", ""},
                    OriginCase{"LocalhostAsSubdomain", "http://localhost.example.com:80", ""},
                    OriginCase{"UserInfoBeforeOtherHost", "http://127.0.0.1@example.com", ""},
                    OriginCase{"UserInfoBeforeLoopback", "http://example.com@127.0.0.1", ""},
                    OriginCase{"PathAfterHost", "http://127.0.0.1:80/backend", ""},
                    OriginCase{"QueryAfterHost", "http://127.0.0.1?x=1", ""},
                    OriginCase{"PortZero", "http://127.0.0.1:0", ""},
                    OriginCase{"PortTooLarge", "http://127.0.0.1:65536", ""},
                    OriginCase{"EmptyPort", "http://127.0.0.1:", ""},
                    OriginCase{"OtherIpv6", "http://[::2]:80", ""},
                    OriginCase{"OtherScheme", "ftp://127.0.0.1", ""},
                    OriginCase{"NoScheme", "127.0.0.1:80", ""}, OriginCase{"Empty", "", ""}),
    [](const auto& row) { return row.param.name; });

TEST(ProfileServiceOrigin, CaOverrideIsRefusedForTheRealService) {
    ProfileServiceOptions options;
    options.ca_file_override = "/tmp/some-ca.pem";
    EXPECT_FALSE(ProfileServiceClient::create(options));
}

// ---- The services behind a loopback HTTPS fake ---------------------------------------------------

LoopbackResponse json_reply(const json& body, int status = 200) {
    return {status, {}, body.dump()};
}

json stats_body(json buckets, json extra_stats = json::object()) {
    json stats = std::move(extra_stats);
    stats["daily_usage_buckets"] = std::move(buckets);
    return {{"stats", std::move(stats)}};
}

class ProfileService : public testing::Test {
protected:
    using Handler = LoopbackHttpServer::Handler;

    // The n-th request gets the n-th reply; the last reply answers every later request.
    void serve_in_turn(std::vector<LoopbackResponse> replies) {
        serve([this, replies = std::move(replies)](const LoopbackRequest&) {
            std::lock_guard lock(mutex_);
            return replies[std::min(answered_++, replies.size() - 1)];
        });
    }

    void serve(Handler handler) {
        server_ = std::make_unique<LoopbackHttpServer>(std::move(handler), LoopbackTransport::Https);
    }

    ProfileServiceOptions options() {
        ProfileServiceOptions options;
        options.origin_override = server_->base_url();
        options.ca_file_override = server_->ca_file();
        options.connect_timeout = milliseconds(2'000);
        options.total_timeout = milliseconds(5'000);
        options.pause = [this](milliseconds pause) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(pause);
        };
        options.client_factory = [this](const platform::HttpClientOptions& http) {
            ++builds_;
            return platform::create_http_client(http);
        };
        return options;
    }

    std::unique_ptr<ProfileServiceClient> client(ProfileServiceOptions options) {
        auto created = ProfileServiceClient::create(std::move(options));
        EXPECT_TRUE(created) << created.error().message;
        return created ? std::move(*created) : nullptr;
    }

    std::unique_ptr<ProfileServiceClient> client() { return client(options()); }

    std::vector<milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    std::mutex mutex_;
    std::size_t answered_ = 0;
    std::vector<milliseconds> pauses_;
    std::atomic<int> builds_{0};
    std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(ProfileService, SendsTheSignInOnlyWithTheFixedHeaders) {
    serve_in_turn({json_reply(stats_body(
        {{{"start_date", "2025-03-03"}, {"tokens", 7}}, {{"start_date", "2025-03-01"}, {"tokens", 5}}},
        {{"lifetime_tokens", 900}, {"peak_daily_tokens", 70}}))});

    auto usage = client()->fetch_profile(kCredentials);

    ASSERT_TRUE(usage) << profile_error_text(usage.error());
    EXPECT_EQ(json(*usage), json::parse(R"({
        "dailyUsageBuckets": [{"startDate": "2025-03-01", "tokens": 5}, {"startDate": "2025-03-03", "tokens": 7}],
        "schema": "account_daily_v1", "source": "profile_api",
        "summary": {"lifetimeTokens": 900, "peakDailyTokens": 70}})"));

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/backend-api/wham/profiles/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer test-bearer-token");
    EXPECT_EQ(request.header("ChatGPT-Account-ID"), "acct-123");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Kestrelon/0.1.0");
    EXPECT_TRUE(pauses().empty());
}

struct ProfileReplyCase {
    std::string name;
    std::vector<LoopbackResponse> replies;
    std::optional<ProfileServiceError> error;  // nothing when the profile must be read
    std::size_t requests;
    int builds;

    friend void PrintTo(const ProfileReplyCase& row, std::ostream* out) { *out << row.name; }
};

class ProfileReplies : public ProfileService, public testing::WithParamInterface<ProfileReplyCase> {};

TEST_P(ProfileReplies, AreJudgedAndRetriedByTheRule) {
    const auto& row = GetParam();
    serve_in_turn(row.replies);

    auto usage = client()->fetch_profile(kCredentials);

    if (row.error) {
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), *row.error) << profile_error_text(usage.error());
    } else {
        ASSERT_TRUE(usage) << profile_error_text(usage.error());
    }
    EXPECT_EQ(server_->requests().size(), row.requests);
    EXPECT_EQ(builds_.load(), row.builds);
    // Every retry waits out the same fixed pause first.
    EXPECT_EQ(pauses(), std::vector<milliseconds>(row.requests - 1, milliseconds(250)));
}

const LoopbackResponse kGoodProfile =
    json_reply(stats_body(json::array({{{"start_date", "2025-03-01"}, {"tokens", 5}}})));

INSTANTIATE_TEST_SUITE_P(
    Rows, ProfileReplies,
    testing::Values(
        ProfileReplyCase{
            "ServerErrorThenSuccessKeepsTheClient", {json_reply({}, 503), kGoodProfile}, std::nullopt, 2, 1},
        ProfileReplyCase{"ServerErrorTwiceGivesTheSecondStatus",
                         {json_reply({}, 500), json_reply({}, 502)},
                         error_of(ProfileServiceErrorKind::HttpStatus, 502),
                         2,
                         1},
        ProfileReplyCase{
            "OversizedErrorPageCountsAsItsStatus",
            {{503, {}, std::string(5 * 1024 * 1024, 'e')}, {502, {}, std::string(5 * 1024 * 1024, 'e')}},
            error_of(ProfileServiceErrorKind::HttpStatus, 502),
            2,
            1},
        ProfileReplyCase{"UnauthorizedIsNotRetried",
                         {json_reply({}, 401)},
                         error_of(ProfileServiceErrorKind::HttpStatus, 401),
                         1,
                         1},
        ProfileReplyCase{"RedirectIsNotFollowed",
                         {{302, {{"Location", "/elsewhere"}}, ""}},
                         error_of(ProfileServiceErrorKind::HttpStatus, 302),
                         1,
                         1},
        ProfileReplyCase{"StatsErrorIsRetriedWithTheSameClient",
                         {json_reply({{"metadata", {{"stats_error", "loading failed"}}}})},
                         error_of(ProfileServiceErrorKind::StatsUnavailable),
                         2,
                         1},
        ProfileReplyCase{"BlankStatsErrorIsNoError",
                         {json_reply({{"metadata", {{"stats_error", "   "}}},
                                      {"stats", {{"daily_usage_buckets", json::array()}}}})},
                         std::nullopt,
                         1,
                         1},
        ProfileReplyCase{
            "BodyNotJson", {{200, {}, "<html>"}}, error_of(ProfileServiceErrorKind::InvalidStatistics), 1, 1},
        // The totals are copied into the usage record; a copy recurses once per level.
        ProfileReplyCase{"TotalNestedHundredThousandDeep",
                         {{200,
                           {},
                           R"({"stats":{"daily_usage_buckets":[],"lifetime_tokens":)" +
                               std::string(100'000, '[') + std::string(100'000, ']') + "}}"}},
                         error_of(ProfileServiceErrorKind::InvalidStatistics),
                         1,
                         1},
        ProfileReplyCase{"NoStatsObject",
                         {json_reply({{"stats", json::array()}})},
                         error_of(ProfileServiceErrorKind::InvalidStatistics),
                         1,
                         1},
        ProfileReplyCase{"BucketsNotAList",
                         {json_reply({{"stats", {{"daily_usage_buckets", json::object()}}}})},
                         error_of(ProfileServiceErrorKind::InvalidStatistics),
                         1,
                         1},
        ProfileReplyCase{"BucketThatIsNotAnObject",
                         {json_reply(stats_body(json::array({1})))},
                         error_of(ProfileServiceErrorKind::InvalidStatistics),
                         1,
                         1},
        ProfileReplyCase{"BucketWithBadDate",
                         {json_reply(stats_body(json::array({{{"start_date", "2025-3-1"}, {"tokens", 5}}})))},
                         error_of(ProfileServiceErrorKind::InvalidStatistics),
                         1,
                         1},
        ProfileReplyCase{"DroppedConnectionIsRetriedWithAFreshClient",
                         {{200, {}, "", milliseconds(0), true}},
                         error_of(ProfileServiceErrorKind::Transport),
                         2,
                         2},
        ProfileReplyCase{"DroppedConnectionThenSuccess",
                         {{200, {}, "", milliseconds(0), true}, kGoodProfile},
                         std::nullopt,
                         2,
                         2}),
    [](const auto& row) { return row.param.name; });

TEST_F(ProfileService, EmptyStatisticsGiveNullTotalsAndNoDays) {
    serve_in_turn({json_reply({{"stats", {{"daily_usage_buckets", json::array()}}}})});
    auto usage = client()->fetch_profile(kCredentials);
    ASSERT_TRUE(usage) << profile_error_text(usage.error());
    EXPECT_EQ(json(*usage), json::parse(R"({"dailyUsageBuckets": [], "schema": "account_daily_v1",
        "source": "profile_api", "summary": {"lifetimeTokens": null, "peakDailyTokens": null}})"));
}

TEST_F(ProfileService, TimeOutIsRetriedOnAFreshClient) {
    serve_in_turn({{200, {}, "{}", milliseconds(3'000)}});
    auto settings = options();
    settings.connect_timeout = milliseconds(300);
    settings.total_timeout = milliseconds(300);

    auto usage = client(std::move(settings))->fetch_profile(kCredentials);

    ASSERT_FALSE(usage);
    EXPECT_EQ(profile_error_text(usage.error()), "Account request timed out");
    EXPECT_EQ(builds_.load(), 2);
    EXPECT_EQ(pauses(), std::vector<milliseconds>{milliseconds(250)});
}

TEST_F(ProfileService, RefusedConnectionIsRetriedOnAFreshClient) {
    ProfileServiceOptions settings;
    settings.origin_override = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
    settings.pause = [](milliseconds) {};
    settings.client_factory = [this](const platform::HttpClientOptions& http) {
        ++builds_;
        return platform::create_http_client(http);
    };

    auto usage = client(std::move(settings))->fetch_profile(kCredentials);

    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), error_of(ProfileServiceErrorKind::Connect));
    EXPECT_EQ(builds_.load(), 2);
}

TEST_F(ProfileService, AccountIdWithLineBreakIsNeverSent) {
    serve_in_turn({kGoodProfile});
    auto credentials = kCredentials;
    credentials.account_id = "acct-123\r\nx-injected: 1";

    auto usage = client()->fetch_profile(credentials);

    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), error_of(ProfileServiceErrorKind::Transport));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProfileService, PathCannotNameAnotherHost) {
    serve_in_turn({kGoodProfile});
    auto body = client()->profile_get(kCredentials, "@127.0.0.2/backend-api/wham/usage", RebuildClient::No);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), error_of(ProfileServiceErrorKind::Transport));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProfileService, FailedRebuildKeepsThePreviousClient) {
    serve_in_turn({kGoodProfile, {200, {}, "", milliseconds(0), true}, kGoodProfile});
    auto settings = options();
    settings.client_factory = [this](const platform::HttpClientOptions& http)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        if (++builds_ > 1)
            return std::unexpected(platform::HttpError{platform::HttpErrorKind::Transport, "no memory"});
        return platform::create_http_client(http);
    };
    auto service = client(std::move(settings));

    ASSERT_TRUE(service->fetch_profile(kCredentials));
    // The dropped connection asks for a fresh client, which cannot be built.
    auto failed = service->fetch_profile(kCredentials);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error_of(ProfileServiceErrorKind::Transport));
    // The first client is still in place and serves the next request.
    EXPECT_TRUE(service->fetch_profile(kCredentials));
    EXPECT_EQ(builds_.load(), 2);
    EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(ProfileService, ClientThatCannotBeBuiltIsATransportFailure) {
    serve_in_turn({kGoodProfile});
    auto settings = options();
    settings.client_factory = [this](const platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        ++builds_;
        return std::unexpected(platform::HttpError{platform::HttpErrorKind::Transport, "no memory"});
    };

    auto plan = client(std::move(settings))->fetch_plan_usage(kCredentials);

    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), error_of(ProfileServiceErrorKind::Transport));
    EXPECT_EQ(builds_.load(), 2);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProfileService, KnownUsageIsHandedBackWithoutARequest) {
    serve_in_turn({kGoodProfile});
    AccountUsage known;
    known.source = "app_server";
    known.daily_usage_buckets = {{"2025-01-01", 3}};

    auto usage = client()->fetch_profile_with_retry(known, kCredentials);

    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, known);
    EXPECT_TRUE(server_->requests().empty());
}

// ---- Plan ---------------------------------------------------------------------------------------

struct PlanReplyCase {
    std::string name;
    LoopbackResponse reply;
    std::optional<std::string> plan;  // nothing when the answer has no usable plan

    friend void PrintTo(const PlanReplyCase& row, std::ostream* out) { *out << row.name; }
};

class PlanReplies : public ProfileService, public testing::WithParamInterface<PlanReplyCase> {};

TEST_P(PlanReplies, GiveThePlanOrPlanUnavailable) {
    serve_in_turn({GetParam().reply});

    auto plan = client()->fetch_plan_usage(kCredentials);

    if (GetParam().plan) {
        ASSERT_TRUE(plan) << profile_error_text(plan.error());
        EXPECT_EQ(*plan, *GetParam().plan);
    } else {
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), error_of(ProfileServiceErrorKind::PlanUnavailable));
    }
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/backend-api/wham/usage");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanReplies,
    testing::Values(PlanReplyCase{"Normalised", json_reply({{"plan_type", " Plus "}}), "plus"},
                    PlanReplyCase{"Missing", json_reply({{"other", 1}}), std::nullopt},
                    PlanReplyCase{"Number", json_reply({{"plan_type", 3}}), std::nullopt},
                    PlanReplyCase{"Placeholder", json_reply({{"plan_type", "<nil>"}}), std::nullopt},
                    PlanReplyCase{"BodyNotAnObject", json_reply(json::array({"plus"})), std::nullopt}),
    [](const auto& row) { return row.param.name; });

// A JSON body padded with spaces to exactly `size` bytes.
std::string plan_body_of_size(std::size_t size) {
    std::string body = R"({"plan_type":"pro"})";
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
}

TEST_F(ProfileService, BodyOfExactlyFourMebibytesIsRead) {
    serve_in_turn({{200, {}, plan_body_of_size(4 * 1024 * 1024)}});
    auto plan = client()->fetch_plan_usage(kCredentials);
    ASSERT_TRUE(plan) << profile_error_text(plan.error());
    EXPECT_EQ(*plan, "pro");
}

TEST_F(ProfileService, BodyOneByteOverFourMebibytesIsRefusedWithoutRetry) {
    serve_in_turn({{200, {}, plan_body_of_size(4 * 1024 * 1024 + 1)}});
    auto plan = client()->fetch_plan_usage(kCredentials);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), error_of(ProfileServiceErrorKind::InvalidStatistics));
    EXPECT_EQ(server_->requests().size(), 1u);
}

// ---- The profile request beside the plan request ------------------------------------------------

TEST_F(ProfileService, ProfileThreadRunsBesideThePlanRequestOnOneClient) {
    serve([](const LoopbackRequest& request) {
        if (request.target == "/backend-api/wham/usage")
            return json_reply({{"plan_type", "team"}});
        return kGoodProfile;
    });
    auto service = client();

    auto fetch = profile_fetch_thread(*service, std::nullopt, kCredentials);
    ASSERT_TRUE(fetch) << fetch.error();
    auto plan = service->fetch_plan_usage(kCredentials);
    auto usage = fetch->join();

    ASSERT_TRUE(plan) << profile_error_text(plan.error());
    EXPECT_EQ(*plan, "team");
    ASSERT_TRUE(usage) << profile_error_text(usage.error());
    EXPECT_EQ(usage->source, "profile_api");
    ASSERT_EQ(usage->daily_usage_buckets.size(), 1u);
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_EQ(builds_.load(), 1);
}

TEST_F(ProfileService, ReplacingAProfileThreadWaitsForTheOneItReplaces) {
    // The first answer comes late, so the replaced thread is still running when it is replaced;
    // it must not write into an outcome that has gone (the sanitizer build sees that).
    serve([](const LoopbackRequest&) {
        LoopbackResponse reply = kGoodProfile;
        reply.delay = milliseconds(300);
        return reply;
    });
    auto service = client();
    AccountUsage known;
    known.source = "app_server";

    auto replaced = profile_fetch_thread(*service, std::nullopt, kCredentials);
    auto replacement = profile_fetch_thread(*service, known, kCredentials);
    ASSERT_TRUE(replaced && replacement);
    *replaced = std::move(*replacement);

    auto usage = replaced->join();
    ASSERT_TRUE(usage) << profile_error_text(usage.error());
    EXPECT_EQ(*usage, known);
    EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace
}  // namespace kestrelon::codex
