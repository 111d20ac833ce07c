/*
 * Runs check_app_update and app_update_loop against an HTTPS server on the loopback interface,
 * with a fake clock and recorded events. A test sets the server's answer with serve(), runs
 * check(), and compares the returned status, the manager's record, the events and the number of
 * requests. Time moves only when a test or a fake waiter advances the clock, so waits of minutes
 * cost nothing. Each test gets a new fixture and therefore a manager that has not checked yet.
 */
#include "kestrelon/app_update/update_check.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "recording_events.hpp"

using namespace kestrelon::app_update;
using kestrelon::app_update::testing::poison;
using kestrelon::app_update::testing::RecordingEvents;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
namespace platform = kestrelon::platform;

namespace {

constexpr const char* kPath = "/quorvane/kestrelon/latest.json";
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Names the artifact after the running platform, so the check finds a package on whichever machine
// runs the tests. The Chinese notes are two blanks on purpose: the status must report them as
// null.
std::string manifest(const std::string& version,
                     const std::string& package_url = "https://downloads.example/k.tar.gz", int schema = 1) {
    return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"version":")" + version +
           R"(","buildNumber":"202612180300","publishedAt":"2026-12-18T03:00:00Z","notes":"Faster start",)"
           R"("notesZhCn":"  ","artifacts":{")" +
           running_platform_key() + R"(":{"url":")" + package_url + R"(","sha256":")" + kDigest +
           R"(","format":"tar.gz"}}})";
}

LoopbackResponse ok(std::string body) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The body sent in chunks, so the response states no length.
LoopbackResponse chunked(const std::string& body) {
    // Each chunk is its size in hexadecimal, a line break, the bytes and another line break; a
    // chunk of size 0 ends the body. For 1,048,577 bytes this gives sixteen chunks marked 10000
    // and a last one marked 1.
    std::string encoded;
    for (std::size_t at = 0; at < body.size(); at += 65536) {
        const std::string piece = body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        encoded += size + piece + "\r\n";
    }
    encoded += "0\r\n\r\n";
    return {.status = 200, .headers = {{"Transfer-Encoding", "chunked"}}, .body = std::move(encoded)};
}

class UpdateCheck : public ::testing::Test {
public:
    // This is 2025-12-18T03:00:00 UTC, the start from which the expected lastCheckedAt texts are
    // counted.
    FakeClock clock{1'766'026'800};
    RecordingEvents events;
    // The running version, which the OutcomeCase rows are chosen around.
    AppUpdateManager manager{"0.1.29"};
    LoopbackHttpServer server{[this](const LoopbackRequest& request) { return answer(request); },
                              LoopbackTransport::Https};

    // Replaces the handler under the lock that answer() also holds, so a test can change the
    // answer between two checks while the server keeps running.
    void serve(std::function<LoopbackResponse(const LoopbackRequest&)> handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }

    // Without an argument the manifest is on the fixture's server. The HTTP client is the real one
    // and gets the server's CA file, so TLS and redirects are exercised for real.
    UpdateCheckContext context(std::string url = "") {
        return UpdateCheckContext{
            .manifest_url = url.empty() ? server.base_url() + kPath : url,
            .platform_key = running_platform_key(),
            .http = platform::create_http_client,
            .ca_file = server.ca_file(),
            .clock = clock,
            .events = events,
        };
    }

    std::expected<AppUpdateStatus, std::string> check(CheckForce force = CheckForce::No) {
        const UpdateCheckContext ctx = context();
        return check_app_update(manager, ctx, force);
    }

private:
    LoopbackResponse answer(const LoopbackRequest& request) {
        std::lock_guard guard(lock_);
        // A test that has not called serve() gets 404. The handler runs with the lock held, so it
        // must not call serve() itself.
        return handler_ ? handler_(request) : LoopbackResponse{.status = 404};
    }
    std::mutex lock_;
    std::function<LoopbackResponse(const LoopbackRequest&)> handler_;
};

TEST_F(UpdateCheck, NewerReleaseIsAnnouncedWithTheCheckingRecordFirst) {
    serve([](const LoopbackRequest&) { return ok(manifest("v0.1.30")); });
    // Gives the time a fraction, which must appear as .250 in lastCheckedAt; at whole seconds the
    // other tests expect no fraction.
    clock.advance(std::chrono::milliseconds(250));

    const auto status = check();
    ASSERT_TRUE(status) << status.error();
    // The text comparison also fixes the order of the keys and that absent values are written as
    // null instead of being left out.
    EXPECT_EQ(
        app_update_status_json(*status).dump(),
        R"({"state":"update_available","currentVersion":"0.1.29","latestVersion":"v0.1.30",)"
        R"("latestBuildNumber":"202612180300","publishedAt":"2026-12-18T03:00:00Z","notes":"Faster start",)"
        R"("notesZhCn":null,"lastCheckedAt":"2025-12-18T03:00:00.250+00:00","downloadedBytes":null,)"
        R"("totalBytes":null,"error":null})");
    EXPECT_EQ(events.states(), (std::vector<std::string>{"checking", "update_available"}));
    // The last event carries the same status that the caller gets back, so a page that only
    // listens to events is not behind.
    EXPECT_EQ(events.events()[1].second, app_update_status_json(*status));
    // The check sends no headers of its own and asks for the manifest's path.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, kPath);
}

struct OutcomeCase {
    const char* name;
    const char* version;
    const char* state;
    friend void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }
};

