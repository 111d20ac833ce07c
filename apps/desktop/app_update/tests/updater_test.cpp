/*
 * Runs whole installs through install_app_update against a loopback HTTPS server and an install
 * folder in a temporary directory. The fixture lays out version 0.1.29 as the running program,
 * marks 0.1.30 as available, and serves a manifest and package built from an Offer. A test changes
 * the offer or the settings first, then calls install(), then looks at the current link, the
 * version and staging folders, the recorded events and the manager's status. Refusals share one
 * parameterised test, which demands that the installed files stay as they were. The last suite
 * checks the parsing of the announced download length by itself.
 */
#include "kestrelon/app_update/updater.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kestrelon/app_update/install_layout.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"
#include "recording_events.hpp"
#include "test_package.hpp"

using namespace kestrelon::app_update;
using kestrelon::app_update::testing::MinisignKeyPair;
using kestrelon::app_update::testing::RecordingEvents;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
using kestrelon::test_support::TempDir;
namespace fs = std::filesystem;
namespace aut = kestrelon::app_update::testing;
namespace platform = kestrelon::platform;

namespace {

// Keys and packages shared by every test: made once by the real minisign.
struct Release {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // keys and packages below are written into this directory.
    TempDir dir;
    MinisignKeyPair key = MinisignKeyPair::generate(dir.path(), "release");
    MinisignKeyPair other_key = MinisignKeyPair::generate(dir.path(), "other");
    fs::path next = make("next.tar.gz", "0.1.30");
    fs::path old = make("old.tar.gz", "0.1.29");

