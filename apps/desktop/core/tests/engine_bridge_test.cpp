/*
 * Drives DesktopEngine, the layer between the desktop page and the engine, mostly over fake
 * providers. A typical case sends a method through engine_request or call_engine and then checks
 * the answer, the lines written to a log file in a temporary directory, and the stores that hold
 * the latest snapshots and usage. Ages are measured on a fake clock that a test advances by hand,
 * so they can be compared exactly. The later cases pass a build function instead of a finished
 * engine, which lets them watch the bridge before the engine exists.
 */
#include "kestrelon/desktop/engine_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "discovery_files.hpp"
#include "kestrelon/codex_app_server/version_probe.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_provider.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::FakeProvider;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
using kestrelon::test_support::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;
namespace engine = kestrelon::engine;
namespace integration = kestrelon::integration;
namespace usage = kestrelon::usage;

namespace {

// Cuts each line after its first space, so expected lines can be written out literally. A line
// without a space comes through whole, because npos + 1 wraps round to 0. A file that can't be
// opened gives an empty list, so "nothing was logged" also holds if no log file exists.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));  // without the time
    return lines;
}

// The providers are owned by the registry, which moves into the engine, which moves into the
// bridge. The fixture keeps raw pointers so that a test can change a provider's behaviour between
// two calls; they are valid only while that engine lives.
class EngineBridge : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    // Needs dir and clock to be constructed already, so it has to stay below both. The last
    // argument is a callback that ignores the text it gets.
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    // Read afresh whenever the bridge asks for the discovery state, so assigning to it in the
    // middle of a test changes what the next call sees.
    json discovery = json{{"state", "not_found"}, {"binary", nullptr}, {"attempts", json::array()}};
    FakeProvider* codex = nullptr;
    FakeProvider* claude = nullptr;
    FakeProvider* workbuddy = nullptr;
    // Declared last so that it is destroyed first: its discovery source reads the fixture through
    // this.
    std::unique_ptr<DesktopEngine> bridge;

    void SetUp() override {
        usage::ProviderRegistry registry;
        // The raw pointer has to be taken before the move, which leaves the local provider empty.
        // EXPECT is used because a gtest ASSERT can't stand in a function that returns a value.
        auto add = [&registry](const char* id) {
            auto provider = std::make_unique<FakeProvider>(id);
            FakeProvider* raw = provider.get();
            EXPECT_TRUE(registry.register_provider(std::move(provider)));
            return raw;
        };
        codex = add("codex");
        claude = add("claude_code");
        workbuddy = add("workbuddy");
        auto core =
            std::make_unique<engine::Engine>(std::move(registry), engine::PlatformInfo{"linux", "x86_64"});
        bridge = std::make_unique<DesktopEngine>(
            std::move(core), [this] { return discovery; }, clock);
    }

    // Reads the file again at each call, so the result covers the whole test so far and not just
    // the last request.
    std::vector<std::string> log() const { return lines_of(dir.path() / "kestrelon.log"); }
};

