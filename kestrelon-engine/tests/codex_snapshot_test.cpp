/*
 * Checks how a raw Codex collection, held as JSON, becomes a provider snapshot with quotas,
 * credits, token usage and account. Many tests build the raw object by hand, pass it to
 * assemble_codex_snapshot with a fixed time, and compare either typed fields or the JSON written
 * from the result. The smaller steps, such as choosing a rate limit set, turning windows into
 * quotas, parsing balance text and mapping source labels, run from tables in which each row is a
 * test of its own. The last part covers the stale mark on cached snapshots and the writing of the
 * raw collection and its plan members.
 */
#include "kestrelon/engine/codex_snapshot.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/engine/codex_raw.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using usage::ProvenanceSource;
using usage::SourceKind;

// Handed in as the present time, so results do not depend on a clock. Several expected JSON texts
// spell out values derived from it (kNow - 5 appears as 1799999995), so changing it means changing
// those literals too.
constexpr std::uint64_t kNow = 1'800'000'000;

// A window whose used share marks which set it came from.
json set_marked(double marker, json extra = json::object()) {
    // extra is a copy owned by this function, so members given by the caller, such as limitId,
    // stay beside the added primary window.
    extra["primary"] = {{"usedPercent", marker}};
    return extra;
}

// In raw, the outer rateLimits is the whole reply and the inner one is its top set;
// rateLimitsByLimitId holds further sets by key. chosen_marker is the usedPercent expected in the
// set that gets picked.
struct SetRow {
    std::string name;
    json raw;
    double chosen_marker;

    // GoogleTest finds this friend by argument-dependent lookup when it prints a parameter, so a
    // failure shows the row's name instead of the object's contents.
    friend void PrintTo(const SetRow& row, std::ostream* out) { *out << row.name; }
};

class CodexRateLimitSet : public ::testing::TestWithParam<SetRow> {};

TEST_P(CodexRateLimitSet, ChoosesTheCodexSet) {
    // set is const, and the const operator[] of nlohmann::json requires the key to exist. Every
    // set a row could select therefore needs a primary window with usedPercent, which set_marked
    // provides.
    const json& set = choose_codex_rate_limit_set(GetParam().raw);
    EXPECT_EQ(set["primary"]["usedPercent"], GetParam().chosen_marker) << set.dump();
}

// The rows fix the order of preference. A top set named codex in any case wins, and so does one
// without a limitId. If the top set names another limit, the exact key "codex" comes next, giving
// 2 and not the 3 of entry "a", whose limitId also matches. After that comes an entry whose
// limitId matches in any case: "b" and "c" both do, and "b" is taken, giving 4. With no match the
// top set is used after all.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexRateLimitSet,
    ::testing::Values(
        SetRow{"TopSetNamedCodexInAnyCase",
               {{"rateLimits",
                 {{"rateLimits", set_marked(1, {{"limitId", "Codex"}})},
                  {"rateLimitsByLimitId", {{"codex", set_marked(2)}}}}}},
               1},
        SetRow{"ByIdExactKeyWhenTopIsAnotherLimit",
               {{"rateLimits",
                 {{"rateLimits", set_marked(1, {{"limitId", "gpt-images"}})},
                  {"rateLimitsByLimitId",
                   {{"a", set_marked(3, {{"limitId", "codex"}})}, {"codex", set_marked(2)}}}}}},
               2},
        SetRow{"ByIdEntryWhoseLimitIdIsCodexInCapitals",
               {{"rateLimits",
                 {{"rateLimits", set_marked(1, {{"limitId", "other"}})},
                  {"rateLimitsByLimitId",
                   {{"b", set_marked(4, {{"limitId", "CODEX"}})},
                    {"c", set_marked(5, {{"limitId", "codex"}})},
                    {"a", set_marked(3, {{"limitId", "other"}})}}}}}},
               4},
        SetRow{"NeitherFallsBackToTheTopSet",
               {{"rateLimits",
                 {{"rateLimits", set_marked(1, {{"limitId", "other"}})},
                  {"rateLimitsByLimitId", {{"x", set_marked(3, {{"limitId", "other"}})}}}}}},
               1},
        SetRow{"UnnamedTopSetWithWindows",
               {{"rateLimits",
                 {{"rateLimits", set_marked(1)}, {"rateLimitsByLimitId", {{"codex", set_marked(2)}}}}}},
               1},
        SetRow{"LimitIdOfAnotherTypeCountsAsUnnamed",
               {{"rateLimits", {{"rateLimits", set_marked(1, {{"limitId", 7}})}}}},
               1},
        SetRow{"ReplyThatIsItselfTheSet", {{"rateLimits", set_marked(1, {{"limitId", "codex"}})}}, 1}),
    [](const auto& row) { return row.param.name; });

