/*
 * Builds provider usage snapshots as JSON, turns them into metric points and compares the readable
 * text form of the resource attributes and points with expected lines. A fixed clock anchors the
 * ages, so freshness and reset cases do not depend on when the tests run. The Codex snapshot and
 * its expected points are shared: one parameterized suite replaces a single value in that snapshot
 * and removes the points this should cost from the shared list. Two further suites use small
 * handwritten snapshots to pin number conversion, window naming and daily bucket handling. Some
 * tests also serialize the request and decode it again to see how points are grouped into metrics.
 */
#include "kestrelon/integration/provider_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "kestrelon/usage/records.hpp"
#include "snapshot_metrics_form.hpp"

using namespace kestrelon::integration;
using namespace kestrelon::integration::testing_form;
namespace usage = kestrelon::usage;
using nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

// The "now" of the tests, in seconds. Snapshot times are written as offsets from it, so changing
// it also means changing the literal timestamps in the expected lines, such as 1700003600 for a
// reset one hour ahead.
constexpr std::uint64_t kSecond = 1'700'000'000;
// The same instant in nanoseconds, which is the unit passed to the metric functions, while the
// snapshots hold seconds. The product is 1.7e18 and fits in 64 bits.
constexpr std::uint64_t kTime = kSecond * 1'000'000'000ULL;

// Age counts seconds back from the fixed clock, so 10 gives an observed time of 1699999990. The
// subtraction is unsigned, so an age must not exceed kSecond.
usage::Provenance provenance(usage::ProvenanceSource source, std::uint64_t age,
                             usage::Quality quality = usage::Quality::Authoritative) {
    return {.source = std::move(source),
            .scope = usage::Scope::Account,
            .quality = quality,
            .observed_at = kSecond - age};
}

// Sources made with named() come from a fixed enumeration, while the tests use labelled() for free
// text. Both end up as plain text in the data_source attribute, here as app_server.
const auto kAppServer = usage::ProvenanceSource::named(usage::SourceKind::AppServer);
const auto kProviderApi = usage::ProvenanceSource::named(usage::SourceKind::ProviderApi);
const auto kLocalSessions = usage::ProvenanceSource::named(usage::SourceKind::LocalSessions);

// Percentages may be absent on either side. Most tests give just the used share and expect the
// remaining one to be derived as 100 minus it, so 40 used must give 60 remaining.
usage::QuotaWindow window(std::string role, std::optional<double> used, std::optional<double> remaining,
                          std::optional<std::uint64_t> resets_at, std::optional<std::uint64_t> minutes) {
    // The role doubles as the id, so it is copied into both fields and cannot be moved into the
    // first one.
    return {.id = role,
            .role = role,
            .display_title = std::nullopt,
            .used_percent = used,
            .remaining_percent = remaining,
            .resets_at = resets_at,
            .duration_minutes = minutes};
}

// The snapshots below are the engine's own records as "snapshots.read" writes them.
json codex_snapshot() {
    // Collected 10 seconds before the fixed clock, which counts as fresh for this provider. The
    // change suite makes the same field 91 seconds old to see the dependent points vanish.
    usage::ProviderSnapshot snapshot{.provider_id = "codex",
                                     .instance_id = "default",
                                     .display_name = "Codex",
                                     .collected_at = kSecond - 10};
    // The plan and account type are given in raw spelling on purpose: the resource is expected to
    // carry "Plus" as "plus" and "chatgpt" as "ChatGPT". The plan's source and status pass through
    // unchanged.
    snapshot.account = {{.account_id = "acct-1",
                         .user_id = "user-1",
                         .account_type = "chatgpt",
                         .email = "ada@example.com",
                         .plan_type = "Plus",
                         .plan_source = "usage_api",
                         .plan_status = "current",
                         .plan_observed_at = kSecond - 30},
                        provenance(kAppServer, 10)};
    // The first window has a whole percentage and a reset time, the second a fractional percentage
    // and no reset time. Together they cover integer and real values, and a window that yields
    // three points instead of four.
    snapshot.quotas = {{window("primary", 40, std::nullopt, kSecond + 3600, 300),
                        window("secondary", 12.5, std::nullopt, std::nullopt, 10080)},
                       provenance(kAppServer, 10)};
    // The balance is a whole number here but is still expected as a real, "r:12", unlike whole
    // percentages, which become integers.
    snapshot.credits = {{.balance = 12, .available = true, .unlimited = false}, provenance(kAppServer, 10)};
    // Two days are enough to tell the daily point from the total: the latest day gives 5, and the
    // local total gives 3 + 5 = 8. The lifetime of 100 is independent of both.
    snapshot.token_usage = {{.lifetime = 100,
                             .peak_daily = 9,
                             .daily = {{"2026-01-01", 3}, {"2026-01-02", 5}},
                             .history = usage::AccountBucketsHistory{}},
                            provenance(kAppServer, 10)};
    // The status feeds the two collector points about token usage, which are separate from the
    // token points themselves and can outlive them.
    snapshot.token_usage_status = usage::TokenUsageStatus{.available = true, .last_success_at = kSecond - 10};
    // The return converts the record to JSON, so tests can go on to put values of the wrong kind
    // into it that the typed record could not hold.
    return snapshot;
}

