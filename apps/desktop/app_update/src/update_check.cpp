/*
 * Fetches the release manifest over HTTPS, compares its version with the running one and records
 * the outcome in the record that AppUpdateManager holds. check_app_update claims the Checking
 * state in one with_record call, does the network work outside it and stores the result in a later
 * call. app_update_loop repeats this until its waiter tells it to stop. fetch_release_for_install
 * shares the fetch but touches no record, and takes a 204 answer as "no release".
 */
#include "kestrelon/app_update/update_check.hpp"

#include "kestrelon/platform/http_client_url.hpp"
#include "kestrelon/platform/http_status.hpp"

namespace kestrelon::app_update {
namespace {

// A check may not start in these states, as it would overwrite the state of a running download or
// install. Checking is among them, so a second check does not start beside the first.
bool is_busy(AppUpdateState state) {
    return state == AppUpdateState::Checking || state == AppUpdateState::Downloading ||
           state == AppUpdateState::Installing;
}

std::string too_large_text() {
    return "The update manifest is unexpectedly large.";
}

std::string status_text(long status) {
    return "The update server returned HTTP " + std::to_string(status) + " " +
           std::string(platform::http_reason_phrase(status)) + ".";
}

std::string now_checked_at(const platform::Clock& clock) {
    // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 and 500,000,000. The
    // remainder is at most 999, so the product fits in 32 bits.
    const std::uint64_t millis = clock.unix_millis();
    return format_checked_at(static_cast<std::int64_t>(millis / 1000),
                             static_cast<std::uint32_t>(millis % 1000) * 1'000'000u);
}

}  // namespace

// Sets no total timeout, so a caller adds one that suits its transfer, as fetch_manifest does. A
// same-origin redirect keeps scheme, host and port, so an HTTPS check made on the first URL holds
// for its targets too.
platform::HttpClientOptions release_host_options(const UpdateCheckContext& context, std::size_t body_cap) {
    platform::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.redirects = platform::RedirectPolicy::SameOrigin;
    options.max_redirects = 10;
    options.body_cap = body_cap;
    options.ca_file_override = context.ca_file;
    return options;
}

namespace {

struct Fetched {
    std::optional<CheckedManifest> manifest;  // nothing when the server answered 204 No Content
};

// Runs from the cheapest test to the last: URL, transfer, status, size, then the manifest's
// content and the artifact for this platform. A value is returned only when all of them pass, or
// for a 204 when the caller allows it.
std::expected<Fetched, std::string> fetch_manifest(const UpdateCheckContext& context,
                                                   bool no_content_is_no_update) {
    auto url = platform::parse_absolute_url(context.manifest_url);
    if (!url)
        return std::unexpected("The update URL is invalid: " + url.error().message);
    if (url->scheme != "https")
        return std::unexpected(std::string("The update manifest must use HTTPS."));

    platform::HttpClientOptions options = release_host_options(context, kManifestByteLimit);
    options.total_timeout = std::chrono::seconds(20);
    auto client = context.http(options);
    if (!client)
        return std::unexpected("Could not prepare the update check: " + client.error().message);

    auto response = (*client)->send({.method = "GET", .url = url->text});
    if (!response) {
        const platform::HttpError& error = response.error();
        if (error.kind == platform::HttpErrorKind::TooLarge) {
            // The status is judged before the size, as for a complete answer.
            if (error.status && (*error.status < 200 || *error.status > 299))
                return std::unexpected(status_text(*error.status));
            return std::unexpected(too_large_text());
        }
        return std::unexpected("Could not check for updates: " + error.message);
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(status_text(response->status));
    // 204 lies within 200 to 299 and so passes the test above. When the caller does not allow it,
    // the empty body goes on to the parser and is reported as an invalid manifest.
    if (response->status == 204 && no_content_is_no_update)
        return Fetched{};
    // Measured again on the body itself, so the limit does not rest only on the client that
    // context.http made.
    if (response->body.size() > kManifestByteLimit)
        return std::unexpected(too_large_text());

    auto manifest = parse_update_manifest(response->body);
    if (!manifest)
        return std::unexpected("The update manifest is invalid: " + manifest.error());
    // Comes after parsing, so a manifest of another schema gets this message only if it still has
    // the fields that the parser requires.
    if (manifest->schema_version != 1)
        return std::unexpected(
            "Unsupported update manifest schema: " + std::to_string(manifest->schema_version) + ".");
    auto version = parse_update_version(manifest->version);
    if (!version)
        return std::unexpected(version.error());
    auto artifact = select_update_artifact(*manifest, context.platform_key);
    if (!artifact)
        return std::unexpected(artifact.error());
    if (auto valid = validate_update_artifact(*artifact); !valid)
        return std::unexpected(valid.error());
    return Fetched{CheckedManifest{std::move(*manifest), std::move(*version), std::move(*artifact)}};
}

}  // namespace

// With `false` a success always carries a manifest, since the empty Fetched is returned only when
// 204 is allowed. That is what makes the dereference below valid.
std::expected<CheckedManifest, std::string> fetch_checked_manifest(const UpdateCheckContext& context) {
    auto fetched = fetch_manifest(context, false);
    if (!fetched)
        return std::unexpected(fetched.error());
    return std::move(*fetched->manifest);
}

// An empty optional means that the server answered 204; errors stay in the other arm of the
// result.
std::expected<std::optional<CheckedManifest>, std::string> fetch_release_for_install(
    const UpdateCheckContext& context) {
    auto fetched = fetch_manifest(context, true);
    if (!fetched)
        return std::unexpected(fetched.error());
    return std::move(fetched->manifest);
}

// Returns the present status unchanged when a check may not start now, and the new status after a
// completed one. CheckForce lifts only the waiting interval, not the busy test.
std::expected<AppUpdateStatus, std::string> check_app_update(AppUpdateManager& manager,
                                                             const UpdateCheckContext& context,
                                                             CheckForce force) {
    // Taken before with_record, so another check can finish in between and leave last_check later
    // than this moment.
    const auto now = context.clock.monotonic_now();
    struct Start {
        AppUpdateStatus status;
        bool run = false;
    };
    // Testing the state and setting Checking happen in one with_record call, which leaves no gap
    // between them for a second caller.
    auto start = manager.with_record([&](AppUpdateRecord& record) {
        if (is_busy(record.status.state))
            return Start{record.status, false};
        if (force == CheckForce::No && record.last_check) {
            // A moment ahead of now cannot be measured and counts as too recent.
            if (*record.last_check > now || now - *record.last_check < kCheckInterval)
                return Start{record.status, false};
        }
        record.status.state = AppUpdateState::Checking;
        record.status.error.reset();
        return Start{record.status, true};
    });
    if (!start)
        return std::unexpected(std::string(kStatusUnavailable));
    if (!start->run)
        return start->status;
    // Sent after with_record has returned, so listeners do not run inside the callback that holds
    // the record.
    emit_app_update_status(context.events, start->status);

    auto checked = fetch_checked_manifest(context);
    const std::string checked_at = now_checked_at(context.clock);

    // A failed check is stamped as well, so unforced calls wait out kCheckInterval before they try
    // again. The clock is read anew because the fetch can take seconds, and the interval counts
    // from its end.
    if (!checked) {
        auto stamped = manager.with_record([&](AppUpdateRecord& record) {
            record.last_check = context.clock.monotonic_now();
            record.status.last_checked_at = checked_at;
        });
        if (!stamped)
            return std::unexpected(std::string(kStatusLockPoisoned));
        auto message = manager.set_update_error(context.events, checked.error());
        return std::unexpected(message ? *message : message.error());
    }

    auto running = manager.current_status();
    if (!running)
        return std::unexpected(running.error());
    auto running_version = parse_update_version(running->current_version);
    if (!running_version) {
        auto message = manager.set_update_error(context.events, running_version.error());
        return std::unexpected(message ? *message : message.error());
    }
    // An equal or older release is not newer, so both end as UpToDate.
    const bool newer = is_newer_release(checked->version, *running_version);
    const UpdateManifest& manifest = checked->manifest;
    auto finished = manager.with_record([&](AppUpdateRecord& record) {
        record.last_check = context.clock.monotonic_now();
        AppUpdateStatus& status = record.status;
        status.state = newer ? AppUpdateState::UpdateAvailable : AppUpdateState::UpToDate;
        status.latest_version = manifest.version;
        status.latest_build_number = manifest.build_number;
        status.published_at = manifest.published_at;
        status.notes = notes_or_null(manifest.notes);
        status.notes_zh_cn = notes_or_null(manifest.notes_zh_cn);
        status.last_checked_at = checked_at;
        // Byte counts left from an earlier download do not describe the release just recorded.
        status.downloaded_bytes.reset();
        status.total_bytes.reset();
        status.error.reset();
        // Returns a copy, so the event and the caller get the same status even if the record
        // changes right afterwards.
        return status;
    });
    if (!finished)
        return std::unexpected(std::string(kStatusUnavailable));
    emit_app_update_status(context.events, *finished);
    return *finished;
}

// True means that the full time passed, false that stop() was called. The predicate sees through
// spurious wake-ups and returns at once if the stop came before the wait.
bool StoppableWaiter::wait(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, duration, [this] { return stopped_; });
    return !stopped_;
}

void StoppableWaiter::stop() {
    {
        // Setting the flag under the lock keeps a waiter from missing it between testing the
        // predicate and falling asleep. The lock is released before the notification, so woken
        // threads need not wait for it.
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
}

// Waits before the first check. Results are dropped because check_app_update puts its outcome in
// the record. A stop is noticed only while waiting, so a running check is finished first.
void app_update_loop(AppUpdateManager& manager, const UpdateCheckContext& context, LoopWaiter& waiter) {
    if (!waiter.wait(kFirstCheckDelay))
        return;
    for (;;) {
        (void)check_app_update(manager, context, CheckForce::No);
        // This wait begins after the check has stamped last_check, so the interval has passed by
        // the next round, unless a check started elsewhere has stamped it since.
        if (!waiter.wait(kCheckInterval))
            return;
    }
}

}  // namespace kestrelon::app_update
