// What the integration adds to the Secret Service and the disk, in the same run and alternating:
//
//   status: the `integration_status` command through the desktop's dispatcher (arguments read, the
//           body on the worker pool, the settings copied, the X-Token read, the record built, the
//           reply posted back to the main thread) against a bare read of the same item through the
//           same store. Goal: at most 1.5 times the bare read.
//   save:   save_connection with a new X-Token (the fields checked, the settings file replaced, the
//           X-Token written, the settings taken in) against a bare write of the same item plus an
//           atomic replace of the settings file with the same bytes. Goal: at most 1.3 times.
//
// It talks to the real Secret Service, so it runs only inside the private session bus and keyring
// of kestrelon-platform/tests/with_session_keyring.sh (bench/integration_bench.sh starts it so), and
// never touches the user's own keyring.
//
//   kestrelon-integration-bench [status|save|both] [rounds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/brand_profile.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/integration/connection.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/files.hpp"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::interleaved_medians;
using kestrelon::bench::RemovedFolder;

namespace fs = std::filesystem;
using namespace kestrelon;
using Clock = std::chrono::steady_clock;

constexpr double kStatusGoalRatio = 1.5;
constexpr double kSaveGoalRatio = 1.3;
constexpr int kWarmUpRounds = 10;

constexpr std::string_view kEndpoint = "https://collector.example.test/otlp";
constexpr std::string_view kUserId = "u-4711";

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-integration-bench: %s\n", why.c_str());
    return 1;
}

// Two X-Tokens of the length the platform issues, so that every save changes the item.
std::string x_token(int round) {
    return std::string(integration::kXTokenPrefix) + std::string(58, round % 2 == 0 ? 'a' : 'b');
}

std::string user_name(int round) {
    return round % 2 == 0 ? "Ada Lovelace" : "Grace Hopper";
}

// The desktop as start-up builds it for the integration commands: the services with the
// integration state over the real Secret Service, under the program's own item names, and the
// dispatcher the pages call. The toolkit is the core tests' stand-in, whose posted replies the
// bench's "main thread" runs as soon as they arrive.
struct Desktop {
    desktop::testing::FakeShellHost host;
    std::shared_ptr<desktop::DesktopServices> services;
    std::unique_ptr<desktop::CommandDispatcher> dispatcher;

    explicit Desktop(const fs::path& root) {
        const fs::path app_folder = root / "app";
        fs::create_directories(app_folder);
        std::shared_ptr<platform::CredentialStore> store(
            platform::create_secret_service_store(desktop::kShellIdentifier, desktop::kProductName));
        services = std::shared_ptr<desktop::DesktopServices>(new desktop::DesktopServices{
            .host = host,
            .clock = platform::system_clock(),
            .credentials = store,
        });
        services->integration = std::make_shared<integration::ServiceIntegration>(
            integration::integration_paths(
                app_folder, platform::Environment(
                                std::map<std::string, std::string>{{"HOME", (root / "home").string()}})),
            integration::StoredIntegration{},
            integration::IntegrationCredentials(store, {.x_token = desktop::x_token_credential_target(),
                                                        .device = desktop::device_credential_target()}),
            platform::system_clock());
        dispatcher = std::make_unique<desktop::CommandDispatcher>(services);
    }

    integration::ServiceIntegration& integration() { return *services->integration; }

    // One page call, answered on this thread as the event loop would answer it.
    std::optional<desktop::CommandReply> call(std::string_view name, nlohmann::json args) {
        std::optional<desktop::CommandReply> reply;
        std::atomic<bool> answered = false;
        dispatcher->dispatch(desktop::kSettingsWindow, name, std::move(args),
                             [&](desktop::CommandReply answer) {
                                 reply = std::move(answer);
                                 answered = true;
                             });
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!answered && Clock::now() < deadline) {
            if (host.run_posted() == 0)
                std::this_thread::yield();
        }
        return reply;
    }
};

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

