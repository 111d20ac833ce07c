#include "kestrelon/native/qwenwork_provider.hpp"

#include <algorithm>

#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/native/qwenwork_database.hpp"

namespace kestrelon::native {

using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::ProviderSnapshot;

namespace {

constexpr std::chrono::seconds kCopyLifetime{15};

std::optional<std::filesystem::path> qwenwork_home(const platform::Environment& environment) {
    return agent_home_dir(environment, "KESTRELON_QWENWORK_HOME", ".qwenworkcn");
}

ProviderError unavailable(std::string text) {
    return {ProviderErrorKind::Unavailable, std::move(text)};
}

}  // namespace

QwenWorkProvider::QwenWorkProvider(QwenWorkProviderSeams seams)
    : environment_(std::move(seams.environment)),
      clock_(seams.clock),
      applications_dir_(std::move(seams.applications_dir)) {}

std::expected<std::unique_ptr<QwenWorkProvider>, usage::ProviderError> QwenWorkProvider::create(
    QwenWorkProviderSeams seams) {
    return std::unique_ptr<QwenWorkProvider>(new QwenWorkProvider(std::move(seams)));
}

bool QwenWorkProvider::available(const std::optional<std::filesystem::path>& home) const {
    if (home && (is_regular_file_not_link(*home / ".status.json") ||
                 is_regular_file_not_link(*home / kQwenWorkDatabase)))
        return true;
    return is_folder_not_link(applications_dir_ / "QwenWorkCN.app");
}

usage::ProviderDescriptor QwenWorkProvider::descriptor() {
    return native_descriptor("qwenwork-cn", "QwenWork", available(qwenwork_home(environment_)),
                             {"account.read", "usage.tokens", "usage.tokens.history"});
}

void QwenWorkProvider::read_account(const std::filesystem::path& home, ProviderSnapshot& snapshot) const {
    auto state = read_native_state_file(home / ".status.json");
    if (!state) {
        snapshot.warnings.push_back(usage::provider_error_display(state.error()));
        return;
    }
    if (!state->is_object())
        return;
    auto logged_in = state->find("logged_in");
    if (logged_in == state->end() || *logged_in != true)
        return;
    auto email = json_string_field(*state, "email");
    auto user_name = json_string_field(*state, "name");
    if (!user_name)
        user_name = json_string_field(*state, "username");
    if (!email && !user_name)
        return;
    auto snapshot_at = state->find("snapshot_at");
    if (snapshot_at == state->end())
        return;
    auto millis = rfc3339_millis(*snapshot_at);
    if (!millis || *millis < 0)
        return;
    const auto observed = static_cast<std::uint64_t>(*millis / 1000);
    snapshot.account = usage::ObservedValue<usage::ProviderAccount>{
        .value = {.account_id = email ? email : user_name,
                  .account_type = json_string_field(*state, "user_type"),
                  .email = email,
                  .plan_type = json_string_field(*state, "plan"),
                  .plan_source = "local_status",
                  .plan_status = "snapshot",
                  .plan_observed_at = observed},
        .provenance = {.source = usage::ProvenanceSource::named(usage::SourceKind::LocalAuth),
                       .scope = usage::Scope::Account,
                       .quality = usage::Quality::Authoritative,
                       .observed_at = observed},
    };
}

void QwenWorkProvider::read_tokens(const std::filesystem::path& home, std::uint64_t now,
                                   ProviderSnapshot& snapshot) const {
    // The snapshot shows the days; the turns are the engine's turn source's to read.
    auto data = read_qwenwork_database(home, {.builds = QwenWorkRead::DaysOnly});
    if (!data) {
        snapshot.warnings.push_back(usage::provider_error_display(data.error()));
        std::optional<std::uint64_t> last_success;
        if (last_snapshot_ && last_snapshot_->token_usage_status)
            last_success = last_snapshot_->token_usage_status->last_success_at;
        snapshot.token_usage_status =
            usage::TokenUsageStatus{.available = false, .last_success_at = last_success};
        return;
    }
    // Rows that could not be read may hide tokens, so the totals are shown but not vouched for.
    for (auto& warning : data->turns.warnings)
        snapshot.warnings.push_back(std::move(warning));
    const std::uint64_t missing = data->missing_usage_count;
    if (missing > 0)
        snapshot.warnings.push_back("QwenWork token usage missing for " + std::to_string(missing) +
                                    " completed responses");

    usage::TokenUsage usage;
    for (const auto& [day, tokens] : data->daily_totals) {
        usage.daily.push_back(usage::DailyTokenBucket{.start_date = day, .tokens = tokens});
        usage.peak_daily = std::max(usage.peak_daily.value_or(0), tokens);
    }
    usage::LocalSessionsHistory history;
    if (!usage.daily.empty())
        history.earliest_date = usage.daily.front().start_date;
    usage.history = history;
    snapshot.token_usage = usage::ObservedValue<usage::TokenUsage>{
        .value = std::move(usage),
        .provenance = {.source = usage::ProvenanceSource::named(usage::SourceKind::LocalSessions),
                       .scope = usage::Scope::Device,
                       .quality = usage::Quality::Derived,
                       .observed_at = now},
    };
    const bool complete = missing == 0 && data->turns.warnings.empty();
    snapshot.token_usage_status = complete
                                      ? usage::TokenUsageStatus{.available = true, .last_success_at = now}
                                      : usage::TokenUsageStatus{.available = false};
}

usage::ProviderResult<ProviderSnapshot> QwenWorkProvider::snapshot(const std::string& instance_id) {
    if (instance_id != "default")
        return std::unexpected(unavailable("Unknown native instance"));
    auto home = qwenwork_home(environment_);
    if (!home)
        return std::unexpected(unavailable("QwenWork data directory is unavailable"));
    if (!available(home))
        return std::unexpected(unavailable("QwenWork desktop was not found"));
    const std::uint64_t now = clock_.unix_seconds();
    auto snapshot = new_native_snapshot("qwenwork-cn", "QwenWork", now);
    read_account(*home, snapshot);
    read_tokens(*home, now, snapshot);
    last_snapshot_ = snapshot;
    taken_at_ = clock_.monotonic_now();
    return snapshot;
}

usage::ProviderResult<ProviderSnapshot> QwenWorkProvider::read_snapshot(const std::string& instance_id) {
    if (instance_id != "default")
        return std::unexpected(unavailable("Unknown native instance"));
    if (taken_at_ && last_snapshot_) {
        const auto now = clock_.monotonic_now();
        if (now < *taken_at_ || now - *taken_at_ < kCopyLifetime)
            return *last_snapshot_;
    }
    return snapshot(instance_id);
}

}  // namespace kestrelon::native
