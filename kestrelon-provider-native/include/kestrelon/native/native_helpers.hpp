#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider.hpp"
#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

// What the Kiro and QwenWork providers share, and what the engine's native turn sources use to find
// the same folders the providers read.
namespace kestrelon::native {

// State files are read whole; anything larger than this is refused before it is read.
inline constexpr std::uint64_t kMaxNativeStateFileBytes = 4 * 1024 * 1024;

// The text the readers use where an agent wrote nothing.
inline constexpr std::string_view kUnknown = "unknown";

// The fixed errors of the native readers. The cause underneath is never shown: it may name paths
// or carry bytes of the agent's files.
usage::ProviderError cannot_list_kiro_session_files();
usage::ProviderError cannot_read_kiro_transcript();
usage::ProviderError invalid_qwenwork_message_metadata();
usage::ProviderError invalid_kiro_account_response();

// An agent's data folder: the override variable when it is set and not empty (used as the folder
// itself), else HOME (USERPROFILE only when HOME is not set at all) joined with `sub_folder`.
// Nothing when that value is empty or neither is set, so that a missing home never becomes a
// folder relative to wherever the program runs.
std::optional<std::filesystem::path> agent_home_dir(const platform::Environment& environment,
                                                    const std::string& override_variable,
                                                    std::string_view sub_folder);

// The user's home folder by the same rule (HOME, else USERPROFILE when HOME is not set at all);
// nothing when the value chosen is empty or neither is set.
std::optional<std::filesystem::path> user_home_dir(const platform::Environment& environment);

// A small JSON file of an agent (at most 4 MiB), parsed by the depth-limited reader. Any JSON
// value is returned, not only objects. A byte-order mark is refused.
usage::ProviderResult<nlohmann::json> read_native_state_file(const std::filesystem::path& path);

// A string member of an object, trimmed of Unicode white space; nothing when the value is not an
// object, the member is missing or not a string, or nothing is left after trimming.
std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key);

// A descriptor with the single instance "default" that every native provider has.
usage::ProviderDescriptor native_descriptor(std::string id, std::string display_name, bool available,
                                            std::vector<std::string> capabilities);

// A snapshot of the instance "default" with nothing measured and no warnings yet.
usage::ProviderSnapshot new_native_snapshot(std::string provider_id, std::string display_name,
                                            std::uint64_t collected_at);

// The record of one native turn before its reader fills in what it knows.
usage::TurnMetricRecord new_native_turn_record(std::string provider_id, std::string session_source);

// Whether a path is a folder or a regular file after following links; a path whose metadata
// cannot be read is neither.
bool is_folder(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

// The same without following a link: a link is neither.
bool is_folder_not_link(const std::filesystem::path& path);
bool is_regular_file_not_link(const std::filesystem::path& path);

// Unix milliseconds of an RFC 3339 text; nothing when the text is not one.
std::optional<std::int64_t> rfc3339_millis(const nlohmann::json& value);

// A JSON integer from 0 to the largest signed 64-bit value; a number written with a fraction or an
// exponent is not an integer.
std::optional<std::int64_t> non_negative_json_integer(const nlohmann::json& value);

}  // namespace kestrelon::native
