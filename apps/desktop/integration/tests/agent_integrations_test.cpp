#include "kestrelon/integration/agent_integrations.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrelon/integration/connector_output.hpp"
#include "kestrelon/integration/enhanced_collection.hpp"
#include "kestrelon/integration/integration_disconnect.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/test_support/connector_standin.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::connector_standin_invocations;
using kestrelon::test_support::connector_standin_state;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::install_connector_standin;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;
using kestrelon::test_support::write_connector_standin_mode;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;
using Runs = std::vector<std::vector<std::string>>;

const std::string kXToken = "kxtok_secret";
const StoredIntegration kConnected{
    .endpoint = "https://collector.example", .user_id = " u-1 ", .user_name = "ada"};

// The integration with the Connector stand-in installed as the managed Connector, a saved
// connection and an X-Token. Runs are real children of the real process runner.
class ConnectorAgents : public testing::Test {
protected:
    ConnectorAgents() {
        fs::create_directories(home);
        fs::create_directories(dir.path() / "tmp");
        EXPECT_TRUE(store->set("id/x", kXToken));
        install_connector_standin(integration.paths.connector_executable.parent_path());
    }

    const fs::path& connector() const { return integration.paths.connector_executable; }
    fs::path config() const { return *integration.paths.connector_config_path; }

    void mode(std::string_view chosen) { write_connector_standin_mode(connector(), json::parse(chosen)); }

    // Plugins the stand-in already has, before the test's first run.
    void plugins(const json& installed) {
        fs::create_directories(config().parent_path());
        std::ofstream(config().parent_path() / "standin-state.json") << json{{"plugins", installed}}.dump();
    }

    Runs runs() const {
        Runs all;
        for (const json& record : connector_standin_invocations(connector()))
            all.push_back(record["arguments"].get<std::vector<std::string>>());
        return all;
    }

    ConnectorVersionRead version_reading() {
        return [this](ConnectorHost&) -> std::expected<VersionUpdate, std::string> {
            ++version_reads;
            return VersionUpdate([](StoredIntegration& settings) { settings.enhanced_version = "1.4.2"; });
        };
    }

    TempDir dir;
    fs::path home = dir.path() / "home";
    Environment environment{Variables{
        {"HOME", home.string()}, {"TMPDIR", (dir.path() / "tmp").string()}, {"PATH", "/usr/bin:/bin"}}};
    FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    ServiceIntegration integration{integration_paths(dir.path() / "app", environment), kConnected,
                                   IntegrationCredentials(store, {.x_token = "id/x", .device = "id/device"}),
                                   clock};
    ConnectorHost host{.integration = integration,
                       .runner = kestrelon::platform::system_process_runner(),
                       .environment = environment,
                       .locate_codex = [] { return std::optional<fs::path>(); }};
    int version_reads = 0;
};

TEST_F(ConnectorAgents, StatusAnswersEnabledDisabledAndNotInstalled) {
    plugins({{"codex", {{"enabled", true}}}, {"claude", {{"enabled", false}}}});
    EXPECT_EQ(parse_agent_enabled_status(host, "codex"), true);
    EXPECT_EQ(parse_agent_enabled_status(host, "claude"), false);
    // "Error: plugin kiro is not installed" with exit code 1.
    EXPECT_EQ(parse_agent_enabled_status(host, "kiro"), false);
}