    // Writes the archive without signing it. Tests sign the file with the key they need, so one
    // package can serve both the good case and the OtherKey case.
    fs::path make(const std::string& name, const std::string& version) {
        const fs::path path = dir.path() / name;
        aut::write_tar_gz(path, aut::program_package(version));
        return path;
    }
    // The local static is built at the first call and lives until the process ends. Tests must
    // leave its files alone; one that needs other contents writes an archive in its own home with
    // offer_entries.
    static Release& get() {
        static Release release;
        return release;
    }
};

// What the release server offers; each test changes what it needs before the install.
struct Offer {
    // Changes the version in the manifest and nothing else. The package keeps its bytes and its
    // "/kestrelon-0.1.30.tar.gz" path, so a test can make the manifest and the program disagree.
    std::string version = "0.1.30";
    // sha256 and signature are not derived from these bytes. A test that replaces the package must
    // set them again, or the install is refused for a mismatch and not for the reason under test.
    std::string package;    // bytes served
    std::string signature;  // Base64 of the .minisig
    std::string sha256;
    std::string artifact_url;  // empty: the server's package URL
    std::string signed_url;    // empty: the same as the artifact's
    // Asked first for each request. Returning nullopt hands the request on to the normal answer,
    // so a test can replace the package response and keep the manifest.
    std::function<std::optional<LoopbackResponse>(const LoopbackRequest&)> override_response;
};

// The members are public because the arrange functions of the refusal rows are lambdas outside the
// class that change them through an Updater reference.
class Updater : public ::testing::Test {
public:
    Release& release = Release::get();
    TempDir home;
    FakeClock clock;
    RecordingEvents events;
    AppUpdateManager manager{"0.1.29"};
    std::mutex lock;
    Offer offer;
    // Declared after lock and offer because its handler uses both. Members are destroyed in
    // reverse order, so the server goes while they still exist.
    LoopbackHttpServer server{[this](const LoopbackRequest& request) { return answer(request); },
                              LoopbackTransport::Https};
    fs::path root = home.path() / "data" / "kestrelon";
    // The path under versions, not the one through current. The name of the version folder has to
    // agree with what current points to, which the CurrentNamesAnotherVersion row breaks on
    // purpose.
    fs::path running = root / "versions" / "0.1.29" / "bin" / "kestrelon";
    std::string public_key = release.key.public_base64();
    std::chrono::milliseconds version_check_deadline{10'000};

    void SetUp() override {
        fs::create_directories(running.parent_path());
        platform::replace_file_atomically(running, "#!/bin/sh\necho 0.1.29\n", fs::perms(0755)).value();
        // The target is relative, so current() returns "versions/0.1.29" and can be compared
        // without knowing the temporary directory.
        fs::create_directory_symlink("versions/0.1.29", root / "current");
        const std::string bytes = aut::read_file(release.next);
        offer.package = bytes;
        offer.sha256 = aut::sha256_hex(bytes);
        // Signs the file that the served bytes were read from, so package, hash and signature
        // agree until a test changes one of them.
        offer.signature = release.key.sign(release.next);
        announce_update();
    }

    // Puts the manager in the state an earlier check would have left. Without it install() stops
    // at once with "Check for updates before installing."
    void announce_update() {
        ASSERT_TRUE(manager.with_record([](AppUpdateRecord& record) {
            record.status.state = AppUpdateState::UpdateAvailable;
            record.status.latest_version = "0.1.30";
            record.status.error = std::nullopt;
        }));
    }

    // The platform key comes from the same function that answer() uses to build the manifest, so
    // the entry is found on whichever platform the tests run.
    UpdateCheckContext context() {
        return {.manifest_url = server.base_url() + "/latest.json",
                .platform_key = running_platform_key(),
                .http = platform::create_http_client,
                .ca_file = server.ca_file(),
                .clock = clock,
                .events = events};
    }

    // Built again at each install, so a test may change running, public_key or
    // version_check_deadline beforehand. The 1500 ms stall timeout also appears in the error text
    // of the Stalled row; change both together.
    UpdaterSettings settings() {
        return {.public_key = public_key,
                .stall_timeout = std::chrono::milliseconds(1500),
                .install_root = root,
                .running_executable = running,
                .runner = &platform::system_process_runner(),
                .version_check_deadline = version_check_deadline};
    }

    // Serves these entries, signed by the release key, as the package.
    void offer_entries(const std::vector<aut::PackageEntry>& entries) {
        // Package, hash and signature all come from this one file. An install that is refused
        // after this call is therefore refused for what the archive holds, not for a bad hash or
        // signature.
        const fs::path made = home.path() / "offered.tar.gz";
        aut::write_tar_gz(made, entries);
        offer.package = aut::read_file(made);
        offer.sha256 = aut::sha256_hex(offer.package);
        offer.signature = release.key.sign(made);
    }

    std::expected<void, std::string> install() {
        const UpdateCheckContext ctx = context();
        return install_app_update(manager, ctx, settings());
    }

    // Reads the text stored in the link without following it, so it also works when the target
    // does not exist, as with "versions/0.1.28" in one refusal row.
    std::string current() const { return fs::read_symlink(root / "current").string(); }

    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "versions"))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::size_t staged() const {
        // The folder may not exist yet, and iterating a missing folder throws. No folder counts as
        // nothing staged.
        if (!fs::exists(root / "staging"))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "staging"), {}));
    }

    std::size_t package_requests() const {
        std::size_t count = 0;
        // The comparison adds 1 for a match and 0 otherwise. Manifest requests are left out.
        for (const auto& request : server.requests())
            count += request.target == "/kestrelon-0.1.30.tar.gz";
        return count;
    }

private:
    LoopbackResponse answer(const LoopbackRequest& request) {
        // Held for the whole answer, so two requests that arrive together, as in the test with two
        // installs, do not run the override or read the offer at the same time.
        std::lock_guard guard(lock);
        if (offer.override_response) {
            if (auto response = offer.override_response(request))
                return *response;
        }
        const std::string package_url = server.base_url() + "/kestrelon-0.1.30.tar.gz";
        if (request.target == "/latest.json") {
            const std::string artifact = offer.artifact_url.empty() ? package_url : offer.artifact_url;
            // An empty signed_url follows the artifact's URL, not the server's package URL.
            // Setting artifact_url to an HTTP address therefore changes both, and the
            // HttpPackageUrl row reaches the HTTPS check instead of failing because the two URLs
            // differ.
            const std::string signed_url = offer.signed_url.empty() ? artifact : offer.signed_url;
            const std::string key = running_platform_key();
            // The manifest names the package twice: "artifacts" carries the URL with the SHA-256,
            // "platforms" the URL with the signature. The values are joined in without JSON
            // escaping, so an offer field must not hold quotes or backslashes.
            return {
                .status = 200,
                .body =
                    R"({"schemaVersion":1,"version":")" + offer.version +
                    R"(","buildNumber":"9","notes":"n","pub_date":"2026-12-18T03:00:00Z","artifacts":{")" +
                    key + R"(":{"url":")" + artifact + R"(","sha256":")" + offer.sha256 +
                    R"(","format":"tar.gz"}},"platforms":{")" + key + R"(":{"url":")" + signed_url +
                    R"(","signature":")" + offer.signature + R"("}}})"};
        }
        // A package larger than 64 KiB goes out in several parts with a short pause between them,
        // so its download has progress to report.
        if (request.target == "/kestrelon-0.1.30.tar.gz")
            return {.status = 200,
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = offer.package,
                    .part_size = 64 * 1024,
                    .part_pause = std::chrono::milliseconds(5)};
        return {.status = 404};
    }
};