// Compared as a whole vector, so the order of the attributes is part of the expectation, not just
// their presence.
const Lines kCodexResource = {"service.name=kestrelon",
                              "agent.type=codex",
                              "provider=codex",
                              "provider.instance=default",
                              "provider.name=Codex",
                              "collection.tier=basic",
                              "schema_version=1",
                              "user_id=u-7",
                              "user_name=Ada",
                              "subscription_plan_source=usage_api",
                              "subscription_plan_status=current",
                              "subscription.plan=plus",
                              "account.id=acct-1",
                              "account.user_id=user-1",
                              "account.type=ChatGPT",
                              "account.email=ada@example.com",
                              "token_usage_schema=account_daily_v1"};

// The attribute tail that points get from a section observed through the app server. The order
// within the text matters because lines are compared as whole strings.
constexpr const char* kAppServerAccount =
    "usage_scope=account data_source=app_server data_quality=authoritative";

// Joins a point's own attributes and its provenance with one space, provenance last. Tests with
// another source pass their own tail.
std::string with(std::string head, std::string_view provenance_text = kAppServerAccount) {
    return head + ' ' + std::string(provenance_text);
}

// The expected points in sending order. The change suite and the byte form test derive their
// expectations from this list, so an edit here alters them too. A prefix "i:" marks an integer and
// "r:" a real, and window lengths of 300 and 10080 minutes are named 5h and 7d. The local total is
// marked derived because it is summed from the days, and the two token usage collector points
// carry their source before their scope and no quality.
const Lines kCodexPoints = {
    "kestrelon.collector.up i:1 record_type=collector",
    with("kestrelon.account.info i:1 record_type=account"),
    with("kestrelon.rate_limit.primary.used i:40 record_type=quota quota_window=5h"),
    with("kestrelon.rate_limit.primary.remaining i:60 record_type=quota quota_window=5h"),
    with("kestrelon.rate_limit.primary.reset_time i:1700003600 record_type=quota quota_window=5h"),
    with("kestrelon.rate_limit.primary.window i:300 record_type=quota quota_window=5h"),
    with("kestrelon.rate_limit.secondary.used r:12.5 record_type=quota quota_window=7d"),
    with("kestrelon.rate_limit.secondary.remaining r:87.5 record_type=quota quota_window=7d"),
    with("kestrelon.rate_limit.secondary.window i:10080 record_type=quota quota_window=7d"),
    with("kestrelon.credits.balance r:12 record_type=account"),
    with("kestrelon.credits.available i:1 record_type=account"),
    with("kestrelon.credits.unlimited i:0 record_type=account"),
    "kestrelon.collector.token_usage_available i:1 record_type=collector data_source=app_server "
    "usage_scope=account",
    "kestrelon.collector.token_usage_last_success_time i:1699999990 record_type=collector "
    "data_source=app_server "
    "usage_scope=account",
    with("kestrelon.tokens.daily i:5 record_type=daily usage_date=2026-01-02 bucket_status=provisional"),
    "kestrelon.tokens.local_total i:8 record_type=account_total aggregation_scope=local_history "
    "usage_scope=account "
    "data_source=app_server data_quality=derived",
    with("kestrelon.tokens.lifetime i:100 record_type=account"),
    with("kestrelon.tokens.daily_peak i:9 record_type=account"),
};

// The user id and name are passed in separately from the snapshot, which is why user_id and
// user_name appear in the resource even when the snapshot is empty.
SnapshotMetrics metrics_of(const json& snapshot) {
    return provider_snapshot_metrics(snapshot, kTime, "u-7", "Ada");
}

// The baseline for the change suite: if this fails, failures there are likely to be consequences
// of it.
TEST(ProviderMetrics, ACodexSnapshotGivesItsResourceAndEveryFreshPointInOrder) {
    const auto metrics = metrics_of(codex_snapshot());
    EXPECT_EQ(resource_forms(metrics), kCodexResource);
    EXPECT_EQ(point_forms(metrics.points), kCodexPoints);
}