TEST_F(ConnectorAgents, StatusOrListThatFailsIsAFailureWithTheOutputItsTokensHidden) {
    mode(R"({"scripts": {"status": {"stderr": "plugin registry not found, kxtok_secret", "exit": 3}}})");
    const auto answer = parse_agent_enabled_status(host, "codex");
    ASSERT_FALSE(answer);
    // The stored X-Token is hidden wherever the Connector's output names it, not only on token lines.
    EXPECT_EQ(answer.error(), "plugin registry not found, \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");

    mode(R"({"scripts": {"list": {"stderr": "list failed for kxtok_secret", "exit": 1}}})");
    EXPECT_EQ(list_connector_plugins(host, "codex").error(),
              "Could not list installed Connector plugins: list failed for "
              "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST_F(ConnectorAgents, TheRunnersKnownFailuresFailAStatusQueryWhateverTheExitCode) {
    const std::string no_enabled_field = "The Connector status output did not contain an Enabled field.";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"scripts": {"status": {"mode": "too-old"}}})",
         "The connector version is too old. Update the connector, then try enabling the Agent again."},
        {R"({"scripts": {"status": {"stderr": "Error: unknown command \"config\"", "exit": 0}}})",
         no_enabled_field},
        {R"({"scripts": {"status": {"mode": "no-codex"}}})",
         "Could not find a runnable Codex executable. Check the Codex installation, then retry enabling "
         "enhanced "
         "collection. See diagnostics for the detected path."},
        {R"({"scripts": {"status": {"stderr": "exec: \"codex\": executable file not found", "exit": 0}}})",
         no_enabled_field},
    };
    for (const auto& [chosen, error] : rows) {
        mode(chosen);
        const auto answer = parse_agent_enabled_status(host, "codex");
        ASSERT_FALSE(answer) << chosen;
        EXPECT_EQ(answer.error(), error) << chosen;
    }
}

TEST_F(ConnectorAgents, AFailedQueryReadsAsUnknownNeverAsTheSavedSwitch) {
    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) { s.enhanced_enabled = true; }));
    mode(R"({"scripts": {"status": {"stdout": "enabled: maybe", "exit": 0}}})");
    const auto status = refresh_integration_status(host);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->connector_installed);
    EXPECT_FALSE(status->enhanced_enabled);
    EXPECT_EQ(status->enhanced_state, "disabled");
    EXPECT_EQ(status->enhanced_message,
              "Could not refresh the Agent integration status: The Connector returned an "
              "unrecognized Agent Enabled status: maybe.");
}

TEST_F(ConnectorAgents, StatusIsKeptForAMinuteAndDroppedBySwitchingAnAgent) {
    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) {
        s.enhanced_provider_ids = {"codex", "kiro"};
        s.enhanced_provider_selection_initialized = true;
    }));
    plugins({{"codex", {{"enabled", true}}}, {"kiro", {{"enabled", true}}}});
    const auto status_runs = [this] {
        const Runs all = runs();
        return std::count_if(all.begin(), all.end(), [](const auto& run) { return run[0] == "status"; });
    };
    const auto first = refresh_integration_status(host);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->enhanced_state, "active");
    ASSERT_TRUE(refresh_integration_status(host));
    EXPECT_EQ(status_runs(), 2);

    ASSERT_TRUE(toggle_connector_agent(host, "kiro", AgentSwitch::Disable));
    const auto after_switch = refresh_integration_status(host);
    ASSERT_TRUE(after_switch);
    EXPECT_EQ(after_switch->enhanced_state, "disabled");
    EXPECT_EQ(status_runs(), 4);

    clock.advance(std::chrono::seconds(59));
    ASSERT_TRUE(refresh_integration_status(host));
    EXPECT_EQ(status_runs(), 4);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(refresh_integration_status(host));
    EXPECT_EQ(status_runs(), 6);
}

TEST_F(ConnectorAgents, EnablingInstallsConfiguresEnablesAndVerifiesEachAgent) {
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_old","keep":1})");
    StoredIntegration settings = kConnected;
    settings.enhanced_provider_ids = {"claude_code", "codex"};
    settings.enhanced_provider_selection_initialized = true;

    const auto enabled = set_agent_integration_enabled(host, settings, kXToken, version_reading());
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(version_reads, 1);
    const Runs expected_for_claude = {
        {"list"},
        {"install", "claude"},
        {"config", "claude", "edit", "--endpoint", "https://collector.example", "--x-token", kXToken, "--tag",
         "user_id=u-1", "--tag", "user_name=ada"},
        {"enable", "claude"},
        {"status", "claude"},
        {"--help"},
        {"doctor", "claude"}};
    const Runs all = runs();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(Runs(all.begin(), all.begin() + 7), expected_for_claude);
    EXPECT_EQ(all[8], (std::vector<std::string>{"install", "codex"}));
    EXPECT_EQ(read_text(config()), R"({"headers":{},"keep":1,"x_token":"kxtok_secret"})");
    const json state = connector_standin_state(config());
    EXPECT_TRUE(state["plugins"]["claude"]["enabled"]);
    EXPECT_TRUE(state["plugins"]["codex"]["enabled"]);
}