// UpdateCheck already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CheckOutcome : public UpdateCheck, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CheckOutcome, ComparesTheManifestWithTheRunningVersion) {
    serve([](const LoopbackRequest&) { return ok(manifest(GetParam().version)); });
    const auto status = check();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(state_text(status->state), GetParam().state);
    // The manifest's version is recorded as written even when it is not newer, including a suffix
    // such as +5.
    EXPECT_EQ(status->latest_version, GetParam().version);
}

// Versions are compared by semantic versioning: build metadata after + does not count, so 0.1.29+5
// equals 0.1.29, while the pre-release 0.1.30-beta.1 is still above 0.1.29.
INSTANTIATE_TEST_SUITE_P(Rows, CheckOutcome,
                         ::testing::Values(OutcomeCase{"Same", "0.1.29", "up_to_date"},
                                           OutcomeCase{"Newer", "0.1.30", "update_available"},
                                           OutcomeCase{"OlderIsNoDowngrade", "0.1.28", "up_to_date"},
                                           OutcomeCase{"BuildMetadataIsNotNewer", "0.1.29+5", "up_to_date"},
                                           OutcomeCase{"NewerPreRelease", "0.1.30-beta.1",
                                                       "update_available"}),
                         [](const auto& row) { return std::string(row.param.name); });

struct FailureCase {
    const char* name;
    // Gets the server's base URL as well, because the redirect rows need an address that is known
    // only once the server is running.
    std::function<LoopbackResponse(const LoopbackRequest&, const std::string& base)> respond;
    std::string error;  // the whole text, or its start when it ends in ": "
    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class CheckFailure : public UpdateCheck, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckFailure, IsRecordedAnnouncedAndReturned) {
    const std::string base = server.base_url();
    serve([respond = GetParam().respond, base](const LoopbackRequest& request) {
        return respond(request, base);
    });
    // Plants a version from an earlier check. The test later expects it unchanged, which shows
    // that a failure sets the error but does not wipe what was known before.
    ASSERT_TRUE(
        manager.with_record([](AppUpdateRecord& record) { record.status.latest_version = "0.1.28"; }));

    const auto status = check();
    ASSERT_FALSE(status);
    const std::string& expected = GetParam().error;
    if (expected.ends_with(": "))
        EXPECT_TRUE(status.error().starts_with(expected)) << status.error();
    else
        EXPECT_EQ(status.error(), expected);
    const auto record = manager.current_status();
    EXPECT_EQ(record->state, AppUpdateState::Error);
    EXPECT_EQ(record->error, status.error());
    EXPECT_EQ(record->latest_version, "0.1.28");
    // The time is recorded for a failed check too, and the wait before the next unforced check
    // depends on it.
    EXPECT_EQ(record->last_checked_at, "2025-12-18T03:00:00+00:00");
    EXPECT_EQ(events.states(), (std::vector<std::string>{"checking", "error"}));
}

// Pads with blanks, which JSON allows after the document, so the body stays a valid manifest and
// only its size can make the check fail. `size` must not be less than the manifest's own length,
// or the text would be cut.
std::string padded_to(std::size_t size) {
    std::string body = manifest("0.1.30");
    body.resize(size, ' ');
    return body;
}

