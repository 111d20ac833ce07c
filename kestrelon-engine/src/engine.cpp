#include "kestrelon/engine/engine.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <string_view>

#include "kestrelon/claude_code/claude_code_provider.hpp"
#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/claude_code/status_line_program.hpp"
#include "kestrelon/claude_code/status_line_status.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/engine/notification.hpp"
#include "kestrelon/engine/params.hpp"
#include "kestrelon/engine/snapshots.hpp"
#include "kestrelon/engine/turn_metrics.hpp"
#include "kestrelon/native/kiro_provider.hpp"
#include "kestrelon/native/qwenwork_provider.hpp"
#include "kestrelon/platform/executable_path.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/platform/system_info.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/workbuddy/workbuddy_provider.hpp"

namespace kestrelon::engine {

using nlohmann::json;

namespace {

// The methods the engine offers, in the order "initialize" lists them.
constexpr std::array<std::string_view, 18> kCapabilities{
    "usage.refresh",
    "account.read",
    "account.usage.read",
    "threads.list",
    "threads.read",
    "codex.raw",
    "providers.list",
    "snapshots.refresh",
    "snapshots.read",
    "usage.history",
    "turn.metrics.read",
    "turn.metrics.ack",
    "turn.metrics.reset",
    "claude.statusline.status",
    "claude.statusline.install",
    "claude.statusline.uninstall",
    "notifications.send",
    "shutdown",
};

using Outcome = std::expected<json, EngineError>;

Outcome health(Engine& engine, const json&) {
    auto* codex = engine.registry().find("codex");
    return json{
        {"status", engine.initialized() ? "ready" : "starting"},
        {"protocolVersion", kProtocolVersion},
        {"codexConnected", codex != nullptr && codex->is_connected()},
    };
}

// Switches Claude Code's status line on by itself when the Claude Code provider is there and
// available and nothing speaks against it. Without the Claude CLI only an entry of ours is
// refreshed: one written by an earlier version may name a version folder an update has removed.
// Whatever happens changes nothing in the answer: the settings page shows the state through
// "claude.statusline.status".
void auto_enable_claude_status_line(Engine& engine) {
    auto* claude = engine.registry().find("claude_code");
    if (claude == nullptr)
        return;
    auto executable = engine.executable_path();
    if (!executable)
        return;
    if (claude->descriptor().available)
        (void)claude_code::auto_enable_status_line(engine.environment(), engine.clock(), *executable);
    else
        (void)claude_code::refresh_status_line_program(engine.environment(), engine.clock(), *executable);
}

Outcome initialize(Engine& engine, const json& params) {
    auto request = read_initialize_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});
    if (request->protocol_version != kProtocolVersion)
        return std::unexpected(EngineError{
            "incompatible_protocol",
            "Protocol " + std::to_string(request->protocol_version) + " is unsupported; engine supports " +
                std::to_string(kMinimumProtocolVersion) + " through " + std::to_string(kProtocolVersion)});
    engine.mark_initialized();
    // Every provider looks at its installation afresh (Codex probes for its executable); the
    // answer does not depend on what they find.
    (void)engine.registry().list_provider_descriptors();
    auto_enable_claude_status_line(engine);

    json capabilities = json::array();
    for (auto name : kCapabilities)
        capabilities.push_back(name);
    return json{
        {"protocolVersion", kProtocolVersion},
        {"minimumProtocolVersion", kMinimumProtocolVersion},
        {"engineVersion", kEngineVersion},
        {"platform", engine.platform().platform},
        {"architecture", engine.platform().architecture},
        {"capabilities", std::move(capabilities)},
    };
}

Outcome shutdown(Engine&, const json&) {
    return json{{"accepted", true}};
}

Outcome providers_list(Engine& engine, const json&) {
    // The parameters may carry refreshDiscovery; every listing probes anew, so it changes nothing.
    json providers = json::array();
    for (const auto& descriptor : engine.registry().list_provider_descriptors())
        providers.push_back(json(descriptor));
    return json{{"providers", std::move(providers)}};
}

Outcome refresh(Engine& engine, const json& params) {
    return snapshots_refresh(engine, params, SnapshotMode::Refresh);
}

Outcome read(Engine& engine, const json& params) {
    return snapshots_refresh(engine, params, SnapshotMode::Read);
}

Outcome status_line_answer(const usage::ProviderResult<claude_code::ClaudeStatusLineStatus>& status) {
    if (!status)
        return std::unexpected(engine_error_from(status.error()));
    return claude_code::status_line_status_json(*status);
}

