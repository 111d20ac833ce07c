// The Codex provider against the real Codex CLI from npm, offline, with a temporary CODEX_HOME and
// no sign-in: what a machine with Codex installed but signed out answers, through the engine.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "codex_fakes.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;

using test_support::real_peers_required;
using test_support::ScopedVariable;

// Empty when there is no binary under the prefix; SetUp turns that into a skip or a failure.
std::optional<std::filesystem::path> npm_codex_binary() {
    return test_support::npm_codex_binary(KESTRELON_TEST_NPM_PREFIX);
}

// For requests that are expected to succeed. An error is recorded as a test failure but does not
// end the test, and a response without a result gives JSON null. Tests that expect an error call
// engine_dispatch themselves.
json dispatch(Engine& engine, const std::string& method, json params) {
    auto response = engine_dispatch(engine, EngineRequest{method, std::move(params), 1});
    // The streamed text is evaluated only when the check fails, so response.error is not
    // dereferenced on success.
    EXPECT_FALSE(response.error) << method << ": " << response.error->code << " " << response.error->message;
    return response.result.value_or(json());
}

class CodexProviderCli : public ::testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves out the test body.
    // The tests can therefore dereference binary_ without checking it.
    void SetUp() override {
        binary_ = npm_codex_binary();
        if (!binary_) {
            if (real_peers_required())
                FAIL() << "the Codex CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
            GTEST_SKIP() << "the Codex CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        }
        // codex_home_ is only a path until this line creates the directory. It starts empty, so it
        // holds no sign-in.
        std::filesystem::create_directories(home_.path() / "codex-home");
    }

    // An engine whose only provider is Codex, found through CODEX_BINARY.
    Engine engine_with_codex(platform::Environment environment) {
        // No start function and no probe are given, so the provider uses its own discovery and
        // starts a real child. The profile service is the one fake among these parts, which also
        // lets a test check that nothing was asked of it.
        auto codex = CodexProvider::create({.environment = std::move(environment),
                                            .runner = platform::system_process_runner(),
                                            .clock = platform::system_clock(),
                                            .profile_service = profile_.client()});
        EXPECT_TRUE(codex);
        usage::ProviderRegistry registry;
        EXPECT_TRUE(registry.register_provider(std::move(*codex)));
        return Engine(std::move(registry));
    }

    // Needs binary_ to hold a value. The empty PATH keeps another codex from being found by name
    // there.
    platform::Environment signed_out_environment() const {
        return platform::Environment({{"CODEX_BINARY", binary_->string()},
                                      {"CODEX_HOME", codex_home_.string()},
                                      {"HOME", home_.path().string()},
                                      {"PATH", ""}});
    }

    // Must stay the first member: the paths and variables below are built from it, and they are
    // destroyed before it.
    test_support::TempDir home_;
    std::filesystem::path codex_home_ = home_.path() / "codex-home";
    // The process's own HOME and CODEX_HOME name the same directories as the Environment given to
    // the provider, so both views agree.
    ScopedVariable process_home_{"HOME", home_.path().string()};
    ScopedVariable process_codex_home_{"CODEX_HOME", (home_.path() / "codex-home").string()};
    testing::FakeProfileService profile_;
    std::optional<std::filesystem::path> binary_;
};

// Being signed out is not a failed refresh: the errors list stays empty, and the two failed steps
// arrive joined by "; " in a single warning. The missing account and quotas are left out of the
// snapshot rather than set to null.
TEST_F(CodexProviderCli, SignedOutRefreshAnswersTheSnapshotWithWarnings) {
    auto engine = engine_with_codex(signed_out_environment());

    auto providers = dispatch(engine, "providers.list", json::object());
    ASSERT_EQ(providers["providers"].size(), 1u);
    EXPECT_EQ(providers["providers"][0]["available"], true);
    EXPECT_EQ(providers["providers"][0]["instances"][0]["detail"], binary_->string());

    auto refreshed = dispatch(engine, "snapshots.refresh",
                              {{"providerIds", {"codex"}}, {"instanceId", "default"}, {"force", true}});
    EXPECT_EQ(refreshed["errors"], json::array());
    ASSERT_EQ(refreshed["snapshots"].size(), 1u);
    const json& snapshot = refreshed["snapshots"][0];
    EXPECT_EQ(snapshot["providerId"], "codex");
    EXPECT_FALSE(snapshot.contains("account"));
    EXPECT_FALSE(snapshot.contains("quotas"));
    EXPECT_EQ(snapshot["tokenUsageStatus"], json({{"available", false}}));
    ASSERT_EQ(snapshot["warnings"].size(), 1u);
    auto warning = snapshot["warnings"][0].get<std::string>();
    // Compares only the beginning, which leaves open the text that follows the rate-limit failure.
    EXPECT_TRUE(
        warning.starts_with("account token usage: provider operation failed: Sign in with a ChatGPT "
                            "account to read profile token usage; rate limits: provider operation failed: "))
        << warning;

    // Still connected, because a step that fails for want of a sign-in does not cost the provider
    // its child. The account step also ends before the profile service is asked.
    EXPECT_EQ(dispatch(engine, "health", json::object())["codexConnected"], true);
    EXPECT_TRUE(profile_.requests().empty());
}