// A null reply must leave both optionals empty, not produce an empty window list or a credits
// value without members.
TEST(CodexRateLimitSet, NullReplyGivesNoWindowsAndNoCredits) {
    json raw{{"rateLimits", nullptr}, {"rateLimitsSource", "unavailable"}};
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    EXPECT_FALSE(snapshot.quotas);
    EXPECT_FALSE(snapshot.credits);
}

// used does two jobs: it is the expected share, and when empty it says that the window has to be
// dropped. In that case remaining is not looked at.
struct WindowRow {
    std::string name;
    Authoritative authoritative;
    json window;
    std::optional<double> used;  // nothing when the window is skipped
    std::optional<double> remaining;

    friend void PrintTo(const WindowRow& row, std::ostream* out) { *out << row.name; }
};

class CodexQuotaWindow : public ::testing::TestWithParam<WindowRow> {};

TEST_P(CodexQuotaWindow, KeepsOrSkipsAndClampsTheRemainder) {
    const auto& row = GetParam();
    // The window is wrapped as the only role of a set, so the result holds either no window or
    // exactly one.
    auto windows = rate_limit_window_to_quota({{"primary", row.window}}, row.authoritative, kNow);
    if (!row.used) {
        EXPECT_TRUE(windows.empty());
        return;
    }
    // This has to stop the test on failure, since the next lines read windows[0].
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].used_percent, row.used);
    EXPECT_EQ(windows[0].remaining_percent, row.remaining);
}

// Authority decides what is kept. An authoritative window stays at 100 percent or past its reset,
// while a derived one is dropped at 100 percent or more, or when its reset is not later than now:
// kNow is dropped, kNow + 1 is kept. The used share is passed on unchanged, but the remainder is
// held between 0 and 100, so 120 leaves 0, -5 leaves 100 and 33.25 leaves 66.75. A share that is
// text or missing drops the window whatever the authority.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexQuotaWindow,
    ::testing::Values(
        WindowRow{"AuthoritativeFullWindowStays", Authoritative::Yes, {{"usedPercent", 100}}, 100, 0},
        WindowRow{
            "AuthoritativeOverfullWindowKeepsItsShare", Authoritative::Yes, {{"usedPercent", 120}}, 120, 0},
        WindowRow{"AuthoritativeWindowPastItsResetStays",
                  Authoritative::Yes,
                  {{"usedPercent", 10}, {"resetsAt", kNow}},
                  10,
                  90},
        WindowRow{"DerivedFullWindowIsSkipped", Authoritative::No, {{"usedPercent", 100}}, {}, {}},
        WindowRow{"DerivedOverfullWindowIsSkipped", Authoritative::No, {{"usedPercent", 120}}, {}, {}},
        WindowRow{"DerivedWindowResettingNowIsSkipped",
                  Authoritative::No,
                  {{"usedPercent", 10}, {"resetsAt", kNow}},
                  {},
                  {}},
        WindowRow{"DerivedWindowResettingLaterStays",
                  Authoritative::No,
                  {{"usedPercent", 10}, {"resetsAt", kNow + 1}},
                  10,
                  90},
        WindowRow{"NegativeShareLeavesAllRemaining", Authoritative::Yes, {{"usedPercent", -5}}, -5, 100},
        WindowRow{"FractionIsNotRounded", Authoritative::Yes, {{"usedPercent", 33.25}}, 33.25, 66.75},
        WindowRow{"ShareAsTextIsSkipped", Authoritative::Yes, {{"usedPercent", "40"}}, {}, {}},
        WindowRow{"MissingShareIsSkipped", Authoritative::Yes, {{"resetsAt", kNow + 5}}, {}, {}},
        WindowRow{"WindowThatIsNotAnObjectIsSkipped", Authoritative::Yes, json::array({1}), {}, {}}),
    [](const auto& row) { return row.param.name; });

