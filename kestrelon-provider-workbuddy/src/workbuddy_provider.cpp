#include "kestrelon/workbuddy/workbuddy_provider.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <system_error>

#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/workbuddy/data_files.hpp"
#include "kestrelon/workbuddy/workbuddy_time.hpp"
#include "program_probe.hpp"

namespace kestrelon::workbuddy {

namespace fs = std::filesystem;
using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::ProviderSnapshot;

namespace {

constexpr std::array<std::string_view, 6> kTokenPointers{
    "/accessToken",        "/access_token",     "/token/accessToken",
    "/token/access_token", "/auth/accessToken", "/data/accessToken",
};
constexpr std::array<std::string_view, 3> kAccountIdPointers{"/account/oneidAccountId", "/oneidAccountId",
                                                             "/account/id"};
constexpr std::array<std::string_view, 3> kEmailPointers{"/account/email", "/user/email", "/email"};

constexpr std::string_view kSignedOut = "WorkBuddy is signed out; remaining credit is unavailable.";
constexpr std::string_view kEncrypted =
    "This WorkBuddy build encrypts its local session; remaining credit cannot be read.";

ProviderError unavailable(std::string text) {
    return ProviderError{ProviderErrorKind::Unavailable, std::move(text)};
}

ProviderError not_discovered(const std::string& instance_id) {
    return unavailable("WorkBuddy instance " + instance_id + " was not discovered");
}

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The encrypted form is an object marked "$wbEncrypted": 1 at any token location; we never try to
// read what it holds.
bool session_is_encrypted(const json& sign_in) {
    for (auto pointer : kTokenPointers) {
        const auto* value = usage::at_pointer(sign_in, pointer);
        if (value == nullptr || !value->is_object())
            continue;
        auto marker = value->find("$wbEncrypted");
        if (marker != value->end() && marker->is_number_integer() && *marker == 1)
            return true;
    }
    return false;
}

std::optional<std::uint64_t> saved_at(const json& record) {
    if (!record.is_object())
        return std::nullopt;
    auto found = record.find("savedAt");
    if (found == record.end())
        return std::nullopt;
    auto number = workbuddy_number(*found);
    if (!number)
        return std::nullopt;
    return workbuddy_seconds_from_number(*number);
}

usage::Provenance account_provenance(usage::SourceKind source, std::uint64_t now) {
    return usage::Provenance{.source = usage::ProvenanceSource::named(source),
                             .scope = usage::Scope::Account,
                             .quality = usage::Quality::Authoritative,
                             .observed_at = now};
}

}  // namespace

std::expected<std::unique_ptr<WorkBuddyProvider>, ProviderError> WorkBuddyProvider::create(
    WorkBuddySeams seams) {
    if (!seams.http_client_factory)
        return std::unexpected(unavailable("WorkBuddy was given no HTTP client factory"));
    platform::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(8);
    options.total_timeout = std::chrono::seconds(8);
    options.redirects = platform::RedirectPolicy::DoNotFollow;
    options.user_agent = "Kestrelon/0.1.0";
    auto client = seams.http_client_factory(options);
    if (!client) {
        platform::HttpClientOptions plain;
        plain.user_agent.clear();
        client = seams.http_client_factory(plain);
    }
    if (!client)
        return std::unexpected(unavailable(client.error().message));
    return std::unique_ptr<WorkBuddyProvider>(new WorkBuddyProvider(std::move(seams), std::move(*client)));
}

WorkBuddyProvider::WorkBuddyProvider(WorkBuddySeams seams, std::unique_ptr<platform::HttpClient> client)
    : seams_(std::move(seams)),
      data_dir_(workbuddy_data_dir(seams_.environment)),
      client_(std::move(client)) {}

bool WorkBuddyProvider::signed_in() const {
    return data_dir_ && names_regular_file(workbuddy_auth_info_path(*data_dir_, seams_.environment));
}

usage::ProviderDescriptor WorkBuddyProvider::descriptor() {
    std::error_code error;
    const bool installed = (data_dir_ && fs::exists(*data_dir_, error)) ||
                           detail::workbuddy_program_installed(seams_.environment);
    usage::ProviderInstance instance{.id = "default", .display_name = "Default", .available = installed};
    if (installed)
        instance.detail =
            signed_in() ? "Account and credit balance" : "Sign in to WorkBuddy to read credit balance";
    return usage::ProviderDescriptor{.id = "workbuddy",
                                     .display_name = "WorkBuddy",
                                     .capabilities = {"account.read", "usage.credits"},
                                     .instances = {std::move(instance)},
                                     .available = installed};
}

bool WorkBuddyProvider::is_connected() {
    return signed_in();
}

usage::ProviderResult<ProviderSnapshot> WorkBuddyProvider::snapshot(const std::string& instance_id) {
    return build_snapshot(instance_id);
}

usage::ProviderResult<ProviderSnapshot> WorkBuddyProvider::read_snapshot(const std::string& instance_id) {
    if (instance_id != "default")
        return std::unexpected(not_discovered(instance_id));
    if (last_snapshot_)
        return *last_snapshot_;
    return build_snapshot(instance_id);
}

usage::ProviderResult<ProviderSnapshot> WorkBuddyProvider::build_snapshot(const std::string& instance_id) {
    if (instance_id != "default")
        return std::unexpected(not_discovered(instance_id));
    if (!data_dir_)
        return std::unexpected(unavailable("WorkBuddy data directory was not found"));
    const std::uint64_t now = seams_.clock.unix_seconds();

    auto snapshot_json = read_workbuddy_json(*data_dir_ / "storage" / "skeleton" / "account-snapshot.json");
    if (!snapshot_json)
        return std::unexpected(snapshot_json.error());
    auto sign_in = read_workbuddy_json(workbuddy_auth_info_path(*data_dir_, seams_.environment));
    if (!sign_in)
        return std::unexpected(sign_in.error());
    const json* snapshot_value = *snapshot_json ? &**snapshot_json : nullptr;
    const json* sign_in_value = *sign_in ? &**sign_in : nullptr;
    const json empty;
    const json& record = snapshot_value != nullptr ? workbuddy_snapshot_record(*snapshot_value) : empty;

    const auto fields = workbuddy_account_fields(sign_in_value, snapshot_value);
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    if (sign_in_value != nullptr) {
        account_id = usage::first_string_at(*sign_in_value, kAccountIdPointers);
        email = usage::first_string_at(*sign_in_value, kEmailPointers);
    }
    if (!account_id)
        account_id = workbuddy_record_text(record, "oneidAccountId");
    const auto plan_name = workbuddy_plan_name(fields.edition_type);

    std::optional<usage::ObservedValue<usage::ProviderAccount>> account;
    if (account_id || fields.uid || fields.type || email || plan_name) {
        auto observed = saved_at(record);
        if (!observed && plan_name)
            observed = now;
        account = usage::ObservedValue<usage::ProviderAccount>{
            .value = {.account_id = account_id,
                      .user_id = fields.uid,
                      .account_type = fields.type,
                      .email = email,
                      .plan_type = plan_name,
                      .plan_source = "local_account_snapshot",
                      .plan_observed_at = observed},
            .provenance = account_provenance(usage::SourceKind::LocalAuth, now)};
    }

    std::optional<usage::ObservedValue<usage::CreditBalance>> credits;
    std::vector<std::string> warnings;
    const auto token = sign_in_value != nullptr ? usage::first_string_at(*sign_in_value, kTokenPointers)
                                                : std::optional<std::string>();
    if (sign_in_value != nullptr && session_is_encrypted(*sign_in_value)) {
        warnings.emplace_back(kEncrypted);
    } else if (!token) {
        warnings.emplace_back(kSignedOut);
    } else if (auto result = request_workbuddy_credits(*client_, *data_dir_, *token, fields,
                                                       seams_.default_origin, now);
               !result) {
        warnings.push_back(usage::provider_error_display(result.error()));
    } else {
        credits = usage::ObservedValue<usage::CreditBalance>{
            .value = std::move(result->credits),
            .provenance = account_provenance(usage::SourceKind::ProviderApi, now)};
        if (result->plan_name) {
            if (!account)
                account = usage::ObservedValue<usage::ProviderAccount>{
                    .value = {}, .provenance = account_provenance(usage::SourceKind::LocalAuth, now)};
            account->value.plan_type = result->plan_name;
            account->value.plan_source = "billing_api";
            account->value.plan_observed_at = now;
        }
    }

    if (!account && !credits)
        return std::unexpected(unavailable("WorkBuddy did not provide account or credit data"));
    ProviderSnapshot snapshot{.provider_id = "workbuddy",
                              .instance_id = instance_id,
                              .display_name = "WorkBuddy",
                              .collected_at = now,
                              .account = std::move(account),
                              .credits = std::move(credits),
                              .warnings = std::move(warnings)};
    last_snapshot_ = snapshot;
    return snapshot;
}

}  // namespace kestrelon::workbuddy
