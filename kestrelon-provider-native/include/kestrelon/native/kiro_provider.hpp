#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/usage/provider.hpp"

namespace kestrelon::native {

// The regions whose usage-limits service we know, each with its fixed HTTPS origin. The access
// token only ever goes to one of these origins: the region read from the sign-in file picks an
// entry of this table, it never becomes part of a host name.
struct KiroRegion {
    std::string_view name;
    std::string_view origin;
};
std::optional<std::string_view> kiro_service_origin(std::string_view region);

// The sign-in a usage-limits request is made with, read from Kiro's token file.
struct KiroCredentials {
    std::string access_token;
    std::string profile_arn;
    std::string region;
};

// Reads and checks the token file against `now` (Unix seconds). Every failure is Unavailable with
// a text that never carries the token.
usage::ProviderResult<KiroCredentials> read_kiro_credentials(const std::optional<std::filesystem::path>& path,
                                                             std::uint64_t now);

// The seconds of a Retry-After value when it is a plain decimal number ("+" allowed in front,
// nothing else, within 64 bits); dates, fractions and anything else count as no value.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The wait after a request: the refresh interval after a success, else 60, 120 and then 240
// seconds for every further failure in a row; at least Retry-After (capped at a day) when given.
std::chrono::seconds kiro_retry_wait(bool succeeded, std::uint32_t consecutive_failures,
                                     std::uint64_t refresh_interval,
                                     std::optional<std::uint64_t> retry_after);

// The query value form of application/x-www-form-urlencoded.
std::string form_urlencode(std::string_view text);

// What the provider reaches the outside world through. The clock and the HTTP client factory must be
// given (a missing factory fails create); an environment left out has no variables at all.
struct KiroProviderSeams {
    platform::Environment environment;
    const platform::Clock& clock;
    platform::HttpClientFactory http_client_factory;
    // Tests only: an https origin on 127.0.0.1, ::1 or localhost that every region's requests go to
    // instead of the service, and the CA that signed its certificate.
    std::optional<std::string> origin_override;
    std::optional<std::filesystem::path> ca_file_override;
    // Where an installed Kiro is looked for; tests point these at folders of their own.
    std::filesystem::path linux_install_dir = "/usr/share/kiro/resources/app";
    std::filesystem::path applications_dir = "/Applications";
};

// The engine's source for the Kiro IDE, registered under "kiro": the account, plan and credits
// from Kiro's usage-limits service, asked at most once per wait period for one sign-in.
class KiroProvider final : public usage::UsageProvider {
public:
    // Fails (Unavailable) without an HTTP client factory or with the HTTP client's message when no
    // client can be built, and (InvalidData) when an origin override is not a loopback https origin.
    static std::expected<std::unique_ptr<KiroProvider>, usage::ProviderError> create(KiroProviderSeams seams);

    void set_quota_refresh_interval(std::uint64_t seconds) override;
    usage::ProviderDescriptor descriptor() override;
    // Forced and stored snapshots are the plain one: the retry deadline holds for all three.
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override;

    std::uint64_t refresh_interval() const { return refresh_interval_; }
    const std::optional<std::filesystem::path>& token_file() const { return token_file_; }
    const std::optional<std::filesystem::path>& home() const { return home_; }

private:
    KiroProvider(KiroProviderSeams seams, std::unique_ptr<platform::HttpClient> client);

    bool installed() const;

    // One request and its outcome: the snapshot on success, else the error; Retry-After either way.
    struct Outcome {
        usage::ProviderResult<usage::ProviderSnapshot> result;
        std::optional<std::uint64_t> retry_after;
    };
    Outcome request_usage_limits(const KiroCredentials& credentials, std::uint64_t now);

    platform::Environment environment_;
    const platform::Clock& clock_;
    std::unique_ptr<platform::HttpClient> client_;
    std::optional<std::string> origin_override_;
    std::filesystem::path linux_install_dir_;
    std::filesystem::path applications_dir_;

    std::optional<std::filesystem::path> home_;
    std::optional<std::filesystem::path> token_file_;
    std::optional<usage::ProviderSnapshot> stored_snapshot_;
    std::optional<std::pair<std::string, std::string>> last_credentials_;
    std::optional<std::chrono::steady_clock::time_point> retry_deadline_;
    std::uint64_t refresh_interval_ = 60;
    std::uint32_t consecutive_failures_ = 0;
};

}  // namespace kestrelon::native
