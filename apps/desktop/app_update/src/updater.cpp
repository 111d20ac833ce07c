/*
 * Installs an update that an earlier check has announced. The steps run in a fixed order: claim
 * the release, read the signed manifest again, download the package while hashing it, verify hash
 * and signature, unpack, start the new program once, and switch the current version. Each step
 * leaves its results in members that later steps dereference unchecked, so reordering steps breaks
 * those preconditions. Progress lives in the manager's record, which is changed under its lock and
 * then sent as an event. The present installation stays untouched until the last step.
 */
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

using Outcome = std::expected<void, std::string>;

// The staging folder of one install; removed with everything in it whatever way the install ends.
class StagingFolder {
public:
    static std::expected<StagingFolder, std::string> create(const InstallLayout& layout) {
        std::error_code error;
        fs::create_directories(layout.staging(), error);
        if (error)
            return std::unexpected("could not create " + layout.staging().string() + ": " + error.message());
        // Set explicitly because create_directories follows the umask and leaves an existing
        // folder's mode alone.
        fs::permissions(layout.staging(), fs::perms::owner_all, error);
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (layout.staging() / "install-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("could not create a staging folder: " + std::string(std::strerror(errno)));
        return StagingFolder(pattern);
    }
    // Emptying the source path passes on ownership; otherwise the moved-from object's destructor
    // would delete the folder still in use.
    StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (!path_.empty()) {
            // The error code keeps a failed removal from throwing out of the destructor.
            std::error_code error;
            fs::remove_all(path_, error);
        }
    }
    const fs::path& path() const { return path_; }

private:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Running SHA-256 over the chunks of a download. hex() finalises the context, so it is called
// once, after the last update.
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
            // High half first, then low: byte 0x3f becomes "3f". The digits are lower case, which
            // verify_package counts on when it compares.
            text += kDigits[digest[i] >> 4];
            text += kDigits[digest[i] & 15];
        }
        return text;
    }
};

// The release's folder name and the version check use the bare form, so "v0.1.30" becomes
// "0.1.30".
std::string_view without_leading_v(std::string_view version) {
    while (version.starts_with('v'))
        version.remove_prefix(1);
    return version;
}

// Records a failure; a broken lock becomes the install's internal fault.
std::string fail(AppUpdateManager& manager, EventSink& events, std::string message) {
    // The caller returns the text handed back here, so the recorded error and the install's result
    // agree.
    auto recorded = manager.set_update_error(events, std::move(message));
    return recorded ? *recorded : recorded.error();
}

// Updates the record under the lock and announces it; false when the lock is broken.
template <typename Change>
bool announce(AppUpdateManager& manager, EventSink& events, Change&& change) {
    // The callback returns a copy of the status, and the event is sent from it after with_record
    // has returned. The sink therefore runs outside the callback and sees the values of this very
    // change.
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
    // Without a plus, find gives npos and substr keeps the whole text, so both comparisons are the
    // same. With "0.1.30+build.7", an answer of "0.1.30" passes but "0.1.30+build.8" does not.
    return reported == version || reported == version.substr(0, version.find('+'));
}

// Asks the unpacked program for its version: it must start, answer within the deadline and name
// the release the manifest announced.
std::expected<void, std::string> check_package_version(platform::ProcessRunner& runner,
                                                       const fs::path& program, const std::string& version,
                                                       std::chrono::milliseconds deadline) {
    // The output cap bounds what a misbehaving program can make this process hold; a version line
    // needs far less.
    auto reported = runner.run(
        {.program = program, .arguments = {"--version"}, .stdout_mode = platform::StreamMode::Pipe},
        {.deadline = deadline, .output_cap = 4096});
    if (!reported)
        return std::unexpected("the package's program did not start: " + reported.error().message);
    // Tested before the exit code and the output, since a program stopped at the deadline has
    // given no answer worth comparing.
    if (reported->timed_out)
        return std::unexpected("the package's program timed out: it did not answer --version within " +
                               std::to_string(deadline.count()) + " ms");
    // Programs usually end the line with a newline, which would defeat the exact comparison.
    const std::string_view answer = platform::ascii::trim(reported->stdout_text);
    if (reported->status.code != 0 || !reports_version(answer, version))
        return std::unexpected("the package's program is not version " + version + " (it reports \"" +
                               std::string(answer) + "\")");
    return {};
}