// Pins the reset boundary. A reset at kSecond + 1 is still ahead and the window is sent, while a
// reset at exactly kSecond counts as past and drops the whole window, including its percentages
// and length.
TEST(ProviderMetrics, AClaudeCodeSnapshotLeavesOutAWindowThatHasAlreadyReset) {
    const auto status_line = usage::ProvenanceSource::labelled("claude_status_line");
    usage::ProviderSnapshot snapshot{.provider_id = "claude_code",
                                     .instance_id = "default",
                                     .display_name = "Claude Code",
                                     .collected_at = kSecond - 5};
    // Without plan source, plan status or account id in the record, the matching resource
    // attributes are left out rather than sent empty.
    snapshot.account = {{.account_type = "claude_code", .email = "ada@example.com", .plan_type = "MAX"},
                        provenance(usage::ProvenanceSource::labelled("local_account_snapshot"), 5)};
    // The quota provenance is 60 seconds old, so the missing secondary window is due to its reset
    // time and not to its section's age: the primary window has the same provenance and stays.
    snapshot.quotas = {{window("primary", 20, std::nullopt, kSecond + 1, 300),
                        window("secondary", 30, std::nullopt, kSecond, 10080)},
                       provenance(status_line, 60)};
    // These buckets were observed 600 seconds ago and are still expected, although the Codex token
    // points are lost after 91. No token usage status is set either, so no collector points about
    // it follow.
    snapshot.token_usage = {{.daily = {{"2026-01-02", 70}}, .history = usage::LocalSessionsHistory{}},
                            provenance(kLocalSessions, 600, usage::Quality::Estimated)};
    const auto metrics = metrics_of(snapshot);

    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=claude_code", "provider=claude_code",
                     "provider.instance=default", "provider.name=Claude Code", "collection.tier=basic",
                     "schema_version=1", "user_id=u-7", "user_name=Ada", "subscription.plan=max",
                     "account.type=Claude Code", "account.email=ada@example.com"}));
    // Each section keeps its own provenance: account, quota and token points of one snapshot name
    // three different sources.
    const std::string quota = "usage_scope=account data_source=claude_status_line data_quality=authoritative";
    const std::string tokens = "usage_scope=account data_source=local_sessions data_quality=estimated";
    // The total reads quality=derived even though the buckets it sums are estimated, so the
    // override replaces the quality but keeps the scope and source.
    EXPECT_EQ(
        point_forms(metrics.points),
        (Lines{"kestrelon.collector.up i:1 record_type=collector",
               "kestrelon.account.info i:1 record_type=account usage_scope=account "
               "data_source=local_account_snapshot data_quality=authoritative",
               with("kestrelon.rate_limit.primary.used i:20 record_type=quota quota_window=5h", quota),
               with("kestrelon.rate_limit.primary.remaining i:80 record_type=quota quota_window=5h", quota),
               with("kestrelon.rate_limit.primary.reset_time i:1700000001 record_type=quota quota_window=5h",
                    quota),
               with("kestrelon.rate_limit.primary.window i:300 record_type=quota quota_window=5h", quota),
               with("kestrelon.tokens.daily i:70 record_type=daily usage_date=2026-01-02 "
                    "bucket_status=provisional",
                    tokens),
               "kestrelon.tokens.local_total i:70 record_type=account_total aggregation_scope=local_history "
               "usage_scope=account data_source=local_sessions data_quality=derived"}));
}

// The account's observed time is its own point here, 20 seconds before the clock, which the Codex
// snapshot does not get. The instance id "work" also shows that the default is not forced on a
// snapshot that has one.
TEST(ProviderMetrics, AKiroSnapshotReportsItsAccountTimeAndItsBillingPeriod) {
    usage::ProviderSnapshot snapshot{
        .provider_id = "kiro", .instance_id = "work", .display_name = "Kiro", .collected_at = kSecond - 20};
    // No account type is given, so the expected "account.type=Kiro" has to come from a fallback.
    snapshot.account = {{.email = "ada@example.com", .plan_type = "PRO"}, provenance(kProviderApi, 20)};
    // The billing period's reset time is sent as a real, like the amounts beside it: 1700000000 +
    // 86400 gives "r:1700086400". The count of available resets stays an integer.
    snapshot.credits = {
        {.period_used = 10, .period_limit = 100, .period_reset_time = kSecond + 86400, .reset_available = 2},
        provenance(kProviderApi, 20)};
    const auto metrics = metrics_of(snapshot);

    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=kiro", "provider=kiro", "provider.instance=work",
                     "provider.name=Kiro", "collection.tier=basic", "schema_version=1", "user_id=u-7",
                     "user_name=Ada", "subscription.plan=pro", "account.type=Kiro",
                     "account.email=ada@example.com"}));
    const std::string api = "usage_scope=account data_source=provider_api data_quality=authoritative";
    EXPECT_EQ(point_forms(metrics.points),
              (Lines{"kestrelon.collector.up i:1 record_type=collector",
                     with("kestrelon.account.info i:1 record_type=account", api),
                     with("kestrelon.account.observed_at i:1699999980 record_type=account", api),
                     with("kestrelon.credits.period.used r:10 record_type=account", api),
                     with("kestrelon.credits.period.limit r:100 record_type=account", api),
                     with("kestrelon.credits.period.reset_time r:1700086400 record_type=account", api),
                     with("kestrelon.credits.reset_available i:2 record_type=account", api)}));
}

// The newest day sits in the middle of the list, so neither taking the first nor the last bucket
// would find it.
json qwenwork_snapshot() {
    usage::ProviderSnapshot snapshot{.provider_id = "qwenwork-cn",
                                     .instance_id = "default",
                                     .display_name = "QwenWork",
                                     .collected_at = kSecond - 5};
    snapshot.account = {{.account_id = "q-1", .account_type = "personal", .plan_type = "Pro"},
                        provenance(kLocalSessions, 5)};
    snapshot.token_usage = {{.daily = {{"2026-01-01", 3}, {"2026-01-03", 9}, {"2026-01-02", 4}},
                             .history = usage::LocalSessionsHistory{}},
                            provenance(kLocalSessions, 5)};
    snapshot.token_usage_status = usage::TokenUsageStatus{.available = true, .last_success_at = kSecond - 5};
    return snapshot;
}

