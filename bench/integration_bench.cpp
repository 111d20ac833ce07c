// What the integration adds to the Secret Service and the disk, in the same run and alternating:
//
//   status: the `integration_status` command through the desktop's dispatcher (arguments read, the
//           body on the worker pool, the settings copied, the X-Token read, the record built, the
//           reply posted back to the main thread) against a bare read of the same item through the
//           same store. Goal: at most 1.5 times the bare read.
//   save:   save_connection with a new X-Token (the fields checked, the settings file replaced, the
//           X-Token written, the settings taken in) against a bare write of the same item plus an
//           atomic replace of the settings file with the same bytes. Goal: at most 1.3 times.
//   report: a whole Basic collection report (the attempt stamped and saved, the X-Token read, the
//           snapshot and turn metrics built and encoded, a client built, the post, the delivery
//           recorded and saved, the status built) against a bare POST of the same bytes with the
//           same headers, through a client built with the same options, to the same loopback
//           HTTPS server. Goal: at most 1.3 times. Two more pairs are printed beside it, without a
//           goal: the clients trusting a copy of the system CA bundle with the test CA added (what
//           a real report's client reads), and plain HTTP to 127.0.0.1, where the post costs less
//           than the two saves.
//
// It talks to the real Secret Service, so it runs only inside the private session bus and keyring
// of kestrelon-platform/tests/with_session_keyring.sh (bench/integration_bench.sh starts it so), and
// never touches the user's own keyring.
//
//   kestrelon-integration-bench [status|save|report|all] [rounds]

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
#include "kestrelon/integration/basic_report.hpp"
#include "kestrelon/integration/codex_metrics.hpp"
#include "kestrelon/integration/connection.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/integration/turn_metrics.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::interleaved_medians;
using kestrelon::bench::milliseconds_of;
using kestrelon::bench::PairedMedians;
using kestrelon::bench::RemovedFolder;

namespace fs = std::filesystem;
using namespace kestrelon;
using Clock = std::chrono::steady_clock;

constexpr double kStatusGoalRatio = 1.5;
constexpr double kSaveGoalRatio = 1.3;
constexpr double kReportGoalRatio = 1.3;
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
        // No Connector is installed here: the status starts no run.
        services->connector_runner = &platform::system_process_runner();
        services->locate_codex = [] { return std::optional<fs::path>(); };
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

// What the hidden main page hands a report: five agents' snapshots with quota windows, credits and
// a week of token history, as the engine writes them.
nlohmann::json bench_usage() {
    nlohmann::json snapshots = nlohmann::json::array();
    for (const char* id : {"codex", "claude_code", "kiro", "qwenwork-cn", "workbuddy"}) {
        nlohmann::json daily = nlohmann::json::array();
        for (int day = 1; day <= 7; ++day)
            daily.push_back({{"startDate", "2026-12-1" + std::to_string(day)}, {"tokens", 100000 * day}});
        const nlohmann::json provenance{{"source", "provider_api"},
                                        {"scope", "account"},
                                        {"quality", "authoritative"},
                                        {"observedAt", 1765000000}};
        snapshots.push_back({
            {"providerId", id},
            {"instanceId", "default"},
            {"displayName", id},
            {"collectedAt", 1765000000},
            {"warnings", nlohmann::json::array()},
            {"account",
             {{"value", {{"accountId", "acct-1"}, {"accountType", "pro"}, {"planType", "pro"}}},
              {"provenance", provenance}}},
            {"quotas",
             {{"value",
               {{{"role", "primary"},
                 {"usedPercent", 12.5},
                 {"remainingPercent", 87.5},
                 {"resetsAt", 1765003600},
                 {"durationMinutes", 300}},
                {{"role", "secondary"},
                 {"usedPercent", 40},
                 {"remainingPercent", 60},
                 {"resetsAt", 1765500000},
                 {"durationMinutes", 10080}}}},
              {"provenance", provenance}}},
            {"credits",
             {{"value", {{"balance", 12.5}, {"available", true}, {"unlimited", false}}},
              {"provenance", provenance}}},
            {"tokenUsage",
             {{"value",
               {{"lifetime", 9000000},
                {"peakDaily", 700000},
                {"daily", daily},
                {"history", {{"kind", "account_buckets"}}}}},
              {"provenance", provenance}}},
            {"tokenUsageStatus", {{"available", true}, {"lastSuccessAt", 1765000000}}},
        });
    }
    return {{"snapshots", snapshots}, {"errors", nlohmann::json::array()}};
}