// What the download leaves for the checks: the package's SHA-256 in hexadecimal and its BLAKE2b-512.
struct Download {
    std::string sha256;
    Blake2b512 blake2b{};
};

// One install, its steps in the order they run. Each step records its own failure (set_update_error)
// and the install stops at the first one; a broken status lock is the install's internal fault and
// is not recorded.
class Install {
public:
    // Keeps references to its arguments, so they must outlive the object. install_app_update meets
    // this by building and running it in one expression.
    Install(AppUpdateManager& manager, const UpdateCheckContext& check, const UpdaterSettings& settings)
        : manager_(manager), events_(check.events), check_(check), settings_(settings) {}

    Outcome run() {
        using Step = Outcome (Install::*)();
        // The order carries the data: prepare fills key_ and layout_, read_signed_release fills
        // release_, package_ and signature_, and open_download_file fills staging_. A step moved
        // ahead of its source would dereference an empty optional.
        for (Step step :
             {&Install::claim_announced_release, &Install::prepare, &Install::read_signed_release,
              &Install::open_download_file, &Install::download_package, &Install::announce_installing,
              &Install::verify_package, &Install::unpack_and_check_version, &Install::make_current})
            if (auto done = (this->*step)(); !done)
                return done;
        return {};
    }

private:
    std::unexpected<std::string> failed(std::string message) {
        return std::unexpected(fail(manager_, events_, std::move(message)));
    }
    // Bypasses failed(), because recording an error needs the very lock that is broken.
    static std::unexpected<std::string> poisoned() {
        return std::unexpected(std::string(kStatusLockPoisoned));
    }

    // Only an announced release can be installed, and only by one install at a time.
    Outcome claim_announced_release() {
        // The state is tested and set to Downloading in one locked callback. Of two simultaneous
        // calls, the second finds Downloading instead of UpdateAvailable and gets nothing.
        auto started = manager_.with_record([](AppUpdateRecord& record) -> std::optional<AppUpdateStatus> {
            if (record.status.state != AppUpdateState::UpdateAvailable)
                return std::nullopt;
            record.status.state = AppUpdateState::Downloading;
            record.status.downloaded_bytes = 0;
            record.status.total_bytes.reset();
            record.status.error.reset();
            return record.status;
        });
        if (!started)
            return poisoned();
        // Returned without recording: writing an error here would overwrite the status of an
        // install that is already running.
        if (!*started)
            return std::unexpected(std::string(kCheckBeforeInstalling));
        emit_app_update_status(events_, **started);
        // Kept from the claimed record, so the later comparison needs no second trip through the
        // lock.
        current_version_ = (**started).current_version;
        return {};
    }

    // Prepare: the release key, and an install this process may replace.
    Outcome prepare() {
        // These checks need no network, so an unusable key or layout stops the install before
        // anything is fetched.
        auto key = read_minisign_public_key(settings_.public_key);
        if (!key)
            return failed(kPrepareFailed + key.error());
        if (!settings_.install_root)
            return failed(std::string(kPrepareFailed) + "the per-user data folder is unknown");
        auto layout = self_update_layout(*settings_.install_root, settings_.running_executable);
        if (!layout)
            return failed(kPrepareFailed + layout.error());
        // unpack_and_check_version dereferences the runner without asking again.
        if (!settings_.runner)
            return failed(std::string(kPrepareFailed) + "no process runner");
        key_ = *key;
        layout_ = std::move(*layout);
        return {};
    }

    // The signed release, read again from a fresh manifest.
    Outcome read_signed_release() {
        auto release = fetch_release_for_install(check_);
        if (!release)
            return failed(kCheckFailed + release.error());
        // The manifest may have changed since the check, so the release must still be newer than
        // the running version. An empty release, an unreadable running version and an equal or
        // older release all end as no longer available.
        auto running = parse_update_version(current_version_);
        if (!*release || !running || !is_newer_release((*release)->version, *running))
            return failed(kNoLongerAvailable);
        auto package = read_signed_package((*release)->manifest, check_.platform_key);
        if (!package)
            return failed(kCheckFailed + package.error());
        // The program's reading and the updater's must describe one package.
        if (package->url != (*release)->artifact.url)
            return failed(std::string(kCheckFailed) +
                          "the signed package's URL differs from the package URL of the release "
                          "manifest");
        auto signature = read_minisign_signature(package->signature);
        if (!signature)
            return failed(kCheckFailed + signature.error());
        // Moved out only now, because the checks above still read from the fetched release.
        release_ = std::move(**release);
        package_ = std::move(*package);
        signature_ = std::move(*signature);
        return {};
    }