// For this provider the plan, account id and account type move from the resource to the two
// account points. Also, every day is sent instead of just the latest: the newest, 2026-01-03,
// comes first, then the remaining two. The total is 3 + 9 + 4 = 16.
TEST(ProviderMetrics, QwenWorkCarriesItsAccountOnTheAccountPointsAndGroupsPointsByName) {
    const auto metrics = metrics_of(qwenwork_snapshot());
    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=qwenwork-cn", "provider=qwenwork-cn",
                     "provider.instance=default", "provider.name=QwenWork", "collection.tier=basic",
                     "schema_version=1", "user_id=u-7", "user_name=Ada"}));
    // The point's own attributes come before the provenance, so the account text is joined to the
    // head and the provenance is appended last.
    const std::string local = "usage_scope=account data_source=local_sessions data_quality=authoritative";
    const std::string account = "subscription.plan=pro account.id=q-1 account.type=Personal";
    EXPECT_EQ(
        point_forms(metrics.points),
        (Lines{
            "kestrelon.collector.up i:1 record_type=collector",
            with("kestrelon.account.info i:1 record_type=account " + account, local),
            with("kestrelon.account.observed_at i:1699999995 record_type=account " + account, local),
            "kestrelon.collector.token_usage_available i:1 record_type=collector data_source=local_sessions "
            "usage_scope=account",
            "kestrelon.collector.token_usage_last_success_time i:1699999995 record_type=collector "
            "data_source=local_sessions usage_scope=account",
            with("kestrelon.tokens.daily i:9 record_type=daily usage_date=2026-01-03 "
                 "bucket_status=provisional",
                 local),
            with("kestrelon.tokens.daily i:3 record_type=daily usage_date=2026-01-01 "
                 "bucket_status=provisional",
                 local),
            with("kestrelon.tokens.daily i:4 record_type=daily usage_date=2026-01-02 "
                 "bucket_status=provisional",
                 local),
            "kestrelon.tokens.local_total i:16 record_type=account_total aggregation_scope=local_history "
            "usage_scope=account data_source=local_sessions data_quality=derived"}));

    // In the serialized request, points that share a name become one metric with several data
    // points: the three days give one kestrelon.tokens.daily with a count of 3. The metrics come
    // out ordered by name here, not in the order of the point list.
    std::string request;
    append_snapshot_metrics(request, metrics, kTime);
    EXPECT_EQ(
        decode_request(request),
        (std::vector<std::vector<DecodedMetric>>{{{"kestrelon.account.info", 1},
                                                  {"kestrelon.account.observed_at", 1},
                                                  {"kestrelon.collector.token_usage_available", 1},
                                                  {"kestrelon.collector.token_usage_last_success_time", 1},
                                                  {"kestrelon.collector.up", 1},
                                                  {"kestrelon.tokens.daily", 3},
                                                  {"kestrelon.tokens.local_total", 1}}}));
}

// The snapshot has neither a collection time nor any provenance, and its values are still sent,
// without provenance attributes. The codex provider would lose its quota, credit and token points
// without a usable collection time.
TEST(ProviderMetrics, AWorkBuddySnapshotHasNoFreshnessRule) {
    // Written as raw JSON to combine odd values. The role in capitals is matched as "primary", and
    // 75.5 remaining gives 24.5 used. A negative balance is a valid debt and is sent, while a
    // negative periodUsed yields no point.
    const json snapshot = json::parse(R"({"providerId": "workbuddy", "displayName": "WorkBuddy",
        "quotas": {"value": [{"role": "PRIMARY", "remainingPercent": 75.5}]},
        "credits": {"value": {"balance": -3, "periodUsed": -1, "periodLimit": -0.0, "available": true}},
        "tokenUsage": {"value": {"daily": [], "lifetime": 5}}})");
    const auto metrics = metrics_of(snapshot);
    // With no window length the quota is named by its role. An empty list of days gives a total of
    // 0 but no daily point, as there is no latest day to report. The period limit must stay at
    // index 4 for the sign test that follows.
    EXPECT_EQ(
        point_forms(metrics.points),
        (Lines{"kestrelon.collector.up i:1 record_type=collector",
               "kestrelon.rate_limit.primary.used r:24.5 record_type=quota quota_window=primary",
               "kestrelon.rate_limit.primary.remaining r:75.5 record_type=quota quota_window=primary",
               "kestrelon.credits.balance r:-3 record_type=account",
               "kestrelon.credits.period.limit r:0 record_type=account",
               "kestrelon.credits.available i:1 record_type=account",
               "kestrelon.tokens.local_total i:0 record_type=account_total aggregation_scope=local_history",
               "kestrelon.tokens.lifetime i:5 record_type=account"}));
    // Negative zero is sent as zero.
    EXPECT_FALSE(std::signbit(std::get<double>(metrics.points[4].value)));
}

// The defaults are not uniform: a missing instance becomes "default", other missing identity
// fields become "unknown", and the account type is left out altogether when there is no account.
TEST(ProviderMetrics, ASnapshotWithNothingGivesTheIdentityDefaultsAndOnlyTheCollectorPoint) {
    const auto metrics = metrics_of(json::object());
    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=unknown", "provider=unknown",
                     "provider.instance=default", "provider.name=unknown", "collection.tier=basic",
                     "schema_version=1", "user_id=u-7", "user_name=Ada", "subscription.plan=unknown"}));
    EXPECT_EQ(point_forms(metrics.points), (Lines{"kestrelon.collector.up i:1 record_type=collector"}));
}