int status_bench(Desktop& desktop, int rounds) {
    integration::ServiceIntegration& state = desktop.integration();
    if (auto saved =
            integration::save_connection(state, kEndpoint, x_token(0), kUserId, user_name(0), std::nullopt);
        !saved)
        return fail("the connection could not be saved: " + saved.error());
    platform::CredentialStore& store = state.credentials.store();
    const std::string& target = state.credentials.targets().x_token;

    const auto command = [&](int) {
        auto reply = desktop.call("integration_status", nlohmann::json::object());
        return reply && reply->ok && reply->value["configured"] == true;
    };
    const auto bare_read = [&](int) {
        auto read = store.get(target);
        return read && *read && **read == x_token(0);
    };
    auto figures = interleaved_medians(rounds, kWarmUpRounds, command, bare_read);
    if (!figures)
        return fail("a status or a read of the X-Token failed");

    std::printf("status: %d rounds, interleaved, after %d warm-up rounds\n", rounds, kWarmUpRounds);
    std::printf("%-52s %10s\n", "status of a saved connection", "median ms");
    std::printf("%-52s %10.3f\n", "bare Secret Service read of the X-Token", figures->second);
    std::printf("%-52s %10.3f\n", "integration_status through the dispatcher", figures->first);
    const double ratio = figures->first / figures->second;
    std::printf("integration_status / bare read: %.2fx (goal <= %.1fx: %s)\n", ratio, kStatusGoalRatio,
                verdict(ratio <= kStatusGoalRatio));
    return 0;
}

int save_bench(Desktop& desktop, int rounds) {
    integration::ServiceIntegration& state = desktop.integration();
    platform::CredentialStore& store = state.credentials.store();
    const std::string& target = state.credentials.targets().x_token;
    const fs::path& settings_path = state.paths.state_path;

    // The bytes each round's save writes, to be written by the bare replace of the same round.
    std::vector<std::string> settings_bytes;
    for (int round = 0; round < 2; ++round) {
        if (auto saved = integration::save_connection(state, kEndpoint, x_token(round), kUserId,
                                                      user_name(round), std::nullopt);
            !saved)
            return fail("the connection could not be saved: " + saved.error());
        auto written = platform::read_bounded(settings_path, 1 << 20);
        if (!written)
            return fail(written.error().message);
        settings_bytes.push_back(std::move(*written));
    }

    const auto save = [&](int round) {
        return integration::save_connection(state, kEndpoint, x_token(round), kUserId, user_name(round),
                                            std::nullopt)
            .has_value();
    };
    const auto bare_write = [&](int round) {
        return store.set(target, x_token(round)).has_value() &&
               platform::replace_file_atomically(settings_path, settings_bytes[round % 2],
                                                 fs::perms::owner_read | fs::perms::owner_write)
                   .has_value();
    };
    auto figures = interleaved_medians(rounds, kWarmUpRounds, save, bare_write);
    if (!figures)
        return fail("a save, a write of the X-Token or a replace failed");
    auto last = platform::read_bounded(settings_path, 1 << 20);
    auto token = store.get(target);
    const int last_round = rounds + kWarmUpRounds - 1;
    if (!last || *last != settings_bytes[last_round % 2] || !token || *token != x_token(last_round))
        return fail("the saved connection is not the last one written");

    std::printf("save: %d rounds, interleaved, after %d warm-up rounds; settings file of %zu bytes\n", rounds,
                kWarmUpRounds, settings_bytes[0].size());
    std::printf("%-52s %10s\n", "a new X-Token and user name", "median ms");
    std::printf("%-52s %10.3f\n", "bare Secret Service write + atomic replace", figures->second);
    std::printf("%-52s %10.3f\n", "save_connection", figures->first);
    const double ratio = figures->first / figures->second;
    std::printf("save_connection / bare write + replace: %.2fx (goal <= %.1fx: %s)\n", ratio, kSaveGoalRatio,
                verdict(ratio <= kSaveGoalRatio));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    if (which != "status" && which != "save" && which != "both")
        return fail("usage: kestrelon-integration-bench [status|save|both] [rounds]");
    // The program's own item names would otherwise land in the user's keyring.
    if (std::getenv("KESTRELON_PRIVATE_KEYRING") == nullptr)
        return fail("run it through bench/integration_bench.sh, in a private keyring");

    char pattern[] = "/tmp/kestrelon-integration-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const RemovedFolder root{pattern};
    Desktop desktop(root.root);
    if (which != "save") {
        if (int failed = status_bench(desktop, rounds))
            return failed;
    }
    if (which != "status") {
        if (int failed = save_bench(desktop, rounds))
            return failed;
    }
    return 0;
}
