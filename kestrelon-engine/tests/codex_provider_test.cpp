/*
 * Drives CodexProvider through its public calls against a scripted fake app-server, a fake profile
 * service and a clock that the tests move. A test usually sets the script first, then makes
 * requests and checks the answers together with what reached the child: the requests received and
 * the number of starts. The provider keeps state between calls, such as the last collection, usage
 * and plan, so the order of calls and the time between them decide what a test sees. In a script,
 * a "calls" list gives one reply per request in turn, and its last entry serves all later
 * requests.
 */
#include "kestrelon/engine/codex_provider.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex_fakes.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using testing::FakeCodex;
using testing::FakeProfileService;
using testing::respond_error;
using testing::respond_result;
using testing::signed_in_as;
using testing::signed_in_script;
using usage::ProvenanceSource;
using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::SourceKind;

// The start time in Unix seconds. Some expected JSON texts spell it out as 1800000000, so a change
// here has to be made there too.
constexpr std::uint64_t kStart = 1'800'000'000;

class CodexProviderTest : public ::testing::Test {
protected:
    // Builds the provider on the first call and returns the same one afterwards, so a probe passed
    // to a later call has no effect. The default probe finds nothing, yet requests still work,
    // because start_client starts the fake without asking the probe.
    CodexProvider& provider(CodexProbe probe = {}) {
        if (!provider_) {
            CodexProviderSeams seams{
                .environment = platform::Environment{},
                .runner = platform::system_process_runner(),
                .clock = clock,
                .profile_service = profile.client(),
                .start_client = fake.starter(request_timeout),
                .probe = probe ? std::move(probe) : [] { return std::optional<codex::CodexCandidate>(); }};
            provider_ = build(std::move(seams));
        }
        return *provider_;
    }

    // Seams of a machine where no Codex executable can be started.
    CodexProviderSeams seams_without_codex() {
        // The start function itself reports NotFound, so a request goes through the provider's own
        // handling of a failed start. The fixture's FakeCodex takes no part.
        return CodexProviderSeams{
            .environment = platform::Environment{},
            .runner = platform::system_process_runner(),
            .clock = clock,
            .profile_service = profile.client(),
            .start_client = [] {
                return codex::AppServerResult<std::unique_ptr<codex::CodexAppServerClient>>(std::unexpected(
                    codex::CodexAppServerError{codex::CodexAppServerErrorKind::NotFound, {}}));
            }};
    }

    // A provider built from `seams`, kept for the rest of the test.
    CodexProvider& own(CodexProviderSeams seams) { return *owned_.emplace_back(build(std::move(seams))); }

    // A collection whose child stays up asks for the rate limits once, so the tests use this
    // number to count collections.
    std::size_t rate_limit_requests() const { return fake.received("account/rateLimits/read").size(); }

    // The raw collection as "usage.refresh" answers it. Before the first collection, or 30 seconds
    // or more after the last one, it collects anew.
    json refresh() {
        auto raw = provider().handle_request("usage.refresh", json::object());
        EXPECT_TRUE(raw) << raw.error().text;
        return raw ? *raw : json(nullptr);
    }

    void advance(std::chrono::seconds by) { clock.advance(by); }

    test_support::FakeClock clock{kStart};
    // Read when provider() builds the provider, so a test that wants another value must set it
    // before its first call of provider().
    std::chrono::milliseconds request_timeout = testing::kFakeRequestTimeout;
    FakeCodex fake;
    FakeProfileService profile;

private:
    static std::unique_ptr<CodexProvider> build(CodexProviderSeams seams) {
        auto made = CodexProvider::create(std::move(seams));
        EXPECT_TRUE(made);
        return made ? std::move(*made) : nullptr;
    }

    // Declared after the clock and the fakes, so the providers are destroyed first, while the
    // objects their seams were made from still exist.
    std::unique_ptr<CodexProvider> provider_;
    // Holds pointers, so a reference returned by own() stays valid when the vector grows.
    std::vector<std::unique_ptr<CodexProvider>> owned_;
};

// The provider learns that a child has gone only by asking; give the child a moment to end.
bool wait_until_disconnected(CodexProvider& provider) {
    // At most 500 tries with pauses of 10 ms, so the wait gives up after about five seconds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (!provider.is_connected())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(CodexProviderTest, DescriptorWithoutCodexIsUnavailableAndHasNoDetail) {
    // Comparing the dumped text also fixes what is absent: there is no "detail" key, not even with
    // null. The provider counts as unavailable although the fake could be started, because the
    // descriptor goes by the probe.
    EXPECT_EQ(
        json(provider().descriptor()).dump(),
        R"({"available":false,"capabilities":["account.read","usage.quotas","usage.credits","usage.tokens",)"
        R"("usage.tokens.history","tasks.list","tasks.read","diagnostics.read"],"displayName":"Codex",)"
        R"("id":"codex","instances":[{"available":false,"displayName":"Default","id":"default"}]})");
}

// The probe's answer is not kept between calls, so a Codex installed or removed in the meantime
// shows in the next descriptor. The path of the candidate becomes the detail of the instance.
TEST_F(CodexProviderTest, DescriptorProbesOnEveryCallAndNamesTheFoundExecutable) {
    int probes = 0;
    auto& codex = provider([&probes] {
        ++probes;
        return std::optional<codex::CodexCandidate>(codex::CodexCandidate{"/opt/codex/bin/codex"});
    });
    codex.descriptor();
    auto descriptor = codex.descriptor();
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(descriptor.available);
    ASSERT_EQ(descriptor.instances.size(), 1u);
    EXPECT_EQ(descriptor.instances[0],
              (usage::ProviderInstance{"default", "Default", std::string("/opt/codex/bin/codex"), true}));
}