// A present account section is enough for the info point, even if its value is plain text. The
// fields read from the value disappear, leaving one attribute that starts with "account.".
TEST(ProviderMetrics, AnAccountThatIsNoObjectStillGivesItsTypeAndInfoPoint) {
    json snapshot = codex_snapshot();
    snapshot["account"]["value"] = "signed in";
    snapshot["displayName"] = "";
    const auto lines = resource_forms(metrics_of(snapshot));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.starts_with("account."); }),
              1);
    // An empty display name is used as it is, so the type falls back to "Codex".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account.type=Codex"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "provider.name="), lines.end());
    // Index 1 follows the collector point, which comes first in the expected lists of these tests.
    EXPECT_EQ(point_names(metrics_of(snapshot).points)[1], "kestrelon.account.info");
}

// The Codex snapshot with one value replaced: the points it loses, in order, everything else kept.
struct ChangeCase {
    // Also becomes part of the generated test name through PrintTo, so it has to be unique within
    // the suite and made of letters, digits or underscores.
    const char* name;
    // A JSON pointer into the Codex snapshot. A number in it selects an array element, so
    // "/quotas/value/0/role" means the role of the first window.
    std::string pointer;
    json value;
    // Full metric names without value or attributes. An empty list states that the replacement
    // costs no point at all.
    Lines lost;

    // GoogleTest finds this by argument lookup, and PrintToStringParamName turns the printed text
    // into the test's name.
    friend void PrintTo(const ChangeCase& row, std::ostream* out) { *out << row.name; }
};

class ProviderMetricsChange : public testing::TestWithParam<ChangeCase> {};

// Removes the first line of each listed name and keeps the rest in order. The space added to the
// name makes the match exact: without it "kestrelon.tokens.daily" could also match
// "kestrelon.tokens.daily_peak".
Lines without(Lines lines, const Lines& lost) {
    for (const auto& name : lost) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(name + ' ');
        });
        if (found != lines.end())
            lines.erase(found);
    }
    return lines;
}

// Compares names and not whole lines, because a replacement may change a value without losing the
// point. A stale collection, for instance, can leave the availability point in place with another
// value.
TEST_P(ProviderMetricsChange, LosesOnlyTheRowsPoints) {
    const auto& row = GetParam();
    json snapshot = codex_snapshot();
    // Indexing with a pointer replaces the value, or creates the member if the snapshot does not
    // have it.
    snapshot[json::json_pointer(row.pointer)] = row.value;
    Lines expected;
    // Cutting at the first space leaves the metric name, as the value follows directly after it.
    for (const auto& line : without(kCodexPoints, row.lost))
        expected.push_back(line.substr(0, line.find(' ')));
    Lines names = point_names(metrics_of(snapshot).points);
    EXPECT_EQ(names, expected);
}

// There is no reset time for the secondary window because the Codex snapshot gives none, so it
// cannot be lost.
const Lines kQuotaNames = {
    "kestrelon.rate_limit.primary.used",       "kestrelon.rate_limit.primary.remaining",
    "kestrelon.rate_limit.primary.reset_time", "kestrelon.rate_limit.primary.window",
    "kestrelon.rate_limit.secondary.used",     "kestrelon.rate_limit.secondary.remaining",
    "kestrelon.rate_limit.secondary.window"};
// Limited to the credit points that the Codex snapshot yields. Billing period points are missing
// from it because the snapshot sets no period values.
const Lines kCreditNames = {"kestrelon.credits.balance", "kestrelon.credits.available",
                            "kestrelon.credits.unlimited"};
// The two collector points about token usage are left out deliberately: they are expected to
// survive when these four are dropped.
const Lines kTokenNames = {"kestrelon.tokens.daily", "kestrelon.tokens.local_total",
                           "kestrelon.tokens.lifetime", "kestrelon.tokens.daily_peak"};

