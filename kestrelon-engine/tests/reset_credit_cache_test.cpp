/*
 * Tests how reset credits are judged usable and how a cache fills in rate-limit replies that lack
 * the list of credits. Each reply is amended in place with a details status, while the cache
 * remembers the count and the usable entries for one account. The cache tests feed several replies
 * in a row through the fixture, moving the clock forward by seconds, so the order of the calls
 * within a test matters. What the cache may show depends on the account, the count, the age of the
 * list and the expiry of its entries.
 */
#include "kestrelon/engine/reset_credit_cache.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrelon::engine {
namespace {

using nlohmann::json;

// The JSON rows below write their expiry times around this value by hand, so changing it means
// changing them too.
constexpr std::uint64_t kNow = 1'000'000;

struct AvailabilityRow {
    std::string name;
    // Kept as JSON text because the spelling matters: 2000000 parses as an integer, but 2000000.0
    // and 2e6 parse as floating point and are not accepted as an expiry.
    std::string entry;
    bool available;

    friend void PrintTo(const AvailabilityRow& row, std::ostream* out) { *out << row.name; }
};

class ResetCreditAvailability : public ::testing::TestWithParam<AvailabilityRow> {};

TEST_P(ResetCreditAvailability, JudgesStatusThenExpiry) {
    EXPECT_EQ(reset_credit_is_available(json::parse(GetParam().entry), kNow), GetParam().available);
}

// A missing, null or blank status counts as available; a text is trimmed and compared without
// regard to case, and a number fails. The expiry must be present: null means never, while leaving
// it out makes the entry unusable. An integer must be strictly later than now, so 1000001 passes
// and 1000000 does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResetCreditAvailability,
    ::testing::Values(
        AvailabilityRow{"CapitalisedStatusNeverExpiring", R"({"status":"Available","expiresAt":null})", true},
        AvailabilityRow{"UpperCaseStatusInUnicodeBlanksExpiringLater",
                        "{\"status\":\"\\u00a0 AVAILABLE\\u3000\",\"expiresAt\":1000001}", true},
        AvailabilityRow{"OtherStatusWord", R"({"status":"used","expiresAt":null})", false},
        AvailabilityRow{"StatusAsNumber", R"({"status":1,"expiresAt":null})", false},
        AvailabilityRow{"NoStatusExpiringLater", R"({"expiresAt":1000001})", true},
        AvailabilityRow{"NullStatus", R"({"status":null,"expiresAt":null})", true},
        AvailabilityRow{"BlankStatus", R"({"status":" \t","expiresAt":null})", true},
        AvailabilityRow{"NoExpiresAt", R"({"status":"available"})", false},
        AvailabilityRow{"ExpiresNow", R"({"expiresAt":1000000})", false},
        AvailabilityRow{"ExpiredBefore", R"({"expiresAt":999999})", false},
        AvailabilityRow{"ExpiryWithFraction", R"({"expiresAt":2000000.0})", false},
        AvailabilityRow{"ExpiryWithExponent", R"({"expiresAt":2e6})", false},
        AvailabilityRow{"NegativeExpiry", R"({"expiresAt":-1})", false},
        AvailabilityRow{"ExpiryAsText", R"({"expiresAt":"2000000"})", false},
        AvailabilityRow{"NotAnObject", R"(["available"])", false}),
    [](const auto& row) { return row.param.name; });

// The entry expiring at 5 and the bare string are left out without an error, and the rest keep
// their order.
TEST(FilterResetCredits, KeepsCopiesOfAvailableEntriesInListOrder) {
    auto entries = json::parse(R"([{"title":"a","expiresAt":null},{"title":"b","expiresAt":5},
                                  {"title":"c","expiresAt":2000000},"junk"])");
    auto kept = filter_reset_credits(entries, kNow);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["title"], "a");
    EXPECT_EQ(kept[1]["title"], "c");
}

// Without a second argument the expiry is null, so the credit never runs out.
json credit(std::string title, json expires_at = nullptr) {
    return {{"title", std::move(title)}, {"status", "available"}, {"expiresAt", std::move(expires_at)}};
}

// Has no status, which counts as available, so only the expiry at 10 makes it unusable.
json expired_credit() {
    return {{"title", "old"}, {"expiresAt", 10}};
}