TEST_F(CodexProviderTest, NpmIsAskedOnceForAllTheProbesAndStartsOfTheProvider) {
    // The real discovery: an npm that logs every run, and the fake app-server named by CODEX_BINARY.
    test_support::TempDir temp;
    const auto& t = temp.path();
    // Each run appends one line to npm.log and prints a prefix directory. That directory is not
    // created, so it holds no Codex, and the link named by CODEX_BINARY is what can be started.
    const auto npm = temp.write("npm-bin/npm", "#!/bin/sh\necho run >> '" + (t / "npm.log").string() +
                                                   "'\necho '" + (t / "npm-prefix").string() + "'\n");
    std::filesystem::permissions(npm, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(KESTRELON_FAKE_CODEX_APP_SERVER, t / "codex");
    // Discovery starts this child, not FakeCodex, so its script has to be on disk before the first
    // request.
    temp.write("codex.json", signed_in_script().dump());
    // Leaves out start_client and probe, so that the provider's own discovery runs both for the
    // descriptors and for the start.
    auto& codex = own({.environment = platform::Environment({{"PATH", (t / "npm-bin").string()},
                                                             {"CODEX_BINARY", (t / "codex").string()},
                                                             {"HOME", t.string()}}),
                       .runner = platform::system_process_runner(),
                       .clock = platform::system_clock(),
                       .profile_service = profile.client()});

    EXPECT_TRUE(codex.descriptor().available);
    EXPECT_TRUE(codex.descriptor().available);
    auto threads = codex.handle_request("threads.list", json::object());
    ASSERT_TRUE(threads) << threads.error().text;

    std::ifstream log(t / "npm.log");
    std::vector<std::string> runs;
    for (std::string line; std::getline(log, line);)
        runs.push_back(line);
    // Two descriptors and one start need the discovery three times, yet npm ran once: its answer
    // is kept, while the probe itself is repeated.
    EXPECT_EQ(runs, std::vector<std::string>{"run"});
}

TEST_F(CodexProviderTest, IsConnectedFollowsTheChildAndAnEndedChildIsReplaced) {
    auto script = signed_in_script();
    // The child answers first and exits afterwards, so the request succeeds and the loss shows
    // only in a later is_connected().
    script["methods"]["thread/read"] = {{{"respond", {{"result", {{"thread", nullptr}}}}}}, {{"exit", 0}}};
    fake.set_script(script);
    auto& codex = provider();
    // Building the provider starts no child; the first request that needs one does.
    EXPECT_FALSE(codex.is_connected());

    ASSERT_TRUE(codex.handle_request("threads.list", json::object()));
    EXPECT_TRUE(codex.is_connected());
    EXPECT_EQ(fake.starts(), 1u);

    ASSERT_TRUE(codex.handle_request("threads.read", {{"threadId", "t-1"}}));
    EXPECT_TRUE(wait_until_disconnected(codex));

    // The caller sees no error from the lost child: the request finds it gone and starts another
    // before sending.
    ASSERT_TRUE(codex.handle_request("threads.list", json::object()));
    EXPECT_EQ(fake.starts(), 2u);
    EXPECT_TRUE(codex.is_connected());
}

TEST_F(CodexProviderTest, TimeoutDropsTheClientAndAServerErrorKeepsIt) {
    auto script = signed_in_script();
    // With no actions the child takes the request but gives no answer, so the request runs into
    // its time-out.
    script["methods"]["thread/list"] = json::array();
    script["methods"]["thread/read"] = respond_error("no such thread");
    fake.set_script(script);
    auto& codex = provider();

    // An error reply is a complete answer, so the child is still in step with the provider and is
    // kept. After the time-out below, the provider drops the child, and the next request needs a
    // second start.
    auto refused = codex.handle_request("threads.read", {{"threadId", "t-9"}});
    EXPECT_EQ(refused.error(), (ProviderError{ProviderErrorKind::Operation, "no such thread"}));
    EXPECT_TRUE(codex.is_connected());
    EXPECT_EQ(fake.starts(), 1u);

    auto timed_out = codex.handle_request("threads.list", json::object());
    EXPECT_EQ(timed_out.error(),
              (ProviderError{ProviderErrorKind::Operation, "Timed out waiting for codex app-server."}));
    EXPECT_FALSE(codex.is_connected());

    ASSERT_TRUE(codex.handle_request("threads.read", {{"threadId", "t-9"}}).error().text == "no such thread");
    EXPECT_EQ(fake.starts(), 2u);
}

TEST_F(CodexProviderTest, LineLongerThanTheCapDropsTheClientAndTheNextRequestStartsAnother) {
    // Moving the long line through the pipe must not race the short time-out of the other tests.
    request_timeout = codex::kAppServerRequestTimeout;
    auto script = signed_in_script();
    // One byte over the limit: the cap is 67108864 bytes and the line is filled with 67108865.
    script["methods"]["thread/list"] = json::array({{{"fill", codex::kMaxAppServerLineBytes + 1}}});
    fake.set_script(script);
    auto& codex = provider();

    auto refused = codex.handle_request("threads.list", json::object());
    EXPECT_EQ(
        refused.error(),
        (ProviderError{ProviderErrorKind::Operation,
                       "Could not launch codex app-server: app-server line longer than 67108864 bytes"}));
    EXPECT_FALSE(codex.is_connected());

    // The child that sent the long line is gone, so the new script is there for the replacement
    // that the next request starts.
    fake.set_script(signed_in_script());
    ASSERT_TRUE(codex.handle_request("threads.list", json::object()));
    EXPECT_EQ(fake.starts(), 2u);
    EXPECT_TRUE(codex.is_connected());
}

// A failed start has the kind Unavailable, whereas failures after a successful start, such as a
// time-out or an error reply, have the kind Operation.
TEST_F(CodexProviderTest, StartFailureIsUnavailableWithTheStartErrorsText) {
    auto& codex = own(seams_without_codex());

    auto answer = codex.handle_request("account.read", nullptr);
    EXPECT_EQ(answer.error(),
              (ProviderError{ProviderErrorKind::Unavailable, std::string(codex::kCodexNotFoundMessage)}));
    EXPECT_FALSE(codex.is_connected());
}

struct LimitRow {
    std::string name;
    // The whole params value rather than just the limit, so that rows can also pass null or an
    // array.
    json params;
    std::uint32_t limit;

    friend void PrintTo(const LimitRow& row, std::ostream* out) { *out << row.name; }
};

// CodexProviderTest is a plain fixture, so the parameter is added through WithParamInterface
// instead of TestWithParam.
class CodexThreadLimit : public CodexProviderTest, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(CodexThreadLimit, ClampsTheLimitOrFallsBackToFifty) {
    fake.set_script(signed_in_script());
    ASSERT_TRUE(provider().handle_request("threads.list", GetParam().params));
    // Looks at what reached the child, since the answer to the caller does not show the limit
    // used.
    auto sent = fake.received("thread/list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["limit"], GetParam().limit);
}

// Non-negative integers are held between 1 and 200, so 0 becomes 1 and 500 becomes 200. Everything
// else falls back to 50 instead of being clamped: -5 gives 50, not 1. The huge row is the largest
// unsigned 64-bit value; read as a signed number it would turn into -1 and end up at 50 instead of
// 200.
INSTANTIATE_TEST_SUITE_P(Rows, CodexThreadLimit,
                         ::testing::Values(LimitRow{"ZeroAsksForOne", {{"limit", 0}}, 1},
                                           LimitRow{"SevenStaysSeven", {{"limit", 7}}, 7},
                                           LimitRow{"FiveHundredIsCutTo200", {{"limit", 500}}, 200},
                                           LimitRow{"HugeIsCutTo200",
                                                    json::parse(R"({"limit":18446744073709551615})"), 200},
                                           LimitRow{"NegativeIsFifty", {{"limit", -5}}, 50},
                                           LimitRow{"FractionIsFifty", {{"limit", 10.5}}, 50},
                                           LimitRow{"TextIsFifty", {{"limit", "20"}}, 50},
                                           LimitRow{"NoParamsIsFifty", nullptr, 50},
                                           LimitRow{"ParamsAsArrayIsFifty", json::array({10}), 50}),
                         [](const auto& row) { return row.param.name; });

TEST_F(CodexProviderTest, ThreadsReadPassesTheIdOnAndIncludesTurnsOnlyForTrue) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    // An empty id is still text and goes to the app-server as it is. The text "true" is not the
    // boolean, so it counts as false, and includeTurns is still sent.
    ASSERT_TRUE(codex.handle_request("threads.read", {{"threadId", ""}, {"includeTurns", "true"}}));
    ASSERT_TRUE(codex.handle_request("threads.read", {{"threadId", "t-1"}, {"includeTurns", true}}));

    auto sent = fake.received("thread/read");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["params"], json::parse(R"({"includeTurns":false,"threadId":""})"));
    EXPECT_EQ(sent[1]["params"], json::parse(R"({"includeTurns":true,"threadId":"t-1"})"));
}

