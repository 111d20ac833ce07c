// Turn metrics read from the logs that the real Codex and Claude Code CLIs write, each talking to a
// loopback fake of its model API: a turn run after the baseline is reported once with the fake's
// token counts, confirmed, and not reported again.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_messages_api.hpp"
#include "kestrelon/test_support/fake_responses_api.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TurnMetricsPeer : public ::testing::Test {
protected:
    // Skips (or, where CI requires real peers, fails) when the CLI is not installed.
    bool have(const std::optional<std::filesystem::path>& binary, const char* name) {
        if (binary)
            return true;
        if (test_support::real_peers_required())
            ADD_FAILURE() << "the " << name << " CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        return false;
    }

    Engine make_engine(std::map<std::string, std::string> variables) {
        return Engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"},
                      EngineSeams{platform::Environment(std::move(variables))});
    }

    static json read(Engine& engine, const json& params) {
        auto response = engine_dispatch(engine, EngineRequest{"turn.metrics.read", params, 1});
        EXPECT_FALSE(response.error) << response.error->message;
        return response.result.value_or(json());
    }

    static bool ack(Engine& engine, const json& batch_id) {
        auto response =
            engine_dispatch(engine, EngineRequest{"turn.metrics.ack", json{{"batchId", batch_id}}, 1});
        return response.result && (*response.result)["acked"] == true;
    }

    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    test_support::TempDir dir_;
    std::filesystem::path home_ = dir_.path() / "home";
    std::filesystem::path work_ = dir_.path() / "work";
};

class CodexTurnMetricsPeer : public TurnMetricsPeer {
protected:
    void SetUp() override {
        binary_ = test_support::npm_codex_binary(KESTRELON_TEST_NPM_PREFIX);
        if (!have(binary_, "Codex"))
            GTEST_SKIP() << "the Codex CLI is not installed";
        std::filesystem::create_directories(work_);
    }

    // `codex exec` on a prompt, with a CODEX_HOME that sends it to `fake` and nothing of ours.
    platform::ProcessSpec codex_exec(const test_support::FakeResponsesApi& fake) {
        write_file(codex_home_ / "config.toml", fake.codex_config("gpt-5", "medium"));
        return platform::ProcessSpec{
            .program = *binary_,
            .arguments = {"exec", "--skip-git-repo-check", "Say hello."},
            .stdout_mode = platform::StreamMode::Pipe,
            .stderr_mode = platform::StreamMode::Pipe,
            .environment = std::map<std::string, std::string>{{"HOME", home_.string()},
                                                              {"CODEX_HOME", codex_home_.string()},
                                                              {"PATH", "/usr/bin:/bin"}},
            .working_directory = work_,
        };
    }

    Engine codex_engine() {
        return make_engine({{"HOME", home_.string()}, {"CODEX_HOME", codex_home_.string()}});
    }

    std::optional<std::filesystem::path> binary_;
    std::filesystem::path codex_home_ = dir_.path() / "codex-home";
};

TEST_F(CodexTurnMetricsPeer, ReportsAnExecRunOnceWithTheApisTokenCounts) {
    test_support::FakeResponsesApi fake;
    auto engine = codex_engine();
    EXPECT_EQ(read(engine, nullptr)["batchId"], "");

    auto run =
        platform::system_process_runner().run(codex_exec(fake), platform::RunOptions{.deadline = 120s});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->status.code, 0) << run->stderr_text;

    auto reply = read(engine, nullptr);
    ASSERT_EQ(reply["groups"].size(), 1u) << reply.dump();
    const json& group = reply["groups"][0];
    EXPECT_EQ(group["provider"], "codex");
    EXPECT_EQ(group["model"], "gpt-5");
    EXPECT_EQ(group["configuredModel"], "gpt-5");
    EXPECT_EQ(group["reasoningEffort"], "medium");
    EXPECT_EQ(group["status"], "completed");
    EXPECT_EQ(group["sessionSource"], "exec");
    EXPECT_EQ(group["clientOriginator"], "codex_exec");
    EXPECT_EQ(group["agentRole"], "primary");
    EXPECT_EQ(group["count"], 1);
    EXPECT_EQ(group["modelCalls"], 1);
    EXPECT_EQ(group["inputTokens"], fake.options().usage.input_tokens);
    EXPECT_EQ(group["cachedInputTokens"], fake.options().usage.cached_input_tokens);
    EXPECT_EQ(group["outputTokens"], fake.options().usage.output_tokens);
    EXPECT_EQ(group["reasoningOutputTokens"], fake.options().usage.reasoning_output_tokens);
    EXPECT_EQ(group["totalTokens"], fake.options().usage.total_tokens);
    EXPECT_EQ(group["durationCount"], 1);
    EXPECT_GE(group["durationSumMs"].get<std::int64_t>(), 0);

    EXPECT_TRUE(ack(engine, reply["batchId"]));
    EXPECT_EQ(read(engine, nullptr)["batchId"], "");
}

