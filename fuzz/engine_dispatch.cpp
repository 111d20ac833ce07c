// Engine requests with any method name and any parameters, several in a row against one engine, as
// a page sends them. The engine has its real Codex provider, but every door to the outside is shut:
// no environment, a runner that starts nothing, a profile service without a connection and no
// app-server, so no input can make the fuzzer run a program or reach the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_input.hpp"
#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/platform/process.hpp"

namespace {

using namespace kestrelon;

// More requests per input only make each run slower; the state that matters (initialized, a kept
// snapshot) is reached within a few.
constexpr std::size_t kMostRequests = 32;

// A fixed time keeps a crash reproducible from its input alone.
class FixedClock final : public platform::Clock {
public:
    std::uint64_t unix_seconds() const override { return 1'767'225'600; }
    std::uint64_t unix_millis() const override { return 1'767'225'600'000; }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::hours(24));
    }
};

class RefusingRunner final : public platform::ProcessRunner {
public:
    platform::Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::ProcessSpec&) override {
        return std::unexpected(refusal());
    }
    platform::Result<platform::RunOutput> run(const platform::ProcessSpec&,
                                              const platform::RunOptions&) override {
        return std::unexpected(refusal());
    }

private:
    static platform::Error refusal() {
        return {platform::ErrorKind::PermissionDenied, "programs are not started while fuzzing"};
    }
};

std::unique_ptr<codex::ProfileServiceClient> unconnected_profile_service() {
    codex::ProfileServiceOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    options.client_factory = [](const platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        return std::unexpected(
            platform::HttpError{platform::HttpErrorKind::Connect, "no network while fuzzing"});
    };
    auto client = codex::ProfileServiceClient::create(std::move(options));
    return client ? std::move(*client) : nullptr;
}

engine::Engine closed_engine() {
    static FixedClock clock;
    static RefusingRunner runner;
    auto codex = engine::CodexProvider::create(
        {.environment = platform::Environment{},
         .runner = runner,
         .clock = clock,
         .profile_service = unconnected_profile_service(),
         .start_client =
             [] {
                 return codex::AppServerResult<std::unique_ptr<codex::CodexAppServerClient>>(std::unexpected(
                     codex::CodexAppServerError{codex::CodexAppServerErrorKind::NotFound, {}}));
             },
         .probe = [] { return std::optional<codex::CodexCandidate>(); }});
    fuzz::check(codex.has_value());
    usage::ProviderRegistry registry;
    (void)registry.register_provider(std::move(*codex));
    return engine::Engine(std::move(registry), engine::PlatformInfo{"linux", "x86_64"});
}

}  // namespace

// Each line of the input is one request: the method name up to the first space, then the
// parameters as JSON text. A line without parameters, or whose parameters are not JSON, sends null.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto engine = closed_engine();
    std::string_view rest = kestrelon::fuzz::as_text(data, size);
    for (std::uint64_t id = 1; !rest.empty() && id <= kMostRequests; ++id) {
        const auto line_end = rest.find('\n');
        const auto line = rest.substr(0, line_end);
        rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);

        const auto space = line.find(' ');
        engine::EngineRequest request;
        request.method = std::string(line.substr(0, space));
        request.id = id;
        if (space != std::string_view::npos)
            request.params = kestrelon::fuzz::parse_json(line.substr(space + 1)).value_or(nullptr);
        auto response = engine::engine_dispatch(engine, std::move(request));
        if (response.shutdown)
            break;
    }
    return 0;
}