TEST_F(CodexProviderTest, ThreadsReadWithoutATextIdIsRefusedBeforeAnyStart) {
    auto& codex = provider();
    // A number as the id, no params at all and an array holding an id: none of them has a text
    // member threadId. The check comes before the child is needed, hence no starts.
    for (json params : {json{{"threadId", 42}}, json(nullptr), json::array({"t-1"})})
        EXPECT_EQ(codex.handle_request("threads.read", params).error(),
                  (ProviderError{ProviderErrorKind::InvalidData, "threads.read requires threadId"}))
            << params.dump();
    EXPECT_EQ(fake.starts(), 0u);
}

struct RawRefusalRow {
    std::string name;
    json params;
    std::string text;

    friend void PrintTo(const RawRefusalRow& row, std::ostream* out) { *out << row.name; }
};

class CodexRawRefusal : public CodexProviderTest, public ::testing::WithParamInterface<RawRefusalRow> {};

TEST_P(CodexRawRefusal, RefusesWithoutStartingTheAppServer) {
    EXPECT_EQ(provider().handle_request("codex.raw", GetParam().params).error(),
              (ProviderError{ProviderErrorKind::InvalidData, GetParam().text}));
    // The name is checked before a child is started, so a refused method cannot reach an
    // app-server.
    EXPECT_EQ(fake.starts(), 0u);
}

