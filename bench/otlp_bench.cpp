// The Basic collection request body, written by our hand encoder, against libprotobuf serialising
// the same message, in the same run and alternating. Both start from the same parsed JSON (the
// engine's snapshots result and a turn-metrics batch) and read it with the same code, so what is
// compared is the encoding: ours writes one buffer with every length worked out first, the
// reference builds the generated messages and serialises them.
//
//   5 snapshots and 200 turn groups:      ours at most 1.1 times libprotobuf
//   50 snapshots and 2,000 turn groups:   ours at most 11 times our own 5 and 200
//
// Before timing, the reference parses our bytes and must find the message it built itself.
//
//   kestrelon-otlp-bench [rounds]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "kestrelon/integration/codex_metrics.hpp"
#include "kestrelon/integration/otlp_encoding.hpp"
#include "kestrelon/integration/provider_metrics.hpp"
#include "kestrelon/integration/turn_metrics.hpp"
#include "kestrelon/usage/records.hpp"
#include "otlp_subset.pb.h"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::interleaved_medians;
using nlohmann::json;
namespace integration = kestrelon::integration;
namespace usage = kestrelon::usage;
namespace otlp = kestrelon::bench::otlp;

constexpr double kReferenceGoalRatio = 1.1;
// Both inputs grow tenfold, from 5 to 50 snapshots and from 200 to 2,000 groups, so an encoder
// with linear cost lands near 10 and the goal leaves a tenth on top.
constexpr double kScaleGoalRatio = 11.0;
constexpr int kWarmUpRounds = 20;
// Fixed, not read from the clock, so every run encodes the same timestamps.
constexpr std::uint64_t kSecond = 1'700'000'000;
// The same instant in nanoseconds, 1.7e18, which fits in 64 bits. Both encoders must be given this
// one value or the messages would differ.
constexpr std::uint64_t kTime = kSecond * 1'000'000'000ULL;
constexpr std::string_view kUserId = "u-4711";
constexpr std::string_view kUserName = "Ada Lovelace";

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-otlp-bench: %s\n", why.c_str());
    return 1;
}

usage::Provenance provenance() {
    return {.source = usage::ProvenanceSource::named(usage::SourceKind::AppServer),
            .scope = usage::Scope::Account,
            .quality = usage::Quality::Authoritative,
            .observed_at = kSecond - 10};
}

// The role also serves as the id, so windows of one snapshot need different roles to stay
// distinguishable.
usage::QuotaWindow window(std::string role, double used, std::uint64_t minutes) {
    return {.id = role,
            .role = role,
            .display_title = std::nullopt,
            .used_percent = used,
            .remaining_percent = std::nullopt,
            .resets_at = kSecond + 3600,
            .duration_minutes = minutes};
}

// A snapshot of the kind "snapshots.read" writes: account, two quota windows, credits and tokens.
json snapshot(std::string provider, int index) {
    usage::ProviderSnapshot snapshot{.provider_id = provider,
                                     .instance_id = "default",
                                     .display_name = provider,
                                     .collected_at = kSecond - 10};
    snapshot.account = {{.account_id = "acct-" + std::to_string(index),
                         .user_id = "user-" + std::to_string(index),
                         .account_type = "chatgpt",
                         .email = "ada" + std::to_string(index) + "@example.com",
                         .plan_type = "Plus",
                         .plan_source = "usage_api",
                         .plan_status = "current",
                         .plan_observed_at = kSecond - 30},
                        provenance()};
    // The primary percentage runs from 40 to 89 and then wraps: index 7 gives 47, index 50 would
    // give 40 again. It therefore stays below 100 for any non-negative index.
    snapshot.quotas = {{window("primary", 40 + index % 50, 300), window("secondary", 12.5, 10080)},
                       provenance()};
    snapshot.credits = {{.balance = 12, .available = true, .unlimited = false}, provenance()};
    snapshot.token_usage = {{.lifetime = 100'000 + static_cast<std::uint64_t>(index),
                             .peak_daily = 9'000,
                             .daily = {{"2026-01-01", 3'000}, {"2026-01-02", 5'000}},
                             .history = usage::AccountBucketsHistory{}},
                            provenance()};
    snapshot.token_usage_status = usage::TokenUsageStatus{.available = true, .last_success_at = kSecond - 10};
    // The function returns json, so the typed record is converted here by the serialiser
    // nlohmann/json finds for it. The keys the encoders later read come from that conversion and
    // not from this file.
    return snapshot;
}

