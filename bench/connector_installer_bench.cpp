// The Connector installer's last steps against the command-line tools, in one run: a 1 MiB
// install.sh signed by a throwaway key, then in turn
//   ours:      write_verified_installer (private folder, file, minisign check) and the script run
//              through run_connector with "Y\r\n" on standard input
//   reference: minisign -Vq of the same file and sh of it, through the same process runner
// for many rounds (first argument, default 41), printing each one's median and the ratio. Goal:
// ours at most 1.3 times the reference.
//
//   kestrelon-connector-installer-bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_timing.hpp"
#include "kestrelon/integration/connector_installer.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon;
using namespace kestrelon::integration;

// About 1 MiB of comment lines that sh must read through, then what an installer does last.
std::string one_mebibyte_script() {
    std::string script = "#!/bin/sh\nset -eu\nIFS= read -r answer\n";
    const std::string line = "# " + std::string(76, '-') + "\n";
    while (script.size() + line.size() < kLargestConnectorInstaller - 64)
        script += line;
    return script + "echo \"installed into ${KESTRELON_INSTALL_DIR:-the current folder}\"\n";
}

bool run_reference(platform::ProcessRunner& runner, const std::vector<std::string>& command) {
    platform::ProcessSpec process{.program = command.front(),
                               .arguments = {command.begin() + 1, command.end()},
                               .stdin_mode = platform::StreamMode::Pipe,
                               .stdout_mode = platform::StreamMode::Pipe,
                               .stderr_mode = platform::StreamMode::Pipe};
    auto done = runner.run(process, {.deadline = std::chrono::seconds(60), .stdin_text = std::string("Y\r\n")});
    if (done && done->status.code == 0)
        return true;
    std::fprintf(stderr, "reference %s: %s\n", command.front().c_str(),
                 done ? done->stderr_text.c_str() : done.error().message.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    test_support::TempDir work;
    const auto keys = app_update::testing::MinisignKeyPair::generate(work.path(), "bench");
    const std::string script = one_mebibyte_script();
    const fs::path reference_file = work.write("reference/install.sh", script);
    keys.sign(reference_file);
    const std::string signature = app_update::testing::read_file(reference_file.string() + ".minisig");
    const std::string public_key = keys.public_base64();
    const fs::path temporary = work.path() / "tmp";
    fs::create_directories(temporary);

    ServiceIntegration integration(
        integration_paths(work.path() / "app", platform::Environment(std::map<std::string, std::string>{
                                                   {"HOME", work.path().string()}})),
        StoredIntegration{}, IntegrationCredentials(std::make_shared<platform::MemoryCredentialStore>(), {}),
        platform::system_clock());
    ConnectorHost host{.integration = integration,
                       .runner = platform::system_process_runner(),
                       .environment = platform::Environment::from_process(),
                       .locate_codex = [] { return std::optional<fs::path>(); }};
    const fs::path install_dir = integration.paths.connector_executable.parent_path();
    fs::create_directories(install_dir);

    const auto ours = [&](int) {
        auto file = write_verified_installer(script, signature, public_key, temporary);
        if (!file) {
            std::fprintf(stderr, "ours: %s\n", file.error().c_str());
            return false;
        }
        const auto command = connector_shell_update_command("1.5.0", file->path(), install_dir,
                                                            "https://downloads.invalid/qor-agent-connector");
        auto output = run_connector_installer(host, command);
        if (!output || output->exit_code != 0) {
            std::fprintf(stderr, "ours: %s\n", output ? output->stderr_text.c_str() : output.error().c_str());
            return false;
        }
        return true;
    };
    auto& runner = platform::system_process_runner();
    const auto reference = [&](int) {
        return run_reference(runner, {"/usr/bin/minisign", "-Vq", "-p", keys.public_file.string(), "-m",
                                      reference_file.string()}) &&
               run_reference(runner, {"/bin/sh", reference_file.string()});
    };
    const auto medians = bench::interleaved_medians(rounds, 3, ours, reference);
    if (!medians) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    std::printf("script_bytes=%zu rounds=%d\n", script.size(), rounds);
    std::printf("ours_ms=%.3f reference_ms=%.3f ratio=%.2f (goal <= 1.3)\n", medians->first, medians->second,
                medians->first / medians->second);
    return 0;
}
