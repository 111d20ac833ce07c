/*
 * Checks how read_account_usage combines a scripted app-server child and a loopback profile
 * service into one account record. Each test alters the script or the service's answers, calls the
 * fixture's read() and then looks at the result and at the requests both peers received. The cases
 * separate failures that end the read, such as a lost connection or a changed account, from those
 * kept as problem text beside a usable record.
 */
#include "kestrelon/engine/codex_account.hpp"

#include <string>

#include <gtest/gtest.h>

#include "codex_fakes.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using testing::FakeCodex;
using testing::FakeProfileService;
using testing::json_response;
using testing::respond_error;
using testing::respond_result;
using testing::signed_in_as;
using testing::signed_in_script;

class CodexAccountReadTest : public ::testing::Test {
protected:
    // Starts a new child for the given script, so the script has to be complete when it is passed
    // in. A child that fails to start gives its error in the same form as a failed read.
    codex::AppServerResult<CodexAccountRead> read(json script) {
        fake.set_script(std::move(script));
        auto client = fake.starter()();
        if (!client)
            return std::unexpected(client.error());
        auto service = profile.client();
        return read_account_usage(**client, *service);
    }

    // One flag for each getAuthStatus request, oldest first. True marks a request for a renewed
    // token, so the list shows both how often the status was asked and where the renewal fell.
    std::vector<bool> auth_refresh_flags() const {
        std::vector<bool> flags;
        for (const auto& request : fake.received("getAuthStatus"))
            flags.push_back(request["params"]["refreshToken"].get<bool>());
        return flags;
    }

    FakeCodex fake;
    FakeProfileService profile;
};

TEST_F(CodexAccountReadTest, AppServerUsageSparesTheProfileRequestButThePlanIsStillRead) {
    auto result = read(signed_in_script());
    ASSERT_TRUE(result) << codex::app_server_error_text(result.error());

    EXPECT_EQ(result->identity, (CodexAccountIdentity{"acct-1", "user-1"}));
    EXPECT_EQ((*result->account_usage)["source"], "app_server");
    EXPECT_FALSE(result->usage_problem);
    // The service answers "Plus"; the plan is reported in lower case.
    EXPECT_EQ(result->plan_type, "plus");
    EXPECT_FALSE(result->plan_problem);
    // The scripted reply has only the type and the email. The two ids come from the identity in
    // the token and are merged into the record.
    EXPECT_EQ(result->account, json::parse(R"({"account":{"accountId":"acct-1","email":"dev@example.com",
        "type":"chatgpt","userId":"user-1"},"requiresOpenaiAuth":true})"));
    EXPECT_EQ(profile.requests_to(codex::kProfileServicePath), 0u);
    EXPECT_EQ(profile.requests_to(codex::kPlanUsagePath), 1u);
    // One status request gives the identity and a later one confirms that it is still the same.
    // Neither asks for a new token.
    EXPECT_EQ(auth_refresh_flags(), (std::vector<bool>{false, false}));
}

TEST_F(CodexAccountReadTest, ProfileServiceStandsInWhenTheAppServerCannotAnswer) {
    auto script = signed_in_script();
    script["methods"]["account/usage/read"] = respond_error("method not found");
    auto result = read(script);
    ASSERT_TRUE(result);

    // The service's snake_case statistics are turned into the app-server's camelCase shape, with
    // the schema and source added. The 900 and 4000 tell them apart from the app-server's 1200 and
    // 5000.
    EXPECT_EQ(*result->account_usage,
              json::parse(R"({"dailyUsageBuckets":[{"startDate":"2026-01-04","tokens":900}],
        "schema":"account_daily_v1","source":"profile_api","summary":{"lifetimeTokens":4000,"peakDailyTokens":900}})"));
    EXPECT_FALSE(result->usage_problem);
    auto requests = profile.requests();
    ASSERT_FALSE(requests.empty());
    // The token and the account id that the app-server gave are the ones sent on to the service.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + testing::chatgpt_token("acct-1", "user-1"));
    EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-1");
    // The fallback costs one more status request than a read answered by the app-server, still
    // without a renewal.
    EXPECT_EQ(auth_refresh_flags(), (std::vector<bool>{false, false, false}));
}

// One way for the app-server to fail, with the full text expected for it. PrintTo makes a failed
// test show the row's name instead of its contents.
struct ProblemRow {
    std::string name;
    json usage_steps;
    std::string problem;

    friend void PrintTo(const ProblemRow& row, std::ostream* out) { *out << row.name; }
};

class CodexAccountUsageProblem : public CodexAccountReadTest,
                                 public ::testing::WithParamInterface<ProblemRow> {};

TEST_P(CodexAccountUsageProblem, NamesBothSourcesWhenNeitherAnswers) {
    auto script = signed_in_script();
    script["methods"]["account/usage/read"] = GetParam().usage_steps;
    // The service gives the same 404 in every row, so the rows differ only in the app-server's
    // half of the text.
    profile.answer(codex::kProfileServicePath, {json_response(json::object(), 404)});
    auto result = read(script);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->account_usage);
    EXPECT_EQ(result->usage_problem, GetParam().problem);
}

