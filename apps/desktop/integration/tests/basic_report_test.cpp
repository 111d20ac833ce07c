/*
 * Runs the Basic collection report against a loopback HTTP server and checks what was posted, what
 * the answer says, and what was recorded in memory and in the settings file. An attempt passes the
 * on/off and spacing gate, saves its stamp, reads the X-Token, posts one protobuf body and then
 * records a delivery or an error. The tests break that chain at different points and check which
 * effects remain. The stamp, the delivery time and the last error are the shared state, so a test
 * that reports twice has to advance the clock or force the second attempt. The last tests cover
 * switching the collection on and off.
 */
#include "kestrelon/integration/basic_report.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "basic_collection_fixture.hpp"

using namespace kestrelon::integration;
using namespace kestrelon::integration::testing;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
using nlohmann::json;

namespace {

// Two agents' snapshots with a quota window each, fresh at the report's time.
const json kUsage = json::parse(R"({
    "snapshots": [
        {"providerId": "codex", "instanceId": "default", "displayName": "Codex", "collectedAt": 1765000000,
         "quotas": {"value": [{"role": "primary", "usedPercent": 12.5, "remainingPercent": 87.5,
                               "resetsAt": 1765003600, "durationMinutes": 300}],
                    "provenance": {"source": "app_server", "scope": "account", "quality": "authoritative",
                                   "observedAt": 1765000000}}},
        {"providerId": "kiro", "instanceId": "default", "displayName": "Kiro", "collectedAt": 1765000000,
         "quotas": {"value": [{"role": "primary", "usedPercent": 40, "remainingPercent": 60,
                               "resetsAt": 1765003600, "durationMinutes": 43200}],
                    "provenance": {"source": "provider_api", "scope": "account", "quality": "authoritative",
                                   "observedAt": 1765000000}}}
    ],
    "errors": []
})");

// batchId is one string that holds JSON text of its own, which is why its inner quotes stay
// escaped even inside the raw string.
const json kBatch = json::parse(R"({
    "batchId": "{\"codex\":\"b-1\"}", "windowStartedAt": 1764999000, "windowEndedAt": 1765000000,
    "groups": [{"providerId": "codex", "model": "gpt-5", "turns": 2, "inputTokens": 1200, "outputTokens": 300}]
})");

// Nine appended zeros turn seconds into nanoseconds. The value stays text because the decoded
// point times are compared as strings.
const std::string kNowNanos = std::to_string(kNow) + "000000000";

// Adds the report call and a shared failure check to the fixture. Parameterized suites below
// derive from it to get the same server, keyring and settings.
class Report : public BasicCollectionTest {
protected:
    // The defaults describe an ordinary timed report: two snapshots, a null batch that adds no
    // turn metrics, the spacing rule in force, and failures that are recorded rather than answered
    // as an error.
    BasicReportOutcome report(const json& usage = kUsage, const json& batch = nullptr,
                              ReportForce force = ReportForce::No,
                              FailureReporting failures = FailureReporting::Off) {
        return report_basic_collection(*state, usage, batch, force, failures, seams());
    }

    // The failure a report recorded, after checking that it was recorded the same in memory and in
    // the file, with the attempt stamped and no delivery.
    std::string recorded_failure(const BasicReportOutcome& outcome) {
        // Works only while the clock still stands at kNow and no report of the test has been
        // delivered, because it expects the attempt stamp to be kNow and the delivery time to be
        // empty. It also needs a report made with failure reporting off, since the status must
        // hold a value.
        EXPECT_FALSE(outcome.delivered);
        EXPECT_TRUE(outcome.status) << outcome.status.error();
        const StoredIntegration file = saved();
        EXPECT_EQ(file, settings());
        EXPECT_EQ(file.last_basic_collected_at, kNow);
        EXPECT_EQ(file.last_basic_reported_at, std::nullopt);
        // The placeholder makes a missing error show up as a readable mismatch instead of reading
        // an empty optional.
        return file.last_basic_error.value_or("<none>");
    }
};