TEST(CodexQuotaWindow, CarriesTitleResetAndDurationAndKeepsRoleOrder) {
    json set{{"secondary", {{"usedPercent", 2}, {"displayTitle", ""}, {"windowDurationMins", 10080}}},
             {"primary", {{"usedPercent", 1}, {"resetsAt", kNow + 60}, {"windowDurationMins", 300.0}}}};
    auto windows = rate_limit_window_to_quota(set, Authoritative::Yes, kNow);
    ASSERT_EQ(windows.size(), 2u);
    // The primary duration was given as 300.0, a floating point number, and no durationMinutes is
    // expected for it. The integer 10080 of the secondary window is carried over.
    EXPECT_EQ(json(windows[0]), json::parse(R"({"id":"primary","remainingPercent":99.0,"resetsAt":1800000060,
                                              "role":"primary","usedPercent":1.0})"));
    EXPECT_EQ(json(windows[1]), json::parse(R"({"displayTitle":"","durationMinutes":10080,"id":"secondary",
                                              "remainingPercent":98.0,"role":"secondary","usedPercent":2.0})"));
}

// An empty value means the text must be refused. NaN is different: it is a successful parse whose
// result is not a number.
struct BalanceRow {
    std::string name;
    std::string text;
    std::optional<double> value;

    friend void PrintTo(const BalanceRow& row, std::ostream* out) { *out << row.name; }
};

class CodexBalanceText : public ::testing::TestWithParam<BalanceRow> {};

TEST_P(CodexBalanceText, ParsesOnlyWholeDecimalNumbers) {
    auto parsed = parse_balance_text(GetParam().text);
    // Both sides must agree on success before either optional is dereferenced below.
    ASSERT_EQ(parsed.has_value(), GetParam().value.has_value());
    if (!parsed)
        return;
    // NaN compares unequal to itself, so the equality check at the end would fail even for a
    // correct result.
    if (std::isnan(*GetParam().value)) {
        EXPECT_TRUE(std::isnan(*parsed));
        return;
    }
    EXPECT_EQ(*parsed, *GetParam().value);
    // Zero and negative zero compare equal, so only the sign bit shows that "-1e-400" came out as
    // -0.0.
    EXPECT_EQ(std::signbit(*parsed), std::signbit(*GetParam().value));
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The text must be a number from its first character to its last, so a leading space, a decimal
// comma, "1e" and "0x10" give nothing. A point needs a digit on at least one side: ".5" and "5."
// pass, "." does not. Magnitudes outside the range of double are not failures: "1e400" becomes
// infinity and "-1e-400" becomes negative zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexBalanceText,
    ::testing::Values(BalanceRow{"Decimal", "12.5", 12.5}, BalanceRow{"CommaIsNotADecimalPoint", "12,5", {}},
                      BalanceRow{"PlusSign", "+4", 4.0}, BalanceRow{"MinusSign", "-3", -3.0},
                      BalanceRow{"Exponent", "1.5E3", 1500.0}, BalanceRow{"LeadingPoint", ".5", 0.5},
                      BalanceRow{"TrailingPoint", "5.", 5.0}, BalanceRow{"PointAlone", ".", {}},
                      BalanceRow{"Empty", "", {}}, BalanceRow{"LeadingSpace", " 1", {}},
                      BalanceRow{"ExponentWithoutDigits", "1e", {}}, BalanceRow{"Hexadecimal", "0x10", {}},
                      BalanceRow{"Infinity", "-Infinity", -kInfinity},
                      BalanceRow{"InfShort", "INF", kInfinity}, BalanceRow{"NotANumber", "nan", std::nan("")},
                      BalanceRow{"OverflowIsInfinite", "1e400", kInfinity},
                      BalanceRow{"UnderflowIsZero", "-1e-400", -0.0}),
    [](const auto& row) { return row.param.name; });

