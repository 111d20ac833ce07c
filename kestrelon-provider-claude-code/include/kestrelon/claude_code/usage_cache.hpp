#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// The last usage-probe result, "kestrelon-usage.json": the quota windows read from the Claude CLI's
// usage screen, the login they belong to and when they were read.
struct CachedUsage {
    std::uint64_t observed_at = 0;
    std::optional<AccountIdentity> identity;
    std::vector<usage::QuotaWindow> windows;
    bool operator==(const CachedUsage&) const = default;
};

// The file's JSON: keys in byte order, absent window members left out, an absent identity null.
nlohmann::json write_cached_usage(const CachedUsage& usage);

// The record from the file's JSON, or the reader's description of what does not fit.
std::expected<CachedUsage, std::string> read_cached_usage(const nlohmann::json& value);

}  // namespace kestrelon::claude_code
