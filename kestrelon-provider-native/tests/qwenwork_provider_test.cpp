/*
 * Drives QwenWorkProvider through a fixture that supplies a fake clock, an environment map and
 * temporary folders for the data home and the applications. Tests put a status file, a database or
 * both into the home, take a snapshot and compare its account, token usage, status and warnings.
 * Several compare dumped JSON as text, which works because the JSON library's default objects keep
 * their keys sorted. An unreadable status file or database leaves its field empty and adds a
 * warning, while an unknown instance, a missing home or a missing application fails the whole
 * call.
 */
#include "kestrelon/native/qwenwork_provider.hpp"
#include "kestrelon/native/qwenwork_database.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/qwenwork_test_database.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::native {
namespace {

using nlohmann::json;
using test_support::FakeClock;
using test_support::QwenWorkTestDatabase;
using test_support::TempDir;

// Unix seconds, as in `collected_at` and `observedAt`; the times written to the test databases are
// milliseconds.
constexpr std::uint64_t kNow = 1'765'000'000;

class QwenWorkProviderTest : public ::testing::Test {
protected:
    // A new provider, kept for the rest of the test.
    QwenWorkProvider& provider(std::map<std::string, std::string> variables = {}) {
        // An empty map means "use the fixture's home". A test that wants no home must therefore
        // pass some other variable, as the one with only PATH does.
        if (variables.empty())
            variables = {{"KESTRELON_QWENWORK_HOME", home_.path().string()}};
        auto made = QwenWorkProvider::create(
            QwenWorkProviderSeams{.environment = platform::Environment(std::move(variables)),
                                  .clock = clock_,
                                  .applications_dir = applications_.path()});
        EXPECT_TRUE(made);
        return *built_.emplace_back(std::move(*made));
    }

    void status(const json& value) { home_.write(".status.json", value.dump()); }

    // One string holds the texts, their number and their order, so a single comparison covers all
    // three.
    std::string warnings_of(const usage::ProviderSnapshot& snapshot) {
        return json(snapshot.warnings).dump();
    }

    FakeClock clock_{kNow};
    TempDir home_;
    TempDir applications_;
    // Pointers keep the references returned by provider() valid when a later call makes the vector
    // grow; one test uses its first provider again after making a second. Declared last, the
    // providers are destroyed before the clock and the folders they were given.
    std::vector<std::unique_ptr<QwenWorkProvider>> built_;
};

TEST_F(QwenWorkProviderTest, TheApplicationFolderAloneIsAvailableButReadsNothing) {
    // An empty folder with this name is enough for `available`. The home exists but holds neither
    // file, hence two warnings below, the status file's first.
    std::filesystem::create_directory(applications_.path() / "QwenWorkCN.app");
    auto& qwenwork = provider();
    EXPECT_TRUE(qwenwork.descriptor().available);
    auto snapshot = qwenwork.snapshot("default");
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->account);
    EXPECT_FALSE(snapshot->token_usage);
    // No `last_success_at`, since this provider has not yet read any usage.
    EXPECT_EQ(snapshot->token_usage_status, (usage::TokenUsageStatus{.available = false}));
    EXPECT_EQ(warnings_of(*snapshot),
              R"(["provider is unavailable: Native state file is unavailable",)"
              R"("provider operation failed: Cannot read QwenWork native usage database"])");
}

TEST_F(QwenWorkProviderTest, NothingThereOrNoHomeFail) {
    // Both temporary folders exist but are empty, so the home is known and the application is what
    // cannot be found.
    auto& nothing = provider();
    EXPECT_FALSE(nothing.descriptor().available);
    EXPECT_EQ(nothing.snapshot("default").error().text, "QwenWork desktop was not found");
    auto& homeless = provider({{"PATH", "/bin"}});
    EXPECT_EQ(homeless.snapshot("default").error().text, "QwenWork data directory is unavailable");
    // The instance name is checked before the home: this provider has no home, yet an unknown name
    // is what it reports.
    EXPECT_EQ(homeless.read_snapshot("work").error().text, "Unknown native instance");
    // Instance names are matched with regard to case.
    EXPECT_EQ(homeless.snapshot("Default").error().text, "Unknown native instance");
}