TEST(CodexCredits, ReadsBalanceFlagsAndResetCreditsLeniently) {
    // The input mixes usable members with mistyped ones: a balance with a comma, hasCredits as
    // text, and a plain string among the reset credits. A bad member should be left out by itself
    // and not take the whole credits value with it.
    json raw{
        {"rateLimitsSource", "app_server"},
        {"rateLimits",
         {{"rateLimits",
           {{"limitId", "codex"},
            {"credits", {{"balance", "12,5"}, {"hasCredits", "true"}, {"unlimited", true}}}}},
          {"rateLimitResetCredits",
           {{"availableCount", 2},
            {"detailsStatus", "current"},
            {"detailsObservedAt", kNow - 5},
            {"credits", json::array({{{"title", "Reset"}, {"expiresAt", nullptr}, {"status", "available"}},
                                     {{"description", "d"}, {"expiresAt", kNow + 10}, {"resetType", "all"}},
                                     {{"title", "no expiry member"}},
                                     "junk"})}}}}}};
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    ASSERT_TRUE(snapshot.credits);
    // Four reset credits go in and four come out, since "junk" turns into an empty object and is
    // not removed. neverExpires is true for a null expiresAt, false for a number, and absent when
    // the member is absent.
    EXPECT_EQ(json(snapshot.credits->value),
              json::parse(R"({"resetAvailable":2,"resetCreditDetailsObservedAt":1799999995,
                "resetCreditDetailsStatus":"current","resetCredits":[
                  {"neverExpires":true,"status":"available","title":"Reset"},
                  {"description":"d","expiresAt":1800000010,"neverExpires":false,"resetType":"all"},
                  {"title":"no expiry member"},{}],"unlimited":true})"));
    // "12,5" is no decimal number and "true" is text, not a boolean, so both fields stay empty
    // while unlimited, a real boolean, is kept.
    EXPECT_FALSE(snapshot.credits->value.balance);
    EXPECT_FALSE(snapshot.credits->value.available);
    // The quality follows rateLimitsSource, here app_server. Without that member the same kind of
    // data is labelled Derived, as the test of unavailable rate limits shows.
    EXPECT_EQ(snapshot.credits->provenance.quality, usage::Quality::Authoritative);
}

TEST(CodexCredits, BalanceTextAndNumberBothCount) {
    json raw{{"rateLimits", {{"rateLimits", {{"limitId", "codex"}, {"credits", {{"balance", "12.5"}}}}}}}};
    EXPECT_EQ(assemble_codex_snapshot(raw, kNow).credits->value.balance, 12.5);
    // The text is replaced by a JSON integer in the same place, which has to arrive as the double
    // 7.0.
    raw["rateLimits"]["rateLimits"]["credits"]["balance"] = 7;
    EXPECT_EQ(assemble_codex_snapshot(raw, kNow).credits->value.balance, 7.0);
}

// A set that is named but carries nothing leaves both optionals empty, even though its source is
// app_server.
TEST(CodexCredits, SetWithoutWindowsOrCreditsGivesNeither) {
    json raw{{"rateLimitsSource", "app_server"}, {"rateLimits", {{"rateLimits", {{"limitId", "codex"}}}}}};
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    EXPECT_FALSE(snapshot.quotas);
    EXPECT_FALSE(snapshot.credits);
}

