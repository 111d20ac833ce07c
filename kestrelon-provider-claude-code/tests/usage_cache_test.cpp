#include "kestrelon/claude_code/usage_cache.hpp"

#include <gtest/gtest.h>

namespace kestrelon::claude_code {
namespace {

using nlohmann::json;

TEST(CachedUsage, WritesOnlyPresentWindowMembersAndReadsThemBack) {
    const CachedUsage usage{
        .observed_at = 1000,
        .identity = AccountIdentity{"a@b.c", std::nullopt},
        .windows = {{.id = "five_hour", .role = "primary", .used_percent = 12.5, .resets_at = 2000},
                    {.id = "opus", .role = "tertiary", .display_title = "Opus", .duration_minutes = 60}}};
    const auto written = write_cached_usage(usage);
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
    auto no_identity = read_cached_usage(json::parse(R"({"observedAt": 1, "windows": []})"));
    ASSERT_TRUE(no_identity);
    EXPECT_EQ(no_identity->identity, std::nullopt);
    EXPECT_FALSE(read_cached_usage(json::parse(R"({"observedAt": 1})")));
}

}  // namespace
}  // namespace kestrelon::claude_code
