// What a status refresh costs when the Connector is installed and all five agents are selected for
// Enhanced collection, against five bare runs of the same Connector (the stand-in of the tests),
// in the same run and alternating:
//
//   cold:   refresh_integration_status with the agent status cache dropped first, so each agent's
//           "status" runs through the Connector runner (its lock, its PATH, its output reading)
//           and its answer is read. Goal: at most 1.5 times the five bare runs.
//   cached: the same refresh within the cache's minute, answered without starting the Connector.
//           Goal: at most 0.1 times the five bare runs.
//
// The bare runs start the stand-in with "status <agent>" through the process runner with both
// streams piped and nothing else: no lock, no PATH of our own, no parsing.
//
//   kestrelon-connector-status-bench [rounds]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/connector_standin.hpp"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::interleaved_medians;
using kestrelon::bench::RemovedFolder;

namespace fs = std::filesystem;
using namespace kestrelon;

constexpr double kColdGoalRatio = 1.5;
constexpr double kCachedGoalRatio = 0.1;
constexpr int kWarmUpRounds = 5;

const std::vector<std::string> kAgents = {"claude", "codex", "kiro", "qwenwork-cn", "workbuddy"};

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-connector-status-bench: %s\n", why.c_str());
    return 1;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    char pattern[] = "/tmp/kestrelon-connector-status-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const RemovedFolder root{pattern};
    const fs::path home = root.root / "home";
    fs::create_directories(home / ".qor-agent-connector");
    fs::create_directories(root.root / "tmp");
    const std::map<std::string, std::string> variables{
        {"HOME", home.string()}, {"TMPDIR", (root.root / "tmp").string()}, {"PATH", "/usr/bin:/bin"}};
    const platform::Environment environment(variables);

    nlohmann::json plugins = nlohmann::json::object();
    for (const std::string& agent : kAgents)
        plugins[agent] = {{"enabled", true}};
    std::ofstream(home / ".qor-agent-connector" / "standin-state.json")
        << nlohmann::json{{"plugins", plugins}}.dump();

    auto store = std::make_shared<platform::MemoryCredentialStore>();
    if (!store->set("id/x", "kxtok_bench"))
        return fail("cannot store the X-Token");
    integration::StoredIntegration settings{.endpoint = "https://collector.example", .user_name = "ada"};
    settings.enhanced_provider_ids = {"claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"};
    settings.enhanced_provider_selection_initialized = true;
    integration::ServiceIntegration state(
        integration::integration_paths(root.root / "app", environment), settings,
        integration::IntegrationCredentials(store, {.x_token = "id/x", .device = "id/d"}),
        platform::system_clock());
    const fs::path connector =
        test_support::install_connector_standin(state.paths.connector_executable.parent_path());
    integration::ConnectorHost host{.integration = state,
                                    .runner = platform::system_process_runner(),
                                    .environment = environment,
                                    .locate_codex = [] { return std::optional<fs::path>(); }};

    const auto refresh = [&](bool cold) {
        if (cold)
            state.agent_status_cache().drop();
        auto status = integration::refresh_integration_status(host);
        return status && status->enhanced_state == "active";
    };
    const auto bare_runs = [&](int) {
        for (const std::string& agent : kAgents) {
            platform::ProcessSpec process{.program = connector,
                                       .arguments = {"status", agent},
                                       .stdin_mode = platform::StreamMode::Null,
                                       .stdout_mode = platform::StreamMode::Pipe,
                                       .stderr_mode = platform::StreamMode::Pipe,
                                       .environment = variables,
                                       .working_directory = std::nullopt};
            auto run = platform::system_process_runner().run(process, platform::RunOptions{});
            if (!run || run->status.code != 0)
                return false;
        }
        return true;
    };

    const auto cold = interleaved_medians(
        rounds, kWarmUpRounds, [&](int) { return refresh(true); }, bare_runs);
    if (!cold)
        return fail("a cold refresh or a bare run failed");
    const auto cached = interleaved_medians(
        rounds, kWarmUpRounds, [&](int) { return refresh(false); }, bare_runs);
    if (!cached)
        return fail("a cached refresh or a bare run failed");

    std::printf("connector status: %d rounds, interleaved, after %d warm-up rounds, five Enhanced agents\n",
                rounds, kWarmUpRounds);
    std::printf("%-52s %10s\n", "", "median ms");
    std::printf("%-52s %10.3f\n", "five bare runs of the Connector", cold->second);
    std::printf("%-52s %10.3f\n", "status refresh, cache dropped", cold->first);
    std::printf("%-52s %10.3f\n", "status refresh within the minute", cached->first);
    const double cold_ratio = cold->first / cold->second;
    const double cached_ratio = cached->first / cached->second;
    std::printf("cold refresh / bare runs: %.2fx (goal <= %.1fx: %s)\n", cold_ratio, kColdGoalRatio,
                verdict(cold_ratio <= kColdGoalRatio));
    std::printf("cached refresh / bare runs: %.3fx (goal <= %.1fx: %s)\n", cached_ratio, kCachedGoalRatio,
                verdict(cached_ratio <= kCachedGoalRatio));
    return 0;
}