// The size limit is 1,048,576 bytes, and the two limit rows send one byte more, once with a stated
// length and once in chunks. The 502 row shows that the status is judged before the size.
// SchemaTwoWithoutArtifacts fails in parsing, before the schema number is looked at, while
// SchemaTwo parses and is then refused. BadVersion has a capital V; the lower-case v of v0.1.30 is
// accepted in the first test.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckFailure,
    ::testing::Values(
        FailureCase{"NotModified", [](auto&, auto&) { return LoopbackResponse{.status = 304}; },
                    "The update server returned HTTP 304 Not Modified."},
        FailureCase{"NotFound", [](auto&, auto&) { return LoopbackResponse{.status = 404, .body = "gone"}; },
                    "The update server returned HTTP 404 Not Found."},
        FailureCase{"ServerError", [](auto&, auto&) { return LoopbackResponse{.status = 500}; },
                    "The update server returned HTTP 500 Internal Server Error."},
        FailureCase{"UnknownStatus", [](auto&, auto&) { return LoopbackResponse{.status = 599}; },
                    "The update server returned HTTP 599 <unknown status code>."},
        FailureCase{"AnnouncedAboveLimit", [](auto&, auto&) { return ok(padded_to(1'048'577)); },
                    "The update manifest is unexpectedly large."},
        FailureCase{"UnannouncedAboveLimit", [](auto&, auto&) { return chunked(padded_to(1'048'577)); },
                    "The update manifest is unexpectedly large."},
        FailureCase{
            "BigErrorPageIsJudgedByItsStatus",
            [](auto&, auto&) { return LoopbackResponse{.status = 502, .body = padded_to(2'000'000)}; },
            "The update server returned HTTP 502 Bad Gateway."},
        FailureCase{"SchemaTwo",
                    [](auto&, auto&) { return ok(manifest("0.1.30", "https://d.example/k", 2)); },
                    "Unsupported update manifest schema: 2."},
        FailureCase{
            "SchemaTwoWithoutArtifacts",
            [](auto&, auto&) { return ok(R"({"schemaVersion":2,"version":"0.1.30","buildNumber":"1"})"); },
            "The update manifest is invalid: "},
        FailureCase{"BadVersion", [](auto&, auto&) { return ok(manifest("V0.1.30")); },
                    "Invalid application version V0.1.30: "},
        FailureCase{"HttpPackage",
                    [](auto&, auto&) { return ok(manifest("0.1.30", "http://downloads.example/k")); },
                    "Update packages must use HTTPS."},
        FailureCase{"NoPackageForThisPlatform",
                    [](auto&, auto&) {
                        return ok(
                            R"({"schemaVersion":1,"version":"0.1.30","buildNumber":"1","artifacts":{}})");
                    },
                    "The update manifest has no package for " + running_platform_key() + "."},
        FailureCase{
            "RedirectToAnotherHost",
            [](const LoopbackRequest&, const std::string& base) {
                // Same server and port under its other name: another host all the same.
                std::string other = base;
                other.replace(other.find("127.0.0.1"), 9, "localhost");
                return LoopbackResponse{.status = 302, .headers = {{"Location", other + kPath + "?x"}}};
            },
            "Could not check for updates: "},
        FailureCase{"RedirectToHttp",
                    [](const LoopbackRequest&, const std::string& base) {
                        std::string plain = base;
                        // Turns the first five characters, https, into http, so host and port stay
                        // the same and only the scheme gets worse.
                        plain.replace(0, 5, "http");
                        return LoopbackResponse{.status = 301, .headers = {{"Location", plain + kPath}}};
                    },
                    "Could not check for updates: "},
        FailureCase{"ConnectionDropped",
                    [](auto&, auto&) { return LoopbackResponse{.close_without_answer = true}; },
                    "Could not check for updates: "}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateCheck, ReadsABodyOfExactlyTheLimitWithOrWithoutItsLength) {
    serve([](const LoopbackRequest&) { return ok(padded_to(1'048'576)); });
    auto status = check(CheckForce::Yes);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, AppUpdateState::UpdateAvailable);
    serve([](const LoopbackRequest&) { return chunked(padded_to(1'048'576)); });
    // Forced, because no time has passed since the first check: an unforced one would return the
    // earlier status and never read the chunked body.
    status = check(CheckForce::Yes);
    ASSERT_TRUE(status) << status.error();
}