// Keeps the parts in the given order, though the order makes no difference to without(), which
// looks up each name separately.
Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A bad value costs what depends on it: used percent as text removes the derived remaining too,
// but leaves the window's reset and length. A bad accountId removes the token points. A bad latest
// count removes the daily point but not the total. Integer fields with a fraction, or at 2^63 and
// above, are dropped and not rounded or clamped. Staleness at 91 seconds applies to the whole
// snapshot through collectedAt, or to one section through its observedAt.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderMetricsChange,
    testing::Values(
        ChangeCase{"CollectedAtAsText", "/collectedAt", "1699999990",
                   concat({kQuotaNames, kCreditNames, kTokenNames})},
        ChangeCase{"CollectedAt91SecondsAgo", "/collectedAt", kSecond - 91,
                   concat({kQuotaNames, kCreditNames, kTokenNames})},
        ChangeCase{"QuotasObservedAsText", "/quotas/provenance/observedAt", "1699999990", kQuotaNames},
        ChangeCase{"QuotasOfAnotherKind", "/quotas/value", json::object(), kQuotaNames},
        ChangeCase{"QuotaRoleOfAnotherKind",
                   "/quotas/value/0/role",
                   1,
                   {"kestrelon.rate_limit.primary.used", "kestrelon.rate_limit.primary.remaining",
                    "kestrelon.rate_limit.primary.reset_time", "kestrelon.rate_limit.primary.window"}},
        ChangeCase{"UsedPercentAsText",
                   "/quotas/value/0/usedPercent",
                   "40",
                   {"kestrelon.rate_limit.primary.used", "kestrelon.rate_limit.primary.remaining"}},
        ChangeCase{"CreditsStale", "/credits/provenance/observedAt", kSecond - 91, kCreditNames},
        ChangeCase{"CreditsOfAnotherKind", "/credits/value", json::array(), kCreditNames},
        ChangeCase{"BalanceAsText", "/credits/value/balance", "12", {"kestrelon.credits.balance"}},
        ChangeCase{"AvailableAsText", "/credits/value/available", "true", {"kestrelon.credits.available"}},
        ChangeCase{"AccountIdOfAnotherKind", "/account/value/accountId", 5, kTokenNames},
        ChangeCase{"TokenStatusAvailableAsANumber", "/tokenUsageStatus/available", 1, kTokenNames},
        ChangeCase{"LastSuccessAsBoolean",
                   "/tokenUsageStatus/lastSuccessAt",
                   true,
                   {"kestrelon.collector.token_usage_last_success_time"}},
        ChangeCase{"LastSuccessWithAFraction",
                   "/tokenUsageStatus/lastSuccessAt",
                   1699999990.5,
                   {"kestrelon.collector.token_usage_last_success_time"}},
        ChangeCase{"LastSuccessPastTheSignedRange",
                   "/tokenUsageStatus/lastSuccessAt",
                   std::uint64_t{9223372036854775808ULL},
                   {"kestrelon.collector.token_usage_last_success_time"}},
        ChangeCase{"DailyOfAnotherKind",
                   "/tokenUsage/value/daily",
                   json::object(),
                   {"kestrelon.tokens.daily", "kestrelon.tokens.local_total"}},
        ChangeCase{"LatestTokensAsText", "/tokenUsage/value/daily/1/tokens", "5", {"kestrelon.tokens.daily"}},
        ChangeCase{"LifetimeWithAFraction", "/tokenUsage/value/lifetime", 1.5, {"kestrelon.tokens.lifetime"}},
        ChangeCase{"PeakPastTheSignedRange",
                   "/tokenUsage/value/peakDaily",
                   std::uint64_t{1} << 63,
                   {"kestrelon.tokens.daily_peak"}},
        ChangeCase{"TokenUsageOfAnotherKind", "/tokenUsage", "tokens", kTokenNames},
        ChangeCase{"AccountProvenanceOfAnotherKind", "/account/provenance", 3, {}},
        ChangeCase{"WarningsOfAnotherKind", "/warnings", json::object(), {}}),
    testing::PrintToStringParamName());

// Stale token usage must be reported as unavailable, not silently left out. The status still says
// available, so the 0 comes from the age of 91 seconds.
TEST(ProviderMetrics, TokenAvailabilityReportsAStaleFetchAsZero) {
    json snapshot = codex_snapshot();
    snapshot["tokenUsage"]["provenance"]["observedAt"] = kSecond - 91;
    const auto forms = point_forms(metrics_of(snapshot).points);
    EXPECT_NE(
        std::find(
            forms.begin(), forms.end(),
            "kestrelon.collector.token_usage_available i:0 record_type=collector data_source=app_server "
            "usage_scope=account"),
        forms.end());
}

// One quota window and the complete lines it should give, apart from the collector point.
struct WindowCase {
    const char* name;
    // Kept as raw JSON so that a row can hold a NaN, a negative zero or a number beyond the signed
    // range.
    json window;
    Lines points;

    friend void PrintTo(const WindowCase& row, std::ostream* out) { *out << row.name; }
};

class ProviderMetricsWindow : public testing::TestWithParam<WindowCase> {};

// Windows of a provider without a freshness rule and without provenance, so only the values show.
TEST_P(ProviderMetricsWindow, SendsTheValuesAsTheRowSays) {
    // The explicit json::array keeps the window as the single element of a list, where plain
    // braces could be read differently by the JSON library.
    const json snapshot = {{"providerId", "workbuddy"},
                           {"quotas", {{"value", json::array({GetParam().window})}}}};
    auto forms = point_forms(metrics_of(snapshot).points);
    // Drops the leading collector point, which is the same in every row, so that rows list just
    // their window's points.
    forms.erase(forms.begin());
    EXPECT_EQ(forms, GetParam().points);
}

