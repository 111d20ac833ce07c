#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/native/kiro_provider.hpp"
#include "kestrelon/native/qwenwork_provider.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_kiro_usage_service.hpp"
#include "kestrelon/test_support/qwenwork_test_database.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;

std::string iso(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The Kiro and QwenWork providers and turn sources as the engine runs them, over a home folder with
// Kiro's sessions and sign-in, QwenWork's status file and database, and Kiro's service on loopback.
class NativeProviders : public ::testing::Test {
protected:
    NativeProviders() {
        std::filesystem::create_directories(home_.path() / ".kiro/sessions/g/s");
        home_.write(".aws/sso/cache/kiro-auth-token.json",
                    json{{"accessToken", "token-1"},
                         {"profileArn", "arn:aws:codewhisperer:us-west-2:1:profile/P"},
                         {"expiresAt", "2099-01-01T00:00:00Z"}}
                        .dump());
        home_.write(
            ".qwenworkcn/.status.json",
            json{{"logged_in", true}, {"email", "dev@example.com"}, {"snapshot_at", "2025-01-02T03:04:05Z"}}
                .dump());
        db_.user("old", "s1", now_ms() - 100'000);

        const platform::Environment environment({{"HOME", home_.path().string()}});
        fakes_.add("codex");
        auto& registry = fakes_.registry();
        auto kiro = native::KiroProvider::create(
            native::KiroProviderSeams{.environment = environment,
                                      .clock = clock_,
                                      .http_client_factory = platform::create_http_client,
                                      .origin_override = service_.origin(),
                                      .ca_file_override = service_.ca_file()});
        EXPECT_TRUE(kiro);
        EXPECT_TRUE(registry.register_provider(std::move(*kiro)));
        auto qwenwork = native::QwenWorkProvider::create(
            native::QwenWorkProviderSeams{.environment = environment, .clock = clock_});
        EXPECT_TRUE(qwenwork);
        EXPECT_TRUE(registry.register_provider(std::move(*qwenwork)));
        fakes_.seams.environment = environment;
        fakes_.seams.clock = &clock_;
    }

    std::int64_t now_ms() const { return static_cast<std::int64_t>(clock_.unix_seconds()) * 1000; }

    json call(Engine& engine, const std::string& method, json params) {
        auto response = engine_dispatch(engine, EngineRequest{method, std::move(params), 1});
        EXPECT_FALSE(response.error) << response.error->code << ": " << response.error->message;
        return response.result.value_or(json());
    }

    void kiro_turn(const std::string& id, std::int64_t start_ms, std::int64_t end_ms) {
        std::ofstream out(home_.path() / ".kiro/sessions/g/s/messages.jsonl", std::ios::app);
        out << json{{"timestamp", iso(start_ms)}, {"payload", {{"executionId", id}, {"type", "turn_start"}}}}
                   .dump()
            << "\n"
            << json{{"payload", {{"executionId", id}, {"type", "usage_summary"}, {"requestIds", {"r"}}}}}
                   .dump()
            << "\n"
            << json{{"timestamp", iso(end_ms)},
                    {"payload", {{"executionId", id}, {"type", "turn_end"}, {"stopReason", "end_turn"}}}}
                   .dump()
            << "\n";
    }

    test_support::FakeClock clock_{static_cast<std::uint64_t>(std::time(nullptr))};
    test_support::TempDir home_;
    test_support::QwenWorkTestDatabase db_{home_.path() / ".qwenworkcn"};
    test_support::FakeKiroUsageService service_;
    testing::FakeEngine fakes_;
};

TEST_F(NativeProviders, AreListedAndAnswerSnapshots) {
    auto engine = fakes_.build();
    json ids = json::array();
    const auto listed = call(engine, "providers.list", json::object());
    for (const auto& provider : listed["providers"])
        ids.push_back(provider["id"]);
    EXPECT_EQ(ids, json::array({"codex", "kiro", "qwenwork-cn"}));

    auto refreshed = call(engine, "snapshots.refresh", json{{"providerIds", {"kiro", "qwenwork-cn"}}});
    EXPECT_EQ(refreshed["errors"], json::array());
    ASSERT_EQ(refreshed["snapshots"].size(), 2u);
    EXPECT_EQ(refreshed["snapshots"][0]["credits"]["value"]["balance"], 37.5);
    EXPECT_EQ(refreshed["snapshots"][1]["account"]["value"]["email"], "dev@example.com");
    EXPECT_EQ(refreshed["snapshots"][1]["tokenUsageStatus"]["available"], true);
    EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(NativeProviders, NewKiroAndQwenWorkTurnsArriveInOneBatchWithACombinedId) {
    auto engine = fakes_.build();
    const json selection{{"providerIds", {"kiro", "qwenwork-cn"}}};
    auto baseline = call(engine, "turn.metrics.read", selection);
    EXPECT_EQ(baseline["batchId"], "");

    const auto start = now_ms() + 1'000;
    kiro_turn("t1", start, start + 2'000);
    db_.user("u1", "s1", start);
    db_.assistant("a1", "s1", "u1", start + 500, start + 3'000,
                  {{"finish", "stop"},
                   {"modelID", "qwen"},
                   {"tokens", test_support::QwenWorkTestDatabase::tokens(7, 3)}});
    clock_.advance(std::chrono::seconds(60));

    auto batch = call(engine, "turn.metrics.read", selection);
    ASSERT_EQ(batch["groups"].size(), 2u) << batch.dump();
    EXPECT_EQ(batch["groups"][0]["provider"], "kiro");
    EXPECT_EQ(batch["groups"][0]["modelCalls"], 1);
    EXPECT_EQ(batch["groups"][1]["provider"], "qwenwork-cn");
    EXPECT_EQ(batch["groups"][1]["totalTokens"], 10);
    const auto id = json::parse(batch["batchId"].get<std::string>());
    EXPECT_EQ(id.size(), 2u);
    EXPECT_TRUE(id.contains("kiro") && id.contains("qwenwork-cn"));

    // Unacknowledged: the same batch again.
    EXPECT_EQ(call(engine, "turn.metrics.read", selection), batch);
    EXPECT_EQ(call(engine, "turn.metrics.ack", json{{"batchId", batch["batchId"]}})["acked"], true);
    clock_.advance(std::chrono::seconds(60));
    EXPECT_EQ(call(engine, "turn.metrics.read", selection)["batchId"], "");
}

TEST_F(NativeProviders, AnUnreadableRowBecomesAWarningOfTheBatchAndTheRestCounts) {
    auto engine = fakes_.build();
    const json selection{{"providerIds", {"qwenwork-cn"}}};
    call(engine, "turn.metrics.read", selection);
    const auto start = now_ms() + 1'000;
    db_.message("broken", "s1", 1, "{not json");
    db_.user("u2", "s1", start);
    db_.assistant("a2", "s1", "u2", start, start + 1'000, {{"finish", "stop"}});
    clock_.advance(std::chrono::seconds(60));
    auto batch = call(engine, "turn.metrics.read", selection);
    EXPECT_EQ(batch["groups"].size(), 1u);
    EXPECT_EQ(
        batch["warnings"],
        json::array(
            {"qwenwork-cn: provider returned invalid data: Invalid QwenWork message metadata (1 row)"}));
}

}  // namespace
}  // namespace kestrelon::engine
