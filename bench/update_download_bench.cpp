// A release package of 50 MiB (KESTRELON_BENCH_PACKAGE_MIB) downloaded from a loopback HTTPS server
// through the updater, verified, unpacked and installed into a temporary install root. The install
// runs in a child process whose peak resident set (VmHWM) is reset before it starts, so the figure is
// what the install itself adds. Goal: peak RSS growth under 8 MiB (the package is never whole in
// memory).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "kestrelon/app_update/install_layout.hpp"
#include "kestrelon/app_update/updater.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"
#include "test_package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon;
namespace aut = app_update::testing;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
    }
    return -1;
}

class NoEvents final : public app_update::EventSink {
public:
    void send(const std::string&, const nlohmann::ordered_json&) override { ++count; }
    std::size_t count = 0;
};

}  // namespace

int main() {
    const char* size_text = std::getenv("KESTRELON_BENCH_PACKAGE_MIB");
    const std::size_t mib = size_text ? std::strtoul(size_text, nullptr, 10) : 50;
    test_support::TempDir dir;

    // Random bytes do not compress, so the package is as large as asked.
    std::string bulk(mib * 1024 * 1024, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bulk.size(); i += 8) {
        const auto value = random();
        std::memcpy(bulk.data() + i, &value, 8);
    }
    const fs::path package = dir.path() / "kestrelon-0.1.30.tar.gz";
    aut::write_tar_gz(package,
                      {{"bin/", "", aut::PackageEntry::Kind::Folder, 0755},
                       {"bin/kestrelon", "#!/bin/sh\necho 0.1.30\n", aut::PackageEntry::Kind::File, 0755},
                       {"share/kestrelon/resources.bin", bulk}});
    bulk.clear();
    bulk.shrink_to_fit();
    const auto key = aut::MinisignKeyPair::generate(dir.path(), "release");
    const std::string signature = key.sign(package);
    const std::string bytes = aut::read_file_whole(package);
    const std::string sha256 = aut::sha256_hex(bytes);

    const fs::path root = dir.path() / "kestrelon";
    const fs::path running = root / "versions" / "0.1.29" / "bin" / "kestrelon";
    fs::create_directories(running.parent_path());
    (void)platform::replace_file_atomically(running, "#!/bin/sh\necho 0.1.29\n", fs::perms(0755));
    fs::create_directory_symlink("versions/0.1.29", root / "current");

    std::string base;
    test_support::LoopbackHttpServer server(
        [&](const test_support::LoopbackRequest& request) {
            const std::string url = base + "/kestrelon-0.1.30.tar.gz";
            const std::string platform_key = app_update::running_platform_key();
            if (request.target == "/latest.json")
                return test_support::LoopbackResponse{
                    .status = 200,
                    .body = R"({"schemaVersion":1,"version":"0.1.30","buildNumber":"1","artifacts":{")" +
                            platform_key + R"(":{"url":")" + url + R"(","sha256":")" + sha256 +
                            R"(","format":"tar.gz"}},"platforms":{")" + platform_key + R"(":{"url":")" + url +
                            R"(","signature":")" + signature + R"("}}})"};
            return test_support::LoopbackResponse{.status = 200, .body = bytes};
        },
        test_support::LoopbackTransport::Https);
    base = server.base_url();

    const pid_t child = ::fork();
    if (child == 0) {
        test_support::FakeClock clock;
        NoEvents events;
        app_update::AppUpdateManager manager("0.1.29");
        (void)manager.with_record([](app_update::AppUpdateRecord& record) {
            record.status.state = app_update::AppUpdateState::UpdateAvailable;
        });
        const app_update::UpdateCheckContext check{.manifest_url = base + "/latest.json",
                                                   .platform_key = app_update::running_platform_key(),
                                                   .http = platform::create_http_client,
                                                   .ca_file = server.ca_file(),
                                                   .clock = clock,
                                                   .events = events};
        const app_update::UpdaterSettings settings{.public_key = key.public_base64(),
                                                   .install_root = root,
                                                   .running_executable = running,
                                                   .runner = &platform::system_process_runner()};
        // Resets the peak resident set to what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        const auto installed = app_update::install_app_update(manager, check, settings);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long after = status_kib("VmHWM:");
        if (!installed) {
            std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
            ::_exit(1);
        }
        std::printf(
            "package_MiB=%zu install_s=%.2f progress_events=%zu peak_rss_growth_MiB=%.2f (goal < 8)\n", mib,
            seconds, events.count, static_cast<double>(after - before) / 1024.0);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