TEST_F(ConnectorAgents, ASavedConnectionReachesEveryListedAgentWithBothTokens) {
    const std::string device = "kdevt_" + std::string(64, 'f');
    ASSERT_TRUE(store->set("id/x", R"({"deviceToken":")" + device + R"(","xToken":"kxtok_enrolled"})"));
    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) {
        s.enhanced_provider_ids = {"kiro", "codex"};
        s.enhanced_provider_selection_initialized = true;
    }));
    plugins({{"codex", {{"enabled", true}}}});
    dir.write("home/.qor-agent-connector/config.json", "null");

    ASSERT_TRUE(reconfigure_connector_agents(host));
    // kiro has no plugin, so only codex is configured.
    EXPECT_EQ(runs(), (Runs{{"list"},
                            {"list"},
                            {"config", "codex", "edit", "--endpoint", "https://collector.example",
                             "--x-token", "kxtok_enrolled", "--header", "X-Kestrelon-Token=" + device,
                             "--tag", "user_id=u-1", "--tag", "user_name=ada"}}));
    EXPECT_EQ(read_text(config()),
              R"({"headers":{"X-Kestrelon-Token":")" + device + R"("},"x_token":"kxtok_enrolled"})");

    ASSERT_TRUE(store->remove("id/x"));
    EXPECT_EQ(reconfigure_connector_agents(host).error(), "The X-Token is missing.");
}

TEST_F(ConnectorAgents, EnablingWithoutAConnectorRunsNothing) {
    fs::remove(connector());
    EXPECT_EQ(set_agent_integration_enabled(host, kConnected, kXToken, version_reading()).error(),
              "Install qor-agent-connector before enabling an Agent integration.");
    EXPECT_TRUE(toggle_connector_agent(host, "codex", AgentSwitch::Disable));
    EXPECT_EQ(toggle_connector_agent(host, "codex", AgentSwitch::Enable).error(),
              "qor-agent-connector is not installed.");
    EXPECT_TRUE(runs().empty());
}