// Method names are compared exactly, so another letter case or surrounding spaces are refused. The
// text repeats the name as it was given, which is why the last row's message has two spaces before
// account/read. A name made only of white space, including the wide space U+3000, counts as
// missing.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexRawRefusal,
    ::testing::Values(
        RawRefusalRow{"NoMethod", json::object(), "codex.raw requires method"},
        RawRefusalRow{"NoParams", nullptr, "codex.raw requires method"},
        RawRefusalRow{"SpacesOnly", {{"method", " \t\u3000"}}, "codex.raw requires method"},
        RawRefusalRow{"MethodNotText", {{"method", 5}}, "codex.raw requires method"},
        RawRefusalRow{
            "TokenMethod", {{"method", "getAuthStatus"}}, "codex.raw does not allow method getAuthStatus"},
        RawRefusalRow{
            "CommandMethod", {{"method", "command/exec"}}, "codex.raw does not allow method command/exec"},
        RawRefusalRow{
            "OtherLetterCase", {{"method", "Account/Read"}}, "codex.raw does not allow method Account/Read"},
        RawRefusalRow{"SurroundingSpaces",
                      {{"method", " account/read "}},
                      "codex.raw does not allow method  account/read "}),
    [](const auto& row) { return row.param.name; });

TEST_F(CodexProviderTest, RawForwardsAllowedMethodsWithTheirParamsUnchanged) {
    fake.set_script(signed_in_script());
    auto& codex = provider();

    auto account = codex.handle_request("codex.raw", {{"method", "account/read"}});
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ((*account)["account"]["email"], "dev@example.com");
    ASSERT_TRUE(codex.handle_request(
        "codex.raw", {{"method", "thread/list"}, {"params", {{"limit", 3}, {"x", nullptr}}}}));

    auto account_reads = fake.received("account/read");
    ASSERT_EQ(account_reads.size(), 1u);
    // A request without params is forwarded without the key, rather than with null or an empty
    // object. The null member x below likewise has to survive.
    EXPECT_FALSE(account_reads[0].contains("params"));
    EXPECT_EQ(fake.received("thread/list").at(0)["params"], json::parse(R"({"limit":3,"x":null})"));
}

TEST_F(CodexProviderTest, RawPassesTheAppServersErrorOnAsAnOperationFailure) {
    auto script = signed_in_script();
    // This method is allowed, so the error comes from the child and has the kind Operation, not
    // InvalidData as for a refused name.
    script["methods"]["account/usage/read"] = respond_error("codex account authentication required");
    fake.set_script(script);

    EXPECT_EQ(provider().handle_request("codex.raw", {{"method", "account/usage/read"}}).error(),
              (ProviderError{ProviderErrorKind::Operation, "codex account authentication required"}));
}

TEST_F(CodexProviderTest, MethodsOutsideTheTableAreUnsupported) {
    auto& codex = provider();
    // The table is matched by exact letters, and the error text is the bare method name, even when
    // it is empty. Names that belong to the app-server or to the engine are unknown here as well.
    for (std::string method : {"Usage.Refresh", "getAuthStatus", "snapshots.refresh", ""})
        EXPECT_EQ(codex.handle_request(method, json::object()).error(),
                  (ProviderError{ProviderErrorKind::CapabilityUnsupported, method}));
    EXPECT_EQ(fake.starts(), 0u);
}

TEST_F(CodexProviderTest, InstancesOtherThanDefaultAreNotDiscovered) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    // Fills the cache first, so the refusals below show that a kept collection is not handed out
    // under another instance name.
    ASSERT_TRUE(codex.snapshot("default"));
    using Operation = usage::ProviderResult<usage::ProviderSnapshot> (CodexProvider::*)(const std::string&);
    for (Operation operation :
         {&CodexProvider::snapshot, &CodexProvider::force_snapshot, &CodexProvider::read_snapshot})
        EXPECT_EQ(
            (codex.*operation)("Default").error(),
            (ProviderError{ProviderErrorKind::Unavailable, "Codex instance Default was not discovered"}));
}

TEST_F(CodexProviderTest, AccountUsageReadAnswersTheKeptUsage) {
    fake.set_script(signed_in_script());
    auto usage = provider().handle_request("account.usage.read", json::object());
    ASSERT_TRUE(usage) << usage.error().text;
    EXPECT_EQ(*usage, json::parse(R"({"dailyUsageBuckets":[{"startDate":"2026-01-05","tokens":1200}],
        "schema":"account_daily_v1","source":"app_server","summary":{"lifetimeTokens":5000,"peakDailyTokens":1200}})"));
}

TEST_F(CodexProviderTest, AccountUsageReadWithoutAnyUsageIsUnavailable) {
    auto script = signed_in_script();
    script["methods"]["account/usage/read"] = respond_error("not supported");
    fake.set_script(script);
    // The profile service is the second source of usage. It has to fail too, or it could supply
    // what the app-server refused.
    profile.answer(codex::kProfileServicePath, {testing::json_response(json::object(), 404)});

    EXPECT_EQ(provider().handle_request("account.usage.read", json::object()).error(),
              (ProviderError{ProviderErrorKind::Unavailable, "Account token usage unavailable"}));
    // Reading the usage runs a whole collection, including the rate limits.
    EXPECT_EQ(rate_limit_requests(), 1u);
}