// A refusal and an unusable answer have different texts, and the server's own "nope" appears in
// neither. The date 2026-1-5 lacks its leading zeros, which is enough to reject the buckets. The
// row names become parts of test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexAccountUsageProblem,
    ::testing::Values(
        ProblemRow{"AppServerRefused", respond_error("nope"),
                   "account/usage/read failed; profile_api: Account request failed (HTTP 404 Not Found)"},
        ProblemRow{"AppServerGaveThreadUsage", respond_result({{"threadUsage", json::object()}}),
                   "account/usage/read returned unavailable or invalid daily buckets; profile_api: "
                   "Account request failed (HTTP 404 Not Found)"},
        ProblemRow{"AppServerGaveBrokenDay",
                   respond_result({{"summary", json::object()},
                                   {"dailyUsageBuckets", {{{"startDate", "2026-1-5"}, {"tokens", 1}}}}}),
                   "account/usage/read returned unavailable or invalid daily buckets; profile_api: "
                   "Account request failed (HTTP 404 Not Found)"}),
    [](const auto& row) { return row.param.name; });

TEST_F(CodexAccountReadTest, ExpiredTokenIsRenewedOnceAndOnlyTheRefusedRequestIsRepeated) {
    auto script = signed_in_script();
    script["methods"]["account/usage/read"] = respond_error("unsupported");
    // The first request is refused with 401 and the repeated one succeeds.
    profile.answer(codex::kProfileServicePath,
                   {json_response(json::object(), 401), json_response(testing::profile_stats_body())});
    auto result = read(script);
    ASSERT_TRUE(result);

    EXPECT_EQ((*result->account_usage)["source"], "profile_api");
    EXPECT_FALSE(result->usage_problem);
    EXPECT_EQ(result->plan_type, "plus");
    EXPECT_EQ(profile.requests_to(codex::kProfileServicePath), 2u);
    EXPECT_EQ(profile.requests_to(codex::kPlanUsagePath), 1u);
    // Only the third status request asks for a renewal. The plan request that follows works with
    // the new token and is made once.
    EXPECT_EQ(auth_refresh_flags(), (std::vector<bool>{false, false, true, false}));
}

TEST_F(CodexAccountReadTest, PlanRefusedWithExpiredTokenIsAskedAgainAfterRenewal) {
    // The padded " PRO " also shows that the plan name is trimmed and put in lower case, giving
    // "pro".
    profile.answer(codex::kPlanUsagePath,
                   {json_response(json::object(), 401), json_response({{"plan_type", " PRO "}})});
    auto result = read(signed_in_script());
    ASSERT_TRUE(result);

    EXPECT_EQ(result->plan_type, "pro");
    EXPECT_EQ(profile.requests_to(codex::kProfileServicePath), 0u);
    EXPECT_EQ(profile.requests_to(codex::kPlanUsagePath), 2u);
}

TEST_F(CodexAccountReadTest, PlanFailureIsAProblemTextNotAFailure) {
    // The request itself succeeds; it is the value "unknown" that is not accepted as a plan.
    profile.answer(codex::kPlanUsagePath, {json_response({{"plan_type", "unknown"}})});
    auto result = read(signed_in_script());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->plan_type);
    EXPECT_EQ(result->plan_problem, "subscription plan: Current subscription plan is unavailable or invalid");
}

// Usage and plan must belong to one account, so a different identity at the second status request
// discards the whole read. Only the account id changes here; the user id stays the same.
TEST_F(CodexAccountReadTest, AccountChangingDuringTheReadFailsIt) {
    auto script = signed_in_script();
    script["methods"]["getAuthStatus"] = {
        {"calls", {signed_in_as("acct-1", "user-1"), signed_in_as("acct-2", "user-1")}}};
    auto result = read(script);
    ASSERT_FALSE(result);
    EXPECT_EQ(codex::app_server_error_text(result.error()), "ChatGPT account changed during usage read");
    EXPECT_EQ(result.error().kind, codex::CodexAppServerErrorKind::Server);
}

TEST_F(CodexAccountReadTest, SignedOutIsTheAuthStatusError) {
    auto script = signed_in_script();
    script["methods"]["getAuthStatus"] = respond_result({{"authMethod", nullptr}, {"authToken", nullptr}});
    auto result = read(script);
    ASSERT_FALSE(result);
    EXPECT_EQ(codex::app_server_error_text(result.error()),
              "Sign in with a ChatGPT account to read profile token usage");
}

// An error, a null account and a reply that is not an object all lead to the same small record
// built from the token's identity. It has neither the email nor requiresOpenaiAuth, since only the
// reply could give those.
TEST_F(CodexAccountReadTest, UnusableAccountReplyBecomesAChatGptRecordWithTheIdentity) {
    for (json steps : {respond_error("account/read failed"), respond_result({{"account", nullptr}}),
                       respond_result(json::array())}) {
        auto script = signed_in_script();
        script["methods"]["account/read"] = steps;
        auto result = read(script);
        ASSERT_TRUE(result) << steps.dump();
        EXPECT_EQ(result->account,
                  json::parse(R"({"account":{"accountId":"acct-1","type":"chatgpt","userId":"user-1"}})"))
            << steps.dump();
    }
}

// The child ends instead of answering. Unlike an error reply, this does not lead to the profile
// service: the read fails and no HTTP request is made.
TEST_F(CodexAccountReadTest, ConnectionFailureDuringUsageReadFailsTheRead) {
    auto script = signed_in_script();
    script["methods"]["account/usage/read"] = {{{"exit", 0}}};
    auto result = read(script);
    ASSERT_FALSE(result);
    EXPECT_TRUE(codex::is_connection_failure(result.error()));
    EXPECT_EQ(profile.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrelon::engine