TEST_F(CodexProviderCli, ForwardedRequestsReachTheRealAppServer) {
    auto engine = engine_with_codex(signed_out_environment());

    EXPECT_EQ(dispatch(engine, "threads.list", {{"limit", 5}})["data"], json::array());
    EXPECT_EQ(dispatch(engine, "account.read", json::object())["account"], nullptr);
    EXPECT_EQ(dispatch(engine, "codex.raw",
                       {{"method", "account/read"}, {"params", {{"refreshToken", false}}}})["account"],
              nullptr);

    // The provider refuses the method by name, and the engine's message puts the kind of error,
    // "provider returned invalid data", in front of the provider's text.
    auto refused = engine_dispatch(engine, EngineRequest{"codex.raw", {{"method", "getAuthStatus"}}, 2});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message,
              "provider returned invalid data: codex.raw does not allow method getAuthStatus");

    auto bad_thread =
        engine_dispatch(engine, EngineRequest{"threads.read", {{"threadId", "not-a-thread"}}, 3});
    ASSERT_TRUE(bad_thread.error);
    EXPECT_EQ(bad_thread.error->code, "provider_error");

    // Having no usage at all is an error for this method, whereas usage.refresh below succeeds and
    // names its sources as unavailable.
    auto usage = engine_dispatch(engine, EngineRequest{"account.usage.read", json::object(), 4});
    ASSERT_TRUE(usage.error);
    EXPECT_EQ(usage.error->message, "provider is unavailable: Account token usage unavailable");

    auto raw = dispatch(engine, "usage.refresh", json::object());
    EXPECT_EQ(raw["accountSource"], "unavailable");
    EXPECT_EQ(raw["rateLimitsSource"], "unavailable");
    // Checked by type only, since this provider runs on the system clock.
    EXPECT_TRUE(raw["collectedAt"].is_number_unsigned());
}

TEST_F(CodexProviderCli, WithoutCodexTheRefreshAnswersTheNotFoundWarnings) {
    // The bin directory is not created, so PATH offers no executable, and CODEX_BINARY is left
    // out.
    platform::Environment environment(
        {{"HOME", home_.path().string()}, {"PATH", (home_.path() / "bin").string()}});
    // Discovery may find a Codex outside PATH. The not-found texts expected below could not appear
    // then, so the test is skipped.
    if (!codex::discover_codex_candidates(environment, platform::system_process_runner()).empty())
        GTEST_SKIP() << "a Codex CLI is installed for the whole machine";
    auto engine = engine_with_codex(environment);

    auto providers = dispatch(engine, "providers.list", json::object());
    EXPECT_EQ(providers["providers"][0]["available"], false);
    EXPECT_FALSE(providers["providers"][0]["instances"][0].contains("detail"));

    auto refreshed = dispatch(engine, "snapshots.refresh", {{"providerIds", {"codex"}}, {"force", true}});
    EXPECT_EQ(refreshed["errors"], json::array());
    const std::string not_found(codex::kCodexNotFoundMessage);
    // Both steps fail for the same reason, so the same text appears twice within one warning.
    EXPECT_EQ(refreshed["snapshots"][0]["warnings"],
              json::array({"account token usage: provider is unavailable: " + not_found +
                           "; rate limits: provider is unavailable: " + not_found}));
    EXPECT_EQ(dispatch(engine, "health", json::object())["codexConnected"], false);

    // A refresh can turn a missing Codex into warnings, but a forwarded request has nothing else
    // to answer and fails with an error code.
    auto threads = engine_dispatch(engine, EngineRequest{"threads.list", json::object(), 2});
    ASSERT_TRUE(threads.error);
    EXPECT_EQ(threads.error->code, "provider_unavailable");
    EXPECT_EQ(threads.error->message, "provider is unavailable: " + not_found);
}

}  // namespace
}  // namespace kestrelon::engine