TEST_F(CodexProviderTest, UsageRefreshAnswersTheRawCollection) {
    fake.set_script(signed_in_script());
    auto raw = provider().handle_request("usage.refresh", json::object());
    ASSERT_TRUE(raw) << raw.error().text;

    EXPECT_EQ((*raw)["collectedAt"], kStart);
    EXPECT_EQ((*raw)["accountSource"], "app_server");
    EXPECT_EQ((*raw)["rateLimitsSource"], "app_server");
    EXPECT_EQ((*raw)["accountUsageSource"], "app_server");
    EXPECT_EQ((*raw)["accountUsageAvailable"], true);
    EXPECT_EQ((*raw)["accountUsageLastSuccessAt"], kStart);
    // The key codexError is present only when a step had a problem; most other missing values
    // appear in the raw collection as null.
    EXPECT_FALSE(raw->contains("codexError"));
    EXPECT_EQ((*raw)["account"], json::parse(R"({"account":{"accountId":"acct-1","email":"dev@example.com",
        "planObservedAt":1800000000,"planSource":"usage_api","planStatus":"current","planType":"plus",
        "type":"chatgpt","userId":"user-1"},"requiresOpenaiAuth":true})"));
    EXPECT_EQ((*raw)["rateLimits"]["rateLimits"]["limitId"], "codex");

    // At 29 seconds the collection is still within its 30 seconds, so the answer is identical and
    // no further request goes out.
    advance(std::chrono::seconds(29));
    EXPECT_EQ(provider().handle_request("usage.refresh", json::object()), raw);
    EXPECT_EQ(rate_limit_requests(), 1u);
}

TEST_F(CodexProviderTest, AnotherUserOfTheSameAccountSeesNoneOfTheFirstUsersUsage) {
    auto script = signed_in_script("acct-1", "user-1");
    // An account step reads the auth status twice. The first two entries therefore serve the first
    // collection, and the third serves everything after it.
    script["methods"]["getAuthStatus"] = {
        {"calls",
         {signed_in_as("acct-1", "user-1"), signed_in_as("acct-1", "user-1"),
          signed_in_as("acct-1", "user-2")}}};
    script["methods"]["account/usage/read"] = {
        {"calls", {respond_result(testing::app_server_usage_reply()), respond_error("busy")}}};
    fake.set_script(script);
    profile.answer(codex::kProfileServicePath, {testing::json_response(json::object(), 404)});

    auto first = refresh();
    EXPECT_EQ(first["accountUsage"]["source"], "app_server");
    EXPECT_EQ(first["accountUsageLastSuccessAt"], kStart);

    advance(std::chrono::seconds(60));
    auto second = refresh();
    EXPECT_EQ(second["account"]["account"]["userId"], "user-2");
    // The account is the same and only the user differs, so kept usage has to be tied to both. For
    // an unchanged user a failed read would still show the earlier usage.
    EXPECT_EQ(second["accountUsage"], nullptr);
    EXPECT_EQ(second["accountUsageLastSuccessAt"], nullptr);
    EXPECT_EQ(second["accountUsageAvailable"], false);
}

TEST_F(CodexProviderTest, PlainSnapshotReusesTheLastCollectionForThirtySeconds) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    auto first = codex.snapshot("default");
    ASSERT_TRUE(first);

    advance(std::chrono::seconds(10));
    auto second = codex.snapshot("default");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->collected_at, kStart);
    EXPECT_EQ(rate_limit_requests(), 1u);

    // 10 and 21 seconds make an age of 31, past the limit of 30. The reuse at 10 seconds must not
    // extend the life of the collection; otherwise its age would now count as 21 and nothing would
    // be collected.
    advance(std::chrono::seconds(21));
    auto third = codex.snapshot("default");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->collected_at, kStart + 31);
    EXPECT_EQ(rate_limit_requests(), 2u);
}

TEST_F(CodexProviderTest, ForcedSnapshotAlwaysCollectsAndReplacesTheCache) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    ASSERT_TRUE(codex.snapshot("default"));
    // One second is well within the time in which snapshot() would reuse the collection, so the
    // second request is due to the forced call alone.
    advance(std::chrono::seconds(1));
    auto forced = codex.force_snapshot("default");
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->collected_at, kStart + 1);
    EXPECT_EQ(rate_limit_requests(), 2u);
    EXPECT_EQ(codex.read_snapshot("default")->collected_at, kStart + 1);
}

TEST_F(CodexProviderTest, CachedReadIsMarkedOnlyWhenOlderThanNinetySeconds) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    ASSERT_TRUE(codex.snapshot("default"));

    // Exactly 90 seconds still counts as fresh, and 91 does not. read_snapshot() accepts a
    // collection that snapshot() would have replaced after 30 seconds, so the number of requests
    // stays at one.
    advance(std::chrono::seconds(90));
    auto fresh = codex.read_snapshot("default");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->warnings.empty());
    EXPECT_TRUE(fresh->token_usage_status->available);

    advance(std::chrono::seconds(1));
    auto stale = codex.read_snapshot("default");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->collected_at, kStart);
    EXPECT_EQ(stale->warnings, std::vector<std::string>{std::string(kCodexOutOfDateWarning)});
    EXPECT_FALSE(stale->token_usage_status->available);
    // Marking works on a copy: a later read is marked once, not once more.
    EXPECT_EQ(codex.read_snapshot("default")->warnings, stale->warnings);
    EXPECT_EQ(rate_limit_requests(), 1u);
}