// never_expires has three states. Null gives true, any other value gives false, and a missing
// member leaves it unset. With 1.5 the member is present but unusable as a time, so the result is
// false with no expires_at. Input that is not an object gives a default ResetCredit.
TEST(CodexResetCredit, NeverExpiresFollowsThePresenceOfExpiresAt) {
    EXPECT_EQ(parse_reset_credit({{"expiresAt", nullptr}}), (usage::ResetCredit{.never_expires = true}));
    EXPECT_EQ(parse_reset_credit({{"expiresAt", kNow + 1}}),
              (usage::ResetCredit{.expires_at = kNow + 1, .never_expires = false}));
    EXPECT_EQ(parse_reset_credit({{"expiresAt", 1.5}}), (usage::ResetCredit{.never_expires = false}));
    EXPECT_EQ(parse_reset_credit({{"title", "t"}}), (usage::ResetCredit{.title = "t"}));
    EXPECT_EQ(parse_reset_credit(json::array()), usage::ResetCredit{});
}

// The last success is set 100 seconds before kNow, so a test can tell whether a result took its
// time from there or from the time of the call.
json usage_raw(json account_usage, std::string source) {
    return {{"accountUsage", std::move(account_usage)},
            {"accountUsageSource", std::move(source)},
            {"accountUsageAvailable", true},
            {"accountUsageLastSuccessAt", kNow - 100}};
}

TEST(CodexTokenUsage, AppServerUsageNeedsTheDailySchema) {
    // The bucket list is well formed, so the schema is what differs from the app server usage that
    // is accepted further down, which says account_daily_v1.
    auto snapshot = assemble_codex_snapshot(
        usage_raw({{"schema", "account_daily_v2"}, {"dailyUsageBuckets", json::array()}}, "app_server"),
        kNow);
    EXPECT_FALSE(snapshot.token_usage);
    // The raw object says accountUsageAvailable is true, yet the status must say false when no
    // usage could be read from it. The last success time is still carried over.
    EXPECT_EQ(snapshot.token_usage_status, (usage::TokenUsageStatus{false, kNow - 100}));
}

// Usage from profile_api is accepted without a schema member, unlike usage from app_server.
TEST(CodexTokenUsage, ProfileUsageWithoutBucketsHasEmptyDaysAndNoEarliestDate) {
    auto snapshot =
        assemble_codex_snapshot(usage_raw({{"summary", {{"lifetimeTokens", 10}}}}, "profile_api"), kNow);
    ASSERT_TRUE(snapshot.token_usage);
    // daily is written as an empty array, not left out, while earliest_date has no bucket to come
    // from and is missing.
    EXPECT_EQ(json(snapshot.token_usage->value),
              json::parse(R"({"daily":[],"history":{"kind":"account_buckets"},"lifetime":10})"));
    // The usage counts as observed at its last success, kNow - 100, not at the time of assembly.
    EXPECT_EQ(snapshot.token_usage->provenance.observed_at, kNow - 100);
    EXPECT_EQ(snapshot.token_usage->provenance.source, ProvenanceSource::labelled("profile_api"));
    EXPECT_EQ(snapshot.token_usage_status, (usage::TokenUsageStatus{true, kNow - 100}));
}

