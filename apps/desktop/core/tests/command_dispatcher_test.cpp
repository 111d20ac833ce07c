/*
 * Runs commands by name through CommandDispatcher on real desktop services whose edges are faked:
 * host, clock, process runner, secret store and usage provider. An inline command answers within
 * dispatch, while an async one answers through a task posted to the host, which call() runs until
 * the reply is there. SetUp builds the services afresh for each test, and tests replace or reset
 * members of the shared DesktopServices to bring about faults. Reply texts and key orders are
 * compared exactly, since the page receives them as they are.
 */
#include "kestrelon/desktop/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_provider.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/scripted_process_runner.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::FakeProvider;
using kestrelon::test_support::ScriptedProcess;
using kestrelon::test_support::ScriptedProcessRunner;
using kestrelon::test_support::TempDir;
using nlohmann::json;
namespace engine = kestrelon::engine;
namespace usage = kestrelon::usage;

namespace kestrelon::desktop {
// Stands in the namespace of CommandReply because gtest finds PrintTo by looking there. It lets a
// failed comparison show the outcome and the value of both replies.
void PrintTo(const CommandReply& reply, std::ostream* out) {
    *out << (reply.ok ? "success " : "failure ") << reply.value.dump();
}
}  // namespace kestrelon::desktop

namespace {

class Dispatcher : public ::testing::Test {
protected:
    // The first member and therefore the last to be destroyed, so the folder is still there while
    // the services that keep files in it go away.
    TempDir dir;
    FakeClock clock;
    FakeShellHost host;
    ScriptedProcessRunner runner;
    // Points at the provider that the engine owns, so it is valid only while that engine lives. A
    // test uses it to make the provider throw.
    FakeProvider* codex = nullptr;
    std::shared_ptr<DesktopServices> services;
    std::unique_ptr<CommandDispatcher> dispatcher;
    // The store behind the integration's credentials, kept here so that a test can plant a secret
    // or look one up without going through a command.
    std::shared_ptr<kestrelon::platform::MemoryCredentialStore> keyring;

    void SetUp() override {
        // The opener's xdg-open is never started: its start is recorded and it has ended at once.
        runner.otherwise(ScriptedProcess::exits(0));
        // A stand-in xdg-open on the opener's PATH, so no browser starts.
        const auto opener = dir.write("bin/xdg-open", "#!/bin/sh\n");
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        usage::ProviderRegistry registry;
        auto provider = std::make_unique<FakeProvider>("codex");
        // Taken before the move below, which leaves provider empty. The registry in turn has to be
        // filled before it is moved into the engine.
        codex = provider.get();
        EXPECT_TRUE(registry.register_provider(std::move(provider)));
        auto core =
            std::make_unique<engine::Engine>(std::move(registry), engine::PlatformInfo{"linux", "x86_64"});
        // Files of the logger and the autostart entry go into dir, so nothing of the user's own is
        // touched. The function handed to DesktopEngine answers a fixed discovery record, which
        // makes the diagnostics independent of what is installed on this machine.
        services = std::make_shared<DesktopServices>(
            host, clock,
            std::make_shared<DiagnosticLogger>(dir.path() / "Logs" / "kestrelon.log", clock,
                                               [](std::string_view) {}),
            std::make_shared<DesktopEngine>(
                std::move(core),
                [] {
                    return json{{"state", "found"}};
                },
                clock),
            std::make_shared<TrayPanelState>(),
            std::make_shared<LaunchAtLogin>(dir.path() / "autostart" / "com.brivel.kestrelon.desktop",
                                            "/opt/kestrelon/kestrelon"),
            std::make_shared<GrantedFiles>(),
            std::make_shared<UrlOpener>(
                runner, kestrelon::platform::Environment(
                            std::map<std::string, std::string>{{"PATH", (dir.path() / "bin").string()}})));
        // Start-up makes the app folder before the integration state exists.
        std::filesystem::create_directories(dir.path() / "app");
        keyring = std::make_shared<kestrelon::platform::MemoryCredentialStore>();
        // HOME points into dir as well, so paths derived from it stay out of the real home folder.
        auto integration_paths = kestrelon::integration::integration_paths(
            dir.path() / "app", kestrelon::platform::Environment(std::map<std::string, std::string>{
                                    {"HOME", (dir.path() / "home").string()}}));
        // A build from this repository, whatever download host this one was configured with.
        integration_paths.connector_download_base.clear();
        // "x-token" and "device" are the names under which the two secrets are kept, and the tests
        // use "x-token" to find the first one in keyring.
        services->integration = std::make_shared<kestrelon::integration::ServiceIntegration>(
            std::move(integration_paths), kestrelon::integration::StoredIntegration{},
            kestrelon::integration::IntegrationCredentials(keyring,
                                                           {.x_token = "x-token", .device = "device"}),
            clock);
        // The same runner serves the URL opener and the Connector, so runner.spawned() lists the
        // starts of both.
        services->connector_runner = &runner;
        // Reports that no program was found, whatever this machine has installed.
        services->locate_codex = [] { return std::optional<std::filesystem::path>(); };
        dispatcher = std::make_unique<CommandDispatcher>(services);
    }

