#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/codex_app_server/version_probe.hpp"
#include "kestrelon/engine/codex_account_identity.hpp"
#include "kestrelon/engine/codex_snapshot.hpp"
#include "kestrelon/engine/reset_credit_cache.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/usage/provider.hpp"

namespace kestrelon::engine {

// The only app-server methods that "codex.raw" forwards. The app-server's protocol also runs
// commands, writes files and hands out the ChatGPT token; a page needs none of that, so only these
// read-only methods pass.
inline constexpr std::array<std::string_view, 5> kCodexRawAllowedMethods{
    "account/read", "account/rateLimits/read", "account/usage/read", "thread/list", "thread/read",
};

using CodexClientStarter =
    std::function<codex::AppServerResult<std::unique_ptr<codex::CodexAppServerClient>>()>;
using CodexProbe = std::function<std::optional<codex::CodexCandidate>()>;

// What the Codex provider reaches the outside world through. The runner, the clock and the profile
// service must be given (a missing profile service fails create); an environment left out has no
// variables at all. `start_client` and `probe` replace the discovery over that environment and
// runner (start the first working candidate, ask each for "--version") when a test wants to.
struct CodexProviderSeams {
    platform::Environment environment;
    platform::ProcessRunner& runner;
    const platform::Clock& clock;
    std::unique_ptr<codex::ProfileServiceClient> profile_service;
    CodexClientStarter start_client;
    CodexProbe probe;
};

// The engine's source for Codex, registered under "codex". It keeps one Codex app-server child
// running (started on first need, started again once it has gone), what it learnt of the current
// sign-in, and the last snapshot with the raw collection it was made from.
class CodexProvider final : public usage::UsageProvider {
public:
    // Fails (Unavailable) only without a profile service.
    static std::expected<std::unique_ptr<CodexProvider>, usage::ProviderError> create(
        CodexProviderSeams seams);

    CodexProvider(const CodexProvider&) = delete;
    CodexProvider& operator=(const CodexProvider&) = delete;
    ~CodexProvider() override;

    // The refresh interval is ignored: the Codex freshness rules are fixed. A plain snapshot
    // answers the last collection for the same sign-in within 30 seconds of it; a forced one always
    // collects; a read answers the last snapshot of the current sign-in, marked when it is over 90
    // seconds old, and collects only when there is none.
    usage::ProviderDescriptor descriptor() override;
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override;
    usage::ProviderResult<usage::ProviderSnapshot> force_snapshot(const std::string& instance_id) override;
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override;
    bool is_connected() override;
    // "usage.refresh", "account.read", "account.usage.read", "threads.list", "threads.read" and
    // "codex.raw"; any other method is CapabilityUnsupported.
    usage::ProviderResult<nlohmann::json> handle_request(const std::string& method,
                                                         nlohmann::json params) override;

private:
    explicit CodexProvider(CodexProviderSeams seams);

    enum class ForceCollection { No, Yes };

    // What the provider keeps for the current ChatGPT sign-in between collections. All of it
    // belongs to `account_identity` and is forgotten together when the sign-in changes or cannot be
    // learnt.
    struct AccountState {
        std::optional<std::uint64_t> usage_success_at;
        std::optional<std::uint64_t> plan_cached_at;
        std::optional<CodexAccountIdentity> account_identity;
        std::optional<std::string> cached_plan_type;
        std::optional<nlohmann::json> cached_account_usage;  // an AccountUsage object
    };

    // The last snapshot assembled, with the sign-in it belongs to and the raw collection (what
    // "usage.refresh" answers) it was made from.
    struct SnapshotCache {
        usage::ProviderSnapshot snapshot;
        std::optional<CodexAccountIdentity> identity;
        std::chrono::steady_clock::time_point stored_at;
        nlohmann::json raw;
    };

    // The held client while its child runs, else a newly started one (Unavailable with the start
    // error's text when none can be started).
    usage::ProviderResult<codex::CodexAppServerClient*> ensure_codex_client();

    // After a failed request: a connection failure makes the client unusable, so it is dropped and
    // the next request starts a new child; an error the app-server reported keeps it.
    void apply_kind_rule(const codex::CodexAppServerError& error);

    usage::ProviderResult<nlohmann::json> client_request(
        const std::function<codex::AppServerResult<nlohmann::json>(codex::CodexAppServerClient&)>& request);
    usage::ProviderResult<nlohmann::json> codex_threads_read(const std::string& thread_id,
                                                             codex::IncludeTurns include_turns);
    usage::ProviderResult<nlohmann::json> codex_raw(const nlohmann::json& params);
    usage::ProviderResult<nlohmann::json> account_usage_read();

    // Stores the sign-in the collection learnt. A different or unknown sign-in first forgets the
    // usage and plan kept for the previous one; a usage given with a known sign-in is kept from `now`.
    void record_account_identity(std::optional<CodexAccountIdentity> identity,
                                 std::optional<nlohmann::json> usage, std::uint64_t now);

    bool plan_cache_valid(std::uint64_t now) const;

    // Assembles a snapshot of `instance_id`: within 30 seconds of the last collection for the same
    // sign-in an unforced one answers that, a forced one always collects.
    usage::ProviderResult<usage::ProviderSnapshot> build_codex_snapshot(const std::string& instance_id,
                                                                        ForceCollection forced);

    // The last snapshot when it belongs to the current sign-in (and, with a limit, is younger than
    // it); marked when it is over 90 seconds old. Anything else drops the cache and answers nothing.
    std::optional<usage::ProviderSnapshot> cached_codex_snapshot(
        std::optional<std::chrono::seconds> age_limit);

    // One pass over the app-server: the account step, the rate limits with the reset credits, and
    // the kept account usage, as a raw collection object. A failing source leaves a warning, never
    // an error.
    usage::ProviderResult<nlohmann::json> collect_codex_snapshot();

    platform::Environment environment_;
    platform::ProcessRunner& runner_;
    const platform::Clock& clock_;
    std::unique_ptr<codex::ProfileServiceClient> profile_service_;
    CodexClientStarter start_client_;
    CodexProbe probe_;

    AccountState account_;
    ResetCreditCache reset_credits_;
    std::unique_ptr<codex::CodexAppServerClient> client_;
    // How many clients have been started, so that a request sent on one client is never awaited on
    // a later one.
    std::uint64_t client_starts_ = 0;
    std::optional<SnapshotCache> snapshot_cache_;
};

}  // namespace kestrelon::engine