TEST_F(QwenWorkProviderTest, ASignedInStatusFileGivesTheAccount) {
    status({{"logged_in", true},
            {"email", "dev@example.com"},
            {"name", "Dev"},
            {"snapshot_at", "2025-01-02T03:04:05.678+08:00"},
            {"user_type", "personal"},
            {"plan", "Pro"}});
    // An empty but valid database, so the status file is not the only source present.
    QwenWorkTestDatabase db(home_.path());
    auto snapshot = provider().snapshot("default");
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->account);
    // The time comes from the file, not from the clock: 03:04:05.678 at +08:00 is 19:04:05 UTC the
    // day before, 1735758245, with the fraction dropped. The email serves as the account id
    // although a name is given too.
    EXPECT_EQ(json(*snapshot->account).dump(),
              R"({"provenance":{"observedAt":1735758245,"quality":"authoritative","scope":"account",)"
              R"("source":"local_auth"},"value":{"accountId":"dev@example.com","accountType":"personal",)"
              R"("email":"dev@example.com","planObservedAt":1735758245,"planSource":"local_status",)"
              R"("planStatus":"snapshot","planType":"Pro"}})");
}

struct AccountRow {
    std::string name;
    json status;
    // Nothing when the status file must not yield an account.
    std::optional<std::string> account_id;

    friend void PrintTo(const AccountRow& row, std::ostream* out) { *out << row.name; }
};

// TEST_P needs a parameter interface; adding it to the existing fixture keeps provider() and
// status() usable here.
class QwenWorkAccount : public QwenWorkProviderTest, public ::testing::WithParamInterface<AccountRow> {};

TEST_P(QwenWorkAccount, NeedsSignInANameAndAUsableTime) {
    status(GetParam().status);
    auto snapshot = provider().snapshot("default");
    ASSERT_TRUE(snapshot);
    // The account is looked into only when there is one; otherwise the comparison is with nullopt.
    EXPECT_EQ(snapshot->account ? snapshot->account->value.account_id : std::nullopt, GetParam().account_id);
    // Only the missing database speaks up; a status file that says no says it silently.
    EXPECT_EQ(snapshot->warnings.size(), 1u);
}

// Signed in at a usable time but with nothing to name the account. Each row adds a name, spoils
// one member, or does both, so a refusal has a single cause.
const json kSignedIn{{"logged_in", true}, {"snapshot_at", "2025-01-02T03:04:05Z"}};