// One refresh with two warnings from claude_code and a failure from workbuddy gives three lines:
// both WARN lines in the order of the warnings, then the ERROR. The secret is masked in the log
// line only by value, so "token=" stays readable and the words after it survive.
TEST_F(EngineBridge, SnapshotsLogEachTextWarningThenEachErrorAndKeepTheWholeResult) {
    claude->warnings = {"quota page unreachable", "token=abc expired"};
    // Gives the snapshot a quotas value to go with the provenance; the log takes quota_source from
    // quotas.provenance.source, as the hand-made result in the next test shows.
    claude->quotas.emplace();
    claude->provenance = usage::Provenance{usage::ProvenanceSource::labelled("claude_status_line")};
    workbuddy->failure =
        usage::ProviderError{usage::ProviderErrorKind::Unavailable, "WorkBuddy is not running"};

    auto result = bridge->engine_request("snapshots.refresh", json::object(), logger);
    ASSERT_TRUE(result) << result.error();
    // The labelled source is an object and not a string, so it is logged as JSON text with its
    // quotes escaped. The workbuddy message is taken from the answer, which keeps this check
    // independent of how the engine words it.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "level=WARN category=usage message=\"Agent data request failed\" error=\"quota page "
                  "unreachable\" provider_id=\"claude_code\" "
                  "quota_source=\"{\\\"other\\\":\\\"claude_status_line\\\"}\"",
                  "level=WARN category=usage message=\"Agent data request failed\" error=\"token=[REDACTED] "
                  "expired\" provider_id=\"claude_code\" "
                  "quota_source=\"{\\\"other\\\":\\\"claude_status_line\\\"}\"",
                  "level=ERROR category=usage message=\"Agent snapshot failed\" error=\"" +
                      (*result)["errors"][0]["message"].get<std::string>() + "\" provider_id=\"workbuddy\"",
              }));
    EXPECT_EQ(bridge->snapshot_diagnostics().value(), *result);
}

// Feeds SnapshotLog a hand-made result, since the shapes tested here are malformed. Of the first
// snapshot's warnings "stale" is written and 5 is skipped; the snapshot that is a bare string
// gives no line. Errors are treated differently: the entry 7 still gives an ERROR line, with null
// for both message and provider.
TEST_F(EngineBridge, SnapshotLoggingSkipsNonTextWarningsAndWritesNullForWhatIsMissing) {
    const json result{{"snapshots",
                       {{{"providerId", "claude_code"}, {"warnings", {"stale", 5}}},
                        {{"warnings", {"no id"}}, {"quotas", {{"provenance", {{"source", "app_server"}}}}}},
                        "not an object"}},
                      {"errors", {{{"providerId", "kiro"}}, 7}}};
    SnapshotLog().write(result, logger);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "level=WARN category=usage message=\"Agent data request failed\" error=\"stale\" "
                         "provider_id=\"claude_code\" quota_source=\"null\"",
                         "level=WARN category=usage message=\"Agent data request failed\" error=\"no id\" "
                         "provider_id=\"null\" quota_source=\"app_server\"",
                         "level=ERROR category=usage message=\"Agent snapshot failed\" error=\"null\" "
                         "provider_id=\"kiro\"",
                         "level=ERROR category=usage message=\"Agent snapshot failed\" error=\"null\" "
                         "provider_id=\"null\"",
                     }));
}

TEST_F(EngineBridge, AWarningRepeatedAtEveryRefreshIsWrittenOnceUntilItChangesOrClears) {
    // The ASSERT ends only this lambda when it fails; the test itself carries on with the next
    // refresh.
    const auto refresh = [this](std::vector<std::string> warnings) {
        claude->warnings = std::move(warnings);
        ASSERT_TRUE(bridge->engine_request("snapshots.refresh", json::object(), logger));
    };
    const auto line = [](const std::string& text) {
        return "level=WARN category=usage message=\"Agent data request failed\" error=\"" + text +
               "\" provider_id=\"claude_code\" quota_source=\"null\"";
    };
    refresh({"quota page unreachable"});
    refresh({"quota page unreachable"});
    refresh({"quota page unreachable", "quota page unreachable", "login expired"});
    refresh({"login expired"});
    refresh({});
    refresh({"login expired"});
    // Six refreshes leave three lines. The first writes the quota warning, the second repeats it
    // and writes nothing, and the third adds only "login expired", although the quota text occurs
    // twice in it. The fourth is a repeat again, the empty fifth makes the log forget, and so the
    // sixth writes "login expired" a second time.
    EXPECT_EQ(log(), (std::vector<std::string>{line("quota page unreachable"), line("login expired"),
                                               line("login expired")}));
}