TEST_F(Updater, InstallsBesideTheOldVersionAndSwitchesCurrent) {
    const auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(current(), "versions/0.1.30");
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.1.29", "0.1.30"}));
    EXPECT_EQ(staged(), 0u);
    // Looked up through current, which shows that the new link resolves to a folder with the
    // program in it and does not merely hold the right text.
    const auto program = root / "current" / "bin" / "kestrelon";
    EXPECT_TRUE(fs::is_regular_file(program));

    const auto seen = events.events();
    // Four means the opening event, at least two progress events and the closing "installing" one.
    // It is an ASSERT because front() and back() below need a list that is not empty.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().second["state"], "downloading");
    EXPECT_EQ(seen.front().second["downloadedBytes"], 0);
    // The opening event is sent before the size is known, so the total is null there and becomes
    // the package size in the events that follow.
    EXPECT_TRUE(seen.front().second["totalBytes"].is_null());
    std::uint64_t last = 0;
    // Skips the first and the last event, which are checked on their own. Byte counts must rise
    // strictly from 0, so a repeated count fails.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second["state"], "downloading");
        const auto bytes = seen[i].second["downloadedBytes"].get<std::uint64_t>();
        EXPECT_GT(bytes, last);
        last = bytes;
        EXPECT_EQ(seen[i].second["totalBytes"], offer.package.size());
    }
    // The last progress event must carry the full size; a download that stopped reporting a little
    // early would leave the display short of 100 percent.
    EXPECT_EQ(last, offer.package.size());
    EXPECT_EQ(seen.back().second["state"], "installing");
    EXPECT_TRUE(seen.back().second["downloadedBytes"].is_null());
    // The download asked for the package as bytes.
    for (const auto& request : server.requests()) {
        if (request.target == "/kestrelon-0.1.30.tar.gz") {
            EXPECT_EQ(request.header("accept"), "application/octet-stream");
        }
    }
}

TEST_F(Updater, AManifestVersionWithBuildMetadataMatchesTheProgramsVersionWithout) {
    // The served program still reports plain "0.1.30", and that is accepted for "0.1.30+build.7".
    // The folder takes the manifest's full text. A program reporting different metadata is
    // refused, as the OtherBuildMetadataIsAnotherProgram row shows.
    offer.version = "0.1.30+build.7";
    const auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(current(), "versions/0.1.30+build.7");
}

TEST_F(Updater, KeepsOnlyTheCurrentAndThePreviousVersion) {
    // Stands for a leftover from an earlier update. After the install 0.1.29 is the previous
    // version and 0.1.30 the current one, so 0.1.27 has to go.
    fs::create_directories(root / "versions" / "0.1.27" / "bin");
    ASSERT_TRUE(install());
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.1.29", "0.1.30"}));
}

struct RefusalCase {
    const char* name;
    // Runs after SetUp and before the first install(), so it starts from an offer that would
    // install and spoils it.
    std::function<void(Updater&)> arrange;
    std::string error;  // the whole text, or its start when it ends in a space
    friend void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }
};

