// The tray asks for snapshots every 30 to 60 seconds from every open page, and every answer goes
// through dispatch, the parameter reader and the record writers; these measure that road without
// any provider I/O.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kestrelon/engine/engine.hpp"

using namespace kestrelon;
using nlohmann::json;

namespace {

class StaticProvider final : public usage::UsageProvider {
public:
    explicit StaticProvider(std::string id) : id_(std::move(id)) {
        snapshot_.provider_id = id_;
        snapshot_.instance_id = "default";
        snapshot_.display_name = id_;
        snapshot_.collected_at = 1'765'000'000;
        usage::Provenance provenance{usage::ProvenanceSource::named(usage::SourceKind::AppServer)};
        snapshot_.quotas = usage::ObservedValue<std::vector<usage::QuotaWindow>>{
            {{"primary", "primary", "5h", 42.5, 57.5, 1'765'003'600, 300},
             {"secondary", "secondary", "Weekly", 10.0, 90.0, 1'765'600'000, 10'080}},
            provenance};
        usage::TokenUsage tokens{.lifetime = 1'000'000,
                                 .history = usage::AccountBucketsHistory{"2026-01-01"}};
        for (int day = 1; day <= 365; ++day)
            tokens.daily.push_back(
                {"2026-01-" + std::to_string(day), static_cast<std::uint64_t>(day) * 1000});
        snapshot_.token_usage = usage::ObservedValue<usage::TokenUsage>{std::move(tokens), provenance};
    }

    usage::ProviderDescriptor descriptor() override {
        return {id_, id_, {}, {{"default", "Default", {}, true}}, true};
    }
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string&) override { return snapshot_; }

private:
    std::string id_;
    usage::ProviderSnapshot snapshot_;
};

engine::Engine make_engine() {
    usage::ProviderRegistry registry;
    for (const char* id : {"claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"})
        (void)registry.register_provider(std::make_unique<StaticProvider>(id));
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
