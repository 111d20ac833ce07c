#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/error.hpp"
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

// What the engine's own methods (the Claude Code status line) reach the machine through. A
// default host has an empty environment, so an engine built in a test touches no real home folder.
struct EngineHost {
    platform::Environment environment;
    const platform::Clock* clock = nullptr;  // the system clock when empty
    ExecutablePathSource executable_path;    // the running program's path (/proc/self/exe) when empty

    // The process environment, the system clock and the running program's path.
    static EngineHost current();
};

// The usage engine: the provider registry and what the engine keeps between calls. It has no
// thread and no lock of its own; the desktop calls it under one lock, one method at a time.
class Engine {
public:
    explicit Engine(usage::ProviderRegistry registry, PlatformInfo platform = PlatformInfo::current(),
                    EngineHost host = {});

    // The engine the desktop runs: every provider this build has, each reaching the real
    // environment, processes and network.
    static Engine create();

    usage::ProviderRegistry& registry() { return registry_; }
    const PlatformInfo& platform() const { return platform_; }
    const platform::Environment& environment() const { return host_.environment; }
    const platform::Clock& clock() const;
    platform::Result<std::filesystem::path> executable_path() const;

    bool initialized() const { return initialized_; }
    void mark_initialized() { initialized_ = true; }

private:
    usage::ProviderRegistry registry_;
    PlatformInfo platform_;
    EngineHost host_;
    bool initialized_ = false;
};

EngineResponse engine_dispatch(Engine& engine, EngineRequest request);

}  // namespace kestrelon::engine