// Uses WithParamInterface and not TestWithParam because Updater already derives from
// ::testing::Test, and a second Test base would make the class ambiguous.
class UpdaterRefusal : public Updater, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdaterRefusal, ChangesNothingInstalledAndNeedsANewCheck) {
    GetParam().arrange(*this);
    // Read after arrange, since one row points the link elsewhere. What must survive is the link
    // as the install found it.
    const std::string current_before = current();
    const auto installed = install();
    ASSERT_FALSE(installed);
    const std::string& expected = GetParam().error;
    // A row ends in a space where the rest of the text changes from run to run, such as the key id
    // in OtherKey. Dropping that final space would turn the row into an exact comparison, and it
    // would fail.
    if (expected.ends_with(' '))
        EXPECT_TRUE(installed.error().starts_with(expected)) << installed.error();
    else
        EXPECT_EQ(installed.error(), expected);
    const auto status = manager.current_status();
    EXPECT_EQ(status->state, AppUpdateState::Error);
    EXPECT_EQ(status->error, installed.error());
    // The byte count must be cleared even when the failure came during or after the download.
    EXPECT_EQ(status->downloaded_bytes, std::nullopt);
    EXPECT_EQ(events.events().back().second["state"], "error");
    EXPECT_EQ(current(), current_before);
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.1.29"}));
    EXPECT_EQ(staged(), 0u);
    // The failure left the state at Error, not UpdateAvailable, so a second try is turned away
    // before it starts, with this text and not the first error again.
    EXPECT_EQ(install().error(), "Check for updates before installing.");
}

std::string other_host(const std::string& base) {
    std::string other = base;
    other.replace(other.find("127.0.0.1"), 9, "localhost");
    return other;
}

