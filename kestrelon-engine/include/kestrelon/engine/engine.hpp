#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/turn_metric_state.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/provider_registry.hpp"

namespace kestrelon::engine {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMinimumProtocolVersion = 1;
inline constexpr const char* kEngineVersion = "0.1.0";

struct EngineError {
    std::string code;
    std::string message;
    bool operator==(const EngineError&) const = default;
};

EngineError engine_error_from(const usage::ProviderError& error);

struct EngineRequest {
    std::string method;
    nlohmann::json params;
    std::uint64_t id = 0;
};

struct EngineResponse {
    std::optional<EngineError> error;
    std::optional<nlohmann::json> result;
    std::uint64_t id = 0;
    bool shutdown = false;
};

// The operating system and machine the engine reports to "initialize".
struct PlatformInfo {
    std::string platform;
    std::string architecture;

    // What the platform layer says of the machine we run on.
    static PlatformInfo current();
};

using ExecutablePathSource = std::function<platform::Result<std::filesystem::path>()>;

// What the engine itself reaches the outside world through; a member left empty gets the real
// thing, except the environment: an engine built without one sees no variables at all, so that a
// test never reaches the real home folder or log folders by accident (Engine::create passes the
// process's own).
struct EngineSeams {
    // Where the turn-metric logs and Claude Code's configuration folder are looked for.
    platform::Environment environment;
    const platform::Clock* clock = nullptr;  // the system clock when empty
    // Builds the webhook client; empty means platform::create_http_client.
    platform::HttpClientFactory http_client_factory;
    ExecutablePathSource executable_path;  // the running program's path (/proc/self/exe) when empty
};

// The usage engine: the provider registry and what the engine keeps between calls. It has no
// thread and no lock of its own; the desktop calls it under one lock, one method at a time, except
// the methods that need none (engine_method_needs_lock), which may run beside that one. What such a
// method reads (the seams below) is fixed once the engine is built.
class Engine {
public:
    explicit Engine(usage::ProviderRegistry registry, PlatformInfo platform = PlatformInfo::current(),
                    EngineSeams seams = {});

    // The engine the desktop runs: every provider this build has, each reaching the real
    // processes and network and the given environment (the process's own unless a caller read it
    // earlier, as the desktop does before its GUI toolkit starts). Building it finds the agents'
    // command-line tools, which runs their "--version", so it may take seconds.
    static Engine create(platform::Environment environment = platform::Environment::from_process());

    usage::ProviderRegistry& registry() { return registry_; }
    const PlatformInfo& platform() const { return platform_; }
    const platform::Environment& environment() const { return seams_.environment; }
    const platform::Clock& clock() const;
    platform::Result<std::filesystem::path> executable_path() const;

    const platform::HttpClientFactory& http_client_factory() const { return seams_.http_client_factory; }

    bool initialized() const { return initialized_; }
    void mark_initialized() { initialized_ = true; }

    TurnMetricState& turn_metrics() { return turn_metrics_; }

private:
    usage::ProviderRegistry registry_;
    PlatformInfo platform_;
    EngineSeams seams_;
    bool initialized_ = false;
    TurnMetricState turn_metrics_;
};

// Runs one method. Never throws: a fault inside a method (a provider that throws) is the error
// "internal_error", "Engine method <name> failed: <what>", and the engine goes on serving.
EngineResponse engine_dispatch(Engine& engine, EngineRequest request);

// False for the methods that read nothing but what the engine was built with (its clock and HTTP
// client factory) and change nothing in it: "notifications.send", whose post may wait 30 seconds on
// the network. A caller that serialises engine calls may run those outside its lock, beside one
// call that holds it. True for every other name, unknown ones included.
bool engine_method_needs_lock(std::string_view method);

}  // namespace kestrelon::engine
