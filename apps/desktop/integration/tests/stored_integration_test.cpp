#include "kestrelon/integration/stored_integration.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::desktop::DiagnosticLogger;
using kestrelon::desktop::log_entry_of;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

// Every member set, so that each key's place and form in the file shows.
StoredIntegration every_member_set() {
    return StoredIntegration{
        .endpoint = "https://ingest.example.com/v1",
        .user_id = "u-7",
        .user_name = "Ada \"the\" Lovelace\\ \xC3\xA9\n",
        .enrollment_endpoint = "https://enroll.example.com",
        .masked_invitation_code = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022",
        .basic_enabled = true,
        .basic_provider_ids = {"codex", "claude_code"},
        .basic_provider_selection_initialized = true,
        .basic_per_agent_controls_migrated = true,
        .enhanced_enabled = false,
        .last_basic_collected_at = 18446744073709551615ULL,
        .last_basic_reported_at = 0,
        .last_basic_error = "",
        .last_enhanced_error = std::nullopt,
        .enhanced_version = "1.2.3",
        .enhanced_latest_version = std::nullopt,
        .enhanced_version_availability = "up_to_date",
        .enhanced_last_checked_at = 1765000000,
        .enhanced_update_error = "tab\there\x01",
        .enhanced_provider_ids = {"kiro"},
        .enhanced_provider_selection_initialized = false,
        .enhanced_per_agent_controls_migrated = true,
    };
}

TEST(StoredIntegrationWriter, WritesTheDefaultsAsAllTwentyTwoKeysWithNullsAndEmptyLists) {
    EXPECT_EQ(write_stored_integration(StoredIntegration{}),
              "{\n"
              "  \"endpoint\": \"\",\n"
              "  \"userId\": \"\",\n"
              "  \"userName\": \"\",\n"
              "  \"enrollmentEndpoint\": null,\n"
              "  \"maskedInvitationCode\": null,\n"
              "  \"basicEnabled\": false,\n"
              "  \"basicProviderIds\": [],\n"
              "  \"basicProviderSelectionInitialized\": false,\n"
              "  \"basicPerAgentControlsMigrated\": false,\n"
              "  \"enhancedEnabled\": false,\n"
              "  \"lastBasicCollectedAt\": null,\n"
              "  \"lastBasicReportedAt\": null,\n"
              "  \"lastBasicError\": null,\n"
              "  \"lastEnhancedError\": null,\n"
              "  \"enhancedVersion\": null,\n"
              "  \"enhancedLatestVersion\": null,\n"
              "  \"enhancedVersionAvailability\": null,\n"
              "  \"enhancedLastCheckedAt\": null,\n"
              "  \"enhancedUpdateError\": null,\n"
              "  \"enhancedProviderIds\": [],\n"
              "  \"enhancedProviderSelectionInitialized\": false,\n"
              "  \"enhancedPerAgentControlsMigrated\": false\n"
              "}");
}

TEST(StoredIntegrationWriter, WritesListsOnePerLineAndEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(write_stored_integration(every_member_set()),
              "{\n"
              "  \"endpoint\": \"https://ingest.example.com/v1\",\n"
              "  \"userId\": \"u-7\",\n"
              "  \"userName\": \"Ada \\\"the\\\" Lovelace\\\\ \xC3\xA9\\n\",\n"
              "  \"enrollmentEndpoint\": \"https://enroll.example.com\",\n"
              "  \"maskedInvitationCode\": \"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\",\n"
              "  \"basicEnabled\": true,\n"
              "  \"basicProviderIds\": [\n"
              "    \"codex\",\n"
              "    \"claude_code\"\n"
              "  ],\n"
              "  \"basicProviderSelectionInitialized\": true,\n"
              "  \"basicPerAgentControlsMigrated\": true,\n"
              "  \"enhancedEnabled\": false,\n"
              "  \"lastBasicCollectedAt\": 18446744073709551615,\n"
              "  \"lastBasicReportedAt\": 0,\n"
              "  \"lastBasicError\": \"\",\n"
              "  \"lastEnhancedError\": null,\n"
              "  \"enhancedVersion\": \"1.2.3\",\n"
              "  \"enhancedLatestVersion\": null,\n"
              "  \"enhancedVersionAvailability\": \"up_to_date\",\n"
              "  \"enhancedLastCheckedAt\": 1765000000,\n"
              "  \"enhancedUpdateError\": \"tab\\there\\u0001\",\n"
              "  \"enhancedProviderIds\": [\n"
              "    \"kiro\"\n"
              "  ],\n"
              "  \"enhancedProviderSelectionInitialized\": false,\n"
              "  \"enhancedPerAgentControlsMigrated\": true\n"
              "}");
}

