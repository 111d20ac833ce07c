// What the Connector runner adds to a bare child run: the Connector "version" subcommand through
// run_connector_command (the installed check, the Connector process lock, the command environment
// with its PATH, the run with its cap and drain bound, the output decoded and checked) next to the
// platform runner's bare run of the same stand-in with the same arguments and environment,
// alternating in the same run. The Codex locator answers a path it has at hand, as the desktop's
// cached discovery does. Goal: at most 1.3 times the bare run. The same pair with a Codex executable
// that needs the alias folder is printed beside it, without a goal.
//
//   kestrelon-connector-runner-bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kestrelon/integration/connector_runner.hpp"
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

constexpr double kGoalRatio = 1.3;

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-connector-runner-bench: %s\n", why.c_str());
    return 1;
}

fs::path make_codex(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrelon;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;

    char pattern[] = "/tmp/kestrelon-connector-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const RemovedFolder root{pattern};
    const auto home = root.root / "home";
    fs::create_directories(home);
    const platform::Environment environment(std::map<std::string, std::string>{
        {"HOME", home.string()}, {"TMPDIR", root.root.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});

    integration::ServiceIntegration state(
        integration::integration_paths(root.root / "app", environment), integration::StoredIntegration{},
        integration::IntegrationCredentials(std::make_shared<platform::MemoryCredentialStore>(),
                                            {.x_token = "bench/x", .device = "bench/device"}),
        platform::system_clock());
    const auto executable =
        test_support::install_connector_standin(state.paths.connector_executable.parent_path());

    const auto bare_codex = make_codex(root.root / "npm" / "bin" / "codex");
    const auto suffixed_codex = make_codex(root.root / "vendor" / "codex-x86_64-unknown-linux-musl");
    std::optional<fs::path> codex = bare_codex;
    integration::ConnectorHost host{
        .integration = state,
        .runner = platform::system_process_runner(),
        .environment = environment,
        .locate_codex = [&] { return codex; },
    };

    // The bare run gets what the runner would give the child, worked out once.
    auto prepared = integration::prepare_command_environment(executable, host);
    if (!prepared)
        return fail(prepared.error());
    auto variables = environment.variables();
    variables["PATH"] = prepared->path_value();
    const platform::ProcessSpec bare_spec{
        .program = executable,
        .arguments = {"version"},
        .stdin_mode = platform::StreamMode::Null,
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Pipe,
        .environment = variables,
        .working_directory = std::nullopt,
    };
    platform::RunOptions bare_options;
    bare_options.deadline = std::chrono::seconds(20);
    const auto bare_run = [&](int) {
        auto ran = platform::system_process_runner().run(bare_spec, bare_options);
        return ran && ran->status.code == 0 && !ran->stdout_text.empty();
    };
    const auto runner_run = [&](int) {
        auto ran =
            integration::run_connector_command(host, {"version"}, std::nullopt, std::chrono::seconds(20));
        return ran && ran->exit_code == 0 && !ran->stdout_text.empty();
    };

    const int warm_up = std::max(5, rounds / 20);
    const auto plain = interleaved_medians(rounds, warm_up, runner_run, bare_run);
    if (!plain)
        return fail("a run failed");
    codex = suffixed_codex;
    const auto aliased = interleaved_medians(rounds, warm_up, runner_run, bare_run);
    if (!aliased)
        return fail("a run with the Codex alias failed");

    const double ratio = plain->first / plain->second;
    std::printf("connector version, %d rounds (median ms)\n", rounds);
    std::printf("  run_connector_command   %8.3f\n", plain->first);
    std::printf("  bare platform run       %8.3f\n", plain->second);
    std::printf("  ratio                   %8.3f  (goal <= %.1f) %s\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "MISSED");
    std::printf("with the Codex alias folder\n");
    std::printf("  run_connector_command   %8.3f\n", aliased->first);
    std::printf("  bare platform run       %8.3f\n", aliased->second);
    std::printf("  ratio                   %8.3f\n", aliased->first / aliased->second);
    return ratio <= kGoalRatio ? 0 : 2;
}
