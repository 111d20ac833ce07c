#include "kestrelon/claude_code/local_token_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeClock;
using test_support::TempDir;
using usage::DailyTokenBucket;
using usage::TokenUsage;

using Days = std::vector<DailyTokenBucket>;

constexpr std::uint64_t kNow = 1'765'000'000;

std::string assistant(std::string_view id, std::string_view day, std::uint64_t output_tokens) {
    return json{{"type", "assistant"},
                {"timestamp", std::string(day) + "T10:00:00.000Z"},
                {"message", {{"id", id}, {"usage", {{"output_tokens", output_tokens}}}}}}
               .dump() +
           "\n";
}

// A folder whose path the system still opens, holding a subfolder whose path is one byte too long
// for it. Both are made and removed relative to their parents, where no call sees a whole path.
class DeepFolder {
public:
    explicit DeepFolder(const fs::path& parent) : parent_(parent), path_(parent) {
        int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string level(100, 'd');
        while (path_.native().size() + 1 + level.size() <= PATH_MAX - 100) {
            fd = descend(fd, level);
            path_ /= level;
        }
        ::close(descend(fd, std::string(PATH_MAX - path_.native().size(), 's')));
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;
    ~DeepFolder() { remove(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0); }

    const fs::path& path() const { return path_; }

private:
    int descend(int fd, const std::string& name) {
        ::mkdirat(fd, name.c_str(), 0700);
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        names_.push_back(name);
        return child;
    }
    void remove(int fd, std::size_t level) {
        if (level + 1 < names_.size())
            remove(::openat(fd, names_[level].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), level + 1);
        ::unlinkat(fd, names_[level].c_str(), AT_REMOVEDIR);
        ::close(fd);
    }

    fs::path parent_;
    fs::path path_;
    std::vector<std::string> names_;
};

// A configuration folder with its two sources, and the provider's memory between snapshots.
class LocalTokenHistory : public testing::Test {
protected:
    std::optional<usage::ObservedValue<TokenUsage>> collect() {
        return collect_local_token_usage(stats_, projects_, cache_, warnings_,
                                         LocalTokenUsageContext{clock_, kNow, {.threads = 1}});
    }

    void write_stats(const json& value) { dir_.write("stats-cache.json", value.dump()); }
    void write_log(const std::string& name, const std::string& text) {
        dir_.write("projects/p/" + name, text);
    }
    void append_log(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / "projects/p" / name, std::ios::app) << text;
    }

    static Days days(const std::optional<usage::ObservedValue<TokenUsage>>& found) {
        return found ? found->value.daily : Days{};
    }

    TempDir dir_;
    FakeClock clock_;
    std::optional<fs::path> stats_ = dir_.path() / "stats-cache.json";
    std::optional<fs::path> projects_ = dir_.path() / "projects";
    std::optional<SessionUsageCache> cache_;
    std::vector<std::string> warnings_;
};

TEST_F(LocalTokenHistory, TakesTheStatisticsFileInItsOwnOrderAndLeavesTheLogsUnread) {
    write_stats({{"dailyModelTokens",
                  {{{"date", "2025-03-02"}, {"tokensByModel", {{"opus", 10}, {"sonnet", 5}}}},
                   {{"date", "2025-03-01"}, {"tokensByModel", json::object()}},
                   {{"date", "2025-03-02"}, {"tokensByModel", {{"opus", 1}}}},
                   {{"date", 20250303}, {"tokensByModel", {{"opus", 1}}}},
                   {{"date", "2025-03-04"}, {"tokensByModel", json::array()}},
                   "2025-03-05"}},
                 {"version", 2}});
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));

    const auto found = collect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, (TokenUsage{.lifetime = 16,
                                        .peak_daily = 15,
                                        .daily = {{"2025-03-02", 15}, {"2025-03-01", 0}, {"2025-03-02", 1}},
                                        .history = usage::LocalSessionsHistory{"2025-03-02", std::nullopt}}));
    EXPECT_EQ(found->provenance,
              (usage::Provenance{usage::ProvenanceSource::named(usage::SourceKind::LocalSessions),
                                 usage::Scope::Device, usage::Quality::Derived, kNow}));
    EXPECT_TRUE(warnings_.empty());
    EXPECT_FALSE(cache_);
}