TEST_F(EngineBridge, AQuietSnapshotsReadLogsNothingButStillReplacesTheStore) {
    ASSERT_TRUE(bridge->engine_request("snapshots.read", json::object(), logger));
    const json first = bridge->snapshot_diagnostics().value().value();
    claude->warnings = {"later"};
    claude->failure = usage::ProviderError{usage::ProviderErrorKind::Operation, "gone"};
    // Asks for codex alone, so the warning and the failure just planted on claude_code play no
    // part in this answer.
    ASSERT_TRUE(bridge->engine_request("snapshots.read", json{{"providerIds", {"codex"}}}, logger));
    EXPECT_TRUE(log().empty());
    EXPECT_NE(bridge->snapshot_diagnostics().value().value(), first);
    // One snapshot is left because the new answer takes the place of the old one as a whole; the
    // two are not merged by provider.
    EXPECT_EQ(bridge->snapshot_diagnostics().value().value()["snapshots"].size(), 1u);
}

// Method names are matched by exact case, so this one is unknown to the engine. The page receives
// plain text without an error code, while the log line adds the method just as it was sent.
TEST_F(EngineBridge, AMethodInOtherCaseIsTheEnginesErrorAndThePageGetsOnlyTheMessage) {
    auto result = bridge->engine_request("Snapshots.Refresh", nullptr, logger);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find("code"), std::string::npos);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "level=ERROR category=engine message=\"Engine returned an error\" error=\"" +
                            result.error() + "\" method=\"Snapshots.Refresh\"");
    // value() yields the optional inside the result; it is still empty because a failed request
    // stores nothing.
    EXPECT_FALSE(bridge->snapshot_diagnostics().value());
}

// Two calls with the same state give one line, and the third gives another because the state has
// changed. The level follows the state: WARN for not_found, INFO for found.
TEST_F(EngineBridge, UnchangedDiscoveryIsLoggedOnceAndAChangeAgain) {
    ASSERT_TRUE(bridge->engine_request("providers.list", nullptr, logger));
    ASSERT_TRUE(bridge->engine_request("providers.list", nullptr, logger));
    discovery = json{{"state", "found"}, {"binary", "/usr/bin/codex"}, {"attempts", {"/usr/bin/codex"}}};
    ASSERT_TRUE(bridge->engine_request("providers.list", nullptr, logger));
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "level=WARN category=discovery message=\"Codex installation detection\" attempts=\"[]\" "
                  "binary=\"null\" state=\"not_found\"",
                  "level=INFO category=discovery message=\"Codex installation detection\" "
                  "attempts=\"[\\\"/usr/bin/codex\\\"]\" binary=\"/usr/bin/codex\" state=\"found\"",
              }));
}

// The exception must end as an error answer of the one call that met it, worded as the method's
// name followed by the exception's text.
TEST_F(EngineBridge, AThrowingProviderFailsItsCallAloneAndTheEngineGoesOnServing) {
    claude->throws = true;
    auto first = bridge->engine_request("snapshots.refresh", json::object(), logger);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Engine method snapshots.refresh failed: provider blew up");

    // The provider is still broken; everything else answers, through both doors.
    ASSERT_TRUE(bridge->engine_request("health", nullptr, logger));
    // Leaves out claude_code, which would throw again; naming providers is how a caller gets
    // answers from the rest.
    auto others =
        bridge->engine_request("snapshots.refresh", json{{"providerIds", {"codex", "workbuddy"}}}, logger);
    ASSERT_TRUE(others) << others.error();
    EXPECT_EQ((*others)["snapshots"].size(), 2u);
    EXPECT_EQ(bridge->call_engine("health", nullptr).value()["status"], "starting");
    // Only the failed refresh is logged. The successful calls add nothing, not even a discovery
    // line, although the fixture's state is not_found.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "level=ERROR category=engine message=\"Engine returned an error\" error=\"Engine method "
                  "snapshots.refresh failed: provider blew up\" method=\"snapshots.refresh\"",
              }));
}