nlohmann::json bench_batch() {
    nlohmann::json groups = nlohmann::json::array();
    for (const char* model : {"gpt-5", "gpt-5-codex", "o4-mini"})
        groups.push_back({{"providerId", "codex"},
                          {"model", model},
                          {"turns", 3},
                          {"inputTokens", 12000},
                          {"outputTokens", 3000},
                          {"cachedInputTokens", 8000},
                          {"durationMs", 42000}});
    return {{"batchId", "{\"codex\":\"bench\"}"},
            {"windowStartedAt", 1764999000},
            {"windowEndedAt", 1765000000},
            {"groups", groups}};
}

struct ReportFigures {
    PairedMedians figures;  // the report first, the bare post second
    std::size_t body_bytes = 0;
};

std::optional<ReportFigures> report_pair(Desktop& desktop, test_support::LoopbackHttpServer& server,
                                         const std::filesystem::path& ca, int rounds) {
    integration::ServiceIntegration& state = desktop.integration();
    if (!integration::save_connection(state, server.base_url(), x_token(0), kUserId, user_name(0),
                                      std::nullopt))
        return std::nullopt;
    if (!state.with_settings([](integration::StoredIntegration& s) { s.basic_enabled = true; }))
        return std::nullopt;
    const integration::BasicReportSeams seams{
        .http_clients =
            [ca](const platform::HttpClientOptions& options) {
                platform::HttpClientOptions used = options;
                if (!ca.empty())
                    used.ca_file_override = ca;
                return platform::create_http_client(used);
            },
        .log = {},
    };
    const nlohmann::json usage = bench_usage();
    const nlohmann::json batch = bench_batch();
    const auto report = [&](int) {
        auto outcome = integration::report_basic_collection(
            state, usage, batch, integration::ReportForce::Yes, integration::FailureReporting::On, seams);
        return outcome.delivered && outcome.status.has_value();
    };
    if (!report(0) || server.requests().empty())
        return std::nullopt;
    // The bare post sends what the report sent, byte for byte, with the same headers.
    const test_support::LoopbackRequest sent = server.requests().back();
    auto headers = integration::basic_report_headers(x_token(0));
    if (!headers || sent.header("X-Token") != x_token(0))
        return std::nullopt;
    const platform::HttpRequest bare{
        .method = "POST", .url = server.base_url() + sent.target, .headers = *headers, .body = sent.body};
    const auto bare_post = [&](int) {
        auto client = seams.http_clients(integration::basic_report_client_options());
        if (!client)
            return false;
        auto response = (*client)->send(bare);
        return response && response->status == 200;
    };
    auto figures = interleaved_medians(rounds, kWarmUpRounds, report, bare_post);
    if (!figures)
        return std::nullopt;
    return ReportFigures{*figures, sent.body.size()};
}

// Where a report's time goes beyond its post: the steps it must take, each timed alone.
void report_breakdown(Desktop& desktop) {
    integration::ServiceIntegration& state = desktop.integration();
    const nlohmann::json usage = bench_usage();
    const nlohmann::json batch = bench_batch();
    const auto settings = state.copy_settings();
    if (!settings)
        return;
    constexpr int kSteps = 50;
    std::string body;
    const double build = milliseconds_of([&] {
        for (int step = 0; step < kSteps; ++step) {
            body.clear();
            integration::codex_basic_metrics(body, usage, 1, kUserId, "ada");
            integration::build_turn_metric_points(body, batch["groups"], batch, 1, kUserId, "ada");
        }
    });
    const double save = milliseconds_of([&] {
        for (int step = 0; step < kSteps; ++step)
            (void)integration::save_stored_integration(state, *settings);
    });
    const double read = milliseconds_of([&] {
        for (int step = 0; step < kSteps; ++step)
            (void)state.credentials.read_x_token();
    });
    std::printf(
        "one step alone, mean ms: metrics built and encoded %.3f, settings saved %.3f (twice a report), "
        "X-Token read %.3f (once a report, while the stamp is saved and the metrics built)\n",
        build / kSteps, save / kSteps, read / kSteps);
}

