// What a forced Codex refresh costs next to the least any refresh must pay, against the real npm
// Codex CLI. Each iteration times both, one right after the other on a newly built engine, so that
// the noise of a shared machine hits them alike:
//   - a bare app-server round trip: start the app-server, initialize, read the rate limits;
//   - a forced "snapshots.refresh" of Codex through the fresh engine (built untimed, as the desktop
//     builds it at launch), which starts its own app-server and runs the whole collection (cold);
//   - a second forced refresh on the same engine right after it, on the app-server the first one
//     left running (warm).
// The Codex CLI is signed in with a made-up ChatGPT token and talks to a loopback stand-in of the
// ChatGPT backend, which also answers the provider's own profile and plan requests; nothing leaves
// the machine. The figures are the counters "bare_ms", "refresh_ms", "ratio" (cold refresh over
// bare), "warm_ms" and "warm_ratio" (warm refresh over bare) of the median row.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAccountId = "acct-bench";
constexpr std::string_view kUserId = "user-bench";

std::string unsigned_token() {
    const json header{{"alg", "none"}, {"typ", "JWT"}};
    const json claims{
        {"sub", kUserId},
        {"email", "bench@example.invalid"},
        {"exp", 4'102'444'800},
        {"https://api.openai.com/auth",
         {{"chatgpt_account_id", kAccountId}, {"chatgpt_user_id", kUserId}, {"chatgpt_plan_type", "plus"}}}};
    return test_support::base64url_encode(header.dump()) + "." +
           test_support::base64url_encode(claims.dump()) + ".signature";
}

test_support::LoopbackResponse json_response(const json& body) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// The ChatGPT backend as both the Codex CLI and the provider ask it: the usage service (rate
// limits for the CLI, the plan for the provider) and the profile statistics (the CLI's
// "account/usage/read"). Everything else the CLI asks for is not found.
test_support::LoopbackResponse backend(const test_support::LoopbackRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == codex::kPlanUsagePath) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto window = [now](int used_percent, int length_seconds, int reset_after_seconds) {
            return json{{"used_percent", used_percent},
                        {"limit_window_seconds", length_seconds},
                        {"reset_after_seconds", reset_after_seconds},
                        {"reset_at", now + reset_after_seconds}};
        };
        return json_response({{"plan_type", "plus"},
                              {"rate_limit",
                               {{"allowed", true},
                                {"limit_reached", false},
                                {"primary_window", window(12, 18'000, 3'600)},
                                {"secondary_window", window(30, 604'800, 86'400)}}}});
    }
    if (path == codex::kProfileServicePath)
        return json_response(
            {{"stats",
              {{"daily_usage_buckets", json::array({{{"start_date", "2026-01-04"}, {"tokens", 900}}})},
               {"lifetime_tokens", 4000},
               {"peak_daily_tokens", 900}}}});
    return {.status = 404};
}

// A signed-in Codex home whose backend is the loopback server, and the process variables that make
// every app-server child use it (the children inherit this process's environment).
class CodexPeers {
public:
    CodexPeers()
        : binary_(test_support::npm_codex_binary(KESTRELON_BENCH_NPM_PREFIX)),
          server_(backend),
          codex_home_(home_.path() / "codex-home") {
        std::filesystem::create_directories(codex_home_);
        const std::string token = unsigned_token();
        json auth{{"OPENAI_API_KEY", nullptr},
                  {"tokens",
                   {{"id_token", token},
                    {"access_token", token},
                    {"refresh_token", "bench-refresh-token"},
                    {"account_id", kAccountId}}},
                  {"last_refresh", "2099-01-01T00:00:00Z"}};
        home_.write("codex-home/auth.json", auth.dump());
        home_.write("codex-home/config.toml",
                    "chatgpt_base_url = \"" + server_.base_url() + "/backend-api/\"\n");
    }

    const std::optional<std::filesystem::path>& binary() const { return binary_; }

    // An engine with the Codex provider as the desktop builds it on this machine: the real PATH (npm
    // included), Codex found through CODEX_BINARY, the profile service pointed at the loopback
    // server.
    engine::Engine fresh_engine() const {
        const char* path = std::getenv("PATH");
        codex::ProfileServiceOptions options;
        options.origin_override = server_.base_url();
        auto provider = engine::CodexProvider::create(
            {.environment = platform::Environment({{"CODEX_BINARY", binary_->string()},
                                                   {"CODEX_HOME", codex_home_.string()},
                                                   {"HOME", home_.path().string()},
                                                   {"PATH", path != nullptr ? path : ""}}),
             .runner = platform::system_process_runner(),
             .clock = platform::system_clock(),
             .profile_service = codex::ProfileServiceClient::create(std::move(options)).value()});
        usage::ProviderRegistry registry;
        (void)registry.register_provider(std::move(provider).value());
        return engine::Engine(std::move(registry));
    }

private:
    std::optional<std::filesystem::path> binary_;
    test_support::TempDir home_;
    test_support::LoopbackHttpServer server_;
    std::filesystem::path codex_home_;
    test_support::ScopedVariable process_home_{"HOME", home_.path().string()};
    test_support::ScopedVariable process_codex_home_{"CODEX_HOME", codex_home_.string()};
    test_support::ScopedVariable api_key_{"OPENAI_API_KEY", std::nullopt};
    test_support::ScopedVariable codex_api_key_{"CODEX_API_KEY", std::nullopt};
};