TEST_F(LocalTokenHistory, GivesAnEmptyHistoryForStatisticsWithoutUsableDays) {
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    for (const json& stats : {json::object(), json::array(), json{{"dailyModelTokens", json::object()}}}) {
        write_stats(stats);
        const auto found = collect();
        ASSERT_TRUE(found) << stats;
        EXPECT_EQ(found->value, (TokenUsage{.lifetime = 0, .history = usage::LocalSessionsHistory{}}))
            << stats;
    }
}

TEST(DailyModelTokens, AddsOnlyUnsignedIntegers) {
    const auto day = read_daily_model_tokens(json::parse(R"({"date":"any text","tokensByModel":{
        "a":7,"b":-1,"c":2.0,"d":"3","e":null,"f":{"g":4},"h":[5],"i":18446744073709551615}})"));
    ASSERT_TRUE(day);
    EXPECT_EQ(day->first, "any text");
    EXPECT_EQ(day->second, 18446744073709551615u);
    EXPECT_FALSE(read_daily_model_tokens(json::parse(R"({"tokensByModel":{"a":1}})")));
    EXPECT_FALSE(read_daily_model_tokens(json::parse(R"({"date":"2025-03-01"})")));
}

TEST_F(LocalTokenHistory, WarnsAboutAnUnreadableStatisticsFileAndReadsTheLogs) {
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    dir_.write("stats-cache.json", std::string(4'194'305, ' '));
    EXPECT_EQ(days(collect()), (Days{{"2025-01-01", 99}}));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "provider returned invalid data: " + stats_->string() + " is too large");

    cache_.reset();
    warnings_.clear();
    dir_.write("stats-cache.json", "{\"dailyModelTokens\": [");
    EXPECT_EQ(days(collect()), (Days{{"2025-01-01", 99}}));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("provider returned invalid data: ")) << warnings_[0];
}

TEST_F(LocalTokenHistory, TakesAFolderNamedLikeTheStatisticsFileForNoFile) {
    fs::create_directories(*stats_);
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    EXPECT_EQ(days(collect()), (Days{{"2025-01-01", 99}}));
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(LocalTokenHistory, ReusesTheLogTotalsForFiveMinutes) {
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    ASSERT_EQ(days(collect()), (Days{{"2025-01-01", 99}}));
    append_log("s.jsonl", assistant("m2", "2025-01-01", 1));

    clock_.advance(299s);
    const auto cached = collect();
    EXPECT_EQ(days(cached), (Days{{"2025-01-01", 99}}));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->provenance.observed_at, kNow);

    clock_.advance(1s);
    EXPECT_EQ(days(collect()), (Days{{"2025-01-01", 100}}));
}

TEST_F(LocalTokenHistory, TakesACacheFromTheFutureAsFresh) {
    cache_ = SessionUsageCache{clock_.monotonic_now() + 1h, TokenUsage{.lifetime = 5}};
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    const auto found = collect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, TokenUsage{.lifetime = 5});
}

TEST_F(LocalTokenHistory, RemembersThatTheLogsHeldNothing) {
    write_log("s.jsonl", "{\"type\":\"user\"}\n");
    EXPECT_FALSE(collect());
    ASSERT_TRUE(cache_);
    EXPECT_FALSE(cache_->usage);

    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    clock_.advance(10s);
    EXPECT_FALSE(collect());
}

TEST_F(LocalTokenHistory, WarnsAboutAFolderThatCannotBeListedAndReadsTheRest) {
    write_log("s.jsonl", assistant("m1", "2025-01-01", 99));
    ASSERT_TRUE(collect());

    // A projects folder whose subfolder's path is longer than the system opens: a failure the
    // superuser meets too. That folder is passed over; the log beside it is still read.
    DeepFolder deep(dir_.path());
    fs::copy_file(*projects_ / "p/s.jsonl", deep.path() / "s.jsonl");
    projects_ = deep.path();
    clock_.advance(301s);
    EXPECT_TRUE(collect());
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with(
        "Claude sessions: Passed over 1 folder that cannot be listed: " + deep.path().string() + "/sss"))
        << warnings_[0];
}

TEST_F(LocalTokenHistory, GivesNothingWithoutEitherSource) {
    EXPECT_FALSE(collect());
    stats_.reset();
    projects_.reset();
    EXPECT_FALSE(collect());
    EXPECT_TRUE(warnings_.empty());
    EXPECT_FALSE(cache_);
}

}  // namespace
}  // namespace kestrelon::claude_code
