#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::app_update {

enum class AppUpdateState { Idle, Checking, UpToDate, UpdateAvailable, Downloading, Installing, Error };

// "idle", "checking", "up_to_date", "update_available", "downloading", "installing", "error".
std::string_view state_text(AppUpdateState state);

// The one self-update record of the process; its JSON form keeps this member order.
struct AppUpdateStatus {
    AppUpdateState state = AppUpdateState::Idle;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> latest_build_number;
    std::optional<std::string> published_at;
    std::optional<std::string> notes;
    std::optional<std::string> notes_zh_cn;
    std::optional<std::string> last_checked_at;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;

    bool operator==(const AppUpdateStatus&) const = default;
};

// The eleven keys in record order, every one written, absent values as null.
nlohmann::ordered_json app_update_status_json(const AppUpdateStatus& status);

// A UTC moment as lastCheckedAt shows it: "YYYY-MM-DDTHH:MM:SS", then a fraction only when it is
// not zero (3, 6 or 9 digits, the fewest that show it exactly), then "+00:00".
std::string format_checked_at(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// Release notes as the record keeps them: nothing when empty or only white space (any Unicode
// white space), otherwise unchanged.
std::optional<std::string> notes_or_null(std::string_view notes);

}  // namespace kestrelon::app_update
