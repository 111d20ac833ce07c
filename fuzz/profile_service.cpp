// A body of the ChatGPT profile or usage service, answered with status 200 by an HTTP client that
// never touches the network, read by the profile statistics and the plan requests. The input is
// also read as a bare plan text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace {

using namespace kestrelon;

class CannedHttpClient final : public platform::HttpClient {
public:
    explicit CannedHttpClient(std::string body) : body_(std::move(body)) {}

    std::expected<platform::HttpResponse, platform::HttpError> send(const platform::HttpRequest&) override {
        return platform::HttpResponse{200, {{"content-type", "application/json"}}, body_};
    }

private:
    std::string body_;
};

std::unique_ptr<codex::ProfileServiceClient> answering(std::string body) {
    codex::ProfileServiceOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    options.client_factory = [body = std::move(body)](const platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        return std::make_unique<CannedHttpClient>(body);
    };
    auto client = codex::ProfileServiceClient::create(std::move(options));
    return client ? std::move(*client) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    (void)codex::read_plan_type(text);

    auto service = answering(std::string(text));
    if (!service)
        __builtin_trap();
    const codex::ChatGptCredentials credentials{"header.payload.signature", "acct-1", "user-1"};
    if (auto usage = service->fetch_profile(credentials))
        (void)nlohmann::json(*usage);
    else
        (void)codex::profile_error_text(usage.error());
    if (auto plan = service->fetch_plan_usage(credentials); !plan)
        (void)codex::profile_error_text(plan.error());
    return 0;
}