TEST(StoredIntegrationReader, ReadsBackWhatTheWriterWroteExactly) {
    for (const StoredIntegration& settings : {StoredIntegration{}, every_member_set()}) {
        const auto read = read_stored_integration(write_stored_integration(settings));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, settings);
    }
}

TEST(StoredIntegrationReader, TakesAnySubsetInAnyOrderAndSkipsKeysItDoesNotKnow) {
    const auto read = read_stored_integration(
        "  {\"Endpoint\": \"ignored\", \"lastBasicError\": null, \"extra\": [1, {\"a\": []}], \"extra\": 2,\n"
        "   \"basicProviderIds\": [\"codex\", \"codex\", \"nobody\"], \"userName\": \"ada\","
        " \"lastBasicCollectedAt\": 0, \"maskedInvitationCode\": \"\"}\r\n\t ");
    ASSERT_TRUE(read) << read.error();
    StoredIntegration expected;
    expected.user_name = "ada";
    expected.basic_provider_ids = {"codex", "codex", "nobody"};
    expected.last_basic_collected_at = 0;
    expected.masked_invitation_code = "";
    EXPECT_EQ(*read, expected);
    // An empty object is the defaults, as a missing file is.
    EXPECT_EQ(read_stored_integration("{}"), StoredIntegration{});
}

struct RefusedText {
    const char* name;
    std::string text;
    std::string error;
    friend void PrintTo(const RefusedText& row, std::ostream* out) { *out << row.name; }
};

class StoredIntegrationRefusal : public testing::TestWithParam<RefusedText> {};