TEST_F(CodexTurnMetricsPeer, ReportsARunEndedByAnInterruptAsInterrupted) {
    // The fake holds its answer back, so the turn is still running when the interrupt arrives.
    test_support::FakeResponsesApi fake({.delay = 120s});
    auto engine = codex_engine();
    read(engine, nullptr);

    auto child = platform::system_process_runner().spawn(codex_exec(fake));
    ASSERT_TRUE(child) << child.error().message;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (fake.requests().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(fake.requests().empty()) << "Codex never asked the fake";
    ASSERT_EQ(::kill((*child)->pid(), SIGINT), 0);
    auto ended = (*child)->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "Codex did not stop on the interrupt";

    auto reply = read(engine, nullptr);
    ASSERT_EQ(reply["groups"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["groups"][0]["status"], "interrupted");
    EXPECT_EQ(reply["groups"][0]["modelCalls"], 0);
}

class ClaudeTurnMetricsPeer : public TurnMetricsPeer {
protected:
    void SetUp() override {
        binary_ = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
        if (!have(binary_, "Claude Code"))
            GTEST_SKIP() << "the Claude Code CLI is not installed";
        std::filesystem::create_directories(work_);
        std::filesystem::create_directories(config_dir_);
    }

    std::optional<std::filesystem::path> binary_;
    std::filesystem::path config_dir_ = dir_.path() / "claude-config";
};

TEST_F(ClaudeTurnMetricsPeer, ReportsAPrintModeRunOnceWithTheApisTokenCounts) {
    test_support::FakeMessagesApi fake;
    auto engine = make_engine({{"HOME", home_.string()}, {"CLAUDE_CONFIG_DIR", config_dir_.string()}});
    const json claude_only{{"providerIds", {"claude_code"}}};
    EXPECT_EQ(read(engine, claude_only)["batchId"], "");

    platform::ProcessSpec claude{
        .program = *binary_,
        .arguments = {"-p", "Say hello."},
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Pipe,
        .environment = std::map<std::string, std::string>{{"HOME", home_.string()},
                                                          {"CLAUDE_CONFIG_DIR", config_dir_.string()},
                                                          {"ANTHROPIC_BASE_URL", fake.base_url()},
                                                          {"ANTHROPIC_API_KEY", "sk-ant-loopback"},
                                                          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                          {"PATH", "/usr/bin:/bin"}},
        .working_directory = work_,
    };
    auto run = platform::system_process_runner().run(claude, platform::RunOptions{.deadline = 120s});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->status.code, 0) << run->stdout_text << run->stderr_text;

    auto reply = read(engine, claude_only);
    ASSERT_EQ(reply["groups"].size(), 1u) << reply.dump();
    const json& group = reply["groups"][0];
    const json request = json::parse(fake.requests().back().body);
    EXPECT_EQ(group["provider"], "claude_code");
    EXPECT_EQ(group["model"], request["model"]);
    EXPECT_EQ(group["configuredModel"], "unknown");
    EXPECT_EQ(group["status"], "completed");
    // Print mode writes the entrypoint "sdk-cli", which is none of the known clients.
    EXPECT_EQ(group["sessionSource"], "unknown");
    EXPECT_EQ(group["agentRole"], "primary");
    EXPECT_EQ(group["count"], 1);
    EXPECT_EQ(group["modelCalls"], 1);
    EXPECT_EQ(group["inputTokens"], 12);
    EXPECT_EQ(group["outputTokens"], 5);
    EXPECT_EQ(group["totalTokens"], 17);

    EXPECT_TRUE(ack(engine, reply["batchId"]));
    EXPECT_EQ(read(engine, claude_only)["batchId"], "");
}

}  // namespace
}  // namespace kestrelon::engine
