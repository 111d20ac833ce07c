#include "kestrelon/engine/codex_provider.hpp"

#include <algorithm>
#include <utility>

#include "codex_json.hpp"
#include "kestrelon/engine/codex_account.hpp"
#include "kestrelon/engine/codex_raw.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::ProviderResult;
using usage::ProviderSnapshot;

namespace {

constexpr std::uint32_t kDefaultThreadLimit = 50;
constexpr std::uint32_t kMaximumThreadLimit = 200;

ProviderError unavailable(std::string text) {
    return {ProviderErrorKind::Unavailable, std::move(text)};
}
ProviderError invalid_data(std::string text) {
    return {ProviderErrorKind::InvalidData, std::move(text)};
}
ProviderError operation_failed(const codex::CodexAppServerError& error) {
    return {ProviderErrorKind::Operation, codex::app_server_error_text(error)};
}

// A "threads.list" limit: 1 for 0, at most 200, and 50 for anything that is not a non-negative
// integer.
std::uint32_t read_thread_limit(const json& params) {
    auto limit = codex_json::count_member(params, "limit");
    if (!limit)
        return kDefaultThreadLimit;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, kMaximumThreadLimit));
}

bool is_allowed_raw_method(std::string_view method) {
    return std::find(kCodexRawAllowedMethods.begin(), kCodexRawAllowedMethods.end(), method) !=
           kCodexRawAllowedMethods.end();
}

}  // namespace

CodexProvider::CodexProvider(CodexProviderSeams seams)
    : environment_(std::move(seams.environment)),
      runner_(seams.runner),
      clock_(seams.clock),
      profile_service_(std::move(seams.profile_service)),
      start_client_(std::move(seams.start_client)),
      probe_(std::move(seams.probe)) {
    // The probe and every client start share the process's one npm answer.
    if (!start_client_)
        start_client_ = [this] {
            return codex::start_app_server_from_candidates(environment_, runner_,
                                                           &codex::process_npm_prefix_cache());
        };
    if (!probe_)
        probe_ = [this] {
            return codex::probe_codex_candidates(environment_, runner_, clock_,
                                                 {.npm_prefix = &codex::process_npm_prefix_cache()});
        };
}

CodexProvider::~CodexProvider() = default;

std::expected<std::unique_ptr<CodexProvider>, ProviderError> CodexProvider::create(CodexProviderSeams seams) {
    if (!seams.profile_service)
        return std::unexpected(unavailable("Codex was given no profile service"));
    return std::unique_ptr<CodexProvider>(new CodexProvider(std::move(seams)));
}

usage::ProviderDescriptor CodexProvider::descriptor() {
    auto found = probe_();
    usage::ProviderInstance instance{
        .id = "default", .display_name = "Default", .available = found.has_value()};
    if (found)
        instance.detail = codex::candidate_path_text(found->path);
    return usage::ProviderDescriptor{
        .id = "codex",
        .display_name = "Codex",
        .capabilities = {"account.read", "usage.quotas", "usage.credits", "usage.tokens",
                         "usage.tokens.history", "tasks.list", "tasks.read", "diagnostics.read"},
        .instances = {std::move(instance)},
        .available = found.has_value(),
    };
}

ProviderResult<ProviderSnapshot> CodexProvider::snapshot(const std::string& instance_id) {
    return build_codex_snapshot(instance_id, ForceCollection::No);
}

ProviderResult<ProviderSnapshot> CodexProvider::force_snapshot(const std::string& instance_id) {
    return build_codex_snapshot(instance_id, ForceCollection::Yes);
}

ProviderResult<ProviderSnapshot> CodexProvider::read_snapshot(const std::string& instance_id) {
    if (instance_id == "default")
        if (auto cached = cached_codex_snapshot(std::nullopt))
            return std::move(*cached);
    return build_codex_snapshot(instance_id, ForceCollection::No);
}

bool CodexProvider::is_connected() {
    return client_ != nullptr && client_->is_running();
}

ProviderResult<json> CodexProvider::handle_request(const std::string& method, json params) {
    if (method == "usage.refresh") {
        if (auto built = build_codex_snapshot("default", ForceCollection::No); !built)
            return std::unexpected(built.error());
        return snapshot_cache_ ? snapshot_cache_->raw : json(nullptr);
    }
    if (method == "account.read")
        return client_request([](auto& client) { return codex::read_account(client); });
    if (method == "account.usage.read")
        return account_usage_read();
    if (method == "threads.list") {
        auto limit = read_thread_limit(params);
        return client_request([limit](auto& client) { return codex::list_threads(client, limit); });
    }
    if (method == "threads.read") {
        auto thread_id = codex_json::text_member(params, "threadId");
        if (!thread_id)
            return std::unexpected(invalid_data("threads.read requires threadId"));
        const auto include_turns = codex_json::bool_member(params, "includeTurns") == true
                                       ? codex::IncludeTurns::Yes
                                       : codex::IncludeTurns::No;
        return codex_threads_read(*thread_id, include_turns);
    }
    if (method == "codex.raw")
        return codex_raw(params);
    return std::unexpected(ProviderError{ProviderErrorKind::CapabilityUnsupported, method});
}

