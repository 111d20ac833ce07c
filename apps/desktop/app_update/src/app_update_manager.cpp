/*
 * Reads and changes the one update record through with_record, turning a broken lock into a fixed
 * error text. Each access copies the status out while the lock is held. A failure is then
 * announced from that copy with the lock released, so a sink that is slow or reads the record
 * again does not hold it up.
 */
#include "kestrelon/app_update/app_update_manager.hpp"

namespace kestrelon::app_update {

void emit_app_update_status(EventSink& events, const AppUpdateStatus& status) {
    events.send(kAppUpdateStatusEvent, app_update_status_json(status));
}

namespace {

AppUpdateRecord first_record(std::string current_version) {
    AppUpdateRecord record;
    record.status.current_version = std::move(current_version);
    return record;
}

}  // namespace

AppUpdateManager::AppUpdateManager(std::string current_version)
    : record_(first_record(std::move(current_version))) {}

std::expected<AppUpdateStatus, std::string> AppUpdateManager::current_status() {
    auto copy = with_record([](AppUpdateRecord& record) { return record.status; });
    if (!copy)
        return std::unexpected(std::string(kStatusLockPoisoned));
    return *copy;
}

std::expected<std::string, std::string> AppUpdateManager::set_update_error(EventSink& events,
                                                                           std::string message) {
    auto copy = with_record([&](AppUpdateRecord& record) {
        record.status.state = AppUpdateState::Error;
        // Copied rather than moved, because the caller gets the same text back after the event is
        // sent.
        record.status.error = message;
        record.status.downloaded_bytes.reset();
        record.status.total_bytes.reset();
        return record.status;
    });
    if (!copy)
        return std::unexpected(std::string(kStatusLockPoisoned));
    emit_app_update_status(events, *copy);
    return message;
}

}  // namespace kestrelon::app_update