Outcome claude_status_line_status(Engine& engine, const json&) {
    return status_line_answer(claude_code::status_line_status(engine.environment(), engine.clock()));
}

Outcome claude_status_line_install(Engine& engine, const json&) {
    auto executable = engine.executable_path();
    if (!executable)
        return std::unexpected(EngineError{"provider_error", executable.error().message});
    return status_line_answer(
        claude_code::install_status_line(engine.environment(), engine.clock(), *executable));
}

Outcome claude_status_line_uninstall(Engine& engine, const json&) {
    return status_line_answer(claude_code::uninstall_status_line(engine.environment(), engine.clock()));
}

// What a method touches beyond its parameters. Most read or change providers and the turn-metric
// state, so their callers serialise them; a method that only reads what the engine was built with
// may run beside them.
enum class Touches { EngineState, BuildSeamsOnly };

struct Method {
    std::string_view name;
    Outcome (*handler)(Engine&, const json&);
    Touches touches = Touches::EngineState;
};

constexpr std::array kMethods{
    Method{"health", health},
    Method{"initialize", initialize},
    Method{"shutdown", shutdown},
    Method{"providers.list", providers_list},
    Method{"snapshots.refresh", refresh},
    Method{"snapshots.read", read},
    Method{"usage.history", usage_history},
    Method{"claude.statusline.status", claude_status_line_status},
    Method{"claude.statusline.install", claude_status_line_install},
    Method{"claude.statusline.uninstall", claude_status_line_uninstall},
    // The post waits on the network for up to its time-out and uses only the clock and the HTTP
    // client factory.
    Method{"notifications.send", notifications_send, Touches::BuildSeamsOnly},
    Method{"turn.metrics.read", turn_metrics_read},
    Method{"turn.metrics.ack", turn_metrics_ack},
    Method{"turn.metrics.reset", turn_metrics_reset},
};

// Methods the Codex provider answers itself; the engine hands them over with their parameters
// untouched and returns its answer unchanged.
constexpr std::array<std::string_view, 6> kCodexMethods{
    "usage.refresh", "account.read", "account.usage.read", "threads.list", "threads.read", "codex.raw",
};

Outcome forward_to_codex(Engine& engine, const std::string& method, json params) {
    auto answer = engine.registry().call_provider_request("codex", method, std::move(params));
    if (!answer)
        return std::unexpected(engine_error_from(answer.error()));
    return std::move(*answer);
}

bool is_known_method(const std::string& name) {
    return std::ranges::any_of(kMethods, [&](const Method& method) { return method.name == name; }) ||
           std::ranges::find(kCodexMethods, name) != kCodexMethods.end();
}

Outcome run_method(Engine& engine, const std::string& name, json params) {
    if (!is_known_method(name))
        return std::unexpected(EngineError{"method_not_found", "Unsupported engine method: " + name});
    // The parameters come from a page or another process already parsed. Methods copy them, compare
    // them and write them into requests, each of which recurses once per level, so a value nested
    // deeper than any outside JSON may be is refused here, before a method sees it.
    if (!usage::within_json_depth(params))
        return std::unexpected(EngineError{"invalid_params", usage::too_deep_json_text()});
    for (const auto& method : kMethods) {
        if (method.name == name)
            return method.handler(engine, params);
    }
    return forward_to_codex(engine, name, std::move(params));
}

std::string describe_fault(std::exception_ptr fault) {
    try {
        std::rethrow_exception(std::move(fault));
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a standard one";
    }
}

// A provider or a library under it that throws (a programming fault, a zone lookup without its
// database, memory running out) fails this one call and nothing else: the engine keeps serving, so
// one broken agent cannot take the others down with it. What the method changed before the fault
// stays changed, as after any failed call.
Outcome run_guarded(Engine& engine, const std::string& name, json params) {
    try {
        return run_method(engine, name, std::move(params));
    } catch (...) {
        return std::unexpected(EngineError{"internal_error", "Engine method " + name + " failed: " +
                                                                 describe_fault(std::current_exception())});
    }
}

