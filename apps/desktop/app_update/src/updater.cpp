#include "kestrelon/app_update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kestrelon/app_update/install_layout.hpp"
#include "kestrelon/app_update/minisign.hpp"
#include "kestrelon/app_update/package_unpack.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/http_status.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/write_all.hpp"

namespace kestrelon::app_update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrepareFailed = "Could not prepare the updater: ";
constexpr const char* kCheckFailed = "Could not check the signed update: ";
constexpr const char* kInstallFailed = "Could not install the update: ";

// An internal fault of the install: the status lock broke while it ran.
struct Poisoned {
    std::string text = kStatusLockPoisoned;
};

// The staging folder of one install; removed with everything in it whatever way the install ends.
class StagingFolder {
public:
    static std::expected<StagingFolder, std::string> create(const InstallLayout& layout) {
        std::error_code error;
        fs::create_directories(layout.staging(), error);
        if (error)
            return std::unexpected("could not create " + layout.staging().string() + ": " + error.message());
        fs::permissions(layout.staging(), fs::perms::owner_all, error);
        std::string pattern = (layout.staging() / "install-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("could not create a staging folder: " + std::string(std::strerror(errno)));
        return StagingFolder(pattern);
    }
    StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (!path_.empty()) {
            std::error_code error;
            fs::remove_all(path_, error);
        }
    }
    const fs::path& path() const { return path_; }

private:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

struct Sha256 {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> context{EVP_MD_CTX_new()};
    Sha256() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += kDigits[digest[i] >> 4];
            text += kDigits[digest[i] & 15];
        }
        return text;
    }
};

std::string_view without_leading_v(std::string_view version) {
    while (version.starts_with('v'))
        version.remove_prefix(1);
    return version;
}

// Records a failure; a broken lock becomes the install's internal fault.
std::string fail(AppUpdateManager& manager, EventSink& events, std::string message) {
    auto recorded = manager.set_update_error(events, std::move(message));
    return recorded ? *recorded : recorded.error();
}

// Updates the record under the lock and announces it; false when the lock is broken.
template <typename Change>
bool announce(AppUpdateManager& manager, EventSink& events, Change&& change) {
    auto copy = manager.with_record([&](AppUpdateRecord& record) {
        change(record.status);
        return record.status;
    });
    if (!copy)
        return false;
    emit_app_update_status(events, *copy);
    return true;
}

// The program's own build prints its version without build metadata, which only the manifest
// carries ("0.1.30+build.7" is release 0.1.30).
bool reports_version(std::string_view reported, std::string_view version) {
    return reported == version || reported == version.substr(0, version.find('+'));
}

// Asks the unpacked program for its version: it must start, answer within the deadline and name
// the release the manifest announced.
std::expected<void, std::string> check_package_version(platform::ProcessRunner& runner,
                                                       const fs::path& program, const std::string& version,
                                                       std::chrono::milliseconds deadline) {
    auto reported = runner.run(
        {.program = program, .arguments = {"--version"}, .stdout_mode = platform::StreamMode::Pipe},
        {.deadline = deadline, .output_cap = 4096});
    if (!reported)
        return std::unexpected("the package's program did not start: " + reported.error().message);
    if (reported->timed_out)
        return std::unexpected("the package's program timed out: it did not answer --version within " +
                               std::to_string(deadline.count()) + " ms");
    const std::string_view answer = platform::ascii::trim(reported->stdout_text);
    if (reported->status.code != 0 || !reports_version(answer, version))
        return std::unexpected("the package's program is not version " + version + " (it reports \"" +
                               std::string(answer) + "\")");
    return {};
}

struct Download {
    std::string sha256;
    Blake2b512 blake2b{};
};

}  // namespace