TEST_F(ConnectorAgents, AFailedCodexInstallWithAKnownWarningStandsOnlyOnceTheDoctorAcceptsIt) {
    // The plugin list does not name codex, so it is installed; the install prints the hook warning
    // and ends with 1 although the plugin is there, as the Codex installer does.
    plugins({{"codex", {{"enabled", false}}}});
    mode(R"({"scripts": {"list": {"stdout": "", "exit": 0}, "install": {"mode": "hook-warning"}}})");
    const auto verified = set_agent_integration_enabled(host, kConnected, kXToken, version_reading());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(runs().back(), (std::vector<std::string>{"doctor", "codex"}));

    // A Connector without a doctor cannot vouch for it: the plugin list is no proof after a failure.
    mode(R"({"scripts": {"list": {"stdout": "", "exit": 0}, "install": {"mode": "hook-warning"},
                         "--help": {"stdout": "Commands:\n  status\n  list\n", "exit": 0}}})");
    plugins({{"codex", {{"enabled", false}}}});
    const fs::path bin = *integration.paths.codex_tracing_bin_dir;
    fs::remove_all(bin);
    dir.write("home/.codex/plugins/tracing/bin/hook", "previous hook");
    const auto unverified = set_agent_integration_enabled(host, kConnected, kXToken, version_reading());
    ASSERT_FALSE(unverified);
    EXPECT_TRUE(unverified.error().starts_with("Codex integration setup failed: Wrote plugin:"))
        << unverified.error();
    EXPECT_EQ(version_reads, 1);
    // The unverified install did not stand: the earlier binaries are back, and nothing is left aside.
    EXPECT_EQ(read_text(bin / "hook"), "previous hook");
    EXPECT_EQ(std::distance(fs::directory_iterator(bin.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConnectorAgents, TheCodexPluginFolderIsMovedAsideAndBroughtBackAfterAFailedInstall) {
    const fs::path bin = *integration.paths.codex_tracing_bin_dir;
    dir.write("home/.codex/plugins/tracing/bin/hook", "previous hook");
    mode(R"({"scripts": {"install": {"stderr": "installer crashed with kxtok_secret", "exit": 2}}})");

    const auto enabled = set_agent_integration_enabled(host, kConnected, kXToken, version_reading());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(),
              "Codex integration setup failed: installer crashed with \u2022\u2022\u2022\u2022"
              "\u2022\u2022\u2022\u2022");
    EXPECT_EQ(read_text(bin / "hook"), "previous hook");
    EXPECT_EQ(std::distance(fs::directory_iterator(bin.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConnectorAgents, ACodexPluginFolderThatIsAFileOrALinkIsLeftAloneWithAClearError) {
    const fs::path bin = *integration.paths.codex_tracing_bin_dir;
    const fs::path target = dir.write("elsewhere/hook", "user's own");
    fs::create_directories(bin.parent_path());
    fs::create_directory_symlink(target.parent_path(), bin);
    const auto through_link = set_agent_integration_enabled(host, kConnected, kXToken, version_reading());
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(),
              "Could not prepare the Codex plugin update: " + bin.string() +
                  " is not a folder (a file or a symbolic link is in its place); it was "
                  "left unchanged.");
    EXPECT_TRUE(fs::is_symlink(bin));

    fs::remove(bin);
    std::ofstream(bin) << "a file";
    EXPECT_FALSE(set_agent_integration_enabled(host, kConnected, kXToken, version_reading()));
    EXPECT_EQ(read_text(bin), "a file");
    EXPECT_EQ(read_text(target), "user's own");
    for (const auto& run : runs())
        EXPECT_NE(run[0], "install");
}

TEST_F(ConnectorAgents, SwitchingEnhancedOnStoresTheSelectionAndOffKeepsIt) {
    const auto on =
        set_enhanced_enabled(host, true, std::vector<std::string>{"claude", "kiro"}, version_reading());
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->enhanced_restart_required);
    EXPECT_EQ(on->enhanced_state, "active");
    StoredIntegration saved = *integration.copy_settings();
    EXPECT_TRUE(saved.enhanced_enabled);
    EXPECT_EQ(saved.enhanced_provider_ids, (std::vector<std::string>{"claude_code", "kiro"}));
    EXPECT_EQ(saved.enhanced_version, "1.4.2");

    const auto off = set_enhanced_enabled(host, false, std::nullopt, version_reading());
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->enhanced_state, "disabled");
    EXPECT_FALSE(off->enhanced_restart_required);
    saved = *integration.copy_settings();
    EXPECT_FALSE(saved.enhanced_enabled);
    EXPECT_EQ(saved.enhanced_provider_ids, (std::vector<std::string>{"claude_code", "kiro"}));
    const json state = connector_standin_state(config());
    EXPECT_FALSE(state["plugins"]["claude"]["enabled"]);
    EXPECT_FALSE(state["plugins"]["kiro"]["enabled"]);
}

TEST_F(ConnectorAgents, AFailedEnableKeepsTheOldSelectionAndRecordsTheError) {
    // claude is installed already and updates; the install of codex fails.
    plugins({{"claude", {{"enabled", false}}}});
    mode(R"({"scripts": {"install": {"stderr": "no disk", "exit": 1}}})");
    const auto on =
        set_enhanced_enabled(host, true, std::vector<std::string>{"claude", "codex"}, version_reading());
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "Codex integration setup failed: no disk");
    const StoredIntegration saved = *integration.copy_settings();
    EXPECT_FALSE(saved.enhanced_enabled);
    EXPECT_TRUE(saved.enhanced_provider_ids.empty());
    EXPECT_EQ(saved.last_enhanced_error, "Codex integration setup failed: no disk");
    EXPECT_TRUE(connector_standin_state(config())["plugins"]["claude"]["enabled"]);
    EXPECT_EQ(version_reads, 0);
}