// usage.refresh is served by the codex provider here, so its throw fails the call and clearing the
// flag is enough for the next one to succeed. call_engine is given no logger: the fault reaches
// the caller as text and the log stays empty.
TEST_F(EngineBridge, CallEngineAnswersAProvidersFaultAsAnErrorAndGoesOnServing) {
    codex->throws = true;
    EXPECT_EQ(bridge->call_engine("usage.refresh", nullptr).error(),
              "Engine method usage.refresh failed: provider blew up");
    codex->throws = false;
    EXPECT_EQ(bridge->call_engine("usage.refresh", nullptr).value()["echo"], "usage.refresh");
    EXPECT_TRUE(log().empty());
}

TEST_F(EngineBridge, TheIntegrationsEngineCallIsCallEngineAndKeepsTheBridgeAlive) {
    // The shared_ptr is a temporary that ends with this statement, so the call object has to hold
    // its own share of the bridge. The fixture's pointer is null from here on, and codex stays
    // valid only because the call keeps the engine alive.
    const integration::EngineCall call = engine_call_of(std::shared_ptr<DesktopEngine>(std::move(bridge)));
    EXPECT_EQ(call("usage.refresh", nullptr).value()["echo"], "usage.refresh");
    codex->throws = true;
    EXPECT_EQ(call("usage.refresh", nullptr).error(), "Engine method usage.refresh failed: provider blew up");
    EXPECT_TRUE(log().empty());
}

// Three threads of control take part: the webhook's handler, which holds back its reply, the post
// thread, which waits inside notifications.send, and the test, which makes other calls meanwhile.
// The test waits for the request to arrive first, so the post is known to be in flight.
TEST_F(EngineBridge, AStalledWebhookHoldsUpNoOtherEngineCall) {
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackHttpServer webhook(
        [&](const LoopbackRequest&) {
            // A promise can be set only once, so this handler is good for a single request.
            arrived.set_value();
            // Bounded, so that a bridge that wrongly holds its lock fails the test instead of hanging it.
            (void)released.wait_for(std::chrono::seconds(60));
            return LoopbackResponse{200, {}, R"({"code":0})"};
        },
        LoopbackTransport::Https);
    engine::EngineSeams seams;
    // The loopback server uses a certificate authority of its own. The factory copies the engine's
    // options and changes nothing but the CA file, so the request otherwise runs with the engine's
    // settings.
    seams.http_client_factory =
        [ca = webhook.ca_file()](const kestrelon::platform::HttpClientOptions& options) {
            auto trusting = options;
            trusting.ca_file_override = ca;
            return kestrelon::platform::create_http_client(trusting);
        };
    usage::ProviderRegistry registry;
    ASSERT_TRUE(registry.register_provider(std::make_unique<FakeProvider>("codex")));
    DesktopEngine stalled(
        std::make_unique<engine::Engine>(std::move(registry), engine::PlatformInfo{"linux", "x86_64"},
                                         std::move(seams)),
        [] { return json(nullptr); }, clock);

    // Atomic because the test reads it while the post thread may be writing. The answer itself
    // needs no guard, as it is read only after join.
    std::atomic<bool> post_done = false;
    std::expected<json, std::string> posted;
    std::thread post([&] {
        posted = stalled.engine_request(
            "notifications.send", json{{"webhookUrl", webhook.base_url() + "/hook/t0ken"}, {"text", "done"}},
            logger);
        post_done = true;
    });
    arrived.get_future().wait();

    // Both answers are kept and asserted after the join. A failing ASSERT at this point would
    // leave the test with the thread still joinable, and its destructor would then end the whole
    // process.
    auto health = stalled.engine_request("health", nullptr, logger);
    auto refreshed = stalled.engine_request("snapshots.refresh", json::object(), logger);
    // Has to be read before the release, or the post could finish in between and the check would
    // prove nothing.
    const bool post_was_waiting = !post_done;
    release.set_value();
    post.join();

    EXPECT_TRUE(post_was_waiting);
    ASSERT_TRUE(health) << health.error();
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ((*refreshed)["snapshots"].size(), 1u);
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(*posted, (json{{"sent", true}}));
}