json reply(json reset) {
    return {{"rateLimits", {{"limitId", "codex"}}}, {"rateLimitResetCredits", std::move(reset)}};
}

class ResetCreditCacheTest : public ::testing::Test {
protected:
    // Runs the cache on a reply at kNow + `seconds` and answers the reply as amended.
    json apply(json rate_limits, std::uint64_t seconds = 0) {
        // Amends its argument in place. That is the helper's own copy, so a test can still compare
        // the result with the reply it passed in.
        apply_reset_credit_cache(cache, identity, rate_limits, kNow + seconds);
        return rate_limits;
    }

    // GoogleTest builds a new fixture for each test, so the cache starts empty and carries state
    // only between the apply() calls of one test.
    ResetCreditCache cache;
    // Read anew by each apply(), so a test can switch accounts or reset this to stand for an
    // unknown one.
    std::optional<CodexAccountIdentity> identity = CodexAccountIdentity{"acct-1", "user-1"};
};

TEST_F(ResetCreditCacheTest, ListMatchingTheCountIsCurrentAndStored) {
    auto amended = apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b", kNow + 60)}}}));

    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "current");
    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsObservedAt"], kNow);
    ASSERT_TRUE(cache.details);
    EXPECT_EQ(cache.details->size(), 2u);
    EXPECT_TRUE(cache.count_valid);
    EXPECT_EQ(cache.available_count, 2u);
}

// Three entries are listed but one has expired, so two usable ones face a count of 3. The reply
// keeps its full list.
TEST_F(ResetCreditCacheTest, FewerUsableEntriesThanTheCountArePartialAndNotStored) {
    auto amended =
        apply(reply({{"availableCount", 3}, {"credits", {credit("a"), credit("b"), expired_credit()}}}));

    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "partial");
    EXPECT_EQ(amended["rateLimitResetCredits"]["credits"].size(), 3u);
    EXPECT_FALSE(cache.details);
}

// The count is compared with the usable entries, not with the length of the list: two of the three
// match the count of 2.
TEST_F(ResetCreditCacheTest, UnusableExtraEntriesStayInTheReplyButOnlyUsableOnesAreStored) {
    auto amended =
        apply(reply({{"availableCount", 2}, {"credits", {credit("a"), expired_credit(), credit("b")}}}));

    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "current");
    EXPECT_EQ(amended["rateLimitResetCredits"]["credits"].size(), 3u);
    ASSERT_TRUE(cache.details);
    EXPECT_EQ(json(*cache.details), json({credit("a"), credit("b")}));
}

TEST_F(ResetCreditCacheTest, ReplyWithoutListShowsTheStoredOneForFifteenMinutes) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    // 600 seconds is within the limit of 900, and the observed time stays that of the reply that
    // brought the list.
    auto ten_minutes = apply(reply({{"availableCount", 2}}), 600);
    EXPECT_EQ(ten_minutes["rateLimitResetCredits"]["detailsStatus"], "cached");
    EXPECT_EQ(ten_minutes["rateLimitResetCredits"]["detailsObservedAt"], kNow);
    EXPECT_EQ(ten_minutes["rateLimitResetCredits"]["credits"], json({credit("a"), credit("b")}));

    // 960 seconds after the list was stored it is too old, although it was shown only 360 seconds
    // ago: showing it does not renew it. A null list is treated like a missing one.
    auto sixteen_minutes = apply(reply({{"availableCount", 2}, {"credits", nullptr}}), 960);
    EXPECT_EQ(sixteen_minutes["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_TRUE(sixteen_minutes["rateLimitResetCredits"]["credits"].is_null());
    EXPECT_FALSE(sixteen_minutes["rateLimitResetCredits"].contains("detailsObservedAt"));
    EXPECT_FALSE(cache.details);
}

TEST_F(ResetCreditCacheTest, StoredListIsNotShownForAnotherCount) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    // The stored list is only 60 seconds old, so it is the count of 1 against its two entries that
    // rules it out.
    auto amended = apply(reply({{"availableCount", 1}}), 60);
    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_FALSE(amended["rateLimitResetCredits"].contains("credits"));
    EXPECT_FALSE(cache.details);
}

