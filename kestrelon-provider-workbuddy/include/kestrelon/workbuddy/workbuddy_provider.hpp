#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/usage/provider.hpp"
#include "kestrelon/workbuddy/credit_request.hpp"

namespace kestrelon::workbuddy {

// What the provider reaches the outside world through. The clock and the HTTP client factory must be
// given (a missing factory fails create); an environment left out has no variables at all.
struct WorkBuddySeams {
    platform::Environment environment;
    const platform::Clock& clock;
    platform::HttpClientFactory http_client_factory;
    std::string default_origin = std::string(kDefaultBillingOrigin);
};

// WorkBuddy's account, plan and remaining credit, read from its data folder and its billing
// service. The engine calls it one operation at a time, so the last snapshot needs no lock.
class WorkBuddyProvider final : public usage::UsageProvider {
public:
    // Fails (Unavailable) without an HTTP client factory, or with the HTTP client's message when no
    // client at all can be built: first the provider's own (8-second limit, our user agent), then a
    // plain default one.
    static std::expected<std::unique_ptr<WorkBuddyProvider>, usage::ProviderError> create(
        WorkBuddySeams seams);

    usage::ProviderDescriptor descriptor() override;
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override;
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override;
    bool is_connected() override;

    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }

private:
    WorkBuddyProvider(WorkBuddySeams seams, std::unique_ptr<platform::HttpClient> client);

    usage::ProviderResult<usage::ProviderSnapshot> build_snapshot(const std::string& instance_id);
    bool signed_in() const;

    WorkBuddySeams seams_;
    std::optional<std::filesystem::path> data_dir_;
    std::unique_ptr<platform::HttpClient> client_;
    std::optional<usage::ProviderSnapshot> last_snapshot_;
};

}  // namespace kestrelon::workbuddy