TEST_F(UpdateCheck, FollowsRedirectsOnTheSameHost) {
    serve([](const LoopbackRequest& request) {
        if (request.target == "/moved")
            return LoopbackResponse{.status = 302, .headers = {{"Location", kPath}}};
        return ok(manifest("0.1.30"));
    });
    const UpdateCheckContext ctx = context(server.base_url() + "/moved");
    const auto status = check_app_update(manager, ctx, CheckForce::No);
    ASSERT_TRUE(status) << status.error();
    // One request for /moved and one for the manifest, so the redirect was really followed.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateCheck, RefusesAManifestUrlThatIsNotHttps) {
    const UpdateCheckContext ctx = context("http://127.0.0.1:1" + std::string(kPath));
    EXPECT_EQ(check_app_update(manager, ctx, CheckForce::No).error(), "The update manifest must use HTTPS.");
    // A URL without a scheme fails with a different message from one with the wrong scheme. The
    // check is forced so that the refusal just before cannot hold it back.
    const UpdateCheckContext relative = context("latest.json");
    EXPECT_TRUE(check_app_update(manager, relative, CheckForce::Yes)
                    .error()
                    .starts_with("The update URL is invalid: "));
}

TEST_F(UpdateCheck, ReportsAClientThatCannotBeMade) {
    UpdateCheckContext ctx = context();
    // Replaces the client factory with one that fails, so the error arises before a request can be
    // sent; its message ends up behind the fixed prefix.
    ctx.http = [](const platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError> {
        return std::unexpected(platform::HttpError{platform::HttpErrorKind::Transport, "no TLS"});
    };
    EXPECT_EQ(check_app_update(manager, ctx, CheckForce::No).error(),
              "Could not prepare the update check: no TLS");
}

TEST_F(UpdateCheck, RunsAgainOnlyAfterThreeHundredSecondsUnlessForced) {
    serve([](const LoopbackRequest&) { return ok(manifest("0.1.29")); });
    ASSERT_TRUE(check());  // the first check needs no wait
    events.clear();

    // At 299 seconds the check returns the stored status: the time is still that of the first
    // check and no event is sent.
    clock.advance(std::chrono::seconds(299));
    auto status = check();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_checked_at, "2025-12-18T03:00:00+00:00");
    EXPECT_TRUE(events.events().empty());

    // Now exactly 300 seconds have passed and the check runs, so the limit itself counts as long
    // enough.
    clock.advance(std::chrono::seconds(1));
    status = check();
    EXPECT_EQ(status->last_checked_at, "2025-12-18T03:05:00+00:00");
    EXPECT_EQ(events.events().size(), 2u);

    clock.advance(std::chrono::seconds(5));
    status = check(CheckForce::Yes);
    EXPECT_EQ(status->last_checked_at, "2025-12-18T03:05:05+00:00");
    // The first check, the one at 300 seconds and the forced one; the call at 299 seconds never
    // reached the server.
    EXPECT_EQ(server.requests().size(), 3u);
}

// The server has recovered by the second check, but only 10 seconds have passed, so the caller
// still gets the stored error. Without this wait a failing server would be asked again on each
// call.
TEST_F(UpdateCheck, AFailedCheckAlsoStartsTheWait) {
    serve([](const LoopbackRequest&) { return LoopbackResponse{.status = 500}; });
    ASSERT_FALSE(check());
    clock.advance(std::chrono::seconds(10));
    serve([](const LoopbackRequest&) { return ok(manifest("0.1.30")); });
    const auto status = check();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, AppUpdateState::Error);
    // A successful check after the failure clears it.
    const auto forced = check(CheckForce::Yes);
    EXPECT_EQ(forced->state, AppUpdateState::UpdateAvailable);
    EXPECT_EQ(forced->error, std::nullopt);
}

TEST_F(UpdateCheck, LeavesARunningCheckDownloadOrInstallAloneEvenWhenForced) {
    serve([](const LoopbackRequest&) { return ok(manifest("0.1.30")); });
    for (AppUpdateState busy :
         {AppUpdateState::Checking, AppUpdateState::Downloading, AppUpdateState::Installing}) {
        // Puts the manager into the busy state directly, without a real download. The 10 bytes
        // serve as a marker: if the check started over, state or count would change.
        ASSERT_TRUE(manager.with_record([&](AppUpdateRecord& record) {
            record.status.state = busy;
            record.status.downloaded_bytes = 10;
        }));
        const auto status = check(CheckForce::Yes);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, busy);
        EXPECT_EQ(status->downloaded_bytes, 10u);
    }
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(server.requests().empty());
}