// Start-up faults that leave the engine without a provider it must have: the program cannot run
// without them, so it stops with the reason.
[[noreturn]] void fatal(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void register_or_die(usage::ProviderRegistry& registry, std::unique_ptr<usage::UsageProvider> provider,
                     std::string_view what) {
    if (auto registered = registry.register_provider(std::move(provider)); !registered)
        fatal(what, usage::provider_error_debug(registered.error()));
}

template <typename Provider>
std::unique_ptr<Provider> built_or_die(std::expected<std::unique_ptr<Provider>, usage::ProviderError> built,
                                       std::string_view what) {
    if (!built)
        fatal(what, built.error().text);
    return std::move(*built);
}

// The outside world the desktop's engine and its providers reach: the process's own environment,
// the system's runner and clock, and libcurl clients. Built once, so every provider sees the same
// environment the engine does.
struct ProductionSeams {
    platform::Environment environment;
    platform::ProcessRunner& runner;
    const platform::Clock& clock;
    platform::HttpClientFactory http_client_factory;
};

ProductionSeams production_seams(platform::Environment environment) {
    return ProductionSeams{.environment = std::move(environment),
                           .runner = platform::system_process_runner(),
                           .clock = platform::system_clock(),
                           .http_client_factory = platform::create_http_client};
}

}  // namespace

bool engine_method_needs_lock(std::string_view method) {
    const auto row = std::ranges::find(kMethods, method, &Method::name);
    return row == kMethods.end() || row->touches == Touches::EngineState;
}

EngineError engine_error_from(const usage::ProviderError& error) {
    return EngineError{std::string(usage::provider_error_code(error.kind)),
                       usage::provider_error_display(error)};
}

PlatformInfo PlatformInfo::current() {
    return {platform::platform_name(), platform::architecture_name()};
}

Engine::Engine(usage::ProviderRegistry registry, PlatformInfo platform, EngineSeams seams)
    : registry_(std::move(registry)),
      platform_(std::move(platform)),
      seams_(std::move(seams)),
      turn_metrics_(seams_.environment, clock()) {
    if (!seams_.http_client_factory)
        seams_.http_client_factory = platform::create_http_client;
}

const platform::Clock& Engine::clock() const {
    return seams_.clock != nullptr ? *seams_.clock : platform::system_clock();
}

platform::Result<std::filesystem::path> Engine::executable_path() const {
    return seams_.executable_path ? seams_.executable_path() : platform::current_executable_path();
}

Engine Engine::create(platform::Environment environment) {
    const auto real = production_seams(std::move(environment));
    usage::ProviderRegistry registry;
    // Codex, Claude Code and QwenWork cannot fail to build with every seam given. Codex and Claude
    // Code go first into an empty registry under their own ids, so their registrations cannot clash.
    (void)registry.register_provider(built_or_die(
        CodexProvider::create({.environment = real.environment,
                               .runner = real.runner,
                               .clock = real.clock,
                               .profile_service = std::make_unique<codex::ProfileServiceClient>()}),
        "Codex provider"));
    (void)registry.register_provider(
        built_or_die(claude_code::ClaudeCodeProvider::create(
                         {.environment = real.environment, .runner = real.runner, .clock = real.clock}),
                     "Claude Code provider"));
    register_or_die(
        registry,
        built_or_die(workbuddy::WorkBuddyProvider::create({.environment = real.environment,
                                                           .clock = real.clock,
                                                           .http_client_factory = real.http_client_factory}),
                     "WorkBuddy HTTP client"),
        "unique WorkBuddy provider");
    register_or_die(
        registry,
        built_or_die(native::KiroProvider::create({.environment = real.environment,
                                                   .clock = real.clock,
                                                   .http_client_factory = real.http_client_factory}),
                     "Kiro HTTP client"),
        "unique Kiro provider");
    register_or_die(
        registry,
        built_or_die(native::QwenWorkProvider::create({.environment = real.environment, .clock = real.clock}),
                     "QwenWork provider"),
        "unique QwenWork provider");
    return Engine(std::move(registry), PlatformInfo::current(),
                  EngineSeams{.environment = real.environment,
                              .clock = &real.clock,
                              .http_client_factory = real.http_client_factory});
}

EngineResponse engine_dispatch(Engine& engine, EngineRequest request) {
    EngineResponse response;
    response.id = request.id;
    response.shutdown = request.method == "shutdown";

    // Method names match by exact bytes: no case folding, no trimming.
    auto outcome = run_guarded(engine, request.method, std::move(request.params));
    if (outcome)
        response.result = std::move(*outcome);
    else
        response.error = std::move(outcome.error());
    return response;
}

}  // namespace kestrelon::engine