// The window id defaults to the role, since that is the name used when the length is missing or is
// not one with a short name.
std::string primary(std::string suffix, std::string value, std::string window_id = "primary") {
    return "kestrelon.rate_limit.primary." + suffix + ' ' + value +
           " record_type=quota quota_window=" + window_id;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderMetricsWindow,
    testing::Values(WindowCase{"WholeRealsAreIntegers",
                               {{"role", "primary"}, {"usedPercent", 40.0}},
                               {primary("used", "i:40"), primary("remaining", "i:60")}},
                    WindowCase{"HugeUsedSaturates",
                               {{"role", "primary"}, {"usedPercent", 1e308}},
                               {primary("used", "i:9223372036854775807"),
                                primary("remaining", "i:-9223372036854775808")}},
                    WindowCase{"ResetPastTheSignedRangeSaturates",
                               {{"role", "primary"}, {"resetsAt", 1.8e19}},
                               {primary("reset_time", "i:9223372036854775807")}},
                    WindowCase{
                        "UnsignedResetPastTheSignedRangeSaturates",
                        {{"role", "primary"}, {"resetsAt", std::uint64_t{18'000'000'000'000'000'000ULL}}},
                        {primary("reset_time", "i:9223372036854775807")}},
                    WindowCase{"NegativeZeroIsZero",
                               {{"role", "primary"}, {"usedPercent", -0.0}},
                               {primary("used", "i:0"), primary("remaining", "i:100")}},
                    WindowCase{"NaNStaysAReal",
                               {{"role", "primary"}, {"usedPercent", std::nan("")}},
                               {primary("used", "r:nan"), primary("remaining", "r:nan")}},
                    WindowCase{"OtherLengthIsNamedByRole",
                               {{"role", "primary"}, {"durationMinutes", 60}},
                               {primary("window", "i:60")}},
                    WindowCase{"FractionalLengthIsNamedByRole",
                               {{"role", "primary"}, {"durationMinutes", 300.5}},
                               {primary("window", "r:300.5")}}),
    testing::PrintToStringParamName());

// For windows the earlier duplicate wins, so 10 is sent and 90 ignored. Daily buckets work the
// other way round, where the later entry of a date replaces the earlier.
TEST(ProviderMetrics, OnlyTheFirstWindowOfARoleCounts) {
    const json snapshot = {{"providerId", "workbuddy"},
                           {"quotas",
                            {{"value", json::array({json{{"role", "primary"}, {"usedPercent", 10}},
                                                    json{{"role", "primary"}, {"usedPercent", 90}}})}}}};
    EXPECT_EQ(point_forms(metrics_of(snapshot).points)[1], primary("used", "i:10"));
}

// A list of daily buckets and what remains visible of it in the daily and total points.
struct BucketCase {
    const char* name;
    // Placed unchanged under tokenUsage.value.daily, so it may contain elements that are not
    // buckets.
    json daily;
    Lines points;  // the daily and total points, without their attributes after the date

    friend void PrintTo(const BucketCase& row, std::ostream* out) { *out << row.name; }
};

class ProviderMetricsBuckets : public testing::TestWithParam<BucketCase> {};

// The lifetime of 1 serves as a marker: it must remain the last point however bad the buckets are.
TEST_P(ProviderMetricsBuckets, GiveTheLatestDayAndTheTotal) {
    const json snapshot = {{"providerId", "workbuddy"},
                           {"tokenUsage", {{"value", {{"daily", GetParam().daily}, {"lifetime", 1}}}}}};
    Lines forms;
    for (const auto& form : point_forms(metrics_of(snapshot).points)) {
        // The trailing spaces in the prefixes make the names match exactly, so a name that merely
        // begins the same is not picked up.
        if (form.starts_with("kestrelon.tokens.daily ") || form.starts_with("kestrelon.tokens.local_total "))
            forms.push_back(form.substr(0, form.find(" bucket_status")).substr(0, form.find(" aggregation")));
    }
    EXPECT_EQ(forms, GetParam().points);
    // The other token points stay whatever the buckets hold.
    EXPECT_EQ(point_names(metrics_of(snapshot).points).back(), "kestrelon.tokens.lifetime");
}

// Both parameters are JSON so that a row can pass a date or count of the wrong kind, as in
// bucket(7, 9).
json bucket(json date, json tokens) {
    return {{"startDate", std::move(date)}, {"tokens", std::move(tokens)}};
}