TEST_P(StoredIntegrationRefusal, NamesTheProblemAndWhereItIs) {
    const auto read = read_stored_integration(GetParam().text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoredIntegrationRefusal,
    testing::Values(
        RefusedText{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        RefusedText{"EmptyFile", "",
                    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                    "literal at line 1 column 0"},
        RefusedText{"OnlyWhiteSpace", " \n ",
                    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                    "literal at line 2 column 1"},
        // The second key is refused before its value, so even a broken value behind it is not read.
        RefusedText{"DuplicateKey", "{\"basicEnabled\": true,\n \"basicEnabled\": tru",
                    "duplicate field `basicEnabled` at line 2 column 15"},
        RefusedText{"DuplicateAfterNull", R"({"lastBasicError": null, "lastBasicError": "x"})",
                    "duplicate field `lastBasicError` at line 1 column 41"},
        RefusedText{"NullForEndpoint", R"({"endpoint": null})",
                    "invalid type: null, expected a string at line 1 column 11"},
        RefusedText{"NullForAFlag", R"({"basicEnabled": null})",
                    "invalid type: null, expected a boolean at line 1 column 15"},
        RefusedText{"NullForAList", R"({"basicProviderIds": null})",
                    "invalid type: null, expected a sequence at line 1 column 19"},
        RefusedText{"NegativeTime", R"({"lastBasicReportedAt": -1})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        RefusedText{"FractionalTime", R"({"lastBasicCollectedAt": 1.5})",
                    "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
        RefusedText{"ExponentTime", R"({"enhancedLastCheckedAt": 1e3})",
                    "invalid type: floating point `1000.0`, expected u64 at line 1 column 24"},
        RefusedText{
            "TimeOfTwoToTheSixtyFour", R"({"lastBasicCollectedAt": 18446744073709551616})",
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 23"},
        RefusedText{"QuotedTime", R"({"lastBasicCollectedAt": "5"})",
                    "invalid type: string \"5\", expected u64 at line 1 column 23"},
        RefusedText{"NumberForAFlag", R"({"basicEnabled": 1})",
                    "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        RefusedText{"NumberInAList", R"({"enhancedProviderIds": ["codex", 5]})",
                    "invalid type: integer `5`, expected a string at line 1 column 22"},
        RefusedText{
            "TextNotUtf8", "{\"userName\": \"a\xFF\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 16"},
        RefusedText{"TrailingText", "{}\n{}", "trailing characters at line 2 column 1"},
        RefusedText{
            "TrailingComma", R"({"userId": "a",})",
            "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
            "column 16"},
        RefusedText{"TopLevelArray", "[\"a\"]",
                    "invalid type: sequence, expected struct StoredIntegration at line 1 column 5"},
        RefusedText{
            "TopLevelString", "\"settings\"",
            "invalid type: string \"settings\", expected struct StoredIntegration at line 1 column 10"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(KnownProviderIds, KeepsSupportedIdsOnceInFirstSeenOrderWithClaudeReadAsClaudeCode) {
    const std::vector<std::string> given{"claude", "claude_code", "Codex", "codex",
                                         "cursor", "kiro",        "claude"};
    EXPECT_EQ(known_provider_ids(given), (std::vector<std::string>{"claude_code", "codex", "kiro"}));
    EXPECT_TRUE(known_provider_ids({}).empty());
    const std::vector<std::string> all{"workbuddy", "qwenwork-cn", "kiro", "codex", "claude", "qwenwork"};
    EXPECT_EQ(known_provider_ids(all),
              (std::vector<std::string>{"workbuddy", "qwenwork-cn", "kiro", "codex", "claude_code"}));
}

TEST(ConnectorAgentNames, NameClaudeCodeAsTheConnectorDoes) {
    const std::vector<std::string> given{"claude_code", "workbuddy", "claude", "nobody"};
    EXPECT_EQ(connector_agent_names(given), (std::vector<std::string>{"claude", "workbuddy"}));
}

TEST(EnhancedConnectorAgents, AreCodexAloneUntilASelectionIsMade) {
    StoredIntegration settings;
    EXPECT_EQ(enhanced_connector_agents(settings), std::vector<std::string>{"codex"});
    settings.enhanced_provider_selection_initialized = true;
    EXPECT_TRUE(enhanced_connector_agents(settings).empty());
    settings.enhanced_provider_selection_initialized = false;
    settings.enhanced_provider_ids = {"claude", "kiro"};
    EXPECT_EQ(enhanced_connector_agents(settings), (std::vector<std::string>{"claude", "kiro"}));
}

TEST(UnixTimeSeconds, IsTheClocksWholeSecondsAndZeroBefore1970) {
    FakeClock clock(1'765'000'000);
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(unix_time_seconds(clock), 1'765'000'000U);
    clock.set_unix_seconds(0);
    EXPECT_EQ(unix_time_seconds(clock), 0U);
}

// The start-up loader over real files: a damaged file never stops start-up.
class StoredIntegrationLoader : public testing::Test {
protected:
    TempDir dir;
    FakeClock clock{1'765'000'000};  // 2025-12-06T05:46:40Z
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    std::filesystem::path file = dir.path() / "service-integration.json";

    StoredIntegration load() { return load_stored_integration(file, clock, log_entry_of(logger)); }
    std::string log() { return read_text(dir.path() / "kestrelon.log"); }
};

TEST_F(StoredIntegrationLoader, LoadsASavedFileAndLeavesItAsItWas) {
    const std::string text = write_stored_integration(every_member_set());
    std::ofstream(file) << text;
    EXPECT_EQ(load(), every_member_set());
    EXPECT_EQ(read_text(file), text);
    EXPECT_TRUE(log().empty());
}

TEST_F(StoredIntegrationLoader, AMissingFileGivesTheDefaultsAndCreatesNothing) {
    EXPECT_EQ(load(), StoredIntegration{});
    EXPECT_FALSE(std::filesystem::exists(file));
}

struct DamagedFile {
    const char* name;
    std::string text;
    std::string logged;  // what the log entry says of the problem (its fields in name order)
    friend void PrintTo(const DamagedFile& row, std::ostream* out) { *out << row.name; }
};

class StoredIntegrationDamagedFile : public StoredIntegrationLoader,
                                     public testing::WithParamInterface<DamagedFile> {};

TEST_P(StoredIntegrationDamagedFile, GivesTheDefaultsAndIsMovedAsideWithTheReadersTextInTheLog) {
    std::ofstream(file) << GetParam().text;
    EXPECT_EQ(load(), StoredIntegration{});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_text(dir.path() / "service-integration.json.damaged-20251206T054640Z"), GetParam().text);
    const std::string text = log();
    EXPECT_NE(text.find("level=ERROR category=app message=\"Settings file is damaged; using the defaults\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(GetParam().logged), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoredIntegrationDamagedFile,
    testing::Values(
        DamagedFile{"ByteOrderMark", "\xEF\xBB\xBF{}",
                    "column=\"1\" error=\"expected value at line 1 column 1\" line=\"1\""},
        DamagedFile{"DuplicateKey", "{\n  \"userName\": \"a\",\n  \"userName\": \"b\"\n}",
                    "column=\"12\" error=\"duplicate field `userName` at line 3 column 12\" line=\"3\""},
        DamagedFile{"NullEndpoint", "{\"endpoint\": null}",
                    "error=\"invalid type: null, expected a string at line 1 column 11\""},
        DamagedFile{"TrailingText", "{} x", "error=\"trailing characters at line 1 column 4\""},
        DamagedFile{
            "EmptyFile", "",
            "column=\"0\" error=\"syntax error while parsing value - unexpected end of input; expected "
            "'[', '{', or a literal at line 1 column 0\" line=\"1\""},
        DamagedFile{"FiveMebibytes", "{\"userName\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}",
                    ": larger than 4194304 bytes\""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StoredIntegrationLoader, AFolderAtThePathGivesTheDefaultsAndStaysInPlace) {
    std::filesystem::create_directories(file);
    EXPECT_EQ(load(), StoredIntegration{});
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_NE(log().find("message=\"Settings file could not be read; using the defaults\""),
              std::string::npos);
}

}  // namespace