// Why the refresh's answer is not a clean Codex snapshot, so that a broken setup cannot pass for a
// fast refresh.
std::optional<std::string> refresh_problem(const engine::EngineResponse& response) {
    if (response.error)
        return "the refresh failed: " + response.error->message;
    const json& snapshots = response.result->at("snapshots");
    if (snapshots.size() != 1 || snapshots[0].contains("warnings") || !snapshots[0].contains("quotas") ||
        !snapshots[0].contains("tokenUsage"))
        return "the refresh did not collect everything: " + response.result->dump();
    return std::nullopt;
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One bare round trip: start, initialize, rate limits, in milliseconds, or why it failed.
std::expected<double, std::string> bare_round_trip(const std::filesystem::path& binary) {
    const auto start = Clock::now();
    auto client = codex::start_app_server(codex::CodexCandidate{binary}, platform::system_process_runner());
    if (!client)
        return std::unexpected(codex::app_server_error_text(client.error()));
    auto limits = codex::app_server_request(**client, "account/rateLimits/read", nullptr);
    if (!limits)
        return std::unexpected(codex::app_server_error_text(limits.error()));
    return milliseconds_since(start);
}

// One forced refresh of Codex on the engine, in milliseconds, or why it failed.
std::expected<double, std::string> forced_refresh(engine::Engine& engine) {
    const json params{{"providerIds", {"codex"}}, {"instanceId", "default"}, {"force", true}};
    const auto start = Clock::now();
    auto response = engine::engine_dispatch(engine, {"snapshots.refresh", params, 1});
    const double elapsed = milliseconds_since(start);
    if (auto problem = refresh_problem(response))
        return std::unexpected(*problem);
    return elapsed;
}

void CodexForcedRefreshOverBareRoundTrip(benchmark::State& state) {
    CodexPeers peers;
    if (!peers.binary()) {
        state.SkipWithError("the Codex CLI is not installed under " KESTRELON_BENCH_NPM_PREFIX);
        return;
    }
    // The first app-server in a new Codex home sets the home up, which takes far longer than any
    // later start; a user's home has long been set up, so that start is not measured.
    if (auto warm = bare_round_trip(*peers.binary()); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    double bare_total = 0;
    double refresh_total = 0;
    double ratio_total = 0;
    double warm_total = 0;
    double warm_ratio_total = 0;
    bool bare_first = true;
    for (auto _ : state) {
        // The engine is built before either is timed, so its descriptor probe precedes both; which
        // of the two goes first alternates, so neither always meets what the other leaves behind.
        state.PauseTiming();
        auto engine = std::make_unique<engine::Engine>(peers.fresh_engine());
        state.ResumeTiming();
        std::expected<double, std::string> bare;
        std::expected<double, std::string> refresh;
        std::expected<double, std::string> warm;
        if (bare_first) {
            bare = bare_round_trip(*peers.binary());
            refresh = forced_refresh(*engine);
            warm = forced_refresh(*engine);
        } else {
            refresh = forced_refresh(*engine);
            warm = forced_refresh(*engine);
            bare = bare_round_trip(*peers.binary());
        }
        bare_first = !bare_first;
        state.PauseTiming();
        engine.reset();
        if (!bare || !refresh || !warm) {
            state.SkipWithError((!bare ? bare.error() : !refresh ? refresh.error() : warm.error()).c_str());
            break;
        }
        bare_total += *bare;
        refresh_total += *refresh;
        ratio_total += *refresh / *bare;
        warm_total += *warm;
        warm_ratio_total += *warm / *bare;
        state.ResumeTiming();
    }
    const auto iterations = static_cast<double>(state.iterations());
    if (iterations > 0) {
        state.counters["bare_ms"] = bare_total / iterations;
        state.counters["refresh_ms"] = refresh_total / iterations;
        state.counters["ratio"] = ratio_total / iterations;
        state.counters["warm_ms"] = warm_total / iterations;
        state.counters["warm_ratio"] = warm_ratio_total / iterations;
    }
}
BENCHMARK(CodexForcedRefreshOverBareRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
