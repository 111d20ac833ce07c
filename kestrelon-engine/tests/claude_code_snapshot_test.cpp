/*
 * Drives the Claude Code provider through the engine's request dispatch and checks what the list,
 * read, refresh and history requests answer. The fixture fills a temporary home with two days of
 * token statistics and gives one environment to both the provider and the engine. Starts of the
 * scripted CLI are counted from a journal file, which tells a request that runs the usage probe
 * from one answered without it. The refresh test is a single ordered sequence of read, refresh,
 * read and history, with the probe count checked after each step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kestrelon/claude_code/claude_code_provider.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Claude Code as the engine sees it on a machine where the scripted interactive CLI stands in for
// the real one: a home with Claude Code's statistics file, and a state folder for the usage probe.
class ClaudeCodeThroughEngine : public ::testing::Test {
protected:
    ClaudeCodeThroughEngine() {
        const auto config = dir_.path() / "home" / ".claude";
        fs::create_directories(config);
        std::ofstream(config / "stats-cache.json") << R"({"dailyModelTokens": [
            {"date": "2026-12-14", "tokensByModel": {"claude-opus": 1200, "claude-sonnet": 300}},
            {"date": "2026-12-15", "tokensByModel": {"claude-opus": 4000}}]})";
        // The provider and the engine both get this map, so the home, the state folder and the
        // journal lie in the temporary folder, and CLAUDE_BINARY names the scripted CLI.
        const platform::Environment environment{{
            {"HOME", (dir_.path() / "home").string()},
            {"PATH", "/usr/bin:/bin"},
            {"CLAUDE_BINARY", KESTRELON_FAKE_CLAUDE_TUI},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"KESTRELON_FAKE_CLAUDE_JOURNAL", journal().string()},
        }};
        // The provider has to be registered before the registry is moved into the engine; the
        // local registry is not used after that.
        usage::ProviderRegistry registry;
        (void)registry.register_provider(
            *claude_code::ClaudeCodeProvider::create({.environment = environment,
                                                      .runner = platform::system_process_runner(),
                                                      .clock = platform::system_clock()}));
        engine_.emplace(std::move(registry), PlatformInfo{"linux", "x86_64"},
                        EngineSeams{.environment = environment});
    }

    fs::path journal() const { return dir_.path() / "journal"; }

    // How often the CLI was started for its usage screen.
    int probes() const {
        // If no journal has been written, the stream fails to open, the first getline ends the
        // loop and the count is 0.
        std::ifstream in(journal());
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.starts_with("arguments:") ? 1 : 0;
        return count;
    }

    json call(const std::string& method, json params) {
        auto response = engine_dispatch(*engine_, EngineRequest{method, std::move(params), 1});
        // The streamed message is evaluated only when the check fails, so the error is
        // dereferenced only when there is one. The test then carries on with a null result.
        EXPECT_FALSE(response.error) << response.error->code << ": " << response.error->message;
        return response.result.value_or(json());
    }

    json snapshot(const std::string& method) {
        // The nested braces build an object whose providerIds is an array of one name. With no
        // snapshot or several, the helper returns null, which the callers' value checks then
        // reject.
        auto result = call(method, {{"providerIds", {"claude_code"}}});
        EXPECT_EQ(result["errors"], json::array());
        return result["snapshots"].size() == 1 ? result["snapshots"][0] : json();
    }

    // Declared before the engine, so it is destroyed after it: the folder still exists while the
    // engine shuts down.
    test_support::TempDir dir_;
    std::optional<Engine> engine_;
};

// The per-model counts of a day are added up: 1200 + 300 = 1500 for the first day. Both days
// together give the lifetime figure of 5500 checked below.
const json kDaily = json::parse(R"([{"startDate": "2026-12-14", "tokens": 1500},
                                    {"startDate": "2026-12-15", "tokens": 4000}])");

TEST_F(ClaudeCodeThroughEngine, ListsTheProviderWithWhatItFound) {
    auto providers = call("providers.list", json::object());
    ASSERT_EQ(providers["providers"].size(), 1u);
    auto provider = providers["providers"][0];
    EXPECT_EQ(provider["id"], "claude_code");
    EXPECT_EQ(provider["available"], true);
    // JSON arrays compare element by element, so the order of the capabilities is part of the
    // expectation.
    EXPECT_EQ(provider["capabilities"], json::parse(R"(["diagnostics.read", "usage.tokens",
        "usage.tokens.history", "account.read", "usage.quotas"])"));
    EXPECT_EQ(provider["instances"][0]["detail"], KESTRELON_FAKE_CLAUDE_TUI);
}

TEST_F(ClaudeCodeThroughEngine, RefreshProbesTheUsageScreenWhileReadsStartNoProbe) {
    // Before any refresh the tokens and the account are already there, while the quotas are null
    // and a warning says why.
    auto read = snapshot("snapshots.read");
    EXPECT_EQ(probes(), 0);
    EXPECT_EQ(read["providerId"], "claude_code");
    EXPECT_EQ(read["quotas"], nullptr);
    EXPECT_EQ(read["tokenUsage"]["value"]["daily"], kDaily);
    EXPECT_EQ(read["tokenUsage"]["value"]["lifetime"], 5500);
    EXPECT_EQ(read["account"]["value"]["email"], "user@example.com");
    EXPECT_EQ(read["warnings"],
              json::array({"Claude quotas unavailable: no current subscription quota sample"}));

    auto refreshed = snapshot("snapshots.refresh");
    EXPECT_EQ(probes(), 1);
    // The member has to be absent altogether; an empty warnings array would fail here.
    EXPECT_FALSE(refreshed.contains("warnings")) << refreshed["warnings"];
    auto quotas = refreshed["quotas"];
    EXPECT_EQ(quotas["provenance"]["source"], json({{"other", "claude_cli_usage"}}));
    ASSERT_EQ(quotas["value"].size(), 2u);
    EXPECT_EQ(quotas["value"][0]["id"], "five_hour");
    EXPECT_EQ(quotas["value"][0]["usedPercent"], 12.0);
    EXPECT_EQ(quotas["value"][0]["durationMinutes"], 300);
    EXPECT_EQ(quotas["value"][1]["id"], "seven_day");
    EXPECT_EQ(quotas["value"][1]["remainingPercent"], 60.0);
    EXPECT_EQ(
        refreshed["account"]["value"],
        json({{"accountType", "claude.ai"}, {"email", "user@example.com"}, {"planType", "subscription"}}));
    EXPECT_EQ(refreshed["tokenUsage"]["value"]["daily"], kDaily);
    EXPECT_TRUE(fs::exists(dir_.path() / "home" / ".claude" / "kestrelon-usage.json"));

    // The probe's result serves reads from memory; no second CLI is started.
    auto again = snapshot("snapshots.read");
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(again["quotas"]["value"], quotas["value"]);

    // This request takes a single providerId, unlike the snapshot requests with their providerIds
    // list, and it must leave the probe count at 1.
    auto history = call("usage.history", {{"providerId", "claude_code"}});
    EXPECT_EQ(history["tokenUsage"]["value"]["daily"], kDaily);
    EXPECT_EQ(probes(), 1);
}

}  // namespace
}  // namespace kestrelon::engine
