#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// The records in which providers report what they measured. Each is written as a JSON object whose
// members come out sorted by key bytes (nlohmann::json's default object is such a map); optional
// members without a value are left out and non-finite reals are written as null.

enum class SourceKind { ProviderApi, AppServer, LocalAuth, LocalSessions, ClientOtel, Other };

struct ProvenanceSource {
    SourceKind kind = SourceKind::ProviderApi;
    std::string other;  // the free label, only for SourceKind::Other

    static ProvenanceSource named(SourceKind kind) { return {kind, {}}; }
    static ProvenanceSource labelled(std::string label) { return {SourceKind::Other, std::move(label)}; }
    bool operator==(const ProvenanceSource&) const = default;
};

enum class Scope { Account, Device, Workspace, Session };
enum class Quality { Authoritative, Derived, Estimated };

struct Provenance {
    ProvenanceSource source;
    Scope scope = Scope::Account;
    Quality quality = Quality::Authoritative;
    std::uint64_t observed_at = 0;
    bool operator==(const Provenance&) const = default;
};

template <typename T>
struct ObservedValue {
    T value;
    Provenance provenance;
    bool operator==(const ObservedValue&) const = default;
};

struct ProviderAccount {
    std::optional<std::string> account_id;
    std::optional<std::string> user_id;
    std::optional<std::string> account_type;
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
    std::optional<std::string> plan_source;
    std::optional<std::string> plan_status;
    std::optional<std::uint64_t> plan_observed_at;
    bool operator==(const ProviderAccount&) const = default;
};

struct QuotaWindow {
    std::string id;
    std::string role;
    std::optional<std::string> display_title;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::uint64_t> duration_minutes;
    bool operator==(const QuotaWindow&) const = default;
};

struct CreditPool {
    std::string kind;
    double balance = 0;
    std::optional<double> total;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::uint64_t> expires_at;
    bool operator==(const CreditPool&) const = default;
};

struct ResetCredit {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::uint64_t> expires_at;
    std::optional<bool> never_expires;
    std::optional<std::string> reset_type;
    std::optional<std::string> status;
    bool operator==(const ResetCredit&) const = default;
};

struct CreditBalance {
    std::optional<double> period_used;
    std::optional<double> period_limit;
    std::optional<std::uint64_t> period_reset_time;
    std::optional<double> balance;
    std::optional<bool> available;
    std::optional<bool> unlimited;
    std::vector<CreditPool> pools;
    std::optional<std::uint64_t> reset_available;
    std::vector<ResetCredit> reset_credits;
    std::optional<std::string> reset_credit_details_status;
    std::optional<std::uint64_t> reset_credit_details_observed_at;
    bool operator==(const CreditBalance&) const = default;
};

struct DailyTokenBucket {
    std::string start_date;
    std::uint64_t tokens = 0;
    bool operator==(const DailyTokenBucket&) const = default;
};

// What kind of history a token usage's days are.
struct AccountBucketsHistory {
    std::optional<std::string> earliest_date;
    bool operator==(const AccountBucketsHistory&) const = default;
};
struct LocalSessionsHistory {
    std::optional<std::string> earliest_date;
    std::optional<std::uint32_t> retention_days;
    bool operator==(const LocalSessionsHistory&) const = default;
};
struct CollectedFromHistory {
    std::uint64_t started_at = 0;
    bool operator==(const CollectedFromHistory&) const = default;
};
struct UnavailableHistory {
    bool operator==(const UnavailableHistory&) const = default;
};
using TokenHistory =
    std::variant<AccountBucketsHistory, LocalSessionsHistory, CollectedFromHistory, UnavailableHistory>;

struct TokenUsage {
    std::optional<std::uint64_t> lifetime;
    std::optional<std::uint64_t> peak_daily;
    std::vector<DailyTokenBucket> daily;
    TokenHistory history = UnavailableHistory{};
    bool operator==(const TokenUsage&) const = default;
};

struct TokenUsageStatus {
    bool available = false;
    std::optional<std::uint64_t> last_success_at;
    bool operator==(const TokenUsageStatus&) const = default;
};

struct ProviderSnapshot {
    std::string provider_id;
    std::string instance_id;
    std::string display_name;
    std::uint64_t collected_at = 0;
    std::optional<ObservedValue<ProviderAccount>> account;
    std::optional<ObservedValue<std::vector<QuotaWindow>>> quotas;
    std::optional<ObservedValue<TokenUsage>> token_usage;
    std::optional<TokenUsageStatus> token_usage_status;
    std::optional<ObservedValue<CreditBalance>> credits;
    std::vector<std::string> warnings;
    bool operator==(const ProviderSnapshot&) const = default;
};

struct SnapshotError {
    std::string provider_id;
    std::optional<std::string> instance_id;
    std::string code;
    bool retryable = false;
    std::string message;
    bool operator==(const SnapshotError&) const = default;
};

// A real as JSON: the number, or null when it is NaN or infinite.
nlohmann::json real_to_json(double value);

void to_json(nlohmann::json& out, const ProvenanceSource& source);
void to_json(nlohmann::json& out, const Provenance& provenance);
void to_json(nlohmann::json& out, const ProviderAccount& account);
void to_json(nlohmann::json& out, const QuotaWindow& window);
void to_json(nlohmann::json& out, const CreditPool& pool);
void to_json(nlohmann::json& out, const ResetCredit& credit);
void to_json(nlohmann::json& out, const CreditBalance& balance);
void to_json(nlohmann::json& out, const DailyTokenBucket& bucket);
void to_json(nlohmann::json& out, const TokenHistory& history);
void to_json(nlohmann::json& out, const TokenUsage& usage);
void to_json(nlohmann::json& out, const TokenUsageStatus& status);
void to_json(nlohmann::json& out, const ProviderSnapshot& snapshot);
void to_json(nlohmann::json& out, const SnapshotError& error);

template <typename T>
void to_json(nlohmann::json& out, const ObservedValue<T>& observed) {
    out = nlohmann::json::object();
    out["value"] = observed.value;
    out["provenance"] = observed.provenance;
}

// The form used outside a snapshot, where an absent value is written as null.
template <typename T>
nlohmann::json to_json_or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Turns a JSON list of day entries into buckets, keeping only the entries that are objects with a
// text `startDate` and a non-negative integer `tokens`; everything else is skipped silently.
std::vector<DailyTokenBucket> parse_daily_buckets(const nlohmann::json& entries);

}  // namespace kestrelon::usage
