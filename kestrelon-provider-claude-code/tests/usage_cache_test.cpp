/*
 * Checks the stored form of a usage record, first as JSON in memory and then as a file. The same
 * record is written, compared with exact text and read back, so a change to key names or layout
 * shows up even if writer and reader change together. The file tests add what the JSON alone
 * cannot show: permissions, the size limit, and how bad or missing files are answered.
 */
#include "kestrelon/claude_code/usage_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using nlohmann::json;

TEST(CachedUsage, WritesOnlyPresentWindowMembersAndReadsThemBack) {
    // The two windows fill different optional members, so each shows what the other leaves out.
    // Identity behaves differently: its absent organization is written as null.
    const CachedUsage usage{
        .observed_at = 1000,
        .identity = AccountIdentity{"a@b.c", std::nullopt},
        .windows = {{.id = "five_hour", .role = "primary", .used_percent = 12.5, .resets_at = 2000},
                    {.id = "opus", .role = "tertiary", .display_title = "Opus", .duration_minutes = 60}}};
    const auto written = write_cached_usage(usage);
    // Keys come out in alphabetical order because nlohmann::json keeps objects sorted by default,
    // which makes an exact text comparison possible.
    EXPECT_EQ(written.dump(),
              R"({"identity":{"email":"a@b.c","organization":null},"observedAt":1000,"windows":[)"
              R"({"id":"five_hour","resetsAt":2000,"role":"primary","usedPercent":12.5},)"
              R"({"displayTitle":"Opus","durationMinutes":60,"id":"opus","role":"tertiary"}]})");
    EXPECT_EQ(read_cached_usage(written), usage);
}

TEST(CachedUsage, RefusesAWindowWithoutRoleAndTakesAMissingIdentityAsNone) {
    auto no_role = read_cached_usage(json::parse(R"({"observedAt": 1, "windows": [{"id": "x"}]})"));
    ASSERT_FALSE(no_role);
    EXPECT_EQ(no_role.error(), "missing field `role`");
    // An empty window list is accepted, but the last check shows that leaving the list out is
    // refused.
    auto no_identity = read_cached_usage(json::parse(R"({"observedAt": 1, "windows": []})"));
    ASSERT_TRUE(no_identity);
    EXPECT_EQ(no_identity->identity, std::nullopt);
    EXPECT_FALSE(read_cached_usage(json::parse(R"({"observedAt": 1})")));
}

TEST(UsageCacheFile, IsWrittenPrettyWithSortedKeysReadBackAndRemoved) {
    test_support::TempDir dir;
    const auto path = dir.path() / "kestrelon-usage.json";
    const CachedUsage usage{.observed_at = 7,
                            .identity = AccountIdentity{"a@b.c", "Org"},
                            .windows = {{.id = "five_hour", .role = "primary", .used_percent = 1}}};
    ASSERT_TRUE(write_usage_cache_file(path, usage));
    // The percentage is set as 1 and written as 1.0, because it is stored as a floating-point
    // number. No newline follows the last brace.
    EXPECT_EQ(test_support::read_text(path),
              "{\n"
              "  \"identity\": {\n"
              "    \"email\": \"a@b.c\",\n"
              "    \"organization\": \"Org\"\n"
              "  },\n"
              "  \"observedAt\": 7,\n"
              "  \"windows\": [\n"
              "    {\n"
              "      \"id\": \"five_hour\",\n"
              "      \"role\": \"primary\",\n"
              "      \"usedPercent\": 1.0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_usage_cache_file(path), usage);
    // It names the account: readable by its owner only, also when an earlier file was not.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    // Widens the mode by hand, so the next write has to narrow it again and not just keep what the
    // existing file had.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(write_usage_cache_file(path, usage));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

    remove_usage_cache_file(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    remove_usage_cache_file(path);  // already gone: nothing to report
}

TEST(UsageCacheFile, RefusesABadRecordAndAnOversizedFile) {
    test_support::TempDir dir;
    // The message is the one read_cached_usage gives for the same record, here carried in a
    // ProviderError of kind InvalidData.
    const auto bad =
        read_usage_cache_file(dir.write("bad.json", R"({"observedAt": 1, "windows": [{"id": "x"}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              (usage::ProviderError{usage::ProviderErrorKind::InvalidData, "missing field `role`"}));

    std::string padded = R"({"observedAt": 1, "windows": []})";
    // One byte over the limit of 524,288 (512 * 1024). Trailing spaces are valid JSON whitespace,
    // so size is the sole reason to refuse it.
    padded.resize(524'289, ' ');
    const auto big = read_usage_cache_file(dir.write("big.json", padded));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, usage::ProviderErrorKind::InvalidData);
    // Drops one space to land exactly on the limit, which is still accepted.
    padded.resize(524'288);
    EXPECT_TRUE(read_usage_cache_file(dir.write("edge.json", padded)));
    // Reading a missing file is an error, whereas removing one is not.
    EXPECT_FALSE(read_usage_cache_file(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace kestrelon::claude_code
