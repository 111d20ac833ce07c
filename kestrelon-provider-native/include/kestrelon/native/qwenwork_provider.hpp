#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider.hpp"

namespace kestrelon::native {

// What the provider reaches the outside world through. The clock must be given; an environment left
// out has no variables at all.
struct QwenWorkProviderSeams {
    platform::Environment environment;
    const platform::Clock& clock;
    // Where an installed QwenWork application is looked for; tests point it elsewhere.
    std::filesystem::path applications_dir = "/Applications";
};

// The engine's source for QwenWork, registered under "qwenwork-cn": the account from QwenWork's
// login status file and the daily tokens from its database. On this system QwenWork counts as
// installed when its status file or its database is there (or the application folder named by
// the seams).
class QwenWorkProvider final : public usage::UsageProvider {
public:
    // Never fails: everything it needs comes with the seams.
    static std::expected<std::unique_ptr<QwenWorkProvider>, usage::ProviderError> create(
        QwenWorkProviderSeams seams);

    usage::ProviderDescriptor descriptor() override;
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override;
    // Served from the last snapshot while it is younger than 15 seconds.
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override;

private:
    explicit QwenWorkProvider(QwenWorkProviderSeams seams);

    bool available(const std::optional<std::filesystem::path>& home) const;
    void read_account(const std::filesystem::path& home, usage::ProviderSnapshot& snapshot) const;
    void read_tokens(const std::filesystem::path& home, std::uint64_t now,
                     usage::ProviderSnapshot& snapshot) const;

    platform::Environment environment_;
    const platform::Clock& clock_;
    std::filesystem::path applications_dir_;
    std::optional<usage::ProviderSnapshot> last_snapshot_;
    std::optional<std::chrono::steady_clock::time_point> taken_at_;
};

}  // namespace kestrelon::native
