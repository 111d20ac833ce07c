#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/usage/provider_error.hpp"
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

// The file itself, at most 524,288 bytes: the errors of read_json_file, or InvalidData with the
// reader's description when the JSON is not a CachedUsage.
usage::ProviderResult<CachedUsage> read_usage_cache_file(const std::filesystem::path& path);

// Replaces the file as one step, so a reader never sees half of it; it names the signed-in account,
// so only its owner may read it (0600).
usage::ProviderResult<void> write_usage_cache_file(const std::filesystem::path& path,
                                                   const CachedUsage& usage);

// Deletes the file; a file that is not there, or cannot be deleted, is left to the next write.
void remove_usage_cache_file(const std::filesystem::path& path);

}  // namespace kestrelon::claude_code