// The age is worked out when the cache is read and not when it is filled: after 1500 ms on the
// clock the same entry reports 1500 and keeps revision 1. The next successful refresh raises the
// revision to 2 and starts the age at 0 again.
TEST_F(EngineBridge, UsageRefreshResultsAreCachedWithGrowingRevisionsAndAges) {
    EXPECT_EQ(bridge->lock_usage_cache().value(), std::nullopt);

    auto result = bridge->engine_request("usage.refresh", nullptr, logger);
    ASSERT_TRUE(result);
    // Params that were not given reach the engine as null.
    EXPECT_EQ((*result)["params"], nullptr);
    auto entry = bridge->lock_usage_cache().value().value();
    EXPECT_EQ(entry.revision, 1u);
    EXPECT_EQ(entry.age_ms, 0u);
    EXPECT_EQ(entry.payload, *result);

    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(bridge->lock_usage_cache().value()->age_ms, 1500u);
    EXPECT_EQ(bridge->lock_usage_cache().value()->revision, 1u);

    ASSERT_TRUE(bridge->engine_request("usage.refresh", json{{"n", 2}}, logger));
    EXPECT_EQ(bridge->lock_usage_cache().value()->revision, 2u);
    // Comparing the dump fixes the order of the keys too: payload, ageMs, revision is not
    // alphabetical, so to_json has to keep the order of insertion.
    EXPECT_EQ(bridge->lock_usage_cache().value()->to_json().dump(),
              R"({"payload":{"echo":"usage.refresh","params":{"n":2}},"ageMs":0,"revision":2})");
}

// The second refresh fails, so the entry with n = 1 remains readable and no revision number is
// used up.
TEST_F(EngineBridge, AFailedUsageRefreshLeavesTheCacheAsItWas) {
    ASSERT_TRUE(bridge->engine_request("usage.refresh", json{{"n", 1}}, logger));
    codex->failure = usage::ProviderError{usage::ProviderErrorKind::Operation, "app-server stopped"};
    EXPECT_FALSE(bridge->engine_request("usage.refresh", json{{"n", 2}}, logger));
    EXPECT_EQ(bridge->lock_usage_cache().value()->payload["params"]["n"], 1);
    EXPECT_EQ(bridge->lock_usage_cache().value()->revision, 1u);
}

// The first argument is the stored moment, the second is now. A moment one second ahead gives 0
// instead of a negative age, and 2,999,999 microseconds give 2999 because the fraction is cut off
// and not rounded.
TEST(UsageCacheAge, IsZeroForAMomentAfterNowAndWholeMillisecondsOtherwise) {
    const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    EXPECT_EQ(age_in_millis(start + std::chrono::seconds(1), start), 0u);
    EXPECT_EQ(age_in_millis(start, start + std::chrono::microseconds(2'999'999)), 2999u);
}

// ---------------------------------------------------------------------------------------------
// Start: the engine is built on a thread of its own

std::unique_ptr<engine::Engine> engine_with_codex() {
    usage::ProviderRegistry registry;
    EXPECT_TRUE(registry.register_provider(std::make_unique<FakeProvider>("codex")));
    return std::make_unique<engine::Engine>(std::move(registry), engine::PlatformInfo{"linux", "x86_64"});
}

// Has no bridge of its own, since each test passes a different build function.
class EngineStart : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    DiscoverySource no_discovery = [] { return json(nullptr); };
};