TEST(CodexTokenUsage, AppServerUsageGivesDaysTotalsAndEarliestDate) {
    // Two values are unusable on purpose: the peak of -1 and the bucket with 1.0 tokens, a
    // floating point number. Each is dropped alone, so lifetimeTokens and the two buckets around
    // the bad one survive.
    json account_usage = json::parse(R"({"schema":"account_daily_v1","source":"app_server",
        "summary":{"lifetimeTokens":5000,"peakDailyTokens":-1},
        "dailyUsageBuckets":[{"startDate":"2026-01-02","tokens":7},{"startDate":"2026-01-03","tokens":1.0},
                             {"startDate":"2026-01-04","tokens":9}]})");
    json raw = usage_raw(account_usage, "app_server");
    // With no last success time, the provenance has to fall back to the time of the call, and the
    // status has no time at all.
    raw.erase("accountUsageLastSuccessAt");
    raw["accountUsageAvailable"] = false;
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    ASSERT_TRUE(snapshot.token_usage);
    EXPECT_EQ(
        json(snapshot.token_usage->value),
        json::parse(R"({"daily":[{"startDate":"2026-01-02","tokens":7},{"startDate":"2026-01-04","tokens":9}],
                              "history":{"earliest_date":"2026-01-02","kind":"account_buckets"},"lifetime":5000})"));
    EXPECT_EQ(snapshot.token_usage->provenance.observed_at, kNow);
    EXPECT_EQ(snapshot.token_usage->provenance.source, ProvenanceSource::named(SourceKind::AppServer));
    // The status stays false because the raw flag is false, although usage was read. Together with
    // the earlier tests this shows that both the flag and readable usage are needed for true.
    EXPECT_EQ(snapshot.token_usage_status, (usage::TokenUsageStatus{false, std::nullopt}));
}

TEST(CodexTokenUsage, NullUsageOrUnknownSourceGivesNone) {
    EXPECT_FALSE(assemble_codex_snapshot(usage_raw(nullptr, "profile_api"), kNow).token_usage);
    // local_sessions is a label parse_token_usage_source knows by name, but it is not accepted as
    // a source of account usage here.
    EXPECT_FALSE(assemble_codex_snapshot(usage_raw(json::object(), "local_sessions"), kNow).token_usage);
}

TEST(CodexAccount, ReadsTheInnerAccountObjectWithPlanMembers) {
    // The account sits one level down, in an object of the same name, beside requiresOpenaiAuth.
    // The numeric userId has the wrong type for an identifier and must leave no trace.
    json raw{{"accountSource", "app_server"},
             {"account",
              {{"account",
                {{"type", "chatgpt"},
                 {"email", "dev@example.com"},
                 {"accountId", "acct-1"},
                 {"userId", 5},
                 {"planType", "plus"},
                 {"planSource", "usage_api"},
                 {"planStatus", "current"},
                 {"planObservedAt", kNow - 1}}},
               {"requiresOpenaiAuth", true}}}};
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    ASSERT_TRUE(snapshot.account);
    // Fields not named in the initializer take their defaults, so the comparison also fails if
    // anything else was filled in.
    EXPECT_EQ(snapshot.account->value, (usage::ProviderAccount{.account_id = "acct-1",
                                                               .account_type = "chatgpt",
                                                               .email = "dev@example.com",
                                                               .plan_type = "plus",
                                                               .plan_source = "usage_api",
                                                               .plan_status = "current",
                                                               .plan_observed_at = kNow - 1}));
    EXPECT_EQ(snapshot.account->provenance,
              (usage::Provenance{ProvenanceSource::named(SourceKind::AppServer), usage::Scope::Account,
                                 usage::Quality::Authoritative, kNow}));
}

// Absence is tried at each level: a null reply, a reply whose inner account is null, and a
// collection without the member.
TEST(CodexAccount, NullOrMissingAccountGivesNone) {
    EXPECT_FALSE(assemble_codex_snapshot({{"account", nullptr}}, kNow).account);
    EXPECT_FALSE(assemble_codex_snapshot({{"account", {{"account", nullptr}}}}, kNow).account);
    EXPECT_FALSE(assemble_codex_snapshot(json::object(), kNow).account);
}