// The lock is broken by an exception thrown inside with_record. The check then cannot write its
// checking record, and it must stop there, without an event or a request.
TEST_F(UpdateCheck, BrokenLockMakesTheStatusUnavailableWithoutAnEvent) {
    poison(manager);
    EXPECT_EQ(check(CheckForce::Yes).error(), "App update status is unavailable.");
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(server.requests().empty());
}

// Moves the fake clock instead of sleeping, and ends the loop after `waits` waits.
class FakeWaiter final : public LoopWaiter {
public:
    FakeWaiter(FakeClock& clock, std::size_t waits) : clock_(clock), left_(waits) {}
    std::vector<std::chrono::milliseconds> waited;
    bool wait(std::chrono::milliseconds duration) override {
        waited.push_back(duration);
        clock_.advance(duration);
        // Compares before counting down: with 4 waits it answers true three times and false on the
        // fourth, so the loop gets three checks.
        return left_-- > 1;
    }

private:
    FakeClock& clock_;
    std::size_t left_;
};

TEST_F(UpdateCheck, LoopChecksAfterThirtySecondsThenEveryThreeHundred) {
    serve([](const LoopbackRequest&) { return ok(manifest("0.1.30")); });
    FakeWaiter waiter(clock, 4);
    const UpdateCheckContext ctx = context();
    app_update_loop(manager, ctx, waiter);
    using std::chrono::milliseconds;
    // The last wait is listed too, because it is recorded before its answer ends the loop.
    EXPECT_EQ(waiter.waited, (std::vector<milliseconds>{milliseconds(30'000), milliseconds(300'000),
                                                        milliseconds(300'000), milliseconds(300'000)}));
    // Three checks follow the first three waits. The clock advances by exactly 300 seconds between
    // them, so the loop depends on the limit being inclusive; otherwise every second check would
    // be skipped.
    EXPECT_EQ(server.requests().size(), 3u);
    // Each check sends two events, checking and its result.
    EXPECT_EQ(events.states().size(), 6u);
}

TEST_F(UpdateCheck, LoopSkipsATimerCheckSoonAfterAForcedOne) {
    serve([](const LoopbackRequest&) { return ok(manifest("0.1.30")); });
    class ForcingWaiter final : public LoopWaiter {
    public:
        // Reaches the fixture through a plain UpdateCheck reference, which works because the clock
        // and check() are public there.
        explicit ForcingWaiter(UpdateCheck& test) : test_(test) {}
        int waits = 0;
        bool wait(std::chrono::milliseconds duration) override {
            // A page forces a check 10 seconds before the timer's first one.
            if (waits++ == 0) {
                // The first wait is 30 seconds: the clock moves 20, the forced check runs, and the
                // clock moves the other 10. The loop's own check then comes 10 seconds after the
                // forced one and is skipped.
                test_.clock.advance(duration - std::chrono::seconds(10));
                (void)test_.check(CheckForce::Yes);
                test_.clock.advance(std::chrono::seconds(10));
                return true;
            }
            // Ends the loop at the second wait, after the one timer check under test.
            return false;
        }

    private:
        UpdateCheck& test_;
    } waiter(*this);
    const UpdateCheckContext ctx = context();
    app_update_loop(manager, ctx, waiter);
    // The only request is the forced one.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StoppableWaiter, StopEndsAWaitAtOnceAndEveryLaterOne) {
    StoppableWaiter waiter;
    // The stop may come before or during the wait below, and both orders must end it. A lost stop
    // would show as a test that hangs for an hour.
    std::thread stopper([&] { waiter.stop(); });
    EXPECT_FALSE(waiter.wait(std::chrono::hours(1)));
    // A std::thread must be joined before it is destroyed, or the program terminates. The check
    // above is an EXPECT, which lets the test go on to this line even when it fails.
    stopper.join();
    // The stop is permanent: a wait that begins after it returns false as well.
    EXPECT_FALSE(waiter.wait(std::chrono::hours(1)));
}

}  // namespace
