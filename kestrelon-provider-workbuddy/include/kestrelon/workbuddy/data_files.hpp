#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::workbuddy {

// WorkBuddy's files are small; anything larger is not one of them.
inline constexpr std::size_t kWorkBuddyFileLimit = 1'048'576;

// The data folder: the first of KESTRELON_WORKBUDDY_CONFIG_DIR, WORKBUDDY_CONFIG_DIR and
// CODEBUDDY_CONFIG_DIR that is set, else ".workbuddy" in HOME (USERPROFILE when HOME is not set).
// A variable set to the empty text still decides, but gives no folder: taking it as a folder would
// read WorkBuddy's files from whatever folder we were started in. An empty home folder likewise.
std::optional<std::filesystem::path> workbuddy_data_dir(const platform::Environment& environment);

// Where the editor extension keeps its sign-in files: LOCALAPPDATA when set, else $XDG_DATA_HOME,
// else ~/.local/share, each followed by "CodeBuddyExtension/Data/Public/auth".
std::optional<std::filesystem::path> workbuddy_extension_auth_dir(const platform::Environment& environment);

// The sign-in file: the first candidate that is a regular file, else the first candidate (which
// then reads as absent). Candidates: "auth/workbuddy-desktop.info" and "auth/auth.info" in the data
// folder, then the same two names in the extension's folder.
std::filesystem::path workbuddy_auth_info_path(const std::filesystem::path& data_dir,
                                               const platform::Environment& environment);

// The JSON content of one file, nothing when it is missing or not a regular file. Failures:
// Operation "Could not inspect WorkBuddy data: ..." / "Could not read WorkBuddy data: ..." with the
// system's text, InvalidData "WorkBuddy data file is unexpectedly large" above kWorkBuddyFileLimit,
// InvalidData "Invalid WorkBuddy data: " with the reader's description (never the file's bytes: the
// sign-in file holds the access token).
usage::ProviderResult<std::optional<nlohmann::json>> read_workbuddy_json(const std::filesystem::path& path);

struct WorkBuddyAccountFields {
    std::optional<std::string> uid;
    std::optional<std::string> type;
    std::optional<std::string> edition_type;
    std::optional<std::string> enterprise_id;
    std::optional<std::string> tenant_id;
    std::optional<std::string> domain;
    bool operator==(const WorkBuddyAccountFields&) const = default;
};

// The account snapshot's record: its `primary` member when there is one, else the whole value.
const nlohmann::json& workbuddy_snapshot_record(const nlohmann::json& snapshot);

// A trimmed, non-empty text member of the record, or nothing.
std::optional<std::string> workbuddy_record_text(const nlohmann::json& record, const std::string& key);

// Each field from the sign-in JSON's pointers first, then from the account snapshot's record.
WorkBuddyAccountFields workbuddy_account_fields(const nlohmann::json* sign_in,
                                                const nlohmann::json* snapshot);

// The plan name of an edition ("pro" is "Standard"), letters compared without case after trimming.
std::optional<std::string> workbuddy_plan_name(const std::optional<std::string>& edition_type);

}  // namespace kestrelon::workbuddy