TEST_F(ResetCreditCacheTest, ZeroCountDropsTheListAndLeavesTheReplyAlone) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    auto zero = reply({{"availableCount", 0}, {"credits", json::array()}});
    // Equality with the original shows that not even a details status is added.
    EXPECT_EQ(apply(zero, 60), zero);
    EXPECT_FALSE(cache.details);
    EXPECT_FALSE(cache.count_valid);
}

TEST_F(ResetCreditCacheTest, FailedReplyIsFilledFromTheCacheWhileTheCountIsFresh) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    // Null stands for a failed reply; a new object is built from the remembered count and list,
    // with no other rate-limit data.
    auto five_minutes = apply(nullptr, 300);
    EXPECT_EQ(five_minutes, json({{"rateLimitResetCredits",
                                   {{"availableCount", 2},
                                    {"credits", {credit("a"), credit("b")}},
                                    {"detailsStatus", "cached"},
                                    {"detailsObservedAt", kNow}}}}));

    // After 1200 seconds the count has gone stale too, so the reply stays null and the cache is
    // emptied.
    EXPECT_TRUE(apply(nullptr, 1200).is_null());
    EXPECT_FALSE(cache.count_valid);
    EXPECT_FALSE(cache.details);
}

TEST_F(ResetCreditCacheTest, ExpiredStoredEntryIsNeverShown) {
    // The credit expires at 100 seconds and is asked for at 200, well within the fifteen minutes,
    // so its expiry decides and not the age of the list.
    apply(reply({{"availableCount", 1}, {"credits", {credit("a", kNow + 100)}}}));

    // A failed reply shows the count without the list but keeps the list...
    auto failed = apply(nullptr, 200);
    EXPECT_EQ(failed["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_TRUE(failed["rateLimitResetCredits"]["credits"].is_null());
    EXPECT_EQ(failed["rateLimitResetCredits"]["detailsObservedAt"], kNow);
    EXPECT_TRUE(cache.details);

    // ...while a reply without its own list drops it.
    auto without_list = apply(reply({{"availableCount", 1}}), 200);
    EXPECT_EQ(without_list["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_FALSE(cache.details);
}

TEST_F(ResetCreditCacheTest, AnotherAccountNeverSeesTheFirstAccountsCredits) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    identity = CodexAccountIdentity{"acct-2", "user-2"};
    EXPECT_TRUE(apply(nullptr, 10).is_null());
    // The count is again 2, so only the different account can keep the first list from being
    // shown.
    auto without_list = apply(reply({{"availableCount", 2}}), 20);
    EXPECT_EQ(without_list["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_FALSE(without_list["rateLimitResetCredits"].contains("credits"));
}

TEST_F(ResetCreditCacheTest, NothingIsKeptWhileNoAccountIsKnown) {
    identity.reset();
    // The reply is still marked from its own list, but nothing is stored that a later failed reply
    // could use.
    auto amended = apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "current");
    EXPECT_FALSE(cache.count_valid);
    EXPECT_FALSE(cache.details);
    EXPECT_TRUE(apply(nullptr, 10).is_null());
}

TEST_F(ResetCreditCacheTest, ReplyWithoutResetCreditObjectForgetsTheCount) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    // A text in place of the object is left as it is, and the remembered count is dropped along
    // with the list.
    json no_object{{"rateLimits", {{"limitId", "codex"}}}, {"rateLimitResetCredits", "2"}};
    EXPECT_EQ(apply(no_object, 10), no_object);
    EXPECT_FALSE(cache.count_valid);
    EXPECT_FALSE(cache.details);
    EXPECT_TRUE(apply(nullptr, 20).is_null());
}

TEST_F(ResetCreditCacheTest, CreditsOfAnotherTypeAreUnavailable) {
    apply(reply({{"availableCount", 2}, {"credits", {credit("a"), credit("b")}}}));

    // A value that is neither a list nor null does not fall back to the stored list, even though
    // the count matches and only 10 seconds have passed.
    auto amended = apply(reply({{"availableCount", 2}, {"credits", "two"}}), 10);
    EXPECT_EQ(amended["rateLimitResetCredits"]["detailsStatus"], "unavailable");
    EXPECT_EQ(amended["rateLimitResetCredits"]["credits"], "two");
    EXPECT_FALSE(cache.details);
}

}  // namespace
}  // namespace kestrelon::engine