ProviderResult<codex::CodexAppServerClient*> CodexProvider::ensure_codex_client() {
    if (client_ && client_->is_running())
        return client_.get();
    auto started = start_client_();
    if (!started)
        return std::unexpected(unavailable(codex::app_server_error_text(started.error())));
    client_.reset();
    client_ = std::move(*started);
    ++client_starts_;
    return client_.get();
}

void CodexProvider::apply_kind_rule(const codex::CodexAppServerError& error) {
    if (codex::is_connection_failure(error))
        client_.reset();
}

ProviderResult<json> CodexProvider::client_request(
    const std::function<codex::AppServerResult<json>(codex::CodexAppServerClient&)>& request) {
    auto client = ensure_codex_client();
    if (!client)
        return std::unexpected(client.error());
    auto result = request(**client);
    if (!result) {
        apply_kind_rule(result.error());
        return std::unexpected(operation_failed(result.error()));
    }
    return std::move(*result);
}

ProviderResult<json> CodexProvider::codex_threads_read(const std::string& thread_id,
                                                       codex::IncludeTurns include_turns) {
    return client_request([&thread_id, include_turns](auto& client) {
        return codex::read_thread(client, thread_id, include_turns);
    });
}

ProviderResult<json> CodexProvider::codex_raw(const json& params) {
    auto method = codex_json::text_member(params, "method");
    if (!method || platform::utf8::trim_white_space(*method).empty())
        return std::unexpected(invalid_data("codex.raw requires method"));
    // The name is matched exactly as it would be sent, so no spelling slips past the list.
    if (!is_allowed_raw_method(*method))
        return std::unexpected(invalid_data("codex.raw does not allow method " + *method));
    const json* raw_params = codex_json::member(params, "params");
    json request_params = raw_params != nullptr ? *raw_params : json(nullptr);
    return client_request([&method, &request_params](auto& client) {
        return codex::app_server_request(client, *method, std::move(request_params));
    });
}

ProviderResult<json> CodexProvider::account_usage_read() {
    if (!cached_codex_snapshot(std::nullopt))
        if (auto built = build_codex_snapshot("default", ForceCollection::No); !built)
            return std::unexpected(built.error());
    if (!account_.cached_account_usage)
        return std::unexpected(unavailable("Account token usage unavailable"));
    return *account_.cached_account_usage;
}

void CodexProvider::record_account_identity(std::optional<CodexAccountIdentity> identity,
                                            std::optional<json> usage, std::uint64_t now) {
    if (!identity || !account_.account_identity || *identity != *account_.account_identity) {
        account_.cached_account_usage.reset();
        account_.usage_success_at.reset();
        account_.cached_plan_type.reset();
        account_.plan_cached_at.reset();
    }
    account_.account_identity = std::move(identity);
    if (account_.account_identity && usage) {
        account_.cached_account_usage = std::move(*usage);
        account_.usage_success_at = now;
    }
}

bool CodexProvider::plan_cache_valid(std::uint64_t now) const {
    return account_.account_identity && account_.cached_plan_type && account_.plan_cached_at &&
           platform::saturating_sub(now, *account_.plan_cached_at) <= kCodexPlanCacheSeconds;
}

ProviderResult<ProviderSnapshot> CodexProvider::build_codex_snapshot(const std::string& instance_id,
                                                                     ForceCollection forced) {
    if (instance_id != "default")
        return std::unexpected(unavailable("Codex instance " + instance_id + " was not discovered"));
    if (forced == ForceCollection::No)
        if (auto cached = cached_codex_snapshot(kCodexSnapshotReuse))
            return std::move(*cached);

    auto raw = collect_codex_snapshot();
    if (!raw)
        return std::unexpected(raw.error());
    auto now = clock_.unix_seconds();
    (*raw)["collectedAt"] = now;
    auto snapshot = assemble_codex_snapshot(*raw, now);
    snapshot_cache_ =
        SnapshotCache{snapshot, account_.account_identity, clock_.monotonic_now(), std::move(*raw)};
    return snapshot;
}