// The CA file a real report's client trusts is the system bundle; the loopback server's CA goes
// into a copy of it, so that the pair also pays for whatever reading a full bundle costs.
std::optional<fs::path> bundle_with(const fs::path& folder, const fs::path& test_ca) {
    constexpr std::size_t kLargestBundle = 16 << 20;
    auto system = platform::read_bounded("/etc/ssl/certs/ca-certificates.crt", kLargestBundle);
    auto ours = platform::read_bounded(test_ca, kLargestBundle);
    if (!system || !ours)
        return std::nullopt;
    const fs::path bundle = folder / "ca-bundle.pem";
    if (!platform::replace_file_atomically(bundle, *system + "\n" + *ours,
                                           fs::perms::owner_read | fs::perms::owner_write))
        return std::nullopt;
    return bundle;
}

int report_bench(Desktop& desktop, int rounds) {
    const auto ok = [](const test_support::LoopbackRequest&) {
        return test_support::LoopbackResponse{.status = 200};
    };
    test_support::LoopbackHttpServer https(ok, test_support::LoopbackTransport::Https);
    auto secure = report_pair(desktop, https, https.ca_file(), rounds);
    if (!secure)
        return fail("a report or a bare post over HTTPS failed");
    const auto bundle = bundle_with(desktop.integration().paths.state_path.parent_path(), https.ca_file());
    if (!bundle)
        return fail("the system CA bundle could not be copied");
    auto bundled = report_pair(desktop, https, *bundle, rounds);
    if (!bundled)
        return fail("a report or a bare post over HTTPS with the full CA bundle failed");
    test_support::LoopbackHttpServer http(ok, test_support::LoopbackTransport::Http);
    auto plain = report_pair(desktop, http, {}, rounds);
    if (!plain)
        return fail("a report or a bare post over HTTP failed");

    std::printf("report: %d rounds, interleaved, after %d warm-up rounds; body of %zu bytes\n", rounds,
                kWarmUpRounds, secure->body_bytes);
    std::printf("%-52s %10s\n", "five agents' snapshots and three turn groups", "median ms");
    std::printf("%-52s %10.3f\n", "bare POST of the same bytes, loopback HTTPS", secure->figures.second);
    std::printf("%-52s %10.3f\n", "report_basic_collection, loopback HTTPS", secure->figures.first);
    std::printf("%-52s %10.3f\n", "bare POST, HTTPS trusting the system bundle too", bundled->figures.second);
    std::printf("%-52s %10.3f\n", "report, HTTPS trusting the system bundle too", bundled->figures.first);
    std::printf("%-52s %10.3f\n", "bare POST of the same bytes, loopback HTTP", plain->figures.second);
    std::printf("%-52s %10.3f\n", "report_basic_collection, loopback HTTP", plain->figures.first);
    report_breakdown(desktop);
    std::printf("report over plain HTTP / bare post: %.2fx (no goal)\n",
                plain->figures.first / plain->figures.second);
    std::printf("report trusting the system bundle too / bare post: %.2fx (no goal)\n",
                bundled->figures.first / bundled->figures.second);
    const double ratio = secure->figures.first / secure->figures.second;
    std::printf("report_basic_collection / bare post: %.2fx (goal <= %.1fx: %s)\n", ratio, kReportGoalRatio,
                verdict(ratio <= kReportGoalRatio));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    if (which != "status" && which != "save" && which != "report" && which != "all")
        return fail("usage: kestrelon-integration-bench [status|save|report|all] [rounds]");
    // The program's own item names would otherwise land in the user's keyring.
    if (std::getenv("KESTRELON_PRIVATE_KEYRING") == nullptr)
        return fail("run it through bench/integration_bench.sh, in a private keyring");

    char pattern[] = "/tmp/kestrelon-integration-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const RemovedFolder root{pattern};
    Desktop desktop(root.root);
    if (which == "status" || which == "all") {
        if (int failed = status_bench(desktop, rounds))
            return failed;
    }
    if (which == "save" || which == "all") {
        if (int failed = save_bench(desktop, rounds))
            return failed;
    }
    if (which == "report" || which == "all") {
        if (int failed = report_bench(desktop, rounds))
            return failed;
    }
    return 0;
}