// Takes `value` by copy, so kSignedIn stays unchanged for the other rows. An existing key is
// overwritten, which is how rows spoil `logged_in` and `snapshot_at`.
json with(json value, const std::string& key, json member) {
    value[key] = std::move(member);
    return value;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QwenWorkAccount,
    ::testing::Values(AccountRow{"UserNameWhenNameIsBlank",
                                 with(with(kSignedIn, "name", "   "), "username", "word"), "word"},
                      AccountRow{"LoggedInAsText", with(with(kSignedIn, "email", "a@b"), "logged_in", "true"),
                                 std::nullopt},
                      AccountRow{"NoSnapshotTime",
                                 [] {
                                     // with() can set a member but not remove one, so this row
                                     // edits its own copy in a lambda that is called at once.
                                     auto value = with(kSignedIn, "email", "a@b");
                                     value.erase("snapshot_at");
                                     return value;
                                 }(),
                                 std::nullopt},
                      AccountRow{"NotRfc3339",
                                 with(with(kSignedIn, "email", "a@b"), "snapshot_at", "2025-01-02"),
                                 std::nullopt},
                      AccountRow{"Before1970",
                                 with(with(kSignedIn, "email", "a@b"), "snapshot_at", "1969-12-31T23:59:59Z"),
                                 std::nullopt},
                      AccountRow{"NoName", kSignedIn, std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST_F(QwenWorkProviderTest, DailyTokensAreBucketedWithPeakAndEarliestDay) {
    QwenWorkTestDatabase db(home_.path());
    // At UTC+8 the two completion times are 10:53 on 1 January and 14:40 on 2 January 2025. No
    // session or prompt row is added: daily totals need only the completed answers.
    db.assistant("a", "s", "u", 0, 1'735'700'000'000, {{"tokens", QwenWorkTestDatabase::tokens(500, 0)}});
    db.assistant("b", "s", "u", 0, 1'735'800'000'000, {{"tokens", QwenWorkTestDatabase::tokens(1200, 0)}});
    auto snapshot = provider().snapshot("default");
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->token_usage);
    // `peakDaily` is the larger day, 1200, and not the sum of 1700. `observedAt` is the fake
    // clock's time, as the usage is worked out at the read.
    EXPECT_EQ(
        json(*snapshot->token_usage).dump(),
        R"({"provenance":{"observedAt":1765000000,"quality":"derived","scope":"device","source":"local_sessions"},)"
        R"("value":{"daily":[{"startDate":"2025-01-01","tokens":500},{"startDate":"2025-01-02","tokens":1200}],)"
        R"("history":{"earliest_date":"2025-01-01","kind":"local_sessions"},"peakDaily":1200}})");
    EXPECT_EQ(snapshot->token_usage_status,
              (usage::TokenUsageStatus{.available = true, .last_success_at = kNow}));
}

TEST_F(QwenWorkProviderTest, MissingUsageAndLaterFailuresMarkTheStatusUnavailable) {
    { QwenWorkTestDatabase db(home_.path()); }
    auto& qwenwork = provider();
    auto empty = qwenwork.snapshot("default");
    ASSERT_TRUE(empty);
    // An empty database is a successful read: `daily` is an empty list, and the peak and earliest
    // day are left out instead of being zero.
    EXPECT_EQ(json(empty->token_usage->value).dump(), R"({"daily":[],"history":{"kind":"local_sessions"}})");
    EXPECT_EQ(empty->token_usage_status,
              (usage::TokenUsageStatus{.available = true, .last_success_at = kNow}));

    {
        QwenWorkTestDatabase db(home_.path() / "other");
        // Both answers have a completion time but no tokens, which makes them the two responses
        // the warning counts.
        db.assistant("a", "s", "u", 0, 1000);
        db.assistant("b", "s", "u", 0, 1000);
    }
    // A second provider with its own home, so the first one keeps the success recorded above for
    // the last part of the test.
    auto missing =
        provider({{"KESTRELON_QWENWORK_HOME", (home_.path() / "other").string()}}).snapshot("default");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->warnings.back(), "QwenWork token usage missing for 2 completed responses");
    EXPECT_EQ(missing->token_usage_status, (usage::TokenUsageStatus{.available = false}));

    // The database breaks after a good snapshot: the status keeps the last success.
    home_.write(".status.json", "{}");
    // Ten bytes are shorter than the 16-byte string that opens every SQLite file, so it can no
    // longer be read as a database.
    std::filesystem::resize_file(home_.path() / kQwenWorkDatabase, 10);
    clock_.advance(std::chrono::seconds(20));
    auto broken = qwenwork.snapshot("default");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->token_usage);
    // The last success stays at kNow, although this snapshot is taken 20 seconds later.
    EXPECT_EQ(broken->token_usage_status,
              (usage::TokenUsageStatus{.available = false, .last_success_at = kNow}));
}

TEST_F(QwenWorkProviderTest, ReadSnapshotServesACopyForFifteenSeconds) {
    QwenWorkTestDatabase db(home_.path());
    auto& qwenwork = provider();
    auto first = qwenwork.read_snapshot("default");
    ASSERT_TRUE(first);
    // At 14 seconds the copy is still served; at exactly 15 it is too old and a new snapshot is
    // taken, so the limit itself is outside the window.
    clock_.advance(std::chrono::seconds(14));
    EXPECT_EQ(qwenwork.read_snapshot("default")->collected_at, kNow);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(qwenwork.read_snapshot("default")->collected_at, kNow + 15);
    clock_.advance(std::chrono::seconds(1));
    // snapshot() ignores the copy, then only one second old, and replaces it: the read_snapshot
    // after it returns kNow + 16 and not kNow + 15.
    EXPECT_EQ(qwenwork.snapshot("default")->collected_at, kNow + 16);
    EXPECT_EQ(qwenwork.read_snapshot("default")->collected_at, kNow + 16);
}

}  // namespace
}  // namespace kestrelon::native