    // Dispatches from the "main thread" of the test and runs posted tasks until the reply came.
    CommandReply call(std::string_view name, json args = json::object(),
                      std::string_view window = "tray-panel") {
        std::optional<CommandReply> reply;
        // Counted apart from reply, which would hide a second answer by overwriting the first. The
        // check after the loop fails for no reply as well as for two.
        int replies = 0;
        dispatcher->dispatch(window, name, std::move(args), [&](CommandReply answer) {
            reply = std::move(answer);
            ++replies;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // An inline command has already replied when the loop is reached, so for it the host's
        // queue is not run at all. The deadline turns a lost reply into a failure instead of a
        // test that hangs.
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            if (host.run_posted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(replies, 1) << name;
        return reply.value_or(CommandReply::failure("no reply"));
    }

    // Expects a failure and gives its text. A value that is no string is dumped, because
    // get<std::string>() would throw and hide what the command really answered.
    std::string error_of(std::string_view name, json args = json::object()) {
        const CommandReply reply = call(name, std::move(args));
        EXPECT_FALSE(reply.ok) << reply.value.dump();
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
};

TEST(CommandTable, HoldsThirtySixUniqueNamesTenOfThemInline) {
    std::set<std::string_view> names;
    int inline_count = 0;
    int not_yet = 0;
    // The table holds the shared vocabulary first and the notification channel commands after it.
    // A new entry therefore has to go on the right side of the border that kVocabularySize marks.
    for (const Command& info : command_table().first(kVocabularySize)) {
        names.insert(info.name);
        // The bounds fit quit_app with 8 characters and integration_set_collection_provider_ids
        // with 39.
        EXPECT_GE(info.name.size(), 8u);
        EXPECT_LE(info.name.size(), 39u);
        inline_count += info.mode == CommandMode::Inline;
        not_yet += info.handler == nullptr;
        // The label opens the reply when a command's body throws. Inline commands carry none, and
        // app_update_install is the one other command that may be without.
        EXPECT_EQ(info.label.empty(), info.mode == CommandMode::Inline || info.name == "app_update_install")
            << info.name;
    }
    // A set drops repeats, so two entries with the same name would be counted once here.
    EXPECT_EQ(names.size(), 36u);
    EXPECT_EQ(inline_count, 10);
    // Every command of the vocabulary has its body.
    EXPECT_EQ(not_yet, 0);
}

TEST(CommandTable, NotificationChannelCommandsComeBesideTheVocabularyAndRunOnWorkers) {
    const auto vocabulary = command_table().first(kVocabularySize);
    for (const Command& info : command_table().subspan(kVocabularySize)) {
        // Stops the test if the name is not found, as the next line dereferences the result.
        // Comparing the labels then shows that the search gives this entry and not some other one.
        ASSERT_TRUE(find_command(info.name)) << info.name;
        EXPECT_EQ(find_command(info.name)->label, info.label);
        EXPECT_EQ(info.mode, CommandMode::Async) << info.name;
        // The label ends in a colon and a blank because the text of the fault is appended to it as
        // it stands.
        EXPECT_TRUE(info.label.ends_with(" task failed: ")) << info.name;
        // A name that occurred in both parts would make a lookup by name ambiguous.
        for (const Command& shared : vocabulary)
            EXPECT_NE(shared.name, info.name);
    }
}

TEST_F(Dispatcher, NamesMatchByteForByte) {
    for (const char* name : {"Quit_app", "quit_app ", " quit_app", "quit", "", "QUIT_APP"}) {
        std::optional<CommandReply> reply;
        // An unknown name is reported twice over, by the returned outcome and by a failure reply.
        // The reply is there as soon as dispatch returns, since no posted task is run in between.
        EXPECT_EQ(dispatcher->dispatch("main", name, json::object(), [&](CommandReply r) { reply = r; }),
                  DispatchOutcome::NotFound);
        EXPECT_EQ(reply, CommandReply::failure("Command " + std::string(name) + " not found"));
    }
    // None of the near misses may have reached the host. After the exact name the exit code is
    // set, and it is 0.
    EXPECT_FALSE(host.quit_code);
    EXPECT_EQ(call("quit_app"), CommandReply::success(nullptr));
    EXPECT_EQ(host.quit_code, 0);
}

struct ArgumentCase {
    const char* name;
    const char* command;
    json args;
    std::string expected;
    friend void PrintTo(const ArgumentCase& row, std::ostream* out) { *out << row.name; }
};

// Each row runs on the full set of services, so a call that was wrongly accepted would really act
// on the host or start a program.
class DispatcherArguments : public Dispatcher, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(DispatcherArguments, RefuseTheCallNamingKeyCommandAndReason) {
    EXPECT_EQ(error_of(GetParam().command, GetParam().args), GetParam().expected);
    // With both records empty, the call was refused before its body could do anything.
    EXPECT_TRUE(host.journal().empty());
    EXPECT_TRUE(runner.spawned().empty());
}

// Each text names the key, the command and the reason. A missing key and a null are told apart:
// the first is "missing required key", the second a wrong type. An optional key may still not hold
// another type, as providerId with 5 shows. A payload that is an array counts as one without keys,
// so write_diagnostic_log reports level. A badge may come as an array, but one of 2 elements fails
// on its length, as 3 are needed. Lists are checked element by element.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherArguments,
    ::testing::Values(
        ArgumentCase{
            "MissingMethod", "engine_request", json::object(),
            "invalid args `method` for command `engine_request`: command engine_request missing required "
            "key method"},
        ArgumentCase{
            "KeysAreCaseSensitive",
            "engine_request",
            {{"Method", "health"}},
            "invalid args `method` for command `engine_request`: command engine_request missing required "
            "key method"},
        ArgumentCase{
            "NumberForText",
            "engine_request",
            {{"method", 5}},
            "invalid args `method` for command `engine_request`: invalid type: integer `5`, expected a "
            "string"},
        ArgumentCase{"TextForNumber",
                     "resize_tray_panel",
                     {{"height", "300"}},
                     "invalid args `height` for command `resize_tray_panel`: invalid type: string \"300\", "
                     "expected f64"},
        ArgumentCase{
            "TextForBoolean",
            "set_launch_at_login",
            {{"enabled", "true"}},
            "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"true\", "
            "expected a boolean"},
        ArgumentCase{
            "NullForRequiredText",
            "hide_auxiliary_window",
            {{"label", nullptr}},
            "invalid args `label` for command `hide_auxiliary_window`: invalid type: null, expected a "
            "string"},
        ArgumentCase{"LocaleMissingEvenForContact",
                     "open_brand_link",
                     {{"field", "contactURL"}},
                     "invalid args `locale` for command `open_brand_link`: command open_brand_link missing "
                     "required key locale"},
        ArgumentCase{"OptionalNumberForText",
                     "show_token_history",
                     {{"providerId", 5}},
                     "invalid args `providerId` for command `show_token_history`: invalid type: integer `5`, "
                     "expected a string"},
        ArgumentCase{"PayloadThatIsNoObject", "write_diagnostic_log", json::array({"INFO", "app", "m"}),
                     "invalid args `level` for command `write_diagnostic_log`: command write_diagnostic_log "
                     "missing required key level"},
        ArgumentCase{
            "TooltipMissing",
            "update_tray_indicator",
            {{"badge", nullptr}},
            "invalid args `tooltip` for command `update_tray_indicator`: command update_tray_indicator "
            "missing required key tooltip"},
        ArgumentCase{
            "BadgeArrayOfTwo",
            "update_tray_indicator",
            {{"tooltip", "t"}, {"badge", {json::array(), 1}}},
            "invalid args `badge` for command `update_tray_indicator`: invalid length 2, expected struct "
            "TrayBadgeImage with 3 elements"},
        ArgumentCase{"BadgeNeitherObjectNorArray",
                     "update_tray_indicator",
                     {{"tooltip", "t"}, {"badge", 5}},
                     "invalid args `badge` for command `update_tray_indicator`: invalid type: integer `5`, "
                     "expected struct TrayBadgeImage"},
        ArgumentCase{
            "ProviderIdsMissing",
            "integration_set_collection_provider_ids",
            {{"kind", "basic"}},
            "invalid args `providerIds` for command `integration_set_collection_provider_ids`: command "
            "integration_set_collection_provider_ids missing required key providerIds"},
        ArgumentCase{
            "ListOfNumbers",
            "integration_set_enhanced_enabled",
            {{"enabled", true}, {"providerIds", {1}}},
            "invalid args `providerIds` for command `integration_set_enhanced_enabled`: invalid type: "
            "integer `1`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, ConnectorCommandsReachTheirBodiesWithoutAConnector) {
    // Without a saved connection nothing is downloaded.
    EXPECT_EQ(error_of("integration_install_enhanced_connector"), "Save a connection configuration first.");
    EXPECT_EQ(error_of("integration_update_enhanced_connector"), "Install qor-agent-connector before updating it.");
    // Without a Connector the refresh answers the saved fields, forced or not.
    for (const bool force : {false, true}) {
        const CommandReply refreshed = call("integration_refresh_enhanced_version", {{"force", force}});
        ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
        EXPECT_EQ(refreshed.value["enhancedVersionAvailability"], "unavailable");
        // The refresh answers only its own five fields and not the full status record, which has
        // 29.
        EXPECT_EQ(refreshed.value.size(), 5u);
    }
    const CommandReply diagnostics = call("integration_diagnostics", {{"kind", "enhanced"}});
    ASSERT_TRUE(diagnostics.ok) << diagnostics.value.dump();
    EXPECT_NE(diagnostics.value.get<std::string>().find("qor-agent-connector is not installed."), std::string::npos)
        << diagnostics.value.get<std::string>();
}

TEST_F(Dispatcher, ABasicCommandsStatusSeesAnInstalledConnector) {
    // The path is taken from the integration itself, so the file is put exactly where the status
    // looks for it.
    const std::filesystem::path connector = services->integration->paths.connector_executable;
    std::filesystem::create_directories(connector.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the command runs. It gets no execute bit, and being there is enough to count as
    // installed.
    std::ofstream(connector) << "#!/bin/sh\n";
    // A command for basic collection still answers the status of both kinds, which is why it comes
    // to query the Connector.
    const CommandReply reply = call("integration_set_basic_enabled", {{"enabled", false}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["connectorInstalled"], true);
    // The scripted runner answers the status query with nothing, which is no answer at all.
    EXPECT_EQ(reply.value["enhancedState"], "disabled");
    // A status query that cannot be read does not fail the command. The reply stays a success and
    // the reason is carried in enhancedMessage.
    EXPECT_EQ(
        reply.value["enhancedMessage"],
        "Could not refresh the Agent integration status: The Connector status output did not contain an "
        "Enabled field.");
}

TEST_F(Dispatcher, EnhancedCommandsReachTheirBodies) {
    // Without a saved connection neither switches an agent on, and nothing is run.
    EXPECT_EQ(error_of("integration_set_collection_provider_ids",
                       {{"kind", "enhanced"}, {"providerIds", {"codex"}}}),
              "Save a connection configuration first.");
    // A null for providerIds passes the reading of arguments, unlike a null for a required text.
    // The error comes from the body.
    EXPECT_EQ(error_of("integration_set_enhanced_enabled", {{"enabled", true}, {"providerIds", nullptr}}),
              "Save a connection configuration first.");
    // Switching off with no Connector installed runs nothing and answers the status.
    const CommandReply off =
        call("integration_set_enhanced_enabled", {{"enabled", false}, {"providerIds", nullptr}});
    ASSERT_TRUE(off.ok) << off.value.dump();
    // Compare "disabled" in the test before, where a Connector file was in place: the state tells
    // an absent Connector from one that is switched off.
    EXPECT_EQ(off.value["enhancedState"], "not_installed");
}

TEST_F(Dispatcher, IntegrationStatusAndDisconnectAnswerTheWholeStatusRecordInKeyOrder) {
    const CommandReply fresh = call("integration_status");
    ASSERT_TRUE(fresh.ok) << fresh.value.dump();
    EXPECT_EQ(fresh.value.size(), 29u);
    // The record keeps the order in which its members were added. With sorted keys, "configured"
    // would come before "endpoint".
    EXPECT_EQ(fresh.value.begin().key(), "endpoint");
    EXPECT_EQ(fresh.value["configured"], false);
    EXPECT_EQ(fresh.value["tokenPresent"], false);

    // The token is planted straight into the store, and the next status sees it, so its presence
    // is looked up there and not remembered by the integration.
    ASSERT_TRUE(keyring->set("x-token", "kxtok_secret"));
    EXPECT_EQ(call("integration_status").value["tokenPresent"], true);
    const CommandReply disconnected = call("integration_disconnect");
    ASSERT_TRUE(disconnected.ok) << disconnected.value.dump();
    // After a disconnect the record equals that of an integration which was never connected,
    // member for member.
    EXPECT_EQ(disconnected.value, fresh.value);
    // The outer value() shows that the store could be read, and the empty optional inside it that
    // the secret is gone.
    EXPECT_EQ(keyring->get("x-token").value(), std::nullopt);
}

TEST_F(Dispatcher, SavingAConnectionKeepsTheXTokenInTheKeyringAndAnswersTheStatus) {
    // A blank and a tab count as no token. The same input is sent before and after a token was
    // stored, so the different outcomes come from the stored state and not from the input.
    const json blank_token{{"endpoint", "https://collector.example.test"},
                           {"xToken", " \t"},
                           {"userId", ""},
                           {"userName", "ada"}};
    EXPECT_EQ(error_of("integration_save_configuration", blank_token), "X-Token is required.");

    const CommandReply saved =
        call("integration_save_configuration", {{"endpoint", "HTTPS://Collector.Example.test:443/otlp/"},
                                                {"xToken", "kxtok_typed"},
                                                {"userId", ""},
                                                {"userName", "ada"}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value["endpoint"], "https://collector.example.test/otlp");
    EXPECT_EQ(saved.value["configured"], true);
    EXPECT_EQ(keyring->get("x-token").value(), "kxtok_typed");
    const std::string file =
        kestrelon::test_support::read_text(dir.path() / "app" / "service-integration.json");
    // The file is searched as plain text, so the token would be noticed under any key and at any
    // depth.
    EXPECT_EQ(file.find("kxtok_typed"), std::string::npos) << file;

    // A blank X-Token now keeps the stored one.
    EXPECT_TRUE(call("integration_save_configuration", blank_token).ok);
    EXPECT_EQ(keyring->get("x-token").value(), "kxtok_typed");
}

TEST_F(Dispatcher, BasicCollectionCommandsReportToTheSavedEndpointAtMostOncePer55Seconds) {
    // A response left at its defaults is taken as an accepted report, as the state "active"
    // further down shows.
    kestrelon::test_support::LoopbackHttpServer collector(
        [](const kestrelon::test_support::LoopbackRequest&) {
            return kestrelon::test_support::LoopbackResponse{};
        });
    // Lets the reports go out over real HTTP clients, so that the loopback server can count them
    // and see their headers.
    services->integration_http_clients = kestrelon::platform::create_http_client;
    ASSERT_TRUE(
        call("integration_save_configuration", {{"endpoint", collector.base_url() + "/otel/v1/metrics"},
                                                {"xToken", "kxtok_typed"},
                                                {"userId", ""},
                                                {"userName", "ada"}})
            .ok);
    const json usage{{"snapshots", {{{"providerId", "codex"}}}}, {"errors", json::array()}};

    // Handing over provider ids in the migration does not switch basic collection on.
    EXPECT_EQ(
        call("integration_migrate_collection_controls", {{"providerIds", {"codex"}}}).value["basicEnabled"],
        false);
    // The kind is compared exactly, so "Basic" with a capital is not the kind "basic".
    EXPECT_EQ(
        error_of("integration_set_collection_provider_ids", {{"kind", "Basic"}, {"providerIds", {"codex"}}}),
        "Unknown collection kind.");
    const CommandReply selected = call("integration_set_collection_provider_ids",
                                       {{"kind", "basic"}, {"providerIds", {"codex", "claude"}}});
    ASSERT_TRUE(selected.ok) << selected.value.dump();
    // The id "claude" is stored as "claude_code", and the order of the list is kept.
    EXPECT_EQ(selected.value["basicProviderIds"], json({"codex", "claude_code"}));
    // No report has been accepted yet, so the state is "starting". Enabling with usage sends the
    // first report, after which it is "active".
    EXPECT_EQ(selected.value["basicState"], "starting");

    const CommandReply enabled = call("integration_enable_basic", {{"usage", usage}});
    ASSERT_TRUE(enabled.ok) << enabled.value.dump();
    EXPECT_EQ(enabled.value["basicState"], "active");
    // Due again only 55 seconds after the first report.
    EXPECT_TRUE(call("integration_report_basic", {{"usage", usage}}).ok);
    // Still one request: the second report came before its time and was answered with success
    // without being sent.
    EXPECT_EQ(collector.requests().size(), 1u);
    // A step of exactly 55 seconds is enough to make the next report due.
    clock.advance(std::chrono::seconds(55));
    const CommandReply reported = call("integration_report_basic", {{"usage", usage}});
    ASSERT_TRUE(reported.ok) << reported.value.dump();
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The report does not go to the path that was saved, /otel/v1/metrics, but to
    // /v1/write/otel-metrics on the same server.
    EXPECT_EQ(requests[1].target, "/v1/write/otel-metrics");
    EXPECT_EQ(requests[1].header("X-Token"), "kxtok_typed");

    const CommandReply off = call("integration_set_basic_enabled", {{"enabled", false}});
    ASSERT_TRUE(off.ok) << off.value.dump();
    EXPECT_EQ(off.value["basicState"], "disabled");
    EXPECT_EQ(
        error_of("integration_set_basic_enabled", {{"enabled", "true"}}),
        "invalid args `enabled` for command `integration_set_basic_enabled`: invalid type: string \"true\", "
        "expected a boolean");
}

TEST_F(Dispatcher, BasicDiagnosticsCarryTheLastSnapshotsAndTheCodexDiscovery) {
    const CommandReply before = call("integration_diagnostics", {{"kind", "basic"}});
    ASSERT_TRUE(before.ok) << before.value.dump();
    // Before the first refresh the text says that none has completed, so a reader of the
    // diagnostics can tell this from a refresh without data.
    EXPECT_NE(before.value.get<std::string>().find("\nCodex data: no usage refresh has completed\n"),
              std::string::npos);

    // Goes through the engine and not the integration. The diagnostics then have to pick up what
    // this refresh left behind.
    ASSERT_TRUE(
        call("engine_request", {{"method", "snapshots.refresh"}, {"params", {{"providerIds", {"codex"}}}}})
            .ok);
    const std::string text = call("integration_diagnostics", {{"kind", "basic"}}).value.get<std::string>();
    EXPECT_NE(text.find("\n\nAgent usage diagnostics: snapshots.refresh\nAgent: codex\n"), std::string::npos)
        << text;
    // This is the record answered by the discovery function that SetUp gave to DesktopEngine.
    EXPECT_NE(text.find("Codex installation detection:\n{ \"state\": \"found\" }"), std::string::npos)
        << text;
    // Another kind reads neither store.
    EXPECT_EQ(call("integration_diagnostics", {{"kind", "other"}}).value.get<std::string>().find("Codex"),
              std::string::npos);
}

TEST_F(Dispatcher, EnrollmentRefusalsAreItsOwnTextsAndAFaultIsTheFixedText) {
    // The value reaches the enrollment as the page sent it, null included.
    EXPECT_EQ(error_of("integration_enroll", {{"config", nullptr}}), "Missing enrollment configuration.");
    // The factory throws instead of returning an HttpError, which makes it a fault of the task and
    // not a refusal that the enrollment would put into words itself.
    services->integration_http_clients = [](const kestrelon::platform::HttpClientOptions&)
        -> std::expected<std::unique_ptr<kestrelon::platform::HttpClient>, kestrelon::platform::HttpError> {
        throw std::runtime_error("no network in this test");
    };
    // The configuration has to be complete, with an endpoint and a code of 32 characters, for the
    // enrollment to get as far as asking for a client. The message of the exception does not reach
    // the page; only the fixed text does.
    EXPECT_EQ(error_of("integration_enroll", {{"config",
                                               {{"schemaVersion", 1},
                                                {"enrollment",
                                                 {{"endpoint", "https://enroll.example.test/v1/devices/bind"},
                                                  {"invitationCode", std::string(32, 'a')}}}}}}),
              "Device enrollment task failed.");
}

TEST_F(Dispatcher, IntegrationCommandsRefuseTheCallWithoutTheIntegrationState) {
    // Taken away after the dispatcher was built. The command finds the gap when it is called and
    // answers with a failure instead of using an empty pointer.
    services->integration.reset();
    EXPECT_EQ(error_of("integration_status"),
              "state not managed for field `state` on command `integration_status`: no ServiceIntegration is "
              "registered");
}

TEST_F(Dispatcher, TrayIndicatorRunsInlineOnTheCallingThread) {
    std::optional<CommandReply> reply;
    // The badge is 1 by 1 pixel with four values for its one pixel, so rgba holds 1 * 1 * 4 = 4
    // numbers.
    dispatcher->dispatch("tray-panel", "update_tray_indicator",
                         {{"tooltip", " Codex · 5h · 42% "},
                          {"badge", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}}},
                          {"title", "42%"}},
                         [&](CommandReply answer) { reply = std::move(answer); });
    // The reply is there without any run_posted() in between, which shows that nothing was posted
    // to the queue for it.
    EXPECT_EQ(reply, CommandReply::success(nullptr));
    // The tooltip loses the blanks at both ends. The title leaves no entry in the journal, in
    // keeping with the capabilities, where trayTitleIndicator is false.
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"tray-tooltip Codex · 5h · 42%", "tray-image 1x1"}));
}

TEST_F(Dispatcher, ABuildNamingAConnectorDownloadHostOffersEnhancedCollectionInCapabilitiesAndStatus) {
    kestrelon::integration::IntegrationPaths paths = services->integration->paths;
    // SetUp clears this member, and a value in it is what makes enhanced collection available. The
    // change is made to a copy of the paths, from which a new integration is then built.
    paths.connector_download_base = "https://downloads.brivel.example/qor-agent-connector";
    services->integration = std::make_shared<kestrelon::integration::ServiceIntegration>(
        paths, kestrelon::integration::StoredIntegration{},
        kestrelon::integration::IntegrationCredentials(keyring, {.x_token = "x-token", .device = "device"}),
        clock);
    // Two commands report the same offer under different names, enhancedCollection and
    // enhancedAvailable, and they have to agree.
    EXPECT_EQ(call("platform_capabilities").value["enhancedCollection"], true);
    const CommandReply status = call("integration_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["enhancedAvailable"], true);
}

TEST_F(Dispatcher, InlineInformationCommandsAnswerFixedRecordsInOrder) {
    // The text the page bridge hands to the page, not only the record, keeps the members' order.
    EXPECT_EQ(json_text_for_page(call("platform_capabilities").value),
              R"({"platform":"linux","displayName":"Linux","trayPopupOnLeftClick":true,"trayIconBadge":true,)"
              R"("trayTitleIndicator":false,"trayTooltip":true,"enhancedCollection":false,)"
              R"("credentialStorage":"Secret Service"})");
    EXPECT_EQ(json_text_for_page(call("desktop_app_info").value),
              R"({"version":"0.1.29","buildNumber":"202612090859"})");
    // An argument that the command does not know is ignored. The limit is 2 * 1024 * 1024 =
    // 2097152 bytes.
    EXPECT_EQ(call("diagnostic_log_info", {{"extra", 1}}).value["maximumFileBytes"], 2097152);
    // No refresh has run in this test, so there is nothing cached. That is a success with null and
    // not an error.
    EXPECT_EQ(call("cached_usage"), CommandReply::success(nullptr));

    const CommandReply profile = call("brand_profile");
    EXPECT_EQ(profile, call("brand_profile"));
    EXPECT_EQ(profile.value["id"], "brivel");
    std::string previous;
    for (const auto& [key, value] : profile.value.items()) {
        // Each key must be greater than the one before, so this checks that the keys are sorted
        // and that none occurs twice.
        EXPECT_LT(previous, key);
        previous = key;
    }
}

TEST_F(Dispatcher, PageLogEntriesMapTheirLevelAndKeepOnlyObjectFields) {
    // The level "warning" is written as WARN. The list given as fields is no object, so it is
    // dropped and the line ends after the message.
    EXPECT_EQ(call("write_diagnostic_log",
                   {{"level", "warning"}, {"category", "ui"}, {"message", "m"}, {"fields", {1, 2}}}),
              CommandReply::success(nullptr));
    // The blank at the end keeps "WARN " from being matched, and a level without a match is
    // written as INFO. The field xToken keeps its name in the log, but its value is replaced by
    // [REDACTED].
    EXPECT_EQ(
        call("write_diagnostic_log",
             {{"level", "WARN "}, {"category", "ui"}, {"message", "n"}, {"fields", {{"xToken", "abc"}}}}),
        CommandReply::success(nullptr));
    // Reads the first two lines of the file, so an entry logged earlier by some other command
    // would shift them. Only the ends are compared, which leaves open what stands before the
    // level.
    std::ifstream in(services->logger->path());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_TRUE(first.ends_with(" level=WARN category=ui message=\"m\"")) << first;
    EXPECT_TRUE(second.ends_with(" level=INFO category=ui message=\"n\" xToken=\"[REDACTED]\"")) << second;
}

TEST_F(Dispatcher, AsyncRepliesArriveThroughTheMainThreadQueue) {
    std::optional<CommandReply> reply;
    dispatcher->dispatch("tray-panel", "engine_request", {{"method", "usage.refresh"}},
                         [&](CommandReply answer) { reply = std::move(answer); });
    // Nothing is answered on the pool's thread; only the posted task answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reply && std::chrono::steady_clock::now() < deadline)
        host.run_posted();
    ASSERT_TRUE(reply);
    // The call gave no params, and they appear in the answer as null.
    EXPECT_EQ(reply->value.dump(), R"({"echo":"usage.refresh","params":null})");
    // The engine also kept the result: cached_usage has nothing before the first refresh and is at
    // revision 1 after it.
    EXPECT_EQ(call("cached_usage").value["revision"], 1);
}

TEST_F(Dispatcher, AProviderFaultReachesThePageAsThatMethodsErrorAndTheEngineGoesOn) {
    // Reaches the provider inside the engine, so the next refresh runs into an exception in the
    // middle of its work.
    codex->throws = true;
    EXPECT_EQ(error_of("engine_request", {{"method", "usage.refresh"}}),
              "Engine method usage.refresh failed: provider blew up");
    // The engine still answers another method afterwards, so the exception ended that one request
    // and nothing more.
    EXPECT_EQ(call("engine_request", {{"method", "health"}}).value["status"], "starting");
}

// A secret store whose every call throws, as a keyring library might.
class ThrowingCredentialStore final : public kestrelon::platform::CredentialStore {
public:
    kestrelon::platform::Result<std::optional<std::string>> get(std::string_view) override {
        throw std::runtime_error("the keyring went away");
    }
    kestrelon::platform::Result<void> set(std::string_view, std::string_view) override {
        throw std::runtime_error("the keyring went away");
    }
    kestrelon::platform::Result<void> remove(std::string_view) override {
        throw std::runtime_error("the keyring went away");
    }
};

TEST_F(Dispatcher, ABodyThatThrowsAnswersItsLabelAndTheFault) {
    // The reply is put together from the command's label, the words "task", its name and "stopped
    // with a fault:", and last the message of the exception.
    services->credentials = std::make_shared<ThrowingCredentialStore>();
    EXPECT_EQ(error_of("notification_channel_status"),
              "Notification channel status task failed: task notification_channel_status stopped with a "
              "fault: the keyring went away");
    // The launch-at-login manager comes with the application handle: a missing one is refused before
    // its body, with the text of the fault that body would have met.
    services->launch_at_login.reset();
    EXPECT_EQ(
        error_of("launch_at_login_enabled"),
        "Launch-at-login task failed: task launch_at_login_enabled stopped with a fault: the launch-at-login "
        "manager is not registered");
}

TEST_F(Dispatcher, AStateThatWasNeverRegisteredRefusesTheCallBeforeItsArguments) {
    services->engine.reset();
    // The required method is missing here too, yet the reply speaks of the engine, so the state is
    // looked up before the arguments are read.
    EXPECT_EQ(
        error_of("engine_request", json::object()),
        "state not managed for field `state` on command `engine_request`: no DesktopEngine is registered");
    EXPECT_EQ(
        error_of("cached_usage"),
        "state not managed for field `state` on command `cached_usage`: no DesktopEngine is registered");
}

// The entry is a file below dir, so the login settings of the user who runs the tests stay as they
// are. Reading false, true and false in turn shows that the answer follows the entry.
TEST_F(Dispatcher, LaunchAtLoginCommandsChangeAndReadTheAutostartEntry) {
    EXPECT_EQ(call("launch_at_login_enabled"), CommandReply::success(false));
    EXPECT_EQ(call("set_launch_at_login", {{"enabled", true}}), CommandReply::success(nullptr));
    // An argument that the command does not take is ignored and does not fail the call.
    EXPECT_EQ(call("launch_at_login_enabled", {{"ignored", "x"}}), CommandReply::success(true));
    EXPECT_EQ(call("set_launch_at_login", {{"enabled", false}}), CommandReply::success(nullptr));
    EXPECT_EQ(call("launch_at_login_enabled"), CommandReply::success(false));
}

TEST_F(Dispatcher, WindowCommandsRunTheirBodiesAgainstTheHost) {
    // A null instanceId is accepted and reaches the page as "default". In the script both ids are
    // quoted strings, and the ?. makes the call do nothing on a page that has not defined the
    // function.
    EXPECT_EQ(call("show_token_history", {{"providerId", "claude_code"}, {"instanceId", nullptr}}),
              CommandReply::success(nullptr));
    EXPECT_EQ(host.journal().front(),
              "script token-history window.setKestrelonHistoryProvider?.(\"claude_code\", \"default\")");
    // Only certain labels may be hidden through this command, so a page cannot use it to hide the
    // window "main".
    EXPECT_EQ(error_of("hide_auxiliary_window", {{"label", "main"}}),
              "Only auxiliary Kestrelon windows may be hidden.");

    // Drops the entries of the commands above, so that the whole journal can be compared below.
    host.clear_journal();
    host.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
    services->tray_panel->set_anchor({1800, 1075});
    EXPECT_EQ(call("resize_tray_panel", {{"height", 100}}), CommandReply::success(nullptr));
    // The new size is set first, the outer size is read after that, and the move comes last. The
    // requested height of 100 comes out as 238. The panel ends at 1504 + 406 = 1910, within the
    // monitor's width of 1920, although the anchor is at 1800.
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"size tray-panel 406x238", "outer-size tray-panel",
                                                        "monitor-at 1800,1075", "move tray-panel 1504,710"}));
}

TEST_F(Dispatcher, AConfigurationFileIsReadOnlyForTheWindowThatWasGivenIt) {
    const auto file = dir.write("import/connection.json", R"({"endpoint":"https://example.test"})");
    // The grant holds for this path together with the window "settings". Another window that asks
    // for the same path gets nothing from it.
    services->granted_files->grant("settings", file.string());
    std::optional<CommandReply> from_panel;
    std::optional<CommandReply> from_settings;
    // The window without a grant asks first, so its refusal must not use up the grant of the other
    // one. Both calls are under way before a posted task runs, which is why call() is not used
    // here.
    dispatcher->dispatch("tray-panel", "read_configuration_file", {{"path", file.string()}},
                         [&](CommandReply r) { from_panel = r; });
    dispatcher->dispatch("settings", "read_configuration_file", {{"path", file.string()}},
                         [&](CommandReply r) { from_settings = r; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!from_panel || !from_settings) && std::chrono::steady_clock::now() < deadline)
        host.run_posted();
    EXPECT_EQ(from_panel, CommandReply::failure("Select a JSON configuration file."));
    // The content comes back as one text, exactly as it stands in the file, and not as a parsed
    // object.
    EXPECT_EQ(from_settings, CommandReply::success(R"({"endpoint":"https://example.test"})"));
}

TEST_F(Dispatcher, BrandLinksOpenThroughTheUrlOpener) {
    EXPECT_EQ(call("open_brand_link", {{"field", "contactURL"}, {"locale", "fr"}}),
              CommandReply::success(nullptr));
    ASSERT_EQ(runner.spawned().size(), 1u);
    EXPECT_EQ(runner.spawned()[0].program, dir.path() / "bin" / "xdg-open");
    // The link is the only argument of the started program, and it comes from the packaged
    // profile. The locale "fr" has no effect on the contact link.
    EXPECT_EQ(runner.spawned()[0].arguments, std::vector<std::string>{"mailto:sales@brivel.example"});
    EXPECT_EQ(error_of("open_brand_link", {{"field", "phone"}, {"locale", "en"}}), "Unknown brand link.");
}

}  // namespace
