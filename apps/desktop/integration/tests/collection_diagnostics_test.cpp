#include "kestrelon/integration/collection_diagnostics.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/test_support/connector_standin.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using nlohmann::json;

namespace {

const CredentialTargets kTargets{"t/service-integration", "t/device-enrollment"};

// The program's own masking, as the desktop hands it in.
std::string log_redaction(std::string_view text) {
    return kestrelon::desktop::redact_log_text(text);
}

class BasicDiagnostics : public ::testing::Test {
protected:
    kestrelon::test_support::TempDir dir;
    std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
    kestrelon::test_support::FakeClock clock;
    ServiceIntegration state{IntegrationPaths{.state_path = dir.path() / "service-integration.json"},
                             StoredIntegration{}, IntegrationCredentials(keyring, kTargets), clock};
    Environment environment;

    std::string report(std::string kind, std::optional<std::string> usage = std::nullopt,
                       std::optional<json> cached = std::nullopt, json discovery = nullptr) {
        const BasicDiagnosticsRequest request{.kind = std::move(kind),
                                              .usage_diagnostics = std::move(usage),
                                              .cached_codex_usage = std::move(cached),
                                              .codex_discovery = std::move(discovery),
                                              .environment = environment,
                                              .redact = log_redaction};
        auto text = basic_collection_diagnostics(state, request);
        EXPECT_TRUE(text) << text.error();
        return text.value_or("");
    }
};

const std::string kFreshLines =
    "Kestrelon Basic Collection Diagnostics\n"
    "Platform: linux\n"
    "Configured: false\n"
    "Endpoint: Not configured\n"
    "State: disabled\n"
    "Last collected: Never\n"
    "Last reported: Never\n"
    "Last error: None\n"
    "X-Token: stored in the Secret Service (not displayed)";

const std::string kCodexPartUnset =
    "Network environment inherited by Codex (values omitted):\n"
    "HTTP_PROXY: not set\nHTTPS_PROXY: not set\nALL_PROXY: not set\nNO_PROXY: not set\n"
    "http_proxy: not set\nhttps_proxy: not set\nall_proxy: not set\nno_proxy: not set\n"
    "SSL_CERT_FILE: not set\nSSL_CERT_DIR: not set\n\n"
    "Codex installation detection:\nnull";

TEST_F(BasicDiagnostics, AnyKindButBasicIsTheNineLinesAlone) {
    for (std::string kind : {"", "Basic", "basic ", "other"})
        EXPECT_EQ(report(kind, "usage text", json::object()), kFreshLines) << kind;
}

TEST_F(BasicDiagnostics, ShowsTheSavedStateWithoutTheToken) {
    ASSERT_TRUE(keyring->set(kTargets.x_token, "kxtok_secret"));
    ASSERT_TRUE(state.with_settings([](StoredIntegration& s) {
        s.endpoint = "https://collector.example.test";
        s.user_name = "ada";
        s.basic_enabled = true;
        s.last_basic_collected_at = 1765000100;
        s.last_basic_reported_at = 1765000000;
        s.last_basic_error = "The Data Endpoint returned HTTP 500.";
    }));
    const std::string text = report("enhanced-ish");
    EXPECT_EQ(text,
              "Kestrelon Basic Collection Diagnostics\n"
              "Platform: linux\n"
              "Configured: true\n"
              "Endpoint: https://collector.example.test\n"
              "State: retrying\n"
              "Last collected: 1765000100\n"
              "Last reported: 1765000000\n"
              "Last error: The Data Endpoint returned HTTP 500.\n"
              "X-Token: stored in the Secret Service (not displayed)");
    EXPECT_EQ(text.find("kxtok_"), std::string::npos);
}

TEST_F(BasicDiagnostics, WithNothingGatheredSaysNoUsageRefreshHasCompleted) {
    EXPECT_EQ(report("basic"),
              kFreshLines + "\nCodex data: no usage refresh has completed\n\n" + kCodexPartUnset);
}

TEST_F(BasicDiagnostics, TheUsageSectionStandsInForTheCodexSources) {
    EXPECT_EQ(report("basic", "Agent usage diagnostics: snapshots.refresh",
                     json{{"rateLimitsSource", "app_server"}}),
              kFreshLines + "\n\nAgent usage diagnostics: snapshots.refresh\n\n" + kCodexPartUnset);
}

TEST_F(BasicDiagnostics, CachedCodexUsageAddsItsSourcesWithTheirDefaults) {
    EXPECT_EQ(
        report("basic", std::nullopt, json{{"rateLimitsSource", "app_server"}, {"accountUsageSource", 7}}),
        kFreshLines + "\n" + kCodexPartUnset +
            "\nCodex rate limits source: app_server"
            "\nCodex account source: unknown"
            "\nCodex token usage source: unknown"
            "\nCodex app-server error: None");
}

TEST_F(BasicDiagnostics, ProxyVariablesAreSetOrNotSetAndNeverShown) {
    environment.set("HTTP_PROXY", "");
    environment.set("https_proxy", "http://user:hunter2@proxy.example.test:3128");
    environment.set("SSL_CERT_DIR", "/etc/ssl/private-certs");
    const std::string text = report("basic");
    EXPECT_NE(text.find("\nHTTP_PROXY: not set\n"), std::string::npos);
    EXPECT_NE(text.find("\nhttps_proxy: set\n"), std::string::npos);
    EXPECT_NE(text.find("\nSSL_CERT_DIR: set\n"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("private-certs"), std::string::npos);
}

TEST_F(BasicDiagnostics, TheCodexDiscoveryIsOneMaskedLine) {
    const json discovery{
        {"state", "found"},
        {"binary", "/opt/codex/bin/codex"},
        {"attempts", {{{"path", "/opt/codex/bin/codex"}, {"error", "token=abc123 refused"}}}}};
    const std::string text = report("basic", std::nullopt, std::nullopt, discovery);
    const std::string line = text.substr(text.find("Codex installation detection:\n") + 30);
    EXPECT_EQ(line,
              "{ \"attempts\": [ { \"error\": \"token=[REDACTED] refused\", \"path\": "
              "\"/opt/codex/bin/codex\" } ], "
              "\"binary\": \"/opt/codex/bin/codex\", \"state\": \"found\" }");
}

TEST_F(BasicDiagnostics, AStatusThatCannotBeBuiltIsTheError) {
    keyring->fail("get", "locked");
    const BasicDiagnosticsRequest request{.kind = "basic",
                                          .usage_diagnostics = std::nullopt,
                                          .cached_codex_usage = std::nullopt,
                                          .codex_discovery = nullptr,
                                          .environment = environment,
                                          .redact = log_redaction};
    EXPECT_EQ(basic_collection_diagnostics(state, request).error(),
              "Secret Service could not read the X-Token (locked).");
}

struct UsageCase {
    const char* name;
    json result;
    std::string expected;
    friend void PrintTo(const UsageCase& row, std::ostream* out) { *out << row.name; }
};

class UsageDiagnostics : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageDiagnostics, DescribesEachSnapshotAndEachFailure) {
    EXPECT_EQ(usage_diagnostics_text(GetParam().result, log_redaction), GetParam().expected);
}

const std::string kHeader = "Agent usage diagnostics: snapshots.refresh";
const std::string kUnavailable =
    "\nQuota source: unavailable\nQuota quality: unavailable\nAccount source: unavailable\n"
    "Token usage source: unavailable";

INSTANTIATE_TEST_SUITE_P(
    Rows, UsageDiagnostics,
    ::testing::Values(
        UsageCase{"NeitherSnapshotsNorErrors", json::object(), kHeader},
        UsageCase{"NotAnObject", json::array(), kHeader},
        UsageCase{"FullSnapshot", json::parse(R"({"snapshots": [{"providerId": "codex",
                      "quotas": {"provenance": {"source": "app_server", "quality": "authoritative"}},
                      "account": {"provenance": {"source": "local_auth"}},
                      "tokenUsage": {"provenance": {"source": {"other": "profile_api"}}},
                      "warnings": []}]})"),
                  kHeader +
                      "\nAgent: codex\nQuota source: app_server\nQuota quality: authoritative\n"
                      "Account source: local_auth\nToken usage source: unavailable\nRequest error: None"},
        UsageCase{"NoWarningsMember", json{{"snapshots", {{{"providerId", "kiro"}}}}},
                  kHeader + "\nAgent: kiro" + kUnavailable + "\nRequest error: None"},
        UsageCase{
            "WarningsWithANumberAndAText",
            json{{"snapshots", {{{"providerId", "kiro"}, {"warnings", {7, "quota page said token=abc"}}}}}},
            kHeader + "\nAgent: kiro" + kUnavailable + "\nRequest error: quota page said token=[REDACTED]"},
        UsageCase{"OnlyNonTextWarnings", json{{"snapshots", {{{"providerId", "kiro"}, {"warnings", {7}}}}}},
                  kHeader + "\nAgent: kiro" + kUnavailable},
        UsageCase{
            "SourceOfTheWrongKind",
            json{{"snapshots", {{{"quotas", {{"provenance", {{"source", nullptr}, {"quality", 3}}}}}}}}},
            kHeader + "\nAgent: unknown" + kUnavailable + "\nRequest error: None"},
        UsageCase{"QuotasAsAnArray", json{{"snapshots", {{{"providerId", "x"}, {"quotas", json::array()}}}}},
                  kHeader + "\nAgent: x" + kUnavailable + "\nRequest error: None"},
        UsageCase{
            "ErrorsWithAndWithoutTheirFields",
            json{{"errors",
                  {{{"providerId", "workbuddy"}, {"message", "secret=abc timed out"}}, json::object()}}},
            kHeader + "\nAgent workbuddy failed: secret=[REDACTED] timed out\nAgent unknown failed: Unknown "
                      "error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Enhanced report against the Connector stand-in.
class EnhancedDiagnostics : public testing::Test {
protected:
    EnhancedDiagnostics() {
        clock.set_unix_seconds(1'766'000'000);
        EXPECT_TRUE(store->set("id/service-integration", "kxtok_diagnostics-secret"));
    }

    ConnectorHost host() {
        return ConnectorHost{.integration = integration,
                             .runner = kestrelon::platform::system_process_runner(),
                             .environment = Environment(std::map<std::string, std::string>{
                                 {"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}}),
                             .locate_codex = [] { return std::optional<std::filesystem::path>(); }};
    }
    std::filesystem::path install(const json& mode) {
        const auto executable = kestrelon::test_support::install_connector_standin(
            integration.paths.connector_executable.parent_path());
        kestrelon::test_support::write_connector_standin_mode(executable, mode);
        return executable;
    }
    std::vector<std::string> sections(const std::string& report) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const auto end = report.find("\n\n", start);
            parts.push_back(report.substr(start, end - start));
            if (end == std::string::npos)
                return parts;
            start = end + 2;
        }
    }

    kestrelon::test_support::TempDir dir;
    kestrelon::test_support::FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    ServiceIntegration integration{
        integration_paths(dir.path(),
                          Environment(std::map<std::string, std::string>{{"HOME", dir.path().string()}})),
        StoredIntegration{},
        IntegrationCredentials(store, {.x_token = "id/service-integration", .device = "id/d"}), clock};
};

TEST_F(EnhancedDiagnostics, WithoutAConnectorEndsWithItsAbsenceAndRunsNothing) {
    auto bound = host();
    const auto report = enhanced_collection_diagnostics(bound);
    ASSERT_TRUE(report) << report.error();
    const auto parts = sections(*report);
    ASSERT_EQ(parts.size(), 13u) << *report;
    EXPECT_EQ(parts[0], "Kestrelon Enhanced Collection Diagnostics");
    EXPECT_EQ(parts[1], "Platform: linux");
    EXPECT_EQ(parts[2], "Installed version: Unknown");
    EXPECT_EQ(parts[3], "Latest version: Unavailable");
    EXPECT_EQ(parts[4], "Version availability: unavailable");
    EXPECT_EQ(parts[5], "Last version check: Never");
    EXPECT_EQ(parts[8], "Enhanced collection enabled: false");
    EXPECT_EQ(parts[9], "Selected Agents: codex");
    EXPECT_EQ(parts[10], "Managed Connector: " + integration.paths.connector_executable.string());
    EXPECT_TRUE(parts[11].starts_with("Codex executable: Not found\nConnector process PATH: ")) << parts[11];
    EXPECT_TRUE(parts[11].ends_with("\nTemporary Codex command alias: no")) << parts[11];
    EXPECT_EQ(parts[12], "qor-agent-connector is not installed.");
    EXPECT_FALSE(std::filesystem::exists(integration.paths.state_path));
}

TEST_F(EnhancedDiagnostics, RecordsAParsedVersionAndShowsEachRunMasked) {
    const auto executable =
        install({{"version", "1.4.2"},
                 {"latest_release", "1.5.0"},
                 {"scripts", {{"list", {{"stdout", "token kxtok_diagnostics-secret"}}}}}});
    auto bound = host();
    const auto report = enhanced_collection_diagnostics(bound);
    ASSERT_TRUE(report) << report.error();
    const auto parts = sections(*report);
    ASSERT_EQ(parts.size(), 15u) << *report;
    EXPECT_EQ(parts[2], "Installed version: 1.4.2");
    EXPECT_EQ(parts[5], "Last version check: 1766000000");
    EXPECT_NE(parts[12].find("\nversion: 1.4.2\n"), std::string::npos) << parts[12];
    EXPECT_EQ(report->find("kxtok_diagnostics-secret"), std::string::npos) << *report;
    EXPECT_NE(parts[13].find("token"), std::string::npos) << parts[13];
    EXPECT_EQ(parts[14], "Error: plugin codex is not installed");
    const auto runs = kestrelon::test_support::connector_standin_invocations(executable);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2]["arguments"], json({"status", "codex"}));
    EXPECT_EQ(read_stored_integration(kestrelon::test_support::read_text(integration.paths.state_path))
                  ->enhanced_version,
              "1.4.2");
}

TEST_F(EnhancedDiagnostics, AFailedVersionRunChangesNothingAndAnEmptySelectionRunsOnlyList) {
    install({{"scripts", {{"version", {{"stderr", "broken"}, {"exit", 1}}}, {"list", {{"stdout", ""}}}}}});
    ASSERT_TRUE(integration.with_settings(
        [](StoredIntegration& s) { s.enhanced_provider_selection_initialized = true; }));
    auto bound = host();
    const auto report = enhanced_collection_diagnostics(bound);
    ASSERT_TRUE(report) << report.error();
    const auto parts = sections(*report);
    ASSERT_EQ(parts.size(), 14u) << *report;
    EXPECT_EQ(parts[9], "Selected Agents: ");
    EXPECT_EQ(parts[12], "broken");
    EXPECT_EQ(parts[13], "No diagnostic output.");
    EXPECT_FALSE(std::filesystem::exists(integration.paths.state_path));
}

}  // namespace
