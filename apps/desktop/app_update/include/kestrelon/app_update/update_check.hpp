#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "kestrelon/app_update/app_update_manager.hpp"
#include "kestrelon/app_update/release_manifest.hpp"
#include "kestrelon/app_update/update_version.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::app_update {

inline constexpr std::size_t kManifestByteLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kCheckInterval{300};
inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr const char* kStatusUnavailable = "App update status is unavailable.";

// What a check needs of the world, handed in once at start-up.
struct UpdateCheckContext {
    std::string manifest_url;
    std::string platform_key;
    platform::HttpClientFactory http;
    // Test builds only: the CA of a loopback release server.
    std::optional<std::filesystem::path> ca_file;
    const platform::Clock& clock;
    EventSink& events;
};

// What every request to the release host shares: https redirects on the same host and port only,
// at most 10 of them, the test CA where one is given, and the caller's size limit.
platform::HttpClientOptions release_host_options(const UpdateCheckContext& context, std::size_t body_cap);

// A manifest that passed every check, with its package for this platform.
struct CheckedManifest {
    UpdateManifest manifest;
    SemanticVersion version;
    UpdateArtifact artifact;
};

// Fetches the manifest (10 s to connect, 20 s in all, redirects only to https on the same host and
// port, at most 1,048,576 bytes) and checks it. Errors are the texts the status record shows.
std::expected<CheckedManifest, std::string> fetch_checked_manifest(const UpdateCheckContext& context);

// The same for the updater, for which a 204 No Content answer means "no update" (nothing).
std::expected<std::optional<CheckedManifest>, std::string> fetch_release_for_install(
    const UpdateCheckContext& context);

enum class CheckForce { No, Yes };

// One check: skipped (the record unchanged, no event) while a check, download or install runs, and
// when not forced within 300 seconds of the end of the last check; otherwise "checking" and then the
// outcome, each announced. Returns the record as the check left it, or the failure's text, which the
// record also holds ("App update status is unavailable." and kStatusLockPoisoned excepted).
std::expected<AppUpdateStatus, std::string> check_app_update(AppUpdateManager& manager,
                                                             const UpdateCheckContext& context,
                                                             CheckForce force);

// The waits of the app-update thread. The real one ends a wait early when asked to stop; a test's
// moves a fake clock instead of sleeping.
class LoopWaiter {
public:
    virtual ~LoopWaiter() = default;
    // False when the loop is to end.
    virtual bool wait(std::chrono::milliseconds duration) = 0;
};

class StoppableWaiter final : public LoopWaiter {
public:
    bool wait(std::chrono::milliseconds duration) override;
    void stop();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// The app-update thread's body: 30 seconds, then a non-forced check every 300 seconds after the end
// of the previous one, until the waiter says stop. Results are dropped: they are in the record.
void app_update_loop(AppUpdateManager& manager, const UpdateCheckContext& context, LoopWaiter& waiter);

}  // namespace kestrelon::app_update