TEST_F(CodexProviderTest, ChangedSignInDropsTheCacheAndCollectsAnew) {
    auto script = signed_in_script("acct-1", "user-1");
    // The first collection uses up the two acct-1 entries, so the next look at the sign-in already
    // finds acct-2.
    script["methods"]["getAuthStatus"] = {
        {"calls",
         {signed_in_as("acct-1", "user-1"), signed_in_as("acct-1", "user-1"),
          signed_in_as("acct-2", "user-2")}}};
    fake.set_script(script);
    auto& codex = provider();
    auto first = codex.snapshot("default");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account->value.account_id, "acct-1");

    // By age alone the collection could be reused at 5 seconds. The sign-in is compared before the
    // reuse, and the mismatch is what leads to the second collection.
    advance(std::chrono::seconds(5));
    auto second = codex.snapshot("default");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(rate_limit_requests(), 2u);
    EXPECT_EQ(second->account->value.account_id, "acct-2");
    // The new collection is kept for the new sign-in.
    EXPECT_EQ(codex.read_snapshot("default")->account->value.account_id, "acct-2");
    EXPECT_EQ(rate_limit_requests(), 2u);
}

TEST_F(CodexProviderTest, CodexNotInstalledStillAnswersASnapshotWithBothWarnings) {
    auto& codex = own(seams_without_codex());

    auto raw = codex.handle_request("usage.refresh", json::object());
    ASSERT_TRUE(raw);
    const std::string not_found(codex::kCodexNotFoundMessage);
    // A missing Codex does not fail the request: every key is present, with null for absent data
    // and both problems joined in codexError.
    EXPECT_EQ(*raw, json({{"rateLimits", nullptr},
                          {"account", nullptr},
                          {"accountUsage", nullptr},
                          {"rateLimitsSource", "unavailable"},
                          {"accountSource", "unavailable"},
                          {"accountUsageSource", "unavailable"},
                          {"accountUsageAvailable", false},
                          {"accountUsageLastSuccessAt", nullptr},
                          {"codexError", "account token usage: provider is unavailable: " + not_found +
                                             "; rate limits: provider is unavailable: " + not_found},
                          {"collectedAt", kStart}}));

    auto snapshot = codex.read_snapshot("default");
    ASSERT_TRUE(snapshot);
    // The snapshot leaves out what the raw collection shows as null. Its one warning is the text
    // of codexError, dumped as JSON here so that it is quoted and escaped in the same way.
    EXPECT_EQ(
        json(*snapshot).dump(),
        R"({"collectedAt":1800000000,"displayName":"Codex","instanceId":"default","providerId":"codex",)"
        R"("tokenUsageStatus":{"available":false},"warnings":[)" +
            json(raw->at("codexError")).dump() + "]}");
}

TEST_F(CodexProviderTest, PlanIsShownFromTheCacheForNineHundredSeconds) {
    fake.set_script(signed_in_script());
    auto& codex = provider();
    ASSERT_TRUE(codex.force_snapshot("default"));
    // From here on the plan cannot be read, so a plan shown below comes from the collection at
    // kStart.
    profile.answer(codex::kPlanUsagePath, {testing::json_response(json::object(), 404)});

    // Sets the clock from kStart, not from the previous call. The snapshot must be forced: 900 is
    // only one second after 899, and a plain snapshot would reuse that collection without judging
    // the age of the plan again.
    auto plan_at = [&](std::uint64_t seconds) {
        clock.set_unix_seconds(kStart + seconds);
        auto snapshot = codex.force_snapshot("default");
        EXPECT_TRUE(snapshot);
        EXPECT_EQ(snapshot->warnings,
                  std::vector<std::string>{"subscription plan: Account request failed (HTTP 404 Not Found)"});
        return snapshot->account->value;
    };
    // The limit includes 900 itself. The observation time stays at kStart, since showing a cached
    // plan does not renew it.
    for (std::uint64_t seconds : {899u, 900u}) {
        auto account = plan_at(seconds);
        EXPECT_EQ(account.plan_type, "plus");
        EXPECT_EQ(account.plan_status, "cached");
        EXPECT_EQ(account.plan_source, "usage_api");
        EXPECT_EQ(account.plan_observed_at, kStart);
    }
    auto expired = plan_at(901);
    EXPECT_EQ(expired.plan_type, "unknown");
    EXPECT_EQ(expired.plan_status, "unavailable");
    EXPECT_EQ(expired.plan_source, "unavailable");
    EXPECT_FALSE(expired.plan_observed_at);

    // After 30 seconds the last collection may no longer be reused, so this collects again. The
    // raw form gives the missing observation time as null, where the snapshot has no value.
    advance(std::chrono::seconds(30));
    const auto raw = refresh();
    EXPECT_EQ(raw["account"]["account"]["planType"], "unknown");
    EXPECT_EQ(raw["account"]["account"]["planObservedAt"], nullptr);
}