TEST_F(EngineStart, OnlyEngineCallsWaitForTheBuild) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The build function runs on another thread and holds its own copy of the shared future. The
    // engine can't be finished before the test sets the promise.
    DesktopEngine bridge(
        [released] {
            released.wait();
            return engine_with_codex();
        },
        no_discovery, clock);

    // The stores answer while the engine is still being built.
    EXPECT_EQ(bridge.lock_usage_cache().value(), std::nullopt);
    EXPECT_EQ(bridge.snapshot_diagnostics().value(), std::nullopt);
    // launch::async is needed: a deferred task would make wait_for answer "deferred" instead of
    // "timeout".
    auto listed = std::async(std::launch::async,
                             [&] { return bridge.engine_request("providers.list", nullptr, logger); });
    auto called =
        std::async(std::launch::async, [&] { return bridge.call_engine("providers.list", nullptr); });
    // Still waiting after 200 ms means that the call is held by the build. This is an EXPECT, so a
    // failure goes on to the release and the waiting threads can finish.
    EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();

    for (auto* answer : {&listed, &called}) {
        const auto result = answer->get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["providers"][0]["id"], "codex");
    }
}

// The exception thrown on the build thread must come back as an error text from both entry points.
// The first call carries the exception's own message, the second a general one, and both name the
// task engine_request.
TEST_F(EngineStart, ABuildThatFailedFailsEveryEngineCallAsItsFault) {
    DesktopEngine bridge(
        []() -> std::unique_ptr<engine::Engine> { throw std::runtime_error("out of memory"); }, no_discovery,
        clock);
    EXPECT_EQ(bridge.engine_request("providers.list", nullptr, logger).error(),
              "Kestrelon Engine task failed: task engine_request stopped with a fault: out of memory");
    EXPECT_EQ(bridge.call_engine("providers.list", nullptr).error(),
              "Kestrelon Engine task failed: task engine_request stopped with a fault: the engine could not "
              "be built");
}

// The desktop's real engine over a Codex that never answers "--version" and an npm that logs each
// run: the start returns long before the probe gives that Codex up, the first engine call answers
// with the probe's outcome, and npm is asked once for the start's discovery and the call's own.
TEST_F(EngineStart, AHangingCodexHoldsUpNeitherTheStartNorAskingNpmAgain) {
    namespace files = kestrelon::codex::test_files;
    const auto& t = dir.path();
    const auto sleeper = files::copy_program(KESTRELON_DISCOVERY_SLEEPER, t / "slow/codex");
    // Appends one line to npm.log per run, which makes the file a counter, and then prints a
    // prefix directory as its answer.
    files::write_script(t / "npm-bin/npm", "echo run >> '" + (t / "npm.log").string() + "'\necho '" +
                                               (t / "npm-prefix").string() + "'\n");
    fs::create_directories(t / "home");
    // Only the two prepared directories are on the PATH, with the sleeping codex first.
    const kestrelon::platform::Environment environment(
        {{"PATH", (t / "slow").string() + ":" + (t / "npm-bin").string()}, {"HOME", (t / "home").string()}});

    // Real time and not the fake clock, because the probe really waits.
    const auto started = std::chrono::steady_clock::now();
    DesktopEngine bridge(
        [environment] { return std::make_unique<engine::Engine>(engine::Engine::create(environment)); },
        [] { return kestrelon::codex::codex_discovery_state(); }, clock);
    // The constructor must return sooner than the probe gives up on a single candidate, so it
    // can't have waited for the probe.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kestrelon::codex::kCodexCandidateWait);

    const auto listed = bridge.engine_request("providers.list", nullptr, logger);
    ASSERT_TRUE(listed) << listed.error();
    // Read after providers.list has answered, since that call waits for the build and with it the
    // probe. The sleeper is the first candidate tried, hence index 0.
    const json attempt = kestrelon::codex::codex_discovery_state()["attempts"][0];
    EXPECT_EQ(attempt, json({{"path", sleeper.string()},
                             {"error", "--version timed out (maximum 3 seconds per candidate)"}}));
    // The whole file is compared, so a second run, which would give "run" twice, fails the test.
    EXPECT_EQ(kestrelon::test_support::read_text(t / "npm.log"), "run\n");
}

}  // namespace