TEST_F(ConnectorAgents, ASelectionThatOnlyDropsAnAgentDisablesItWithoutAToken) {
    ASSERT_TRUE(store->remove("id/x"));
    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) {
        s.enhanced_provider_ids = {"claude_code", "codex"};
        s.enhanced_provider_selection_initialized = true;
        s.enhanced_enabled = true;
    }));
    plugins({{"claude", {{"enabled", true}}}, {"codex", {{"enabled", true}}}});
    const std::vector<std::string> kept{"codex"};
    const auto status = apply_enhanced_selection(host, kept, version_reading());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(integration.copy_settings()->enhanced_provider_ids, kept);
    EXPECT_EQ(runs(), (Runs{{"disable", "claude"}, {"status", "codex"}}));
}

TEST_F(ConnectorAgents, ASelectionAddingAnAgentNeedsAConnectionAndTheConnector) {
    const std::vector<std::string> kiro{"kiro"};
    const auto added = apply_enhanced_selection(host, kiro, version_reading());
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(added->enhanced_restart_required);
    EXPECT_TRUE(integration.copy_settings()->enhanced_enabled);

    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) { s.enhanced_provider_ids.clear(); }));
    fs::remove(connector());
    EXPECT_EQ(apply_enhanced_selection(host, kiro, version_reading()).error(),
              "Install qor-agent-connector before enabling an Agent integration.");
    ASSERT_TRUE(integration.with_settings([](StoredIntegration& s) { s.user_name.clear(); }));
    EXPECT_EQ(apply_enhanced_selection(host, kiro, version_reading()).error(),
              "Save a connection configuration first.");
}

TEST_F(ConnectorAgents, DisconnectRemovesTheAgentsRestoresTheConfigurationAndDeletesTheConnector) {
    plugins({{"codex", {{"enabled", true}}}});
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_secret"})");
    dir.write("app/connector-config.backup.json", R"({"users":"own"})");

    const auto status = integration_disconnect(host);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(connector_standin_state(config())["plugins"].contains("codex"));
    EXPECT_FALSE(fs::exists(integration.paths.connector_dir));
    EXPECT_EQ(read_text(config()), R"({"users":"own"})");
    EXPECT_FALSE(status->connector_installed);
    EXPECT_FALSE(store->contents().contains("id/x"));
}

TEST_F(ConnectorAgents, DisconnectStopsAtARemoveThatFailsForAnotherReason) {
    mode(R"({"scripts": {"remove": {"stderr": "permission denied for kxtok_secret", "exit": 1}}})");
    EXPECT_EQ(integration_disconnect(host).error(),
              "Could not remove the codex integration: permission denied for "
              "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_TRUE(fs::exists(connector()));
    EXPECT_TRUE(store->contents().contains("id/x"));

    mode(R"({"scripts": {"remove": {"stderr": "Error: plugin codex is not installed", "exit": 1}}})");
    EXPECT_TRUE(integration_disconnect(host));
}

}  // namespace

namespace {

TEST(AgentStatusCache, KeepsNoAnswerWhoseQueryBeganBeforeADrop) {
    FakeClock clock;
    AgentStatusCache cache(clock);
    const std::uint64_t before = cache.generation();
    cache.drop();  // an enable finished while the query ran
    cache.store("codex", false, before);
    EXPECT_EQ(cache.enabled("codex"), std::nullopt);

    cache.store("codex", true, cache.generation());
    EXPECT_EQ(cache.enabled("codex"), true);
    clock.advance(AgentStatusCache::kLifetime);
    EXPECT_EQ(cache.enabled("codex"), std::nullopt);
}

}  // namespace