TEST_F(CodexProviderTest, RateLimitsReplyNestedTooDeepBecomesAProblemOfTheCollection) {
    // Copying the reply into the raw collection would recurse once per level.
    auto script = signed_in_script();
    // 100,000 levels are far beyond the 512 that are accepted, so the reply is refused while it is
    // being read, before anything copies it.
    script["methods"]["account/rateLimits/read"] = json::array({{{"nested_reply", 100'000}}});
    fake.set_script(script);
    auto raw = provider().handle_request("usage.refresh", json::object());
    ASSERT_TRUE(raw) << raw.error().text;
    EXPECT_EQ((*raw)["rateLimits"], nullptr);
    EXPECT_EQ((*raw)["rateLimitsSource"], "unavailable");
    // A line that cannot be read cannot be told apart by id, so it fails every request then in
    // flight on that child; the account requests may or may not have been sent by then.
    const auto problems = (*raw)["codexError"].get<std::string>();
    EXPECT_THAT(problems,
                ::testing::HasSubstr("rate limits: provider operation failed: Could not launch codex "
                                     "app-server: invalid app-server JSON: JSON nested deeper than 512 "
                                     "levels"));
}

TEST_F(CodexProviderTest, AccountUsageReadOnceSurvivesLaterFailedReads) {
    auto script = signed_in_script();
    // Three collections follow, with two entries: the first read succeeds, and "busy" answers both
    // later ones.
    script["methods"]["account/usage/read"] = {
        {"calls", {respond_result(testing::app_server_usage_reply()), respond_error("busy")}}};
    fake.set_script(script);
    profile.answer(codex::kProfileServicePath, {testing::json_response(json::object(), 404)});
    auto& codex = provider();
    ASSERT_TRUE(codex.force_snapshot("default"));

    // Two rounds show that the usage also outlives a failure that follows another failure. Each
    // step of 60 seconds passes the 30 seconds of reuse, so each refresh collects.
    for (int collection = 1; collection <= 2; ++collection) {
        advance(std::chrono::seconds(60));
        const auto raw = refresh();
        // Availability describes the latest read, while the usage and the time of its last success
        // still belong to the collection at kStart.
        EXPECT_EQ(raw["accountUsageAvailable"], false);
        EXPECT_EQ(raw["accountUsageLastSuccessAt"], kStart);
        EXPECT_EQ(raw["accountUsage"]["source"], "app_server");
        EXPECT_EQ(raw["codexError"],
                  "account token usage: account/usage/read failed; profile_api: "
                  "Account request failed (HTTP 404 Not Found)");
        auto snapshot = codex.read_snapshot("default");
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->token_usage);
        EXPECT_EQ(snapshot->token_usage_status, (usage::TokenUsageStatus{false, kStart}));
    }
}

TEST_F(CodexProviderTest, AnotherAccountSeesNothingOfTheFirst) {
    json with_credits{{"rateLimits", {{"limitId", "codex"}, {"primary", {{"usedPercent", 5}}}}},
                      {"rateLimitResetCredits",
                       {{"availableCount", 1}, {"credits", {{{"title", "Reset"}, {"expiresAt", nullptr}}}}}}};
    // Gives the number of credits without their list, so a list in the second answer could only
    // have been carried over from the first account.
    json without_list = with_credits;
    without_list["rateLimitResetCredits"].erase("credits");
    auto script = signed_in_script();
    script["methods"]["getAuthStatus"] = {
        {"calls",
         {signed_in_as("acct-1", "user-1"), signed_in_as("acct-1", "user-1"),
          signed_in_as("acct-2", "user-2")}}};
    script["methods"]["account/usage/read"] = {
        {"calls", {respond_result(testing::app_server_usage_reply()), respond_error("busy")}}};
    script["methods"]["account/rateLimits/read"] = {
        {"calls", {respond_result(with_credits), respond_result(without_list)}}};
    fake.set_script(script);
    EXPECT_EQ(refresh()["rateLimits"]["rateLimitResetCredits"]["detailsStatus"], "current");

    profile.answer(codex::kProfileServicePath, {testing::json_response(json::object(), 404)});
    // The plan of acct-1 is only 60 seconds old here, within the 900 for which a cached plan is
    // shown. The "unknown" below therefore shows that it is not lent to acct-2.
    profile.answer(codex::kPlanUsagePath, {testing::json_response(json::object(), 404)});
    advance(std::chrono::seconds(60));
    const auto raw = refresh();
    EXPECT_EQ(raw["account"]["account"]["accountId"], "acct-2");
    EXPECT_EQ(raw["account"]["account"]["planType"], "unknown");
    EXPECT_EQ(raw["accountUsage"], nullptr);
    EXPECT_EQ(raw["rateLimits"]["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_FALSE(raw["rateLimits"]["rateLimitResetCredits"].contains("credits"));
    auto second = provider().read_snapshot("default");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->token_usage);
}

TEST_F(CodexProviderTest, TimedOutAccountStepDropsTheClientAndTheRateLimitStepStartsAnother) {
    auto script = signed_in_script();
    // The auth status gets no answer, so the account step ends in a time-out and not in an error
    // reply.
    script["methods"]["getAuthStatus"] = json::array();
    fake.set_script(script);
    auto& codex = provider();

    auto snapshot = codex.force_snapshot("default");
    ASSERT_TRUE(snapshot);
    // The time-out costs the first child, and the rate limits come from a second one. The stuck
    // step thus leaves one warning while the quotas are still filled.
    EXPECT_EQ(fake.starts(), 2u);
    EXPECT_EQ(snapshot->warnings, std::vector<std::string>{"account token usage: provider operation failed: "
                                                           "Timed out waiting for codex app-server."});
    ASSERT_TRUE(snapshot->quotas);
    EXPECT_EQ(snapshot->quotas->provenance.source, ProvenanceSource::named(SourceKind::AppServer));
    EXPECT_FALSE(snapshot->account);
}

TEST_F(CodexProviderTest, RateLimitsAnsweredAfterTheAccountStepReachTheCollection) {
    // The rate-limit request goes out first (id 2, after initialize); the child answers it only
    // with the last auth-status read of the account step.
    auto script = signed_in_script();
    // Saves the scripted reply before the next line empties the method's actions, so that it can
    // be sent by hand later.
    json limits = script["methods"]["account/rateLimits/read"][0]["respond"]["result"];
    script["methods"]["account/rateLimits/read"] = json::array();
    json last_auth_read = signed_in_as("acct-1", "user-1");
    // The reply is addressed by its number, so the test depends on the order of the first
    // requests. If another request went out before the rate limits, the 2 would have to change.
    last_auth_read.push_back({{"send", {{"id", 2}, {"result", limits}}}});
    script["methods"]["getAuthStatus"] = {{"calls", {signed_in_as("acct-1", "user-1"), last_auth_read}}};
    fake.set_script(script);
    auto& codex = provider();

    auto snapshot = codex.force_snapshot("default");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->warnings.empty()) << snapshot->warnings.front();
    ASSERT_TRUE(snapshot->quotas);
    EXPECT_EQ(snapshot->quotas->provenance.source, ProvenanceSource::named(SourceKind::AppServer));
    EXPECT_EQ(snapshot->quotas->value.size(), 2u);
    // One request and one start: the late reply was matched to the waiting request instead of
    // being asked for again.
    EXPECT_EQ(rate_limit_requests(), 1u);
    EXPECT_EQ(fake.starts(), 1u);
}

TEST_F(CodexProviderTest, FailedAccountStepKeepsTheRateLimitsAlreadyAskedOfTheSameChild) {
    auto script = signed_in_script();
    // A reply without a method or token is a proper answer that says nobody is signed in. The
    // child is kept, unlike after a time-out, and its rate limits can still be used.
    script["methods"]["getAuthStatus"] = respond_result({{"authMethod", nullptr}, {"authToken", nullptr}});
    fake.set_script(script);
    auto& codex = provider();

    auto snapshot = codex.force_snapshot("default");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->warnings, std::vector<std::string>{"account token usage: provider operation failed: "
                                                           "Sign in with a ChatGPT account to read profile "
                                                           "token usage"});
    ASSERT_TRUE(snapshot->quotas);
    EXPECT_EQ(snapshot->quotas->provenance.source, ProvenanceSource::named(SourceKind::AppServer));
    EXPECT_EQ(rate_limit_requests(), 1u);
    EXPECT_EQ(fake.starts(), 1u);
}

TEST_F(CodexProviderTest, RateLimitErrorKeepsTheClientAndLeavesAWarning) {
    auto script = signed_in_script();
    script["methods"]["account/rateLimits/read"] = respond_error("rate limits are resting");
    fake.set_script(script);
    auto& codex = provider();

    auto snapshot = codex.force_snapshot("default");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->warnings,
              std::vector<std::string>{"rate limits: provider operation failed: rate limits are resting"});
    // The one failed reply leaves both quotas and credits without a value, while the account step
    // adds no warning of its own.
    EXPECT_FALSE(snapshot->quotas);
    EXPECT_FALSE(snapshot->credits);
    EXPECT_EQ(fake.starts(), 1u);
    EXPECT_TRUE(codex.is_connected());
}

TEST_F(CodexProviderTest, SignedOutAccountClearsTheKeptState) {
    auto script = signed_in_script();
    // Two entries serve the first collection. The signed-out reply ends the second account step at
    // its first read, so the last entry is left for the third collection.
    script["methods"]["getAuthStatus"] = {
        {"calls",
         {signed_in_as("acct-1", "user-1"), signed_in_as("acct-1", "user-1"),
          respond_result({{"authMethod", nullptr}, {"authToken", nullptr}}),
          signed_in_as("acct-1", "user-1")}}};
    script["methods"]["account/usage/read"] = {
        {"calls", {respond_result(testing::app_server_usage_reply()), respond_error("busy")}}};
    fake.set_script(script);
    EXPECT_EQ(refresh()["accountUsage"]["source"], "app_server");

    advance(std::chrono::seconds(60));
    const auto signed_out = refresh();
    EXPECT_EQ(signed_out["codexError"],
              "account token usage: provider operation failed: "
              "Sign in with a ChatGPT account to read profile token usage");
    EXPECT_EQ(signed_out["account"], nullptr);
    // A failed usage read would leave the earlier usage in place, but a signed-out account removes
    // it.
    EXPECT_EQ(signed_out["accountUsage"], nullptr);

    // Signing in to the same account again finds nothing of the first sign-in: neither its usage
    // nor its plan.
    profile.answer(codex::kProfileServicePath, {testing::json_response(json::object(), 404)});
    profile.answer(codex::kPlanUsagePath, {testing::json_response(json::object(), 404)});
    advance(std::chrono::seconds(60));
    const auto again = refresh();
    EXPECT_EQ(again["account"]["account"]["accountId"], "acct-1");
    // This is the same account and user only 120 seconds after the first collection, so by age the
    // plan could still be shown from the cache. It is unknown because the signed-out collection in
    // between cleared it.
    EXPECT_EQ(again["account"]["account"]["planType"], "unknown");
    EXPECT_EQ(again["accountUsage"], nullptr);
    EXPECT_EQ(again["accountUsageLastSuccessAt"], nullptr);
}

}  // namespace
}  // namespace kestrelon::engine