std::optional<ProviderSnapshot> CodexProvider::cached_codex_snapshot(
    std::optional<std::chrono::seconds> age_limit) {
    if (!snapshot_cache_)
        return std::nullopt;
    if (age_limit && clock_.monotonic_now() - snapshot_cache_->stored_at >= *age_limit)
        return std::nullopt;

    std::optional<CodexAccountIdentity> current;
    if (auto client = ensure_codex_client()) {
        if (auto credentials = codex::read_auth_status(**client, codex::RefreshToken::No))
            current = CodexAccountIdentity{credentials->account_id, credentials->user_id};
        else
            apply_kind_rule(credentials.error());
    }
    if (current && snapshot_cache_->identity && *current == *snapshot_cache_->identity)
        return mark_cached_snapshot(snapshot_cache_->snapshot, clock_.unix_seconds());

    // The sign-in could not be confirmed: nothing kept for the old one may be shown.
    snapshot_cache_.reset();
    record_account_identity(std::nullopt, std::nullopt, clock_.unix_seconds());
    return std::nullopt;
}

ProviderResult<json> CodexProvider::collect_codex_snapshot() {
    CodexRawCollection raw;
    auto forget_account = [this] {
        record_account_identity(std::nullopt, std::nullopt, clock_.unix_seconds());
    };

    // The rate limits do not depend on the account step, so their request goes out before it and
    // the app-server works on both at once. The answer is read after the account step, and only
    // from the same child: one that was dropped or replaced meanwhile takes its answer with it, and
    // the request is sent again to the new child.
    std::optional<codex::AppServerPendingRequest> limits_sent;
    std::uint64_t limits_client = 0;
    auto account_step = [&]() -> ProviderResult<CodexAccountRead> {
        auto client = ensure_codex_client();
        if (!client)
            return std::unexpected(client.error());
        // This is the first write of the step, so a failure here is the one the step would meet.
        auto sent = codex::send_app_server_request(**client, "account/rateLimits/read", nullptr);
        if (!sent) {
            apply_kind_rule(sent.error());
            return std::unexpected(operation_failed(sent.error()));
        }
        limits_sent = std::move(*sent);
        limits_client = client_starts_;
        auto read = read_account_usage(**client, *profile_service_);
        if (!read) {
            apply_kind_rule(read.error());
            return std::unexpected(operation_failed(read.error()));
        }
        return std::move(*read);
    };

    if (auto read = account_step(); !read) {
        raw.warnings.push_back("account token usage: " + usage::provider_error_display(read.error()));
        forget_account();
    } else {
        if (read->usage_problem)
            raw.warnings.push_back("account token usage: " + *read->usage_problem);
        if (read->plan_problem)
            raw.warnings.push_back(*read->plan_problem);
        bool read_usage = read->account_usage.has_value();
        record_account_identity(read->identity, std::move(read->account_usage), clock_.unix_seconds());

        auto plan_time = clock_.unix_seconds();
        bool plan_read = false;
        if (read->plan_type && account_.account_identity) {
            account_.cached_plan_type = *read->plan_type;
            account_.plan_cached_at = plan_time;
            plan_read = true;
        }
        if (!plan_cache_valid(plan_time)) {
            account_.cached_plan_type.reset();
            account_.plan_cached_at.reset();
        }
        write_plan_members(read->account,
                           CodexPlanMembers{account_.cached_plan_type, account_.plan_cached_at, plan_read});
        raw.account = std::move(read->account);
        raw.account_source = "app_server";
        raw.account_usage_available = read_usage;
    }

    // A client dropped by the account step, or never started, gets another start here.
    if (auto client = ensure_codex_client(); !client) {
        raw.warnings.push_back("rate limits: " + usage::provider_error_display(client.error()));
    } else if (auto reply = limits_sent && limits_client == client_starts_
                                ? codex::await_app_server_response(**client, *limits_sent)
                                : codex::app_server_request(**client, "account/rateLimits/read", nullptr);
               !reply) {
        apply_kind_rule(reply.error());
        raw.warnings.push_back("rate limits: " +
                               usage::provider_error_display(operation_failed(reply.error())));
    } else {
        raw.rate_limits = std::move(*reply);
        raw.rate_limits_source = "app_server";
    }

    apply_reset_credit_cache(reset_credits_, account_.account_identity, raw.rate_limits,
                             clock_.unix_seconds());

    raw.account_usage = account_.cached_account_usage.value_or(json(nullptr));
    raw.account_usage_last_success_at = account_.usage_success_at;
    return json(raw);
}

}  // namespace kestrelon::engine