TEST(CodexSnapshotAssembly, WritesAFullCollectionAsTheSnapshotJson) {
    // One collection carries every part at once, including a null accountUsage and an error text,
    // so the written form can be checked as a whole.
    json raw = json::parse(R"({
      "rateLimits": {"rateLimits": {"limitId": "codex",
                                    "primary": {"usedPercent": 25, "windowDurationMins": 300, "resetsAt": 1800000300},
                                    "credits": {"balance": "3", "hasCredits": true}},
                     "rateLimitResetCredits": {"availableCount": 0}},
      "account": {"account": {"type": "chatgpt", "planType": "plus"}},
      "accountUsage": null,
      "rateLimitsSource": "app_server", "accountSource": "app_server", "accountUsageSource": "unavailable",
      "accountUsageAvailable": false, "accountUsageLastSuccessAt": null,
      "codexError": "rate limits: slow", "collectedAt": 1800000000})");
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    // The text itself is compared, which parsed JSON would not allow: it also fixes the key order
    // and number forms, such as the balance "3" written as 3.0. The null usage leaves no
    // tokenUsage member but still gives a tokenUsageStatus, and codexError becomes the single
    // warning.
    EXPECT_EQ(
        json(snapshot).dump(),
        R"({"account":{"provenance":{"observedAt":1800000000,"quality":"authoritative","scope":"account",)"
        R"("source":"app_server"},"value":{"accountType":"chatgpt","planType":"plus"}},)"
        R"("collectedAt":1800000000,"credits":{"provenance":{"observedAt":1800000000,)"
        R"("quality":"authoritative","scope":"account","source":"app_server"},)"
        R"("value":{"available":true,"balance":3.0,"resetAvailable":0}},"displayName":"Codex",)"
        R"("instanceId":"default","providerId":"codex","quotas":{"provenance":{"observedAt":1800000000,)"
        R"("quality":"authoritative","scope":"account","source":"app_server"},"value":[{"durationMinutes":300,)"
        R"("id":"primary","remainingPercent":75.0,"resetsAt":1800000300,"role":"primary","usedPercent":25.0}]},)"
        R"("tokenUsageStatus":{"available":false},"warnings":["rate limits: slow"]})");
}

TEST(CodexSnapshotAssembly, UnavailableRateLimitsAreDerivedAndLabelled) {
    // There is no rateLimitsSource here. The share of 50 and the missing reset time keep the
    // window clear of the rules that drop derived windows.
    json raw{{"rateLimits", {{"rateLimits", set_marked(50)}}}};
    auto snapshot = assemble_codex_snapshot(raw, kNow);
    ASSERT_TRUE(snapshot.quotas);
    EXPECT_EQ(snapshot.quotas->provenance,
              (usage::Provenance{ProvenanceSource::labelled("unavailable"), usage::Scope::Account,
                                 usage::Quality::Derived, kNow}));
}

TEST(CodexCachedSnapshot, IsMarkedOnlyPastNinetySeconds) {
    usage::ProviderSnapshot snapshot{.collected_at = kNow,
                                     .token_usage_status = usage::TokenUsageStatus{true, kNow}};
    snapshot.warnings = {"earlier"};

    // An age of exactly 90 seconds still counts as fresh.
    EXPECT_EQ(mark_cached_snapshot(snapshot, kNow + 90), snapshot);
    // The time lies before the collection, as after a clock was set back. That must count as fresh
    // too; a plain unsigned subtraction would wrap to a huge age.
    EXPECT_EQ(mark_cached_snapshot(snapshot, kNow - 500), snapshot);

    // At 91 seconds the copy is marked: usage is no longer available, and the new warning goes
    // after those already there.
    auto marked = mark_cached_snapshot(snapshot, kNow + 91);
    EXPECT_FALSE(marked.token_usage_status->available);
    EXPECT_EQ(marked.warnings,
              (std::vector<std::string>{"earlier",
                                        "Cached snapshot is out of date; waiting for the next refresh."}));

    // A snapshot without a usage status must not gain one through the marking.
    snapshot.token_usage_status.reset();
    EXPECT_FALSE(mark_cached_snapshot(snapshot, kNow + 91).token_usage_status);
}

