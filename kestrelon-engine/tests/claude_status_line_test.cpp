/*
 * Drives the "claude.statusline.*" methods and "initialize" over a temporary home folder and
 * checks the files they leave behind: the settings, the backup of the user's own entry and the
 * file that records whether collection was switched off. Tests seed these files, send requests
 * through engine_dispatch, then compare raw text where formatting counts and ordered JSON where
 * key order does. The fixture builds its engine on the first call, so providers and seams have to
 * be set before that. The executable path is asked through a callback and can change at any time.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_engine.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeClock;
using test_support::TempDir;
using testing::FakeEngine;

// A user's settings as Claude Code leaves them: keys in no particular order, nested ones too, a
// status line of the user's own with a further key, four-space indentation.
constexpr const char* kUserSettings = R"({
    "model": "opus",
    "statusLine": {
        "type": "command",
        "command": "~/.claude/line.sh",
        "padding": 2
    },
    "env": {"ZED": "1", "ALPHA": "2"},
    "alwaysThinkingEnabled": true
})";

// The engine over a temporary home folder, as the desktop would run it for one user.
class ClaudeStatusLine : public ::testing::Test {
protected:
    ClaudeStatusLine() {
        fs::create_directories(claude());
        // The space and the apostrophe in this path make the tests depend on correct shell quoting
        // of the command.
        executable_ = home_.path() / "opt" / "O'Neil apps" / "kestrelon";
        fakes_.seams = EngineSeams{.environment = platform::Environment(
                                       std::map<std::string, std::string>{{"HOME", home_.path().string()}}),
                                   .clock = &clock_,
                                   .executable_path = [this] { return path_answer(); }};
    }

    // Builds the engine on first use and then keeps it. A test that adds a provider or replaces a
    // seam must do so before its first call(), or the change comes after the engine is already
    // built.
    Engine& engine() {
        if (!engine_)
            engine_.emplace(fakes_.build());
        return *engine_;
    }

    EngineResponse call(const std::string& method, json params = nullptr) {
        return engine_dispatch(engine(), EngineRequest{method, std::move(params), 3});
    }

    // On an error the test is marked failed but goes on with a null JSON value. The streamed text
    // is evaluated only when the expectation fails, so the error is dereferenced only when there
    // is one.
    json result(const std::string& method) {
        auto response = call(method);
        EXPECT_FALSE(response.error) << response.error->code << ": " << response.error->message;
        return response.result.value_or(json());
    }

    fs::path claude() const { return home_.path() / ".claude"; }
    fs::path settings_path() const { return claude() / "settings.json"; }
    fs::path backup_path() const { return claude() / "kestrelon-statusline-backup.json"; }
    // Any read failure, a file over the 1 MiB bound included, gives a marker text, so a comparison
    // fails with a readable difference instead of ending the test.
    std::string read(const fs::path& path) const {
        auto text = platform::read_bounded(path, 1 << 20);
        return text ? *text : "<missing>";
    }
    // ordered_json keeps the keys as they stand in the file, so comparing dumps also detects
    // reordering. A missing file makes the parse throw, because the marker text is not JSON.
    ordered_json settings() const { return ordered_json::parse(read(settings_path())); }
    // A shell cannot escape an apostrophe inside single quotes, so the text closes the quotes,
    // adds an escaped apostrophe and opens them again: O'Neil becomes O'\''Neil. The home path
    // goes in as it is, which holds as long as it has no apostrophe of its own.
    std::string our_command() const {
        return "'" + home_.path().string() + "/opt/O'\\''Neil apps/kestrelon' capture-claude-status";
    }

    // Reads the members anew each time it is asked, so a test can move the executable or make the
    // lookup fail after the engine has been built.
    platform::Result<fs::path> path_answer() const {
        if (executable_error_)
            return std::unexpected(platform::Error{platform::ErrorKind::NotFound, *executable_error_});
        return executable_;
    }

    TempDir home_;
    FakeClock clock_;
    FakeEngine fakes_;
    // Declared after the clock and the fakes so that it is destroyed before them; its seams hold a
    // pointer to the clock.
    std::optional<Engine> engine_;
    fs::path executable_;
    std::optional<std::string> executable_error_;
};

TEST_F(ClaudeStatusLine, InstallWithoutSettingsWritesOnlyOurEntryAndAnEmptyBackup) {
    auto status = result("claude.statusline.install");
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["quotaState"], "waiting_for_session");
    // Pins the exact text: two-space indentation and no newline at the end. The command passes
    // through dump() because its backslash has to be doubled inside a JSON string.
    EXPECT_EQ(read(settings_path()),
              "{\n  \"statusLine\": {\n    \"command\": " + json(our_command()).dump() +
                  ",\n    \"refreshInterval\": 60,\n    \"type\": \"command\"\n  }\n}");
    // The null records that there was no entry before ours, which differs from having no backup at
    // all.
    EXPECT_EQ(read(backup_path()), "{\n  \"previousStatusLine\": null,\n  \"schemaVersion\": 1\n}");
    EXPECT_EQ(read(claude() / "kestrelon-integration.json"),
              "{\n  \"quotaCollectionDisabled\": false,\n  \"schemaVersion\": 1\n}");
}

TEST_F(ClaudeStatusLine, InstallAndRemovalKeepTheUsersKeysOrderAndValues) {
    home_.write(".claude/settings.json", kUserSettings);
    const auto original = ordered_json::parse(kUserSettings);

    auto installed = result("claude.statusline.install");
    EXPECT_EQ(installed["installed"], true);
    // False even though the user had a line: while our entry stands, the user's one is only in the
    // backup. After the removal below the same key turns true.
    EXPECT_EQ(installed["hasExistingStatusLine"], false);
    // Assigning to "command" keeps its place and the new "refreshInterval" goes to the end, so the
    // expected order is type, command, padding, refreshInterval. The user's padding has to
    // survive.
    auto expected = original;
    expected["statusLine"]["command"] = our_command();
    expected["statusLine"]["refreshInterval"] = 60;
    EXPECT_EQ(settings().dump(), expected.dump());
    // The user's entry is saved as it stood in the file, to go back byte for byte.
    EXPECT_EQ(read(backup_path()),
              "{\n  \"previousStatusLine\": {\n        \"type\": \"command\",\n        \"command\": "
              "\"~/.claude/line.sh\",\n        \"padding\": 2\n    },\n  \"schemaVersion\": 1\n}");

    // A second install, or one with a moved executable, leaves the user's saved entry alone.
    executable_ = "/usr/lib/kestrelon/kestrelon";
    // The entry found now is our own. Were it taken for the user's, the backup would be
    // overwritten and the original line lost.
    result("claude.statusline.install");
    EXPECT_EQ(settings()["statusLine"]["command"], "'/usr/lib/kestrelon/kestrelon' capture-claude-status");
    EXPECT_EQ(ordered_json::parse(read(backup_path()))["previousStatusLine"], original["statusLine"]);

    // Puts a captured status in place so that the removal has one to delete.
    home_.write(".claude/kestrelon-status.json", R"({"schemaVersion": 1, "capturedAt": 1})");
    auto removed = result("claude.statusline.uninstall");
    // Compared as raw text, so the four-space indentation and the spacing inside "env" must come
    // back too, not just equal values.
    EXPECT_EQ(read(settings_path()), kUserSettings);
    EXPECT_FALSE(fs::exists(claude() / "kestrelon-status.json"));
    EXPECT_EQ(removed["installed"], false);
    EXPECT_EQ(removed["hasExistingStatusLine"], true);
    EXPECT_EQ(removed["explicitlyDisabled"], true);
    EXPECT_EQ(removed["quotaState"], "disabled");
    // The backup outlives the step that restored from it; the next look finds the user's line back.
    EXPECT_TRUE(fs::exists(backup_path()));
    result("claude.statusline.uninstall");
    EXPECT_FALSE(fs::exists(backup_path()));
}

// Covers entries that are not a usable command object. A plain text is replaced whole, while an
// object keeps its further keys and has ours set in it.
TEST_F(ClaudeStatusLine, ForeignTextOrOddObjectIsSavedAndReplacedByOurThreeKeys) {
    home_.write(".claude/settings.json", R"({"statusLine": "echo hi"})");
    result("claude.statusline.install");
    EXPECT_EQ(
        settings()["statusLine"].dump(),
        ordered_json({{"command", our_command()}, {"refreshInterval", 60}, {"type", "command"}}).dump());
    EXPECT_EQ(ordered_json::parse(read(backup_path()))["previousStatusLine"], "echo hi");

    // The command is a number, so this does not count as our entry, although the install above has
    // already run. The backup is therefore written again, and "echo hi" gives way to this object.
    home_.write(".claude/settings.json", R"({"statusLine": {"command": 5, "x": 1}})");
    result("claude.statusline.install");
    // "command" is overwritten in its first place, "x" stays behind it, and the two keys that were
    // not there are added at the end.
    EXPECT_EQ(
        settings()["statusLine"].dump(),
        ordered_json({{"command", our_command()}, {"x", 1}, {"refreshInterval", 60}, {"type", "command"}})
            .dump());
    EXPECT_EQ(ordered_json::parse(read(backup_path()))["previousStatusLine"].dump(),
              R"({"command":5,"x":1})");
}

// Covers JSON of the wrong kind and text cut off in the middle. Both methods have to check the
// settings before their first write, since a backup or a recorded choice left behind would
// describe a change that never happened.
TEST_F(ClaudeStatusLine, SettingsThatAreNotAnObjectAreRefusedAndNothingIsWritten) {
    for (const std::string& text :
         {std::string("[1, 2]"), std::string("{\"statusLine\": "), std::string("\"x\"")}) {
        home_.write(".claude/settings.json", text);
        for (const char* method : {"claude.statusline.install", "claude.statusline.uninstall"}) {
            auto response = call(method);
            ASSERT_TRUE(response.error) << method;
            EXPECT_EQ(response.error->code, "provider_invalid_data");
            EXPECT_NE(response.error->message.find(settings_path().string()), std::string::npos)
                << response.error->message;
            EXPECT_EQ(read(settings_path()), text);
            EXPECT_FALSE(fs::exists(backup_path()));
            EXPECT_FALSE(fs::exists(claude() / "kestrelon-integration.json"));
        }
    }
    home_.write(".claude/settings.json", "[1, 2]");
    EXPECT_EQ(
        call("claude.statusline.install").error->message,
        "provider returned invalid data: Claude settings must be a JSON object: " + settings_path().string());
}

// Replacing the settings by renaming a new file over their path would turn the link into a plain
// file and leave the linked one stale, so both the link and its target are checked after each
// step.
TEST_F(ClaudeStatusLine, LinkedSettingsStayALink) {
    const auto real = home_.write("dotfiles/claude-settings.json", R"({"theme": "dark"})");
    fs::create_symlink(real, settings_path());
    result("claude.statusline.install");
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    EXPECT_EQ(ordered_json::parse(read(real))["statusLine"]["command"], our_command());
    result("claude.statusline.uninstall");
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    // There was no status line before the install, so the removal drops the key instead of
    // restoring a value.
    EXPECT_EQ(ordered_json::parse(read(real)).dump(), R"({"theme":"dark"})");
}

TEST_F(ClaudeStatusLine, RemovalLeavesAForeignEntryAloneButSwitchesCollectionOff) {
    home_.write(".claude/settings.json", kUserSettings);
    home_.write(".claude/kestrelon-statusline-backup.json", R"({"previousStatusLine": "kept"})");
    home_.write(".claude/kestrelon-status.json", "{}");
    auto removed = result("claude.statusline.uninstall");
    EXPECT_EQ(read(settings_path()), kUserSettings);
    // The saved "kept" is not the entry now in the settings, and the backup stays. In the install
    // and removal test it goes away once the settings hold the saved entry again.
    EXPECT_EQ(read(backup_path()), R"({"previousStatusLine": "kept"})");
    EXPECT_FALSE(fs::exists(claude() / "kestrelon-status.json"));
    EXPECT_EQ(removed["explicitlyDisabled"], true);
}

TEST_F(ClaudeStatusLine, RemovalWithoutABackupDropsTheEntry) {
    // The path /x is not the fixture's executable, yet the entry is treated as ours, so
    // recognition cannot rest on the current path. With nothing saved to put back, the key is
    // dropped and "a" stays.
    home_.write(".claude/settings.json",
                R"({"a": 1, "statusLine": {"command": "/x capture-claude-status"}})");
    result("claude.statusline.uninstall");
    EXPECT_EQ(settings().dump(), R"({"a":1})");
}

// The backup has to be read before the settings are written. In the other order our entry would be
// gone with nothing to restore in its place.
TEST_F(ClaudeStatusLine, RemovalStopsOnAnUnreadableBackupBeforeChangingAnything) {
    const std::string ours = R"({"statusLine": {"command": "/x capture-claude-status"}})";
    home_.write(".claude/settings.json", ours);
    home_.write(".claude/kestrelon-statusline-backup.json", "{ broken");
    auto response = call("claude.statusline.uninstall");
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "provider_invalid_data");
    EXPECT_EQ(read(settings_path()), ours);
}

// The user removed our entry by hand; automatic enabling puts it back but must not lose the line
// the user had before us.
TEST_F(ClaudeStatusLine, AutoEnableAfterManualRemovalKeepsTheSavedEntry) {
    fakes_.add("claude_code", true);
    home_.write(".claude/settings.json", kUserSettings);
    result("claude.statusline.install");
    // Leaves the state in question: no entry in the settings, but a backup that still holds the
    // user's line. Taking the missing entry for the user's state would save null over it.
    auto by_hand = settings();
    by_hand.erase("statusLine");
    home_.write(".claude/settings.json", by_hand.dump(4));

    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_EQ(settings()["statusLine"]["command"], our_command());
    EXPECT_EQ(ordered_json::parse(read(backup_path()))["previousStatusLine"]["command"], "~/.claude/line.sh");

    result("claude.statusline.uninstall");
    EXPECT_EQ(settings()["statusLine"].dump(), ordered_json::parse(kUserSettings)["statusLine"].dump());
}

TEST_F(ClaudeStatusLine, InitializeInstallsOnlyWhenNothingSpeaksAgainstIt) {
    fakes_.add("claude_code", true);
    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_EQ(settings()["statusLine"]["command"], our_command());

    // After a removal the user's choice stands.
    result("claude.statusline.uninstall");
    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_FALSE(settings().contains("statusLine"));
}

TEST_F(ClaudeStatusLine, InitializeLeavesAForeignEntryAndAnAmbiguousFolderAlone) {
    fakes_.add("claude_code", true);
    home_.write(".claude/settings.json", kUserSettings);
    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_EQ(read(settings_path()), kUserSettings);
    EXPECT_FALSE(fs::exists(backup_path()));

    // With the settings file gone no foreign entry is in the way any more, so only the second
    // folder, .claude-work, can keep initialize from installing.
    fs::remove(settings_path());
    home_.write(".claude-work/settings.json", "{}");
    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_FALSE(fs::exists(settings_path()));
}

// Each of the three engines lacks one condition: the provider is there but not available, there is
// no provider, or the executable path cannot be found. In each case initialize still answers with
// a result and writes no settings.
TEST_F(ClaudeStatusLine, InitializeNeedsAnAvailableClaudeCodeProviderAndAnExecutablePath) {
    fakes_.add("claude_code", false);
    ASSERT_TRUE(call("initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_FALSE(fs::exists(settings_path()));

    FakeEngine without_provider;
    without_provider.seams = fakes_.seams;
    auto bare = without_provider.build();
    ASSERT_TRUE(engine_dispatch(bare, EngineRequest{"initialize", json{{"protocolVersion", 1}}, 1}).result);
    EXPECT_FALSE(fs::exists(settings_path()));

    FakeEngine available;
    available.add("claude_code", true);
    available.seams = fakes_.seams;
    // The copied seams still call back into this fixture, so setting the error here also reaches
    // the separately built engine.
    executable_error_ = "No such file or directory (os error 2)";
    auto without_path = available.build();
    auto answer = engine_dispatch(without_path, EngineRequest{"initialize", json{{"protocolVersion", 1}}, 1});
    ASSERT_TRUE(answer.result) << "the answer does not depend on the status line";
    EXPECT_FALSE(fs::exists(settings_path()));
}

// An entry written by an earlier version names its version folder, which later updates remove.
// Each start names the installed copy through "current" instead, with the Claude CLI found or not.
TEST_F(ClaudeStatusLine, InitializeRenamesOurEntryThroughCurrent) {
    // The commands are compared as text, so links in the temporary folder's own path are resolved
    // first.
    const auto root = fs::canonical(home_.path()) / ".local" / "share" / "kestrelon";
    // Both versions exist and can be run, so the old entry is not broken yet; it has to be renamed
    // all the same.
    for (const char* version : {"1.0.0", "2.0.0"}) {
        const auto program = root / "versions" / version / "bin" / "kestrelon";
        home_.write(program.lexically_relative(home_.path()), "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    // The target is relative to the folder of the link, so "current" leads to versions/2.0.0 below
    // the same root.
    fs::create_directory_symlink("versions/2.0.0", root / "current");
    executable_ = root / "versions" / "2.0.0" / "bin" / "kestrelon";
    const std::string stale =
        "'" + (root / "versions" / "1.0.0" / "bin" / "kestrelon").string() + "' capture-claude-status";
    const std::string stable =
        "'" + (root / "current" / "bin" / "kestrelon").string() + "' capture-claude-status";

    // Each round builds a fresh engine and writes the stale entry again; otherwise the second
    // round would start from an entry that was already renamed.
    for (const bool cli_found : {false, true}) {
        FakeEngine fakes;
        fakes.add("claude_code", cli_found);
        fakes.seams = fakes_.seams;
        auto engine = fakes.build();
        home_.write(".claude/settings.json",
                    json{{"statusLine", {{"command", stale}, {"type", "command"}}}}.dump());
        ASSERT_TRUE(
            engine_dispatch(engine, EngineRequest{"initialize", json{{"protocolVersion", 1}}, 1}).result);
        EXPECT_EQ(settings()["statusLine"]["command"], stable) << "CLI found: " << cli_found;
    }
}

TEST_F(ClaudeStatusLine, InstallWithoutAnExecutablePathAnswersTheSystemsText) {
    executable_error_ = "No such file or directory (os error 2)";
    auto response = call("claude.statusline.install");
    ASSERT_TRUE(response.error);
    // The lookup fails with kind NotFound, but the answer carries the general code and the
    // system's text without a prefix.
    EXPECT_EQ(*response.error, (EngineError{"provider_error", "No such file or directory (os error 2)"}));
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ClaudeStatusLine, MethodsWithoutAConfigurationFolderAnswerUnavailable) {
    // Without HOME there is no folder to look in. This must come before the first call, which
    // builds the engine from the seams.
    fakes_.seams.environment = platform::Environment();
    for (const char* method :
         {"claude.statusline.status", "claude.statusline.install", "claude.statusline.uninstall"}) {
        auto response = call(method);
        ASSERT_TRUE(response.error) << method;
        EXPECT_EQ(*response.error,
                  (EngineError{"provider_unavailable",
                               "provider is unavailable: Claude configuration directory was not found"}))
            << method;
        EXPECT_EQ(response.id, 3u);
    }
}

TEST_F(ClaudeStatusLine, StatusAnswersEveryKey) {
    auto status = result("claude.statusline.status");
    for (const char* key :
         {"installed", "hasExistingStatusLine", "settingsPath", "cachePath", "quotaState", "quotaAvailable",
          "lastCapturedAt", "claudeVersion", "configSource", "configAmbiguous", "configCandidates",
          "autoEnableAllowed", "explicitlyDisabled", "lastError"})
        EXPECT_TRUE(status.contains(key)) << key;
    // The size closes the list above: a new key fails here until its name is added there and the
    // count raised.
    EXPECT_EQ(status.size(), 14u);
    EXPECT_EQ(status["settingsPath"], settings_path().string());
}

}  // namespace
}  // namespace kestrelon::engine