std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
    if (!header)
        return std::nullopt;
    std::string_view text = *header;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x21 || byte > 0x7E))
            return std::nullopt;
    }
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<void, std::string> install_app_update(AppUpdateManager& manager,
                                                    const UpdateCheckContext& check,
                                                    const UpdaterSettings& settings) {
    EventSink& events = check.events;
    // 1. Only an announced release can be installed, and only by one install at a time.
    auto started = manager.with_record([](AppUpdateRecord& record) -> std::optional<AppUpdateStatus> {
        if (record.status.state != AppUpdateState::UpdateAvailable)
            return std::nullopt;
        record.status.state = AppUpdateState::Downloading;
        record.status.downloaded_bytes = 0;
        record.status.total_bytes.reset();
        record.status.error.reset();
        return record.status;
    });
    if (!started)
        return std::unexpected(std::string(kStatusLockPoisoned));
    if (!*started)
        return std::unexpected(std::string(kCheckBeforeInstalling));
    emit_app_update_status(events, **started);

    // 2. Prepare: the release key, and an install this process may replace.
    auto key = read_minisign_public_key(settings.public_key);
    if (!key)
        return std::unexpected(fail(manager, events, kPrepareFailed + key.error()));
    if (!settings.install_root)
        return std::unexpected(
            fail(manager, events, std::string(kPrepareFailed) + "the per-user data folder is unknown"));
    auto layout = self_update_layout(*settings.install_root, settings.running_executable);
    if (!layout)
        return std::unexpected(fail(manager, events, kPrepareFailed + layout.error()));
    if (!settings.runner)
        return std::unexpected(fail(manager, events, std::string(kPrepareFailed) + "no process runner"));

    // 3. The signed release, read again from a fresh manifest.
    auto release = fetch_release_for_install(check);
    if (!release)
        return std::unexpected(fail(manager, events, kCheckFailed + release.error()));
    auto running = parse_update_version((**started).current_version);
    if (!*release || !running || !is_newer_release((*release)->version, *running))
        return std::unexpected(fail(manager, events, kNoLongerAvailable));
    const CheckedManifest& manifest = **release;
    auto package = read_signed_package(manifest.manifest, check.platform_key);
    if (!package)
        return std::unexpected(fail(manager, events, kCheckFailed + package.error()));
    // The program's reading and the updater's must describe one package.
    if (package->url != manifest.artifact.url)
        return std::unexpected(
            fail(manager, events,
                 std::string(kCheckFailed) +
                     "the signed package's URL differs from the package URL of the release "
                     "manifest"));
    auto signature = read_minisign_signature(package->signature);
    if (!signature)
        return std::unexpected(fail(manager, events, kCheckFailed + signature.error()));

    // 4. Download into a private staging folder, hashing on the way.
    auto staging = StagingFolder::create(*layout);
    if (!staging)
        return std::unexpected(fail(manager, events, kInstallFailed + staging.error()));
    const fs::path package_file = staging->path() / "package.tar.gz";
    platform::UniqueFd out(::open(package_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(fail(
            manager, events,
            std::string(kInstallFailed) + "could not create the download file: " + std::strerror(errno)));
    platform::HttpClientOptions options = release_host_options(check, kPackageByteLimit);
    // Large packages on slow lines take long; the stall limit ends a transfer that stopped moving.
    options.total_timeout = std::chrono::hours(6);
    options.stall_timeout = settings.stall_timeout;
    auto client = check.http(options);
    if (!client)
        return std::unexpected(fail(manager, events, kInstallFailed + client.error().message));

    Sha256 sha256;
    Blake2bStream blake2b;
    std::uint64_t received = 0;
    std::optional<std::string> write_error;
    bool lock_broken = false;
    const platform::HttpBodySink sink = [&](const platform::HttpResponse& head, std::string_view chunk) {
        if (!platform::write_all(out.get(), chunk)) {
            write_error = std::string("could not write the download: ") + std::strerror(errno);
            return false;
        }
        sha256.update(chunk);
        blake2b.update(chunk);
        received = platform::saturating_add(received, static_cast<std::uint64_t>(chunk.size()));
        const auto total = announced_length(head.header("content-length"));
        if (!announce(manager, events, [&](AppUpdateStatus& status) {
                status.downloaded_bytes = received;
                status.total_bytes = total;
            })) {
            lock_broken = true;
            return false;
        }
        return true;
    };
    auto response = (*client)->stream(
        {.method = "GET", .url = package->url, .headers = {{"Accept", "application/octet-stream"}}}, sink);
    if (lock_broken)
        return std::unexpected(std::string(kStatusLockPoisoned));
    if (write_error)
        return std::unexpected(fail(manager, events, kInstallFailed + *write_error));
    if (!response)
        return std::unexpected(fail(manager, events, kInstallFailed + response.error().message));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fail(manager, events,
                                    std::string(kInstallFailed) + "Download request failed with status: " +
                                        std::to_string(response->status) + " " +
                                        std::string(platform::http_reason_phrase(response->status))));
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return std::unexpected(
            fail(manager, events,
                 std::string(kInstallFailed) + "could not write the download: " + std::strerror(errno)));

    // 5. Complete: installing.
    if (!announce(manager, events, [](AppUpdateStatus& status) {
            status.state = AppUpdateState::Installing;
            status.downloaded_bytes.reset();
            status.total_bytes.reset();
        }))
        return std::unexpected(std::string(kStatusLockPoisoned));

    // 6. Verify, unpack, ask the new program its version, and make it current.
    if (sha256.hex() != platform::ascii::lower(manifest.artifact.sha256))
        return std::unexpected(
            fail(manager, events,
                 std::string(kInstallFailed) + "the package's SHA-256 does not match the release manifest."));
    if (auto verified = verify_minisign(*key, *signature, blake2b.finish()); !verified)
        return std::unexpected(fail(manager, events, kInstallFailed + verified.error()));
    const fs::path unpacked = staging->path() / "unpacked";
    std::error_code error;
    fs::create_directory(unpacked, error);
    fs::permissions(unpacked, fs::perms(0755), error);
    if (auto done = unpack_release_package(package_file, unpacked); !done)
        return std::unexpected(fail(manager, events, kInstallFailed + done.error()));
    const std::string version(without_leading_v(manifest.manifest.version));
    if (auto checked = check_package_version(*settings.runner, unpacked / "bin" / "kestrelon", version,
                                             settings.version_check_deadline);
        !checked)
        return std::unexpected(fail(manager, events, kInstallFailed + checked.error()));
    const fs::path previous = fs::read_symlink(layout->current(), error).filename();
    const fs::path destination = layout->versions() / version;
    fs::remove_all(destination, error);
    fs::rename(unpacked, destination, error);
    if (error)
        return std::unexpected(fail(
            manager, events,
            std::string(kInstallFailed) + "could not move the new version into place: " + error.message()));
    if (auto switched = switch_current(*layout, version); !switched) {
        fs::remove_all(destination, error);
        return std::unexpected(fail(manager, events, kInstallFailed + switched.error()));
    }
    prune_versions(*layout, version, previous.string());
    return {};
}

}  // namespace kestrelon::app_update