// label is optional so that a row can pass no label at all, which is a separate case from any
// text.
struct SourceRow {
    std::string name;
    std::optional<std::string> label;
    ProvenanceSource source;

    friend void PrintTo(const SourceRow& row, std::ostream* out) { *out << row.name; }
};

class TokenUsageSource : public ::testing::TestWithParam<SourceRow> {};

TEST_P(TokenUsageSource, MapsOnlyExactLabels) {
    EXPECT_EQ(parse_token_usage_source(GetParam().label), GetParam().source);
}

// Three exact spellings map to named kinds. Other text is kept as it stands as an open label, so
// "APP_SERVER" is not folded to the named source, and no label becomes "unavailable".
INSTANTIATE_TEST_SUITE_P(
    Rows, TokenUsageSource,
    ::testing::Values(
        SourceRow{"AppServer", "app_server", ProvenanceSource::named(SourceKind::AppServer)},
        SourceRow{"LocalAuth", "local_auth", ProvenanceSource::named(SourceKind::LocalAuth)},
        SourceRow{"LocalSessions", "local_sessions", ProvenanceSource::named(SourceKind::LocalSessions)},
        SourceRow{"CapitalsAreAnOpenLabel", "APP_SERVER", ProvenanceSource::labelled("APP_SERVER")},
        SourceRow{"ProviderApiIsAnOpenLabel", "provider_api", ProvenanceSource::labelled("provider_api")},
        SourceRow{"EmptyLabel", "", ProvenanceSource::labelled("")},
        SourceRow{"NoLabelIsUnavailable", std::nullopt, ProvenanceSource::labelled("unavailable")}),
    [](const auto& row) { return row.param.name; });

TEST(CodexRawCollection, WritesSourcesAndLeavesCodexErrorOutWithoutWarnings) {
    CodexRawCollection collection;
    // Missing parts are written as explicit nulls with their source "unavailable"; codexError is
    // the one member left out when there are no warnings.
    EXPECT_EQ(json(collection),
              json::parse(R"({"account":null,"accountSource":"unavailable","accountUsage":null,
        "accountUsageAvailable":false,"accountUsageLastSuccessAt":null,"accountUsageSource":"unavailable",
        "rateLimits":null,"rateLimitsSource":"unavailable"})"));

    collection.account_usage = {{"schema", "account_daily_v1"}};
    collection.warnings = {"one", "two"};
    json written(collection);
    // Usage that carries no source of its own is written as profile_api, and the warnings are
    // joined with "; " into one text.
    EXPECT_EQ(written["accountUsageSource"], "profile_api");
    EXPECT_EQ(written["codexError"], "one; two");
    // A source member inside the usage takes precedence over that default.
    collection.account_usage["source"] = "app_server";
    EXPECT_EQ(json(collection)["accountUsageSource"], "app_server");
}

TEST(CodexPlanMembers, WritesCurrentCachedOrUnknownPlan) {
    // The same record goes through all three calls, so each one must overwrite every plan member
    // of the one before. The planType present at the start has to give way as well.
    json record{{"account", {{"type", "chatgpt"}, {"planType", "from-account-read"}}}};
    write_plan_members(record, {"plus", kNow, true});
    EXPECT_EQ(record["account"], json::parse(R"({"planObservedAt":1800000000,"planSource":"usage_api",
        "planStatus":"current","planType":"plus","type":"chatgpt"})"));
    // Only the last value differs from the first call, and it decides between "current" and
    // "cached".
    write_plan_members(record, {"plus", kNow, false});
    EXPECT_EQ(record["account"]["planStatus"], "cached");
    // An empty plan resets the members to "unknown", "unavailable" and null instead of removing
    // them, and type is left alone.
    write_plan_members(record, {});
    EXPECT_EQ(record["account"], json::parse(R"({"planObservedAt":null,"planSource":"unavailable",
        "planStatus":"unavailable","planType":"unknown","type":"chatgpt"})"));
}

}  // namespace
}  // namespace kestrelon::engine
