// The tray asks for snapshots every 30 to 60 seconds from every open page, and every answer goes
// through dispatch, the parameter reader and the record writers; these measure that road without
// any provider I/O.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/fake_provider.hpp"

using namespace kestrelon;
using nlohmann::json;

namespace {

// A provider with a full snapshot ready: two quota windows and a year of daily tokens.
std::unique_ptr<test_support::FakeProvider> static_provider(const std::string& id) {
    auto provider = std::make_unique<test_support::FakeProvider>(id);
    provider->display_name = id;
    provider->capabilities.clear();
    provider->provenance = usage::Provenance{usage::ProvenanceSource::named(usage::SourceKind::AppServer)};
    provider->quotas = std::vector<usage::QuotaWindow>{
        {"primary", "primary", "5h", 42.5, 57.5, 1'765'003'600, 300},
        {"secondary", "secondary", "Weekly", 10.0, 90.0, 1'765'600'000, 10'080}};
    usage::TokenUsage tokens{.lifetime = 1'000'000, .history = usage::AccountBucketsHistory{"2026-01-01"}};
    for (int day = 1; day <= 365; ++day)
        tokens.daily.push_back({"2026-01-" + std::to_string(day), static_cast<std::uint64_t>(day) * 1000});
    provider->token_usage = std::move(tokens);
    return provider;
}

engine::Engine make_engine() {
    usage::ProviderRegistry registry;
    for (const char* id : {"claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"})
        (void)registry.register_provider(static_provider(id));
    return engine::Engine(std::move(registry));
}

void SnapshotsRefreshAllProviders(benchmark::State& state) {
    auto engine = make_engine();
    const json params =
        json::parse(R"({"instanceId":"default","force":false,"quotaRefreshIntervalSeconds":30})");
    for (auto _ : state) {
        auto response = engine::engine_dispatch(engine, {"snapshots.refresh", params, 0});
        benchmark::DoNotOptimize(response.result->dump());
    }
}
BENCHMARK(SnapshotsRefreshAllProviders);

void HealthDispatch(benchmark::State& state) {
    auto engine = make_engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine::engine_dispatch(engine, {"health", nullptr, 0}));
}
BENCHMARK(HealthDispatch);

}  // namespace
