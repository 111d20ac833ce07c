#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrelon/app_update/app_update_status.hpp"
#include "kestrelon/platform/poisonable.hpp"

namespace kestrelon::app_update {

inline constexpr const char* kAppUpdateStatusEvent = "app-update-status";
inline constexpr const char* kStatusLockPoisoned = "app update status lock was poisoned";

// Where status changes go: the desktop shell delivers each event to the page of every window.
class EventSink {
public:
    virtual ~EventSink() = default;
    // A failed delivery is the sink's own concern; nobody who emits waits for or reports it.
    virtual void send(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// Sends "app-update-status" with the record as its payload.
void emit_app_update_status(EventSink& events, const AppUpdateStatus& status);

// What the status lock guards: the record and when the last manifest check ended.
struct AppUpdateRecord {
    AppUpdateStatus status;
    std::optional<std::chrono::steady_clock::time_point> last_check;
};

using StatusLockPoisoned = platform::LockPoisoned;

// The record of the process behind one lock. A change that throws while holding the lock leaves
// the record half changed, so the lock stays broken ("poisoned") for the rest of the process, as the
// engine bridge's locks do; every later use learns of it.
class AppUpdateManager {
public:
    explicit AppUpdateManager(std::string current_version);
    AppUpdateManager(const AppUpdateManager&) = delete;
    AppUpdateManager& operator=(const AppUpdateManager&) = delete;

    // Runs `change` on the record under the lock and answers what it returns.
    template <typename Change>
    auto with_record(Change&& change)
        -> std::expected<std::invoke_result_t<Change, AppUpdateRecord&>, StatusLockPoisoned> {
        return record_.with(std::forward<Change>(change));
    }

    // A copy of the record, or kStatusLockPoisoned.
    std::expected<AppUpdateStatus, std::string> current_status();

    // Records a failure: state "error", error `message`, byte counts null, everything else kept;
    // emits the record and gives `message` back. kStatusLockPoisoned (and no event) when broken.
    std::expected<std::string, std::string> set_update_error(EventSink& events, std::string message);

private:
    platform::Poisonable<AppUpdateRecord> record_;
};

}  // namespace kestrelon::app_update