// The start of the text tells how far the install got: "Could not prepare the updater", then
// "Could not check the signed update", then "Could not install the update". kNoLongerAvailable is
// the answer when the manifest offers nothing newer. Rows that swap the package also renew its
// hash, so that the intended check is the one that refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdaterRefusal,
    ::testing::Values(
        RefusalCase{"TamperedPackage",
                    [](Updater& t) {
                        // Flips one bit in the middle byte. The hash is then computed again, so it
                        // matches the changed bytes and the old signature is what fails.
                        t.offer.package[t.offer.package.size() / 2] ^= 1;
                        t.offer.sha256 = aut::sha256_hex(t.offer.package);
                    },
                    "Could not install the update: the package's signature does not verify"},
        RefusalCase{"OtherKey",
                    [](Updater& t) { t.offer.signature = t.release.other_key.sign(t.release.next); },
                    "Could not install the update: the package was signed with another key"
                    " (key id "},
        RefusalCase{
            "WrongSha256", [](Updater& t) { t.offer.sha256 = std::string(64, 'a'); },
            "Could not install the update: the package's SHA-256 does not match the release manifest."},
        RefusalCase{"HttpPackageUrl",
                    [](Updater& t) { t.offer.artifact_url = "http://127.0.0.1:1/kestrelon-0.1.30.tar.gz"; },
                    "Could not check the signed update: Update packages must use HTTPS."},
        RefusalCase{
            "SignedUrlDiffers",
            [](Updater& t) { t.offer.signed_url = t.server.base_url() + "/other.tar.gz"; },
            "Could not check the signed update: the signed package's URL differs from the package URL of "
            "the release manifest"},
        RefusalCase{"RedirectToOtherHost",
                    [](Updater& t) {
                        // Worked out here because the server's port is known only once it runs.
                        // The handler captures the text by value, since it is called after arrange
                        // has returned.
                        const std::string away = other_host(t.server.base_url()) + "/kestrelon-0.1.30.tar.gz";
                        t.offer.override_response =
                            [away](const LoopbackRequest& request) -> std::optional<LoopbackResponse> {
                            if (request.target == "/kestrelon-0.1.30.tar.gz" && !request.header("x-hop"))
                                return LoopbackResponse{.status = 302, .headers = {{"Location", away}}};
                            return std::nullopt;
                        };
                    },
                    "Could not install the update: "},
        RefusalCase{"Downgrade", [](Updater& t) { t.offer.version = "0.1.28"; }, kNoLongerAvailable},
        RefusalCase{"BuildMetadataOnly", [](Updater& t) { t.offer.version = "0.1.29+5"; },
                    kNoLongerAvailable},
        RefusalCase{"NoContent",
                    [](Updater& t) {
                        t.offer.override_response =
                            [](const LoopbackRequest& request) -> std::optional<LoopbackResponse> {
                            // Status 204 for the manifest means no release is offered, and the
                            // install reports it just like a version that is not newer.
                            if (request.target == "/latest.json")
                                return LoopbackResponse{.status = 204};
                            return std::nullopt;
                        };
                    },
                    kNoLongerAvailable},
        RefusalCase{"ReplayedOldPackage",
                    [](Updater& t) {
                        // The old package has a correct hash and a genuine signature from the
                        // release key, so neither check can refuse it. What gives it away is the
                        // version its program reports, 0.1.29 where the manifest says 0.1.30.
                        t.offer.package = aut::read_file(t.release.old);
                        t.offer.sha256 = aut::sha256_hex(t.offer.package);
                        t.offer.signature = t.release.key.sign(t.release.old);
                    },
                    "Could not install the update: the package's program is not version 0.1.30 (it reports "
                    "\"0.1.29\")"},
        RefusalCase{"Truncated",
                    [](Updater& t) {
                        const std::string whole = t.offer.package;
                        t.offer.override_response =
                            [whole](const LoopbackRequest& request) -> std::optional<LoopbackResponse> {
                            if (request.target != "/kestrelon-0.1.30.tar.gz")
                                return std::nullopt;
                            // Announces the full length but sends half of the body, so the
                            // response ends before the promised bytes have arrived.
                            return LoopbackResponse{
                                .status = 200,
                                .headers = {{"Content-Length", std::to_string(whole.size())}},
                                .body = whole.substr(0, whole.size() / 2)};
                        };
                    },
                    "Could not install the update: "},
        RefusalCase{"Stalled",
                    [](Updater& t) {
                        const std::string whole = t.offer.package;
                        t.offer.override_response =
                            [whole](const LoopbackRequest& request) -> std::optional<LoopbackResponse> {
                            if (request.target != "/kestrelon-0.1.30.tar.gz")
                                return std::nullopt;
                            // Sends 1000 bytes and then holds the connection open for 20 seconds,
                            // far longer than the 1500 ms stall timeout. The install must end by
                            // its own timer and not wait for the server to close.
                            return LoopbackResponse{
                                .status = 200,
                                .headers = {{"Content-Length", std::to_string(whole.size())}},
                                .body = whole.substr(0, 1000),
                                .hold_open = std::chrono::seconds(20)};
                        };
                    },
                    "Could not install the update: no data arrived for 1500 ms"},
        RefusalCase{"NotFound",
                    [](Updater& t) {
                        t.offer.override_response =
                            [](const LoopbackRequest& request) -> std::optional<LoopbackResponse> {
                            // The expected text is compared whole, so the body "no such package"
                            // must not appear in the error.
                            if (request.target == "/kestrelon-0.1.30.tar.gz")
                                return LoopbackResponse{.status = 404, .body = "no such package"};
                            return std::nullopt;
                        };
                    },
                    "Could not install the update: Download request failed with status: 404 Not Found"},
        RefusalCase{"UnsafePackage",
                    [](Updater& t) {
                        // From bin the path climbs three levels, which ends two folders above the
                        // package root. The archive is properly signed, so the path check has to
                        // refuse it by itself.
                        t.offer_entries({{"bin/../../../escaped", "x"}});
                    },
                    "Could not install the update: the package holds an unsafe path: "},
        RefusalCase{"UnpacksBeyondItsCap",
                    [](Updater& t) {
                        auto entries = aut::program_package("0.1.30");
                        // 16 << 20 is 16,777,216 zero bytes. They compress to very little, so the
                        // download stays small and the unpacked size is what goes over the cap.
                        entries.push_back({"share/kestrelon/zeros.bin", std::string(16 << 20, '\0')});
                        t.offer_entries(entries);
                    },
                    "Could not install the update: the package unpacks to more than "},
        RefusalCase{"VersionCheckHangs",
                    [](Updater& t) {
                        // exec replaces the shell with sleep, so the process that was started is
                        // the one that hangs and no child is left running behind it. Thirty
                        // seconds is longer than both the default deadline and the one set below.
                        t.offer_entries({{"bin/", "", aut::PackageEntry::Kind::Folder, 0755},
                                         {"bin/kestrelon", "#!/bin/sh\nexec sleep 30\n",
                                          aut::PackageEntry::Kind::File, 0755}});
                        // Shortens the fixture's 10 second deadline to keep the test quick. The
                        // same 300 ms is part of the expected text.
                        t.version_check_deadline = std::chrono::milliseconds(300);
                    },
                    "Could not install the update: the package's program timed out: it did not answer "
                    "--version within 300 ms"},
        RefusalCase{"OtherBuildMetadataIsAnotherProgram",
                    [](Updater& t) {
                        t.offer.version = "0.1.30+build.7";
                        // Build metadata does not count in the order of versions, but it does
                        // count here: a program that reports build.8 is not the build.7 the
                        // manifest announced.
                        t.offer_entries(aut::program_package("0.1.30+build.8"));
                    },
                    "Could not install the update: the package's program is not version 0.1.30+build.7 (it "
                    "reports \"0.1.30+build.8\")"},
        RefusalCase{
            "NotSelfUpdating",
            [](Updater& t) { t.running = t.home.path() / "build" / "apps" / "desktop" / "kestrelon"; },
            "Could not prepare the updater: "},
        RefusalCase{"CurrentNamesAnotherVersion",
                    [](Updater& t) {
                        // The old link has to go first, because creating a link fails when the
                        // name exists. The new one names 0.1.28 while the running program lies
                        // under 0.1.29.
                        fs::remove(t.root / "current");
                        fs::create_directory_symlink("versions/0.1.28", t.root / "current");
                    },
                    "Could not prepare the updater: "},
        RefusalCase{"BadPublicKey", [](Updater& t) { t.public_key = "not a key"; },
                    "Could not prepare the updater: the public key is not valid Base64"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Updater, RefusesAnInstallInEveryStateButUpdateAvailable) {
    for (AppUpdateState state :
         {AppUpdateState::Idle, AppUpdateState::Checking, AppUpdateState::UpToDate, AppUpdateState::Error,
          AppUpdateState::Downloading, AppUpdateState::Installing}) {
        // Sets the state directly, so states such as Downloading are covered without a real
        // download. A new AppUpdateState value has to be added to the list above by hand.
        ASSERT_TRUE(manager.with_record([&](AppUpdateRecord& record) { record.status.state = state; }));
        const auto before = manager.current_status();
        EXPECT_EQ(install().error(), "Check for updates before installing.") << state_text(state);
        EXPECT_EQ(manager.current_status(), before);
    }
    // The refusal must come before any event is sent and before the manifest is fetched.
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Updater, TwoInstallsAtOnceStartOneDownload) {
    std::expected<void, std::string> first;
    std::expected<void, std::string> second;
    // The threads write to separate variables, which are read only after both joins, so the
    // results need no lock.
    std::thread a([&] { first = install(); });
    std::thread b([&] { second = install(); });
    a.join();
    b.join();
    // Either thread may win, so the test asks only that exactly one succeeds. The winner moves the
    // state away from UpdateAvailable, and the other is refused whether it arrives during the
    // download or after it.
    EXPECT_NE(first.has_value(), second.has_value());
    // Picks the loser's result: second when first succeeded, otherwise first.
    EXPECT_EQ((first ? second : first).error(), "Check for updates before installing.");
    EXPECT_EQ(package_requests(), 1u);
}

struct LengthCase {
    const char* name;
    // nullopt means that the response had no such header, which is a different case from a header
    // with an empty value.
    std::optional<std::string> header;
    std::optional<std::uint64_t> length;
    friend void PrintTo(const LengthCase& row, std::ostream* out) { *out << row.name; }
};

class AnnouncedLength : public ::testing::TestWithParam<LengthCase> {};

// A header that cannot be used gives no length instead of an error.
TEST_P(AnnouncedLength, IsAPlainUnsignedNumberOrNothing) {
    EXPECT_EQ(announced_length(GetParam().header), GetParam().length);
}

// UINT64_MAX is accepted and the next number gives nothing, so an overflow neither wraps to 0 nor
// stops at the maximum. The number must fill the whole text: "3,000" is not read as 3. One leading
// plus is allowed, two are not.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnnouncedLength,
    ::testing::Values(LengthCase{"Plain", "3000", 3000}, LengthCase{"LedByPlus", "+3000", 3000},
                      LengthCase{"Largest", "18446744073709551615", UINT64_MAX},
                      LengthCase{"AboveLargest", "18446744073709551616", std::nullopt},
                      LengthCase{"Grouped", "3,000", std::nullopt},
                      LengthCase{"Negative", "-1", std::nullopt}, LengthCase{"LonePlus", "+", std::nullopt},
                      LengthCase{"Empty", "", std::nullopt}, LengthCase{"TwoPluses", "++1", std::nullopt},
                      LengthCase{"Absent", std::nullopt, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