// The fields cycle with different periods, so neighbouring groups differ in several of them. Index
// 6 gives "kiro", "claude-sonnet-4-5", "medium", not rerouted and a count of 11. The total stays
// equal to input plus output: 120,006 + 9,000 = 129,006.
json turn_group(int index) {
    static const char* const kProviders[] = {"codex", "claude_code", "kiro", "qwenwork-cn"};
    return {{"provider", kProviders[index % 4]},
            {"model", index % 3 ? "gpt-5.1-codex" : "claude-sonnet-4-5"},
            {"configuredModel", "gpt-5.1-codex"},
            {"reasoningEffort", index % 2 ? "high" : "medium"},
            {"status", "completed"},
            {"agentRole", "primary"},
            {"sessionSource", "cli"},
            {"clientOriginator", "codex_cli_rs"},
            {"modelRerouted", index % 5 == 0},
            {"windowStartedAt", kSecond - 60},
            {"windowEndedAt", kSecond},
            {"count", 5 + index % 7},
            {"durationCount", 5},
            {"durationSumMs", 15'300 + index},
            {"durationMaxMs", 9'100},
            {"modelCalls", 12},
            {"modelCallUsageCount", 12},
            {"tokenUsageCount", 5},
            {"modelChanged", index % 2},
            {"reasoningEffortChanged", 1},
            {"modelRerouteCount", 0},
            {"inputTokens", 120'000 + index},
            {"cachedInputTokens", 80'000},
            {"cacheWriteInputTokens", 4'000},
            {"outputTokens", 9'000},
            {"totalTokens", 129'000 + index},
            {"reasoningOutputTokens", 3'000},
            {"creditsUsed", 1.25},
            {"contextWindowTokens", 272'000}};
}

// Built once before timing and then only read through const references, so parsing or building
// JSON is in neither side's time.
struct Input {
    json usage;
    json batch;
};

// The provider mix of a machine with every agent: QwenWork's metrics are the ones grouped by name.
Input input_of(int snapshots, int groups) {
    static const char* const kProviders[] = {"codex", "claude_code", "kiro", "qwenwork-cn", "workbuddy"};
    // The arrays are created even when a count is zero. The encoders look up "groups" on a const
    // json, where operator[] requires the key to exist.
    Input input{
        .usage = {{"snapshots", json::array()}},
        .batch = {{"windowStartedAt", kSecond - 60}, {"windowEndedAt", kSecond}, {"groups", json::array()}}};
    for (int index = 0; index < snapshots; ++index)
        input.usage["snapshots"].push_back(snapshot(kProviders[index % 5], index));
    for (int index = 0; index < groups; ++index)
        input.batch["groups"].push_back(turn_group(index));
    return input;
}

// Both calls are handed the same buffer, snapshots first and turn groups second. Protobuf allows
// this because concatenated encodings of one message type parse as one message, with repeated
// fields appended. The order has to match reference_message(), since repeated fields are compared
// by position.
std::string ours(const Input& input) {
    std::string request;
    integration::codex_basic_metrics(request, input.usage, kTime, kUserId, kUserName);
    integration::build_turn_metric_points(request, input.batch["groups"], input.batch, kTime, kUserId,
                                          kUserName);
    return request;
}

void add_key_value(otlp::KeyValue* out, std::string_view key, std::string_view value) {
    out->set_key(std::string(key));
    out->mutable_value()->set_string_value(std::string(value));
}

// Needs at least one point, and all points must share a name: name, description and unit are taken
// from the first one only. Both calls in add_resource_metrics() keep to this, passing either a
// single point or a run of equal names.
void add_metric(otlp::ScopeMetrics* scope, std::span<const integration::MetricDataPoint* const> points,
                std::uint64_t time) {
    otlp::Metric* metric = scope->add_metrics();
    metric->set_name(std::string(points.front()->name));
    metric->set_description(std::string(points.front()->description));
    metric->set_unit(std::string(points.front()->unit));
    otlp::Gauge* gauge = metric->mutable_gauge();
    for (const integration::MetricDataPoint* point : points) {
        otlp::NumberDataPoint* out = gauge->add_data_points();
        for (const auto& attribute : point->attributes)
            add_key_value(out->add_attributes(), attribute.key, attribute.value);
        out->set_time_unix_nano(time);
        // Integer and floating values go to different fields, so a whole number held as double
        // must not be written as an integer. A variant holding neither type would make std::get
        // throw.
        if (const auto* integer = std::get_if<std::int64_t>(&point->value))
            out->set_as_int(*integer);
        else
            out->set_as_double(std::get<double>(point->value));
    }
}

void add_resource_metrics(otlp::ExportMetricsServiceRequest& request,
                          const integration::MetricAttributes& resource, std::string_view scope_name,
                          const std::vector<integration::MetricDataPoint>& points,
                          integration::MetricGrouping grouping, std::uint64_t time) {
    otlp::ResourceMetrics* resource_metrics = request.add_resource_metrics();
    // mutable_resource() creates the submessage on first use, so with no attributes the resource
    // stays unset, which the comparison tells apart from one that is present but empty.
    for (const auto& attribute : resource)
        add_key_value(resource_metrics->mutable_resource()->add_attributes(), attribute.key, attribute.value);
    otlp::ScopeMetrics* scope = resource_metrics->add_scope_metrics();
    scope->mutable_scope()->set_name(std::string(scope_name));
    // Pointers are sorted instead of the points themselves, which leaves the caller's vector
    // untouched. They stay valid because that vector is not changed during the call.
    std::vector<const integration::MetricDataPoint*> ordered;
    for (const auto& point : points)
        ordered.push_back(&point);
    // Here points keep their given order and equal names are not merged; each becomes a metric of
    // its own.
    if (grouping == integration::MetricGrouping::OnePerPoint) {
        for (const integration::MetricDataPoint* point : ordered)
            add_metric(scope, {&point, 1}, time);
        return;
    }
    // Stability matters: points with the same name must keep their input order, or the data points
    // inside a metric could come out in another order and same_message() would fail.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* left, const auto* right) { return left->name < right->name; });
    // Each pass takes one run of equal names, which the sort has made adjacent. Names b, a, b
    // become a, b, b and give the ranges [0,1) and [1,3), so two metrics, the second with two
    // points.
    for (std::size_t start = 0; start < ordered.size();) {
        std::size_t end = start + 1;
        while (end < ordered.size() && ordered[end]->name == ordered[start]->name)
            ++end;
        add_metric(scope, {ordered.data() + start, end - start}, time);
        start = end;
    }
}

otlp::ExportMetricsServiceRequest reference_message(const Input& input) {
    otlp::ExportMetricsServiceRequest request;
    for (const auto& metrics : integration::codex_snapshot_metrics(input.usage, kTime, kUserId, kUserName))
        add_resource_metrics(request, metrics.resource, integration::kBasicCollectionScope, metrics.points,
                             metrics.grouping, kTime);
    for (const json& group : input.batch["groups"]) {
        const auto metrics = integration::turn_group_metrics(group, input.batch, kTime, kUserId, kUserName);
        // Turn groups carry the time returned with their metrics, while the snapshots above use
        // kTime directly.
        add_resource_metrics(request, metrics.resource, integration::kTurnCollectionScope, metrics.points,
                             integration::MetricGrouping::OnePerPoint, metrics.time_unix_nano);
    }
    return request;
}

// Reading the JSON, building the message, serialising and freeing it all happen inside this call,
// so all of it counts in the reference's time.
std::string reference(const Input& input) {
    std::string bytes;
    reference_message(input).SerializeToString(&bytes);
    return bytes;
}

// libprotobuf reads our bytes as the message it built from the same input.
bool same_message(const Input& input) {
    otlp::ExportMetricsServiceRequest parsed;
    if (!parsed.ParseFromString(ours(input)))
        return false;
    // Compares decoded fields, not bytes, so the two encodings may differ in layout and still
    // match.
    return google::protobuf::util::MessageDifferencer::Equals(parsed, reference_message(input));
}

// Only the printed word depends on the goal; a missed one leaves the exit code at 0.
const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which the lower bound turns into one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const Input small = input_of(5, 200);
    const Input large = input_of(50, 2'000);
    if (!same_message(small) || !same_message(large))
        return fail("libprotobuf does not read our request as the message it built");

    // The large request costs about ten times as much, so it gets a quarter of the rounds: 200
    // becomes 50, and 3 becomes 0 and is raised to 1.
    const int large_rounds = std::max(1, rounds / 4);
    // The order of the callables fixes the result: first is ours, second the reference. Returning
    // whether the output is non-empty reports a failed encode and makes use of the result.
    const auto against_reference = interleaved_medians(
        rounds, kWarmUpRounds, [&](int) { return !ours(small).empty(); },
        [&](int) { return !reference(small).empty(); });
    // The small request is timed again here, alternating with the large one, so both medians of
    // the scale ratio come from the same stretch of time.
    const auto scale = interleaved_medians(
        large_rounds, kWarmUpRounds, [&](int) { return !ours(large).empty(); },
        [&](int) { return !ours(small).empty(); });
    if (!against_reference || !scale)
        return fail("a request came out empty");

    std::printf("%d rounds against libprotobuf and %d for the scale, interleaved, after %d warm-up rounds\n",
                rounds, large_rounds, kWarmUpRounds);
    std::printf("%-52s %10s %10s\n", "request body from parsed JSON", "median ms", "bytes");
    // The sizes come from one more encode outside the timed rounds.
    std::printf("%-52s %10.3f %10zu\n", "5 snapshots, 200 turn groups: libprotobuf",
                against_reference->second, reference(small).size());
    std::printf("%-52s %10.3f %10zu\n", "5 snapshots, 200 turn groups: ours", against_reference->first,
                ours(small).size());
    std::printf("%-52s %10.3f %10zu\n", "50 snapshots, 2,000 turn groups: ours", scale->first,
                ours(large).size());
    // The goal is checked on the unrounded ratio, so 1.104 prints as 1.10x and still counts as
    // missed.
    const double reference_ratio = against_reference->first / against_reference->second;
    const double scale_ratio = scale->first / scale->second;
    std::printf("encode / libprotobuf: %.2fx (goal <= %.1fx: %s)\n", reference_ratio, kReferenceGoalRatio,
                verdict(reference_ratio <= kReferenceGoalRatio));
    std::printf("large / small: %.2fx (goal <= %.0fx: %s)\n", scale_ratio, kScaleGoalRatio,
                verdict(scale_ratio <= kScaleGoalRatio));
    return 0;
}
