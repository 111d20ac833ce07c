/*
 * Drives the app-update commands through a real CommandDispatcher, with a loopback HTTPS server in
 * place of the update host. Both fixtures work alike: call() dispatches as the window "settings"
 * and then runs the tasks posted to the fake host until the reply arrives. The first fixture
 * serves only a manifest and registers the service when a test asks for it. The second serves a
 * signed package as well and builds an install root on disk before each test. Dispatcher and tests
 * share one DesktopServices, so a test changes a command's surroundings by changing that object
 * between calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"
#include "test_package.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
using nlohmann::json;
namespace app_update = kestrelon::app_update;

namespace {

// Keeps each event as one string, its name, a space and the payload's state, so that a test can
// compare a whole sequence at once. A payload without a state makes at() throw instead of being
// recorded half empty.
class Events final : public app_update::EventSink {
public:
    void send(const std::string& event, const nlohmann::ordered_json& payload) override {
        // Keeps appends from different threads apart. The tests read seen without the lock, and do
        // so only after call() has returned.
        std::lock_guard guard(lock);
        seen.push_back(event + " " + payload.at("state").get<std::string>());
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

class AppUpdateCommands : public ::testing::Test {
protected:
    FakeClock clock;
    FakeShellHost host;
    Events events;
    // Answers every request with the same manifest, whatever its path, offering 0.1.30 for the
    // platform the test runs on. The sha256 is just 64 letters, which is enough for a check, as no
    // test of this fixture gets as far as downloading the package.
    LoopbackHttpServer server{
        [](const LoopbackRequest&) {
            return LoopbackResponse{
                .status = 200,
                .body = R"({"schemaVersion":1,"version":"0.1.30","buildNumber":"7","artifacts":{")" +
                        app_update::running_platform_key() +
                        R"(":{"url":"https://d.example/k.tar.gz","sha256":")" + std::string(64, 'a') +
                        R"(","format":"tar.gz"}}})"};
        },
        LoopbackTransport::Https};
    // Shared with the dispatcher below, so an app_update that is put in later is found by the next
    // command.
    std::shared_ptr<DesktopServices> services = std::make_shared<DesktopServices>(host, clock);
    CommandDispatcher dispatcher{services};

    // Called by the tests and not by a set-up, so that one test can run the commands with no
    // app_update at all. The manager is given 0.1.29 as the current version, below the manifest's
    // 0.1.30, which is why a check finds an update. The updater and restart members stay at their
    // defaults, since nothing is installed here.
    void register_manager() {
        services->app_update = std::make_shared<app_update::AppUpdateService>(app_update::AppUpdateService{
            .manager = std::make_shared<app_update::AppUpdateManager>("0.1.29"),
            .check = {.manifest_url = server.base_url() + "/quorvane/kestrelon/latest.json",
                      .platform_key = app_update::running_platform_key(),
                      .http = kestrelon::platform::create_http_client,
                      .ca_file = server.ca_file(),
                      .clock = clock,
                      .events = events},
        });
    }

    // Plays the part of the main loop: a worker's reply is posted to host and reaches the lambda
    // only when run_posted() runs it on this thread. After 20 seconds without a reply the result
    // is a failure with the text "no reply", so a lost answer shows up as a failed expectation and
    // not as a test that hangs.
    CommandReply call(std::string_view name, json args = json::object()) {
        std::optional<CommandReply> reply;
        dispatcher.dispatch("settings", name, std::move(args),
                            [&](CommandReply answer) { reply = std::move(answer); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            // Sleeps only when the queue was empty, so posted tasks are worked off without a pause
            // and the wait for a worker does not spin.
            if (host.run_posted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reply.value_or(CommandReply::failure("no reply"));
    }
};

// Compares the dumped text because only the text shows the order of the members. It also pins that
// a field with no value yet is written as null and not left out.
TEST_F(AppUpdateCommands, StatusAnswersTheRecordInItsKeyOrder) {
    register_manager();
    const CommandReply reply = call("app_update_status");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(
        reply.value.dump(),
        R"({"state":"idle","currentVersion":"0.1.29","latestVersion":null,"latestBuildNumber":null,)"
        R"("publishedAt":null,"notes":null,"notesZhCn":null,"lastCheckedAt":null,"downloadedBytes":null,)"
        R"("totalBytes":null,"error":null})");
}

// A check sends two events, one as it starts and one with its outcome, and replies with the record
// as it stands at the end. The status call afterwards shows that the outcome was kept by the
// manager and not only put into the reply.
TEST_F(AppUpdateCommands, CheckRunsOnAWorkerAndAnswersTheNewRecord) {
    register_manager();
    const CommandReply reply = call("app_update_check", {{"force", true}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["state"], "update_available");
    EXPECT_EQ(reply.value["latestVersion"], "0.1.30");
    EXPECT_EQ(events.seen,
              (std::vector<std::string>{"app-update-status checking", "app-update-status update_available"}));
    EXPECT_EQ(call("app_update_status").value["state"], "update_available");
}

// A missing force and the text "yes" are both refused, as nothing is converted to a boolean. With
// no request at the server and no event in the sink, the refusal must have come before the check
// began.
TEST_F(AppUpdateCommands, CheckWithoutABooleanForceRunsNothing) {
    register_manager();
    EXPECT_FALSE(call("app_update_check").ok);
    const CommandReply reply = call("app_update_check", {{"force", "yes"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events.seen.empty());
}

TEST_F(AppUpdateCommands, BrokenStatusLockIsTheCommandsFault) {
    register_manager();
    // The exception has to leave through with_record for the lock to count as poisoned. It is
    // swallowed here because only its after-effect on the next commands matters.
    try {
        (void)services->app_update->manager->with_record(
            [](app_update::AppUpdateRecord&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
    // The same broken lock is worded differently by the two commands, so a change to one text does
    // not carry over to the other.
    EXPECT_EQ(call("app_update_status").value, "app update status lock was poisoned");
    EXPECT_EQ(call("app_update_check", {{"force", true}}).value, "App update status is unavailable.");
}

TEST_F(AppUpdateCommands, WithoutAnUpdateHostEveryUpdateCommandIsNotAvailableAndNothingIsAsked) {
    register_manager();
    // An empty manifest_url is what makes a build one without an update host. The manager stays
    // registered, so the refusals below come from the URL and not from missing state.
    services->app_update->check.manifest_url.clear();
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, json>>{{"app_update_status", json::object()},
                                                   {"app_update_check", {{"force", true}}},
                                                   {"app_update_install", json::object()}}) {
        const CommandReply reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, name + " is not available in this build yet.");
    }
    // Arguments are still read first, as for every command this build does not carry.
    EXPECT_EQ(
        call("app_update_check").value,
        "invalid args `force` for command `app_update_check`: command app_update_check missing required "
        "key force");
    // The refused commands left no trace: the server saw no request, the sink no event, and the
    // record is still Idle, as it was after registration.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(services->app_update->manager->current_status()->state, app_update::AppUpdateState::Idle);
}

// This test leaves out register_manager(), so app_update was never set. The reply names the field,
// the command and the type that is missing.
TEST_F(AppUpdateCommands, WithoutTheManagerTheCommandsNameTheMissingState) {
    EXPECT_EQ(call("app_update_status").value,
              "state not managed for field `manager` on command `app_update_status`: no AppUpdateManager is "
              "registered");
}

}  // namespace

namespace {

namespace fs = std::filesystem;
namespace aut = kestrelon::app_update::testing;

// A release of the real next program (kestrelon-next answers --version with 0.1.30), served with
// its manifest by a loopback HTTPS server, to an install root that runs 0.1.29.
class AppUpdateInstallCommand : public ::testing::Test {
protected:
    // Declared first because the key, the package path and the install root are all made from its
    // path. Being first, it is also destroyed last, after everything that uses the folder.
    kestrelon::test_support::TempDir dir;
    FakeClock clock;
    FakeShellHost host;
    Events events;
    // Each test has its own key pair. SetUp signs the package with it, and the updater gets the
    // public half to check that signature against.
    aut::MinisignKeyPair key = aut::MinisignKeyPair::generate(dir.path(), "release");
    fs::path package = dir.path() / "kestrelon-0.1.30.tar.gz";
    // Filled by SetUp and read by answer(). The hash in the manifest is computed from the very
    // bytes that are served, so the two cannot drift apart.
    std::string package_bytes;
    std::string signature;
    // Declared after package_bytes and signature, which its handler reads, so both exist before
    // the server starts and are still there while it shuts down.
    LoopbackHttpServer server{[this](const LoopbackRequest& request) { return answer(request); },
                              LoopbackTransport::Https};
    fs::path root = dir.path() / "data" / "kestrelon";
    // Lies inside root, which the updater demands before it replaces a copy; the last test of this
    // fixture points it elsewhere to get the refusal.
    fs::path running = root / "versions" / "0.1.29" / "bin" / "kestrelon";
    int restarts = 0;
    std::shared_ptr<DesktopServices> services = std::make_shared<DesktopServices>(host, clock);
    CommandDispatcher dispatcher{services};

    // The steps build on one another: the archive must be written before its bytes are read and
    // signed, and the program's folder must exist before the copy. The outcome is an install root
    // with versions/0.1.29/bin/kestrelon and a link named current, as an earlier install would
    // have left it.
    void SetUp() override {
        // The archive has bin/ at its top, the same layout as below versions/0.1.29. Mode 0755
        // carries the execute bit that the unpacked program needs in order to be started.
        aut::write_tar_gz(package, {{"bin/", "", aut::PackageEntry::Kind::Folder, 0755},
                                    {"bin/kestrelon", aut::read_file_whole(KESTRELON_NEXT_PROGRAM),
                                     aut::PackageEntry::Kind::File, 0755}});
        package_bytes = aut::read_file_whole(package);
        signature = key.sign(package);
        fs::create_directories(running.parent_path());
        // The old version is a copy of the same program. What makes it 0.1.29 here is the name of
        // its folder and the version handed to the manager.
        fs::copy_file(KESTRELON_NEXT_PROGRAM, running);
        // The target is written relative to root, so the tests can compare the bare link text,
        // "versions/0.1.29" before an install and "versions/0.1.30" after it.
        fs::create_directory_symlink("versions/0.1.29", root / "current");
        // Unlike the first fixture, this one fills in the updater too. Its runner is the system's
        // process runner, so programs the updater starts really run, while request_restart only
        // counts.
        services->app_update = std::make_shared<app_update::AppUpdateService>(app_update::AppUpdateService{
            .manager = std::make_shared<app_update::AppUpdateManager>("0.1.29"),
            .check = {.manifest_url = server.base_url() + "/latest.json",
                      .platform_key = app_update::running_platform_key(),
                      .http = kestrelon::platform::create_http_client,
                      .ca_file = server.ca_file(),
                      .clock = clock,
                      .events = events},
            .updater = {.public_key = key.public_base64(),
                        .install_root = root,
                        .running_executable = running,
                        .runner = &kestrelon::platform::system_process_runner()},
            .request_restart = [this] { ++restarts; },
        });
    }

    // Serves the manifest and the archive and answers 404 to anything else. The manifest names the
    // same archive twice, under artifacts with its SHA-256 and under platforms with its signature.
    // It is put together on each request, by which time SetUp has filled in the bytes and the
    // signature.
    LoopbackResponse answer(const LoopbackRequest& request) {
        const std::string url = server.base_url() + "/kestrelon-0.1.30.tar.gz";
        const std::string platform = app_update::running_platform_key();
        if (request.target == "/latest.json")
            return {.status = 200,
                    .body = R"({"schemaVersion":1,"version":"0.1.30","buildNumber":"9","artifacts":{")" +
                            platform + R"(":{"url":")" + url + R"(","sha256":")" +
                            aut::sha256_hex(package_bytes) + R"(","format":"tar.gz"}},"platforms":{")" +
                            platform + R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})"};
        if (request.target == "/kestrelon-0.1.30.tar.gz")
            return {.status = 200, .body = package_bytes};
        return {.status = 404};
    }

    // Works like call() of the first fixture, but waits up to 60 seconds, as an install downloads
    // and unpacks a real package.
    CommandReply call(std::string_view name, json args = json::object()) {
        std::optional<CommandReply> reply;
        dispatcher.dispatch("settings", name, std::move(args),
                            [&](CommandReply answer) { reply = std::move(answer); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            if (host.run_posted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reply.value_or(CommandReply::failure("no reply"));
    }
};

TEST_F(AppUpdateInstallCommand, InstallsACheckedReleaseAndAsksForOneRestart) {
    // An install relies on what an earlier check found, so without one it is refused and the
    // caller is told to check first.
    EXPECT_EQ(call("app_update_install").value, "Check for updates before installing.");
    ASSERT_EQ(call("app_update_check", {{"force", true}}).value["state"], "update_available");
    const CommandReply reply = call("app_update_install");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(restarts, 1);
    // The switch is made by moving the link. The folder of the old version stays where it was, so
    // its program can still be found there afterwards.
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.30");
    EXPECT_TRUE(fs::exists(root / "versions" / "0.1.29" / "bin" / "kestrelon"));
    // Events 0 and 1 are the check's "checking" and "update_available", so the install's first
    // event is number 2. This also shows that the refused install at the start sent none. How many
    // events lie between the first and the last is left open.
    EXPECT_EQ(events.seen.at(2), "app-update-status downloading");
    EXPECT_EQ(events.seen.back(), "app-update-status installing");
}

TEST_F(AppUpdateInstallCommand, RefusesToReplaceACopyOutsideTheInstallRoot) {
    // The running program now lies outside root, although root itself is in order. The change is
    // made after SetUp and still counts, since the install reads the service when it is called.
    services->app_update->updater.running_executable = KESTRELON_NEXT_PROGRAM;
    ASSERT_EQ(call("app_update_check", {{"force", true}}).value["state"], "update_available");
    const CommandReply reply = call("app_update_install");
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("Could not prepare the updater: ")) << reply.value;
    // The failure is kept in the record as well, so a page that asks for the status later reads
    // the same sentence as the one that asked for the install.
    EXPECT_EQ(call("app_update_status").value["error"], reply.value);
    // Nothing was switched over: no restart was requested and the link still names the old
    // version.
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.29");
}

}  // namespace