    // The download goes into a private staging folder.
    Outcome open_download_file() {
        auto staging = StagingFolder::create(*layout_);
        if (!staging)
            return failed(kInstallFailed + staging.error());
        // emplace is needed because the folder type can be move-constructed but not move-assigned.
        staging_.emplace(std::move(*staging));
        package_file_ = staging_->path() / "package.tar.gz";
        // O_EXCL refuses a name that already exists, even a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of programs started by this process.
        download_file_.reset(::open(package_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!download_file_)
            return failed(std::string(kInstallFailed) +
                          "could not create the download file: " + std::strerror(errno));
        return {};
    }

    // Download, hashing on the way, with one event per piece.
    Outcome download_package() {
        platform::HttpClientOptions options = release_host_options(check_, kPackageByteLimit);
        // Large packages on slow lines take long; the stall limit ends a transfer that stopped moving.
        options.total_timeout = std::chrono::hours(6);
        options.stall_timeout = settings_.stall_timeout;
        auto client = check_.http(options);
        if (!client)
            return failed(kInstallFailed + client.error().message);

        Sha256 sha256;
        Blake2bStream blake2b;
        std::uint64_t received = 0;
        std::optional<std::string> write_error;
        bool lock_broken = false;
        // Returning false stops the transfer. The reason is left in write_error or lock_broken,
        // which are read once stream has returned.
        const platform::HttpBodySink sink = [&](const platform::HttpResponse& head, std::string_view chunk) {
            // The chunk is written before it is hashed, so the digests cover bytes that reached
            // the file.
            if (!platform::write_all(download_file_.get(), chunk)) {
                write_error = std::string("could not write the download: ") + std::strerror(errno);
                return false;
            }
            sha256.update(chunk);
            blake2b.update(chunk);
            received = platform::saturating_add(received, static_cast<std::uint64_t>(chunk.size()));
            // Stays empty when the server announces no usable length; the byte count still
            // advances.
            const auto total = announced_length(head.header("content-length"));
            if (!announce(manager_, events_, [&](AppUpdateStatus& status) {
                    status.downloaded_bytes = received;
                    status.total_bytes = total;
                })) {
                lock_broken = true;
                return false;
            }
            return true;
        };
        auto response = (*client)->stream(
            {.method = "GET", .url = package_.url, .headers = {{"Accept", "application/octet-stream"}}},
            sink);
        // The sink's own reasons come first, because they say more than the result of a transfer
        // the sink cut short. A broken lock leads, as nothing can be recorded then.
        if (lock_broken)
            return poisoned();
        if (write_error)
            return failed(kInstallFailed + *write_error);
        if (!response)
            return failed(kInstallFailed + response.error().message);
        // The status is looked at after the transfer, so the body of an error page may already be
        // in the file; the staging folder's removal discards it.
        if (response->status < 200 || response->status > 299)
            return failed(std::string(kInstallFailed) +
                          "Download request failed with status: " + std::to_string(response->status) + " " +
                          std::string(platform::http_reason_phrase(response->status)));
        // Synced and closed before unpacking, so that late write errors surface here. release()
        // gives up ownership and prevents a second close; if fsync fails, the descriptor is still
        // owned and closes with the object.
        if (::fsync(download_file_.get()) != 0 || ::close(download_file_.release()) != 0)
            return failed(std::string(kInstallFailed) +
                          "could not write the download: " + std::strerror(errno));
        download_ = {.sha256 = sha256.hex(), .blake2b = blake2b.finish()};
        return {};
    }

    // Complete: installing.
    Outcome announce_installing() {
        // The byte counts belong to the download and would be stale during installation.
        if (!announce(manager_, events_, [](AppUpdateStatus& status) {
                status.state = AppUpdateState::Installing;
                status.downloaded_bytes.reset();
                status.total_bytes.reset();
            }))
            return poisoned();
        return {};
    }

    // The package must be the one the manifest names and the release key signed.
    Outcome verify_package() {
        // The manifest may spell its digest in capitals, while ours is lower case.
        if (download_.sha256 != platform::ascii::lower(release_->artifact.sha256))
            return failed(std::string(kInstallFailed) +
                          "the package's SHA-256 does not match the release manifest.");
        // The signature covers the BLAKE2b-512 digest, so the one taken during the download serves
        // and the file need not be read again. Both checks come before unpacking, so a package
        // that fails either is never opened as an archive.
        if (auto verified = verify_minisign(*key_, *signature_, download_.blake2b); !verified)
            return failed(kInstallFailed + verified.error());
        return {};
    }

    // Unpack, and ask the new program its version.
    Outcome unpack_and_check_version() {
        unpacked_ = staging_->path() / "unpacked";
        std::error_code error;
        fs::create_directory(unpacked_, error);
        // This folder later becomes the version folder itself, so it gets ordinary program-folder
        // access rather than the staging folder's private mode.
        fs::permissions(unpacked_, fs::perms(0755), error);
        if (auto done = unpack_release_package(package_file_, unpacked_); !done)
            return failed(kInstallFailed + done.error());
        // The last test before the installation changes: a package that cannot start on this
        // machine fails here, with the current version still in place.
        if (auto checked = check_package_version(*settings_.runner, unpacked_ / "bin" / "kestrelon",
                                                 version(), settings_.version_check_deadline);
            !checked)
            return failed(kInstallFailed + checked.error());
        return {};
    }

    // Move the new version into place and make it current; the previous version stays beside it.
    Outcome make_current() {
        std::error_code error;
        // Read before the switch, since afterwards the link names the new version. A target ending
        // in "0.1.29" gives that name; a missing link gives an empty one.
        const fs::path previous = fs::read_symlink(layout_->current(), error).filename();
        const fs::path destination = layout_->versions() / version();
        // An earlier attempt may have left this folder, and a rename onto a non-empty directory
        // fails.
        fs::remove_all(destination, error);
        fs::rename(unpacked_, destination, error);
        if (error)
            return failed(std::string(kInstallFailed) +
                          "could not move the new version into place: " + error.message());
        if (auto switched = switch_current(*layout_, version()); !switched) {
            // The files have already left the staging folder, so its cleanup would miss them; they
            // are removed here while the old version stays current.
            fs::remove_all(destination, error);
            return failed(kInstallFailed + switched.error());
        }
        prune_versions(*layout_, version(), previous.string());
        return {};
    }

    // Only the leading "v" goes; build metadata stays, so "v0.1.30+build.7" names the folder
    // "0.1.30+build.7".
    std::string version() const { return std::string(without_leading_v(release_->manifest.version)); }

    AppUpdateManager& manager_;
    EventSink& events_;
    const UpdateCheckContext& check_;
    const UpdaterSettings& settings_;

    std::string current_version_;
    // The optionals are empty until their step has succeeded.
    std::optional<MinisignPublicKey> key_;
    std::optional<InstallLayout> layout_;
    std::optional<CheckedManifest> release_;
    SignedPackage package_;
    std::optional<MinisignSignature> signature_;
    // Declared before the download file, so that the file is closed before its folder goes.
    std::optional<StagingFolder> staging_;
    fs::path package_file_;
    platform::UniqueFd download_file_;
    Download download_;
    fs::path unpacked_;
};

}  // namespace

// Reads a Content-Length value for the progress display. A missing, malformed or overflowing value
// gives nothing, which leaves the total unknown and does not fail the download.
std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
    if (!header)
        return std::nullopt;
    std::string_view text = *header;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x21 || byte > 0x7E))
            return std::nullopt;
    }
    // One plus sign is accepted: "+5" is 5, but "++5" and a lone "+" give nothing.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow wraps silently. With value
        // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<void, std::string> install_app_update(AppUpdateManager& manager,
                                                    const UpdateCheckContext& check,
                                                    const UpdaterSettings& settings) {
    // The temporary ends with this statement, so the staging folder has been cleaned up by the
    // time the caller has the result.
    return Install(manager, check, settings).run();
}

}  // namespace kestrelon::app_update