// The largest signed count. Adding a single token on another day is enough to overflow the total.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The total and the daily point follow different rules. A repeated date counts once with its later
// value, so 5 then 7 totals 7, not 12. The total ignores negative counts, but the latest day is
// sent even at -4. An overflowing sum yields no total instead of a wrapped one. For the total,
// dates are trimmed, so the padded duplicate's 6 replaces 5, yet the daily point keeps 5: a
// leading space sorts before a digit, making the padded date the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderMetricsBuckets,
    testing::Values(BucketCase{"SameDateTwiceCountsTheLater",
                               json::array({bucket("2026-01-02", 5), bucket("2026-01-02", 7)}),
                               {"kestrelon.tokens.daily i:7 record_type=daily usage_date=2026-01-02",
                                "kestrelon.tokens.local_total i:7 record_type=account_total"}},
                    BucketCase{"NegativeLatestIsSentButNotCounted",
                               json::array({bucket("2026-01-01", 3), bucket("2026-01-02", -4)}),
                               {"kestrelon.tokens.daily i:-4 record_type=daily usage_date=2026-01-02",
                                "kestrelon.tokens.local_total i:3 record_type=account_total"}},
                    BucketCase{"OverflowingSumGivesNoTotal",
                               json::array({bucket("2026-01-01", kMax), bucket("2026-01-02", 1)}),
                               {"kestrelon.tokens.daily i:1 record_type=daily usage_date=2026-01-02"}},
                    BucketCase{"DatesDifferingInWhiteSpaceCountOnceInTheTotal",
                               json::array({bucket("2026-01-02", 5), bucket(" 2026-01-02 ", 6)}),
                               {"kestrelon.tokens.daily i:5 record_type=daily usage_date=2026-01-02",
                                "kestrelon.tokens.local_total i:6 record_type=account_total"}},
                    BucketCase{"BlankDateIsNotCounted",
                               json::array({bucket("2026-01-02", 5), bucket("  ", 6)}),
                               {"kestrelon.tokens.daily i:5 record_type=daily usage_date=2026-01-02",
                                "kestrelon.tokens.local_total i:5 record_type=account_total"}},
                    BucketCase{"ElementsOfOtherKindsAreSkipped",
                               json::array({3, "x", nullptr, bucket(7, 9), bucket("2026-01-01", "9"),
                                            bucket("2026-01-01", 2.5)}),
                               {"kestrelon.tokens.local_total i:0 record_type=account_total"}},
                    BucketCase{"ShorterPrefixDateIsEarlier",
                               json::array({bucket("2026-01-0", 1), bucket("2026-01-01", 2)}),
                               {"kestrelon.tokens.daily i:2 record_type=daily usage_date=2026-01-01",
                                "kestrelon.tokens.local_total i:3 record_type=account_total"}}),
    testing::PrintToStringParamName());

// Covers grouping at scale: the many points of one name must share a single metric in the request
// and not repeat it per day.
TEST(ProviderMetrics, TenThousandQwenWorkBucketsLandInOneDailyMetric) {
    json snapshot = qwenwork_snapshot();
    // Adding 100000 gives the labels equal width, d100000 to d109999, so that they are distinct
    // and sort as text in numeric order. With 2 tokens each, the total must be 20000.
    json daily = json::array();
    for (int day = 0; day < 10'000; ++day)
        daily.push_back(bucket("d" + std::to_string(100'000 + day), 2));
    snapshot["tokenUsage"]["value"]["daily"] = daily;
    std::string request;
    provider_basic_metrics(request, snapshot, kTime, "u-7", "Ada");
    const auto decoded = decode_request(request);
    // Asserted rather than expected, because decoded[0] is read next and must exist.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_NE(
        std::find(decoded[0].begin(), decoded[0].end(), DecodedMetric{"kestrelon.tokens.daily", 10'000}),
        decoded[0].end());
    const auto forms = point_forms(metrics_of(snapshot).points);
    EXPECT_NE(std::find_if(
                  forms.begin(), forms.end(),
                  [](const auto& form) { return form.starts_with("kestrelon.tokens.local_total i:20000 "); }),
              forms.end());
}

// The input lists quality first and scope last, while the output has scope, source, quality, so
// the order is set by the function and not by the input. A source given as an object under "other"
// is reduced to its text.
TEST(ProviderMetrics, ProvenanceAttributesKeepTheirOrderAndAnOverrideNeedsAProvenance) {
    const json full = {{"quality", "estimated"}, {"source", {{"other", "profile_api"}}}, {"scope", "device"}};
    EXPECT_EQ(attributes_form(provenance_attributes(&full)),
              "usage_scope=device data_source=profile_api data_quality=estimated");
    // The override replaces the quality that the provenance states, and leaves the other two
    // attributes alone.
    EXPECT_EQ(attributes_form(provenance_attributes(&full, "derived")),
              "usage_scope=device data_source=profile_api data_quality=derived");
    // Any present provenance is enough for the override to appear, even one with no readable
    // fields. A null pointer means no provenance, and then the override is dropped as well.
    const json not_object = "app_server";
    EXPECT_EQ(attributes_form(provenance_attributes(&not_object, "derived")), "data_quality=derived");
    EXPECT_TRUE(provenance_attributes(nullptr, "derived").empty());
}

// The request buffer is appended to, so bytes already in it must survive. The names in the Codex
// snapshot are all different, so each point becomes a metric of its own with a count of 1, in the
// order of the expected list.
TEST(ProviderMetrics, TheByteFormIsOneResourceMetricsWithOneMetricPerPoint) {
    std::string request = "prefix";
    provider_basic_metrics(request, codex_snapshot(), kTime, "u-7", "Ada");
    ASSERT_TRUE(request.starts_with("prefix"));
    // Skips the six bytes of "prefix", which are not part of the encoded request and would break
    // the decoding.
    const auto decoded = decode_request(std::string_view(request).substr(6));
    ASSERT_EQ(decoded.size(), 1u);
    // The sizes must agree before the loop, which indexes the decoded metrics by the length of the
    // expected list.
    ASSERT_EQ(decoded[0].size(), kCodexPoints.size());
    for (std::size_t index = 0; index < kCodexPoints.size(); ++index)
        EXPECT_EQ(decoded[0][index],
                  (DecodedMetric{kCodexPoints[index].substr(0, kCodexPoints[index].find(' ')), 1}));
}

}  // namespace
