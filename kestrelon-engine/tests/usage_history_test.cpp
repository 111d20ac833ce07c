#include <gtest/gtest.h>

#include <string>

#include "fake_engine.hpp"
#include "kestrelon/engine/snapshots.hpp"

using namespace kestrelon::engine;
using kestrelon::engine::testing::FakeEngine;
using kestrelon::usage::ProviderError;
using kestrelon::usage::ProviderErrorKind;
using nlohmann::json;

namespace {

kestrelon::usage::TokenUsage one_day() {
    return {
        .lifetime = 5, .daily = {{"2026-12-16", 5}}, .history = kestrelon::usage::CollectedFromHistory{1}};
}

TEST(UsageHistory, AnswersTheStoredTokenUsageWithNullAccountAndStatus) {
    FakeEngine fakes;
    fakes.add("codex").token_usage = one_day();
    auto engine = fakes.build();

    auto answer = usage_history(engine, json{{"providerId", "codex"}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(
        answer->dump(),
        R"({"account":null,"displayName":"codex name","instanceId":"default","providerId":"codex",)"
        R"("tokenUsage":{"provenance":{"observedAt":0,"quality":"authoritative","scope":"account",)"
        R"("source":"local_sessions"},"value":{"daily":[{"startDate":"2026-12-16","tokens":5}],)"
        R"("history":{"kind":"collected_from","started_at":1},"lifetime":5}},"tokenUsageStatus":null})");
    EXPECT_EQ(*fakes.journal, (std::vector<std::string>{"codex: read default"}));
}

TEST(UsageHistory, WritesThePresentAccountAndPassesAnEmptyInstanceOn) {
    FakeEngine fakes;
    auto& provider = fakes.add("codex");
    provider.token_usage = one_day();
    provider.account = kestrelon::usage::ProviderAccount{.email = "a@b.c"};
    auto engine = fakes.build();

    auto answer = usage_history(engine, json::array({"codex", ""}));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["account"]["value"]["email"], "a@b.c");
    EXPECT_EQ((*answer)["instanceId"], "");
}

TEST(UsageHistory, ReportsProvidersWithoutTokenUsageAndProviderFailures) {
    FakeEngine fakes;
    fakes.add("kiro");
    fakes.add("codex").failure = ProviderError{ProviderErrorKind::Unavailable, "Codex is not running"};
    auto engine = fakes.build();

    auto no_tokens = usage_history(engine, json{{"providerId", "kiro"}});
    ASSERT_FALSE(no_tokens);
    EXPECT_EQ(no_tokens.error(),
              (EngineError{"capability_unsupported", "kiro does not provide token history"}));

    auto failed = usage_history(engine, json{{"providerId", "codex"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (EngineError{"provider_unavailable", "provider is unavailable: Codex is not running"}));

    auto missing = usage_history(engine, json{{"providerId", "nobody"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (EngineError{"provider_not_found", "provider nobody is not registered"}));
}

TEST(UsageHistory, RefusesUnreadableParameters) {
    FakeEngine fakes;
    auto engine = fakes.build();
    struct Row {
        json params;
        const char* message;
    };
    for (const auto& row :
         {Row{json::object(), "missing field `providerId`"},
          Row{json{{"providerId", "codex"}, {"instanceId", nullptr}},
              "invalid type: null, expected a string"},
          Row{json{{"providerId", "codex"}, {"instanceId", 3}},
              "invalid type: integer `3`, expected a string"},
          Row{json::array({"codex", "default", "x"}), "invalid length 3, expected fewer elements in array"},
          Row{json(nullptr), "invalid type: null, expected struct UsageHistoryParams"}}) {
        auto answer = usage_history(engine, row.params);
        ASSERT_FALSE(answer) << row.params;
        EXPECT_EQ(answer.error(), (EngineError{"invalid_params", row.message})) << row.params;
    }
}

}  // namespace