TEST_F(Report, PostsOneRequestWithTheFixedHeadersAndRecordsTheDelivery) {
    const BasicReportOutcome outcome = report();
    EXPECT_TRUE(outcome.delivered);
    // Stops the test here on an error, because the next lines read through the status, which holds
    // no value then.
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_EQ(outcome.status->basic_state, "active");
    EXPECT_EQ(outcome.status->last_basic_reported_at, kNow);

    const auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    const LoopbackRequest& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/write/otel-metrics");
    EXPECT_EQ(post.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(post.header("Accept"), "application/x-protobuf");
    EXPECT_EQ(post.header("To-Headless"), "true");
    EXPECT_EQ(post.header("X-Token"), kXToken);
    // The fixture's credential is a bare X-Token, so there is no device token to send. The
    // enrolled form is covered further down.
    EXPECT_EQ(post.header("X-Kestrelon-Token"), std::nullopt);
    EXPECT_EQ(post.header("Content-Encoding"), std::nullopt);
    // Read back by the official decoder: one resource per snapshot, every point at the report's time.
    const auto resources = decoded_resources(post.body);
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].provider, "codex");
    EXPECT_EQ(resources[1].provider, "kiro");
    for (const DecodedResource& resource : resources) {
        EXPECT_EQ(resource.scope, "app.kestrelon.basic-collection");
        EXPECT_GT(resource.metrics, 0u);
        // Comparing with a set of one element proves two things at once: the resource has points,
        // and none of them carries a different time.
        EXPECT_EQ(resource.times, std::set<std::string>{kNowNanos});
    }

    // One client per report, for the whole exchange, that follows no redirect.
    ASSERT_EQ(clients.size(), 1u);
    // Connecting may use up the whole 30 seconds, as both limits are equal; the total still bounds
    // the exchange.
    EXPECT_EQ(clients[0].total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(clients[0].connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(clients[0].redirects, kestrelon::platform::RedirectPolicy::DoNotFollow);

    const StoredIntegration file = saved();
    EXPECT_EQ(file.last_basic_collected_at, kNow);
    EXPECT_EQ(file.last_basic_reported_at, kNow);
    EXPECT_EQ(file.last_basic_error, std::nullopt);
}

// Turn metrics travel as an extra resource behind the two snapshot resources, told apart by their
// scope. The second half advances 55 seconds first, since the spacing rule would otherwise skip
// that report and posts().at(1) would not exist.
TEST_F(Report, TheTurnBatchFollowsTheSnapshotMetricsInTheSameRequest) {
    ASSERT_TRUE(report(kUsage, kBatch).delivered);
    const auto resources = decoded_resources(posts().at(0).body);
    ASSERT_EQ(resources.size(), 3u);
    EXPECT_EQ(resources[2].scope, "app.kestrelon.turn-collection");
    EXPECT_EQ(resources[2].provider, "codex");
    EXPECT_GT(resources[2].metrics, 0u);

    // A batch without groups adds nothing.
    clock.advance(std::chrono::seconds(55));
    ASSERT_TRUE(report(kUsage, json{{"batchId", "x"}}).delivered);
    EXPECT_EQ(decoded_resources(posts().at(1).body).size(), 2u);
}

// The size check comes after the stamp: recorded_failure expects the attempt to be stamped even
// though nothing was posted. An oversized report is therefore also held to the spacing rule.
TEST_F(Report, AUsageValueThatWouldMakeTheBodyLargerThan4MiBIsRefused) {
    json usage = kUsage;
    // The name alone is as long as the limit, so whatever is encoded around it pushes the body
    // over.
    usage["snapshots"][0]["displayName"] = std::string(kLargestBasicReportBody, 'n');
    EXPECT_EQ(recorded_failure(report(usage)),
              "The Basic collection report is larger than 4 MiB and was not sent.");
    EXPECT_TRUE(posts().empty());
}

// The keyring entry has two forms: the bare X-Token, or a JSON object with both tokens. With the
// object, xToken is unpacked into its own header, so the JSON text itself never goes out as the
// token.
TEST_F(Report, AfterAnEnrollmentSendsTheDeviceTokenBesideTheXToken) {
    ASSERT_TRUE(
        keyring->set(kTargets.x_token, json{{"deviceToken", kDeviceToken}, {"xToken", kXToken}}.dump()));
    EXPECT_TRUE(report().delivered);
    const auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Token"), kXToken);
    EXPECT_EQ(requests[0].header("X-Kestrelon-Token"), kDeviceToken);
}

TEST_F(Report, ASuccessClearsTheLastErrorAndASkippedReportTouchesNothing) {
    change_settings([](StoredIntegration& s) { s.last_basic_error = "earlier failure"; });
    ASSERT_TRUE(report().delivered);
    EXPECT_EQ(saved().last_basic_error, std::nullopt);

    // 54 seconds later the spacing rule stops the next one: no post, no stamp, no save.
    clock.advance(std::chrono::seconds(54));
    // Taken after the first report's saves and before the skipped call, so a rewrite of the file
    // would show even if its content were the same.
    const auto before = std::filesystem::last_write_time(state->paths.state_path);
    // A skipped report is no failure: the status is still answered, with the stamp of the earlier
    // attempt, and only the delivered flag tells the difference.
    const BasicReportOutcome skipped = report();
    EXPECT_FALSE(skipped.delivered);
    ASSERT_TRUE(skipped.status);
    EXPECT_EQ(skipped.status->last_basic_collected_at, kNow);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(state->paths.state_path), before);

    // 54 + 1 = 55 seconds since the stamp, the first moment at which a report may start again. The
    // skipped call did not move the stamp, or this one would be refused too.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(report().delivered);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(Report, WithoutAUserNameAnswersTheStatusAndStampsNothing) {
    change_settings([](StoredIntegration& s) { s.user_name.clear(); });
    // Forced on purpose: force lifts the spacing rule but not the need for a complete connection.
    const BasicReportOutcome outcome = report(kUsage, nullptr, ReportForce::Yes);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(outcome.status->basic_state, "disabled");
    EXPECT_EQ(settings().last_basic_collected_at, std::nullopt);
    // Shows that neither the report nor change_settings wrote the settings file; the helper
    // changes memory alone. Tests that compare saved() with settings() rely on the report doing
    // the save.
    EXPECT_FALSE(std::filesystem::exists(state->paths.state_path));
    EXPECT_TRUE(posts().empty());
}

struct DueCase {
    const char* name;
    // The offset is applied to kNow, not to the row's own now. In the rows where now is 0 the
    // stamp is therefore still near kNow, far ahead of that clock.
    std::optional<std::int64_t> stamp_offset;  // seconds from now; none for no stamp
    std::uint64_t now;
    ReportForce force;
    bool due;
    // GoogleTest finds this by argument lookup and prints the row's name in a failure instead of a
    // dump of its bytes.
    friend void PrintTo(const DueCase& row, std::ostream* out) { *out << row.name; }
};

// Calls the decision function directly with made-up settings, so it needs no server, keyring or
// clock.
class ReportSpacing : public ::testing::TestWithParam<DueCase> {};

TEST_P(ReportSpacing, DecidesWhetherAnAttemptMayStart) {
    const DueCase& row = GetParam();
    // connected() gives settings that pass the connection check, which leaves the stamp, the clock
    // and the force flag to decide the result.
    StoredIntegration settings = connected("https://collector.example.test");
    if (row.stamp_offset)
        settings.last_basic_collected_at =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + *row.stamp_offset);
    EXPECT_EQ(basic_report_due(settings, row.now, row.force), row.due);
}

// The window closes below 55 seconds: 54 ago is refused, 55 ago is due. A stamp up to 60 seconds
// ahead still blocks, so a small clock step backwards does not cause an extra report; from 61 on
// it counts as no stamp, so a wrong clock cannot block reports for long. A clock of 0 is its own
// case: the stamp is far more than 60 seconds ahead, yet the report is refused. The names become
// part of the test names, so they must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportSpacing,
    ::testing::Values(DueCase{"NoStampYet", std::nullopt, kNow, ReportForce::No, true},
                      DueCase{"FiftyFourSecondsAgo", -54, kNow, ReportForce::No, false},
                      DueCase{"FiftyFiveSecondsAgo", -55, kNow, ReportForce::No, true},
                      DueCase{"ForcedRightAfterTheLast", 0, kNow, ReportForce::Yes, true},
                      DueCase{"TenSecondsAhead", 10, kNow, ReportForce::No, false},
                      DueCase{"SixtySecondsAheadStillCounts", 60, kNow, ReportForce::No, false},
                      DueCase{"MoreThanSixtySecondsAheadCountsAsNoStamp", 61, kNow, ReportForce::No, true},
                      DueCase{"HundredSecondsAheadCountsAsNoStamp", 100, kNow, ReportForce::No, true},
                      DueCase{"ClockBefore1970WithAStamp", -100, 0, ReportForce::No, false},
                      DueCase{"ClockBefore1970WithoutAStamp", std::nullopt, 0, ReportForce::No, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The unchanged settings are checked first, so each refusal below comes from the one field that
// was altered.
TEST(ReportGate, NeedsBasicCollectionOnWithAnEndpointAndAUserNameEvenWhenForced) {
    const StoredIntegration on = connected("https://collector.example.test");
    EXPECT_TRUE(basic_report_due(on, kNow, ReportForce::Yes));
    StoredIntegration off = on;
    off.basic_enabled = false;
    StoredIntegration no_endpoint = on;
    no_endpoint.endpoint.clear();
    StoredIntegration no_user = on;
    no_user.user_name.clear();
    for (const StoredIntegration& settings : {off, no_endpoint, no_user})
        EXPECT_FALSE(basic_report_due(settings, kNow, ReportForce::Yes));
}

struct TargetCase {
    const char* name;
    const char* endpoint;
    std::string expected;  // the address, or the refusal
    friend void PrintTo(const TargetCase& row, std::ostream* out) { *out << row.name; }
};

class ReportTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ReportTarget, IsTheEndpointWithTheIngestPath) {
    const auto target = basic_report_target(GetParam().endpoint);
    // The function answers either an address or a refusal text. Folding both into one string lets
    // a single column of the table cover the two outcomes.
    EXPECT_EQ(target ? *target : target.error(), GetParam().expected);
}

const std::string kNotHttp = "The Data Endpoint is not a valid HTTP or HTTPS URL.";
const std::string kNotLocal =
    "The Data Endpoint must use HTTPS; plain HTTP is allowed only for a local development address.";

INSTANTIATE_TEST_SUITE_P(
    Rows, ReportTarget,
    ::testing::Values(
        TargetCase{"EmptyPath", "https://c.example.test", "https://c.example.test/v1/write/otel-metrics"},
        TargetCase{"RootPath", "https://c.example.test/", "https://c.example.test/v1/write/otel-metrics"},
        TargetCase{"OtelPathWithSlash", "https://c.example.test/otel/v1/metrics/",
                   "https://c.example.test/v1/write/otel-metrics"},
        TargetCase{"IngestPathKept", "https://c.example.test/base/v1/write/otel-metrics",
                   "https://c.example.test/base/v1/write/otel-metrics"},
        TargetCase{"BothSuffixes", "https://c.example.test/base/v1/write/otel-metrics/otel/v1/metrics",
                   "https://c.example.test/base/v1/write/otel-metrics"},
        TargetCase{"OtelBelowABase", "https://c.example.test/base/otel/v1/metrics",
                   "https://c.example.test/base/v1/write/otel-metrics"},
        TargetCase{"QueryAndFragmentDropped", "https://c.example.test/base/?tenant=7#top",
                   "https://c.example.test/base/v1/write/otel-metrics"},
        TargetCase{"PortAndUserKept", "https://ops@c.example.test:8443/x//",
                   "https://ops@c.example.test:8443/x/v1/write/otel-metrics"},
        TargetCase{"LoopbackHttp", "http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/write/otel-metrics"},
        TargetCase{"LocalhostHttp", "http://localhost:4318/otel/v1/metrics",
                   "http://localhost:4318/v1/write/otel-metrics"},
        TargetCase{"OtherScheme", "ftp://c.example.test/metrics", kNotHttp},
        TargetCase{"NotAUrl", "collector", kNotHttp}, TargetCase{"Empty", "", kNotHttp},
        TargetCase{"PlainHttpToAnotherMachine", "http://c.example.test/metrics", kNotLocal},
        TargetCase{"PlainHttpToAPrivateAddress", "http://10.0.0.7:4318", kNotLocal}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad endpoint costs an attempt like any other failure: the stamp is saved before the address is
// checked, so retries keep their spacing.
TEST_F(Report, AnEndpointOfAnotherSchemeIsRecordedAfterTheStamp) {
    change_settings([](StoredIntegration& s) { s.endpoint = "ftp://collector.example.test"; });
    EXPECT_EQ(recorded_failure(report()), kNotHttp);
    EXPECT_TRUE(posts().empty());
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
    friend void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Report.
class ReportReply : public Report, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReportReply, OutsideTwoHundredsIsRecordedWithItsExcerptAndNeverShowsTheToken) {
    const ReplyCase& row = GetParam();
    answer(LoopbackResponse{.status = row.status, .headers = row.headers, .body = row.body});
    const BasicReportOutcome outcome = report();
    ASSERT_TRUE(outcome.status);
    // A failed post leaves the collection enabled, so its state is retrying and not disabled.
    EXPECT_EQ(outcome.status->basic_state, "retrying");
    const std::string failure = recorded_failure(outcome);
    EXPECT_EQ(failure, row.expected);
    // Looks for the token's prefix, so a token that was cut short or only partly masked would be
    // caught as well.
    EXPECT_EQ(failure.find("kxtok_"), std::string::npos);
    // A redirect is not followed: the one post is all the server saw.
    EXPECT_EQ(posts().size(), 1u);
}

// The excerpt is built in a fixed order: mask the token, fold runs of white space to one space and
// trim the ends, then cut to 240 characters. An empty result drops the colon and ends the
// sentence. In CutCountsCharactersNotBytes, 239 x and one two-byte é make 240 characters in 241
// bytes, and the é survives whole. In TokenAcrossTheCut, 235 x leave room for five bullets of
// three UTF-8 bytes each, hence substr(0, 15). A byte that is not UTF-8 becomes the replacement
// character.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportReply,
    ::testing::Values(
        ReplyCase{"UnauthorizedWithSpacedWords",
                  401,
                  "   bad  \n\t token   ",
                  {},
                  "The Data Endpoint returned HTTP 401: bad token"},
        ReplyCase{"UnauthorizedEchoingTheToken",
                  401,
                  "{\"error\":\"token " + kXToken + " is revoked\"}",
                  {},
                  "The Data Endpoint returned HTTP 401: {\"error\":\"token " + kMask + " is revoked\"}"},
        ReplyCase{"ServerErrorWithoutBody", 500, "", {}, "The Data Endpoint returned HTTP 500."},
        ReplyCase{"ServerErrorOfWhiteSpaceOnly", 503, " \r\n ", {}, "The Data Endpoint returned HTTP 503."},
        ReplyCase{"LongBodyCutTo240Characters",
                  400,
                  std::string(300, 'x'),
                  {},
                  "The Data Endpoint returned HTTP 400: " + std::string(240, 'x')},
        ReplyCase{"CutCountsCharactersNotBytes",
                  400,
                  std::string(239, 'x') + "\u00e9yyy",
                  {},
                  "The Data Endpoint returned HTTP 400: " + std::string(239, 'x') + "\u00e9"},
        // The token starts 5 characters before the cut: masked first, only bullets reach the text.
        ReplyCase{"TokenAcrossTheCut",
                  400,
                  std::string(235, 'x') + kXToken + " tail",
                  {},
                  "The Data Endpoint returned HTTP 400: " + std::string(235, 'x') + kMask.substr(0, 5 * 3)},
        ReplyCase{"RedirectIsAFailure",
                  302,
                  "",
                  {{"Location", "https://elsewhere.example.test/"}},
                  "The Data Endpoint returned HTTP 302."},
        ReplyCase{"BytesThatAreNotUtf8",
                  400,
                  "bad \xff byte",
                  {},
                  "The Data Endpoint returned HTTP 400: bad \ufffd byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// With failure reporting on, the same text takes the place of the status in the answer, so
// recorded_failure, which expects a status, cannot be used here. The file is still written as for
// a silent failure.
TEST_F(Report, AFailureWithFailureReportingOnIsTheAnswerAndStaysRecorded) {
    answer(LoopbackResponse{.status = 500});
    const BasicReportOutcome outcome = report(kUsage, nullptr, ReportForce::Yes, FailureReporting::On);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error(), "The Data Endpoint returned HTTP 500.");
    const StoredIntegration file = saved();
    EXPECT_EQ(file.last_basic_collected_at, kNow);
    EXPECT_EQ(file.last_basic_error, "The Data Endpoint returned HTTP 500.");
}

TEST_F(Report, AReplyLaterThanTheTimeOutIsTheClientsErrorWithTheTokenMasked) {
    // The report asks for 30 seconds; the client built here gives up after 300 ms, and the
    // Data Endpoint answers after 35 seconds (cut short when the server stops).
    client_timeout = std::chrono::milliseconds(300);
    answer(LoopbackResponse{.status = 200, .delay = std::chrono::seconds(35)});
    const std::string failure = recorded_failure(report());
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(failure.find("imed out"), std::string::npos) << failure;
    EXPECT_EQ(failure.find(kXToken), std::string::npos) << failure;
    // clients holds the options the report asked for, not the shortened limit, so the 30 seconds
    // can still be checked here.
    EXPECT_EQ(clients.at(0).total_timeout, std::chrono::seconds(30));
}

// The handshake fails before any HTTP is exchanged, so the server sees no request and the X-Token
// never leaves the client.
TEST_F(Report, AnUntrustedCertificateIsATransportFailureAndNothingIsDelivered) {
    LoopbackHttpServer tls([](const LoopbackRequest&) { return LoopbackResponse{.status = 200}; },
                           LoopbackTransport::Https);
    change_settings([&](StoredIntegration& s) { s.endpoint = tls.base_url(); });
    const std::string failure = recorded_failure(report());
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failure.find(kXToken), std::string::npos) << failure;
    EXPECT_TRUE(tls.requests().empty());

    // Trusted, the same server takes the report.
    trusted_ca = tls.ca_file();
    // The failed attempt was stamped too, so the second report has to wait out the 55 seconds.
    clock.advance(std::chrono::seconds(55));
    EXPECT_TRUE(report().delivered);
    ASSERT_EQ(tls.requests().size(), 1u);
    EXPECT_EQ(tls.requests()[0].header("X-Token"), kXToken);
}

TEST_F(Report, ARefusedConnectionIsRecorded) {
    change_settings([](StoredIntegration& s) {
        s.endpoint = "http://127.0.0.1:" + std::to_string(kestrelon::test_support::unused_loopback_port());
    });
    // The text comes from the HTTP client and the system, so the test asks only that some error
    // was recorded.
    EXPECT_FALSE(recorded_failure(report()).empty());
}

struct CredentialCase {
    const char* name;
    std::optional<std::string> credential;  // none: nothing stored
    std::string expected;
    friend void PrintTo(const CredentialCase& row, std::ostream* out) { *out << row.name; }
};

class ReportCredential : public Report, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(ReportCredential, IsRefusedBeforeAnythingIsSent) {
    // The fixture starts with a stored X-Token, so the case without one has to remove it.
    if (GetParam().credential)
        ASSERT_TRUE(keyring->set(kTargets.x_token, *GetParam().credential));
    else
        ASSERT_TRUE(keyring->remove(kTargets.x_token));
    EXPECT_EQ(recorded_failure(report()), GetParam().expected);
    EXPECT_TRUE(posts().empty());
    // The request is prepared while the X-Token is being read, so a client may or may not exist by
    // the time the credential is refused. Either is fine as long as nothing was posted.
    EXPECT_TRUE(clients.size() <= 1u);
}

// An absent entry and an empty one count as the same thing. Control characters are refused because
// the token goes into a header: a line feed would end the X-Token line and let the rest pass as a
// header of its own. The Nul row gives its length, 9, because a plain literal would be read up to
// the NUL and become the valid token kxtok_a. The last row is a JSON object with xToken but no
// deviceToken, which is reported as damage instead of being sent as a bare token.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportCredential,
    ::testing::Values(CredentialCase{"NothingStored", std::nullopt, "The X-Token is missing."},
                      CredentialCase{"EmptyText", "", "The X-Token is missing."},
                      CredentialCase{"CarriageReturn", "kxtok_a\rb", "Invalid X-Token."},
                      CredentialCase{"LineFeedStartingAHeader", "kxtok_a\nX-Admin: yes", "Invalid X-Token."},
                      CredentialCase{"Delete", "kxtok_a\x7f", "Invalid X-Token."},
                      CredentialCase{"Nul", std::string("kxtok_a\0b", 9), "Invalid X-Token."},
                      CredentialCase{"DamagedEnrolledForm", "{\"xToken\":\"kxtok_a\"}",
                                     "The saved X-Token credential is damaged. Save the connection again."}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart to the refused control characters: a tab is legal inside a header value, so it
// must pass the same check.
TEST_F(Report, ATabInsideTheXTokenIsSentAsItIs) {
    ASSERT_TRUE(keyring->set(kTargets.x_token, "kxtok_a\tb"));
    EXPECT_TRUE(report().delivered);
}

TEST_F(Report, ACredentialStoreThatCannotBeReadIsRecorded) {
    keyring->fail("get", "the keyring is locked");
    // The status of the answer reads the store as well, so the record is checked in the file.
    const BasicReportOutcome outcome = report();
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(saved().last_basic_error, "Secret Service could not read the X-Token (the keyring is locked).");
    EXPECT_TRUE(posts().empty());
}

// Three things are wrong at once, and each alone would record its own message. The order has to
// stay fixed even though some of the work overlaps, or the recorded error would depend on timing.
TEST_F(Report, ACredentialReadFailureComesBeforeAnUnusableEndpointAndAnEmptyReport) {
    // The request is built while the X-Token is read; the read's failure is still the one recorded.
    keyring->fail("get", "the keyring is locked");
    change_settings([](StoredIntegration& s) { s.endpoint = "ftp://collector.example.test"; });
    (void)report(json{{"snapshots", json::array()}});
    EXPECT_EQ(saved().last_basic_error, "Secret Service could not read the X-Token (the keyring is locked).");
    EXPECT_TRUE(posts().empty());
}

TEST_F(Report, WithoutASelectionEverySnapshotIsSent) {
    // The third snapshot has a providerId and nothing else, and still yields a resource of its
    // own.
    const json three{
        {"snapshots", {kUsage["snapshots"][0], kUsage["snapshots"][1], {{"providerId", "workbuddy"}}}}};
    ASSERT_TRUE(report(three).delivered);
    std::vector<std::string> providers;
    for (const DecodedResource& resource : decoded_resources(posts().at(0).body))
        providers.push_back(resource.provider);
    EXPECT_EQ(providers, (std::vector<std::string>{"codex", "kiro", "workbuddy"}));
}

// Ids are case-sensitive, so "Codex" is as unknown as "nobody". Once both are dropped the
// selection is empty, which gets a different message from a valid selection that has no data yet.
TEST_F(Report, ASelectionWithoutAnySupportedAgentIsRecorded) {
    change_settings([](StoredIntegration& s) {
        s.basic_provider_selection_initialized = true;
        s.basic_provider_ids = {"nobody", "Codex"};
    });
    EXPECT_EQ(recorded_failure(report()), "Select at least one Agent for basic collection.");
}

struct SelectionCase {
    const char* name;
    std::vector<std::string> selection;
    json usage;
    bool sent;
    std::vector<std::string> providers;  // of the resources sent
    friend void PrintTo(const SelectionCase& row, std::ostream* out) { *out << row.name; }
};

class ReportSelection : public Report, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ReportSelection, SendsOnlyWhenASelectedAgentHasData) {
    change_settings([&](StoredIntegration& s) {
        s.basic_provider_selection_initialized = true;
        s.basic_provider_ids = GetParam().selection;
    });
    const BasicReportOutcome outcome = report(GetParam().usage);
    if (GetParam().sent) {
        EXPECT_TRUE(outcome.delivered);
        ASSERT_EQ(posts().size(), 1u);
        std::vector<std::string> providers;
        for (const DecodedResource& resource : decoded_resources(posts()[0].body))
            providers.push_back(resource.provider);
        EXPECT_EQ(providers, GetParam().providers);
    } else {
        // The report has already run; recorded_failure checks its outcome and does not send a
        // second one.
        EXPECT_EQ(recorded_failure(outcome), "No selected Agent data is available yet.");
        EXPECT_TRUE(posts().empty());
    }
}

// A bare Codex reading, without a snapshots list or a provider id. It is taken as data of the
// codex agent.
const json kRawCodex = json::parse(R"({"collectedAt": 1765000000, "rateLimits": {}})");

// One selected agent with data is enough: claude_code has no snapshot in kUsage, and kiro is sent
// alone. Snapshots outside the selection are left out. In IdsComparedExactly the selection
// "claude" gets past the check for an empty selection, as the expected message is the one about
// missing data, yet a snapshot under that same id does not count as its data.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportSelection,
    ::testing::Values(
        SelectionCase{"RawCodexForCodex", {"codex"}, kRawCodex, true, {"codex"}},
        SelectionCase{"RawCodexForKiro", {"kiro"}, kRawCodex, false, {}},
        SelectionCase{"KiroAmongSnapshots", {"claude_code", "kiro"}, kUsage, true, {"kiro"}},
        SelectionCase{"NoSnapshotOfTheSelection", {"workbuddy"}, kUsage, false, {}},
        SelectionCase{
            "IdsComparedExactly", {"claude"}, json{{"snapshots", {{{"providerId", "claude"}}}}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Report, NoSnapshotAndNoTurnIsNoDeliveryButTurnsAloneAreSent) {
    // The errors list is not data, so a refresh that failed for each agent does not produce a
    // report.
    const json no_snapshots = json::parse(R"({"snapshots": [], "errors": ["every refresh failed"]})");
    EXPECT_EQ(recorded_failure(report(no_snapshots)), "No selected Agent data is available yet.");
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(settings().last_basic_reported_at, std::nullopt);

    // Forced because the failed attempt just before was stamped at the same clock time and would
    // hold this one back.
    const BasicReportOutcome turns_only = report(no_snapshots, kBatch, ReportForce::Yes);
    EXPECT_TRUE(turns_only.delivered);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_FALSE(decoded_resources(posts()[0].body).empty());
}

TEST_F(Report, ADeliveryWhoseRecordCannotBeSavedStillCountsAsDeliveredAndIsLogged) {
    // Runs while the server handles the post, when the stamp is already on disk. That way the save
    // after the reply fails and the one before the post does not.
    on_post = [this](const LoopbackRequest&) { make_app_folder_unwritable(); };
    const BasicReportOutcome outcome = report();
    EXPECT_TRUE(outcome.delivered);
    ASSERT_FALSE(outcome.status);
    EXPECT_FALSE(outcome.status.error().empty());
    // Memory keeps the delivery, so the next save writes it and the status does not lie.
    EXPECT_EQ(settings().last_basic_reported_at, kNow);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, "ERROR");
    EXPECT_EQ(logged[0].message, "Basic collection report was delivered but could not be recorded");
    EXPECT_EQ(logged[0].fields["error"], outcome.status.error());
}

// The saved stamp is what holds back a second report, so without it nothing may go out, and not
// even a client is built.
TEST_F(Report, AStampThatCannotBeSavedStopsTheReportBeforeAnythingIsSent) {
    make_app_folder_unwritable();
    const BasicReportOutcome outcome = report();
    EXPECT_FALSE(outcome.delivered);
    ASSERT_FALSE(outcome.status);
    // The stamp is not kept in memory either, so the next report is not refused for an attempt
    // that never took place.
    EXPECT_EQ(settings().last_basic_collected_at, std::nullopt);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(clients.empty());
}

TEST_F(Report, AStampThatCannotBeSavedAnswersTheSaveFailureEvenWhenTheKeyringFailsToo) {
    // The X-Token read has already started when the save fails; its failure is neither answered
    // nor recorded.
    make_app_folder_unwritable();
    keyring->fail("get", "the keyring is locked");
    const BasicReportOutcome outcome = report();
    ASSERT_FALSE(outcome.status);
    // The file name identifies the save failure; the keyring's message would not contain it.
    EXPECT_NE(outcome.status.error().find("service-integration.json"), std::string::npos)
        << outcome.status.error();
    EXPECT_EQ(settings().last_basic_error, std::nullopt);
    EXPECT_EQ(settings().last_basic_collected_at, std::nullopt);
    EXPECT_TRUE(posts().empty());
}

TEST_F(Report, TwoOverlappingReportsPostOnce) {
    answer(LoopbackResponse{.status = 200, .delay = std::chrono::milliseconds(300)});
    BasicReportOutcome first;
    // Runs the first report on its own thread, where it stays busy for the server's 300 ms delay.
    std::thread slow([&] { first = report(); });
    // The second starts while the first waits for its reply; the stamp saved before the post stops it.
    while (settings().last_basic_collected_at != kNow)
        std::this_thread::yield();
    // Both reports see the same clock, so the stamp is 0 seconds old and the spacing rule skips
    // this one.
    const BasicReportOutcome second = report();
    // first is written by the other thread, so it may be read only after the join.
    slow.join();
    EXPECT_TRUE(first.delivered);
    EXPECT_FALSE(second.delivered);
    EXPECT_EQ(posts().size(), 1u);
}

// Filters a list without sorting it or removing repeats: codex stays twice. workbuddy is dropped
// although its snapshots can be reported, "Kiro" fails on its capital letter, and "claude" is not
// the id claude_code.
TEST(TurnMetricProviders, KeepsTheAgentsWithTurnsInOrderWithRepeats) {
    const std::vector<std::string> ids{"workbuddy",   "codex",       "codex", "Kiro",
                                       "claude_code", "qwenwork-cn", "kiro",  "claude"};
    EXPECT_EQ(turn_metric_provider_ids(ids),
              (std::vector<std::string>{"codex", "codex", "claude_code", "qwenwork-cn", "kiro"}));
}

class BasicSwitch : public BasicCollectionTest {};

TEST_F(BasicSwitch, SwitchingOnNeedsACompleteConnectionAndKeepsTheLastError) {
    change_settings([](StoredIntegration& s) {
        s.basic_enabled = false;
        s.last_basic_error = "earlier";
    });
    // Switching on leaves the earlier error in place; switching off below clears it.
    ASSERT_TRUE(set_basic_enabled(*state, true));
    EXPECT_TRUE(saved().basic_enabled);
    EXPECT_EQ(saved().last_basic_error, "earlier");

    ASSERT_TRUE(set_basic_enabled(*state, false));
    EXPECT_FALSE(saved().basic_enabled);
    EXPECT_EQ(saved().last_basic_error, std::nullopt);

    // Without a stored X-Token the connection is incomplete. The refusal must leave the switch off
    // in memory as well.
    ASSERT_TRUE(keyring->remove(kTargets.x_token));
    const auto refused = set_basic_enabled(*state, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Save a connection configuration first.");
    EXPECT_FALSE(settings().basic_enabled);

    ASSERT_TRUE(keyring->set(kTargets.x_token, kXToken));
    change_settings([](StoredIntegration& s) { s.user_name.clear(); });
    EXPECT_FALSE(set_basic_enabled(*state, true));
    // The user name is still empty here, yet the keyring's error is the one answered: a failed
    // read is reported before the connection is judged incomplete.
    keyring->fail("get", "locked");
    EXPECT_EQ(set_basic_enabled(*state, true).error(), "Secret Service could not read the X-Token (locked).");
}

// Both ways of changing the switch save first and keep the old values in memory when that fails,
// so memory and file do not drift apart.
TEST_F(BasicSwitch, AFailedSaveChangesNothingInMemory) {
    change_settings([](StoredIntegration& s) { s.basic_enabled = false; });
    make_app_folder_unwritable();
    EXPECT_FALSE(set_basic_enabled(*state, true));
    EXPECT_FALSE(settings().basic_enabled);
    // Works despite the unwritable folder because change_settings does not touch the file. It sets
    // the switch on so that a failed disable would be visible.
    change_settings([](StoredIntegration& s) { s.basic_enabled = true; });
    EXPECT_FALSE(disable_basic_collection(*state, "why"));
    EXPECT_TRUE(settings().basic_enabled);
    EXPECT_EQ(settings().last_basic_error, std::nullopt);
}

// Unlike set_basic_enabled(false), which clears the last error, this stores the given message in
// the same save that turns the switch off, so the reason is still there after a restart.
TEST_F(BasicSwitch, DisablingWithAMessageRecordsIt) {
    ASSERT_TRUE(disable_basic_collection(*state, "The first basic collection report did not complete."));
    EXPECT_FALSE(saved().basic_enabled);
    EXPECT_EQ(saved().last_basic_error, "The first basic collection report did not complete.");
}

}  // namespace
