#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/claude_snapshot.hpp"
#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/hostile_files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FakeClock;
using test_support::TempDir;

constexpr const char* kExecutable = "/opt/kestrelon/kestrelon";

// A user's own status line as they wrote it, with a number our reader would not keep as written.
constexpr const char* kUsersLine = R"({
        "type": "command",
        "command": "~/.claude/line.sh",
        "padding": 18446744073709551617
    })";

// Claude Code's configuration folder in a temporary home, and the operations as the engine calls
// them.
class StatusLineFiles : public ::testing::Test {
protected:
    StatusLineFiles() { fs::create_directories(claude()); }

    fs::path claude() const { return home_.path() / ".claude"; }
    fs::path settings_path() const { return claude() / "settings.json"; }
    fs::path backup_path() const { return claude() / "kestrelon-statusline-backup.json"; }

    std::string read(const fs::path& path) const {
        auto text = platform::read_bounded(path, 1 << 20);
        return text ? *text : "<missing>";
    }
    void write_settings(const std::string& text) const { home_.write(".claude/settings.json", text); }
    std::string users_settings() const {
        return std::string("{\n    \"model\": \"opus\",\n    \"statusLine\": ") + kUsersLine +
               ",\n    \"counter\": 0\n}";
    }

    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(claude()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    usage::ProviderResult<ClaudeStatusLineStatus> install() const {
        return install_status_line(environment_, clock_, kExecutable);
    }
    usage::ProviderResult<ClaudeStatusLineStatus> uninstall() const {
        return uninstall_status_line(environment_, clock_);
    }
    // The look the engine takes at every start.
    usage::ProviderResult<ClaudeStatusLineStatus> look() const {
        return auto_enable_status_line(environment_, clock_, kExecutable);
    }

    static std::string our_command() { return json(status_line_command_text(kExecutable)).dump(); }

    TempDir home_;
    FakeClock clock_;
    platform::Environment environment_{std::map<std::string, std::string>{{"HOME", home_.path().string()}}};
};

// ---------------------------------------------------------------------------------------------
// Every byte but the statusLine member stays.

struct PreservationCase {
    std::string name;
    std::string before;
    // After installation; "CMD" stands for our command as a JSON string.
    std::string after;
    friend void PrintTo(const PreservationCase& row, std::ostream* out) { *out << row.name; }
};

class StatusLinePreservation : public StatusLineFiles,
                               public ::testing::WithParamInterface<PreservationCase> {};

std::string with_command(std::string text, const std::string& command) {
    for (std::size_t at = text.find("CMD"); at != std::string::npos;
         at = text.find("CMD", at + command.size()))
        text.replace(at, 3, command);
    return text;
}

// Installing changes only the statusLine member; removing puts the user's bytes back exactly, or
// takes our member out again with the comma it came with.
TEST_P(StatusLinePreservation, InstallChangesOnlyTheMemberAndRemovalGivesBackTheOriginalBytes) {
    const auto& row = GetParam();
    write_settings(row.before);

    auto installed = install();
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_TRUE(installed->installed);
    EXPECT_EQ(read(settings_path()), with_command(row.after, our_command()));

    auto removed = uninstall();
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(read(settings_path()), row.before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StatusLinePreservation,
    testing::Values(
        PreservationCase{
            "FourSpaceLayoutAndTheUsersFurtherKey",
            "{\n    \"model\": \"opus\",\n    \"statusLine\": {\n        \"type\": \"command\",\n"
            "        \"command\": \"~/.claude/line.sh\",\n        \"padding\": 2\n    },\n"
            "    \"env\": {\"ZED\": \"1\", \"ALPHA\": \"2\"},\n    \"alwaysThinkingEnabled\": true\n}",
            "{\n    \"model\": \"opus\",\n    \"statusLine\": {\n        \"type\": \"command\",\n"
            "        \"command\": CMD,\n        \"padding\": 2,\n        \"refreshInterval\": 60\n    },\n"
            "    \"env\": {\"ZED\": \"1\", \"ALPHA\": \"2\"},\n    \"alwaysThinkingEnabled\": true\n}"},
        PreservationCase{
            "NumbersAsWritten",
            R"({"big": 123456789012345678901234567890, "neg": -98765432109876543210, "f": 1.50, )"
            R"("e": 1E+3, "z": -0.0})",
            R"({"big": 123456789012345678901234567890, "neg": -98765432109876543210, "f": 1.50, )"
            R"("e": 1E+3, "z": -0.0, "statusLine": {"command":CMD,"refreshInterval":60,)"
            R"("type":"command"}})"},
        PreservationCase{
            "DuplicateKeysStayAndTheLastStatusLineIsTheOneInForce",
            "{\n  \"a\": 1,\n  \"a\": 2,\n  \"statusLine\": \"echo first\",\n  \"b\": [1,\n        2],\n"
            "  \"statusLine\": \"echo second\"\n}",
            "{\n  \"a\": 1,\n  \"a\": 2,\n  \"statusLine\": \"echo first\",\n  \"b\": [1,\n        2],\n"
            "  \"statusLine\": {\n    \"command\": CMD,\n    \"refreshInterval\": 60,\n"
            "    \"type\": \"command\"\n  }\n}"},
        PreservationCase{"MinifiedStaysOnOneLine", R"({"a":1,"b":{"c":[true,null]}})",
                         R"({"a":1,"b":{"c":[true,null]},"statusLine":{"command":CMD,"refreshInterval":60,)"
                         R"("type":"command"}})"},
        PreservationCase{"NoMembers", "{}",
                         "{\n  \"statusLine\": {\n    \"command\": CMD,\n    \"refreshInterval\": 60,\n"
                         "    \"type\": \"command\"\n  }\n}"},
        PreservationCase{"WindowsLineEnds", "{\r\n  \"theme\": \"dark\"\r\n}\r\n",
                         "{\r\n  \"theme\": \"dark\",\r\n  \"statusLine\": {\r\n    \"command\": CMD,\r\n"
                         "    \"refreshInterval\": 60,\r\n    \"type\": \"command\"\r\n  }\r\n}\r\n"},
        PreservationCase{
            "TabsAndAByteOrderMark",
            "\xEF\xBB\xBF{\n\t\"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n\t\"statusLine\": \"x\"\n}\n",
            "\xEF\xBB\xBF{\n\t\"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n\t\"statusLine\": {\n"
            "\t\t\"command\": CMD,\n\t\t\"refreshInterval\": 60,\n\t\t\"type\": \"command\"\n\t}\n}\n"},
        PreservationCase{
            "AnEscapedKeyIsTheSameKey", R"({"status\u004cine" : "x", "a" : 1})",
            R"({"status\u004cine" : {"command":CMD,"refreshInterval":60,"type":"command"}, "a" : 1})"}),
    [](const auto& row) { return row.param.name; });

// Our reader takes a number too small to tell from zero as 0; the skim that finds the member is not
// sure of it. Writing the file back would change it, so it is refused.
TEST_F(StatusLineFiles, SettingsThatCannotBeEditedInPlaceAreLeftAlone) {
    const std::string settings = R"({"tiny": 1e-400, "statusLine": "echo mine"})";
    write_settings(settings);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, usage::ProviderErrorKind::InvalidData);
    EXPECT_EQ(installed.error().text, "Claude settings " + settings_path().string() + " cannot be edited in place");
    EXPECT_EQ(read(settings_path()), settings);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(StatusLineFiles, TheBackupHoldsTheUsersEntryAsWritten) {
    write_settings(users_settings());
    ASSERT_TRUE(install());
    EXPECT_EQ(read(backup_path()),
              std::string("{\n  \"previousStatusLine\": ") + kUsersLine + ",\n  \"schemaVersion\": 1\n}");
}

// The refresh interval our entry must keep is put back on every snapshot, by the same edit.
TEST_F(StatusLineFiles, TheSnapshotsRefreshIntervalFixChangesOnlyTheMember) {
    write_settings(
        "{\"n\": 123456789012345678901234567890, \"statusLine\": {\"command\": "
        "\"/x capture-claude-status\", \"refreshInterval\": 5}, \"z\": [ ]}");
    std::vector<std::string> warnings;
    keep_status_line_refresh_interval(environment_, warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(
        read(settings_path()),
        "{\"n\": 123456789012345678901234567890, \"statusLine\": {\"command\":\"/x capture-claude-status\","
        "\"refreshInterval\":60}, \"z\": [ ]}");
}

// ---------------------------------------------------------------------------------------------
// The backup outlives the step that restores.

TEST_F(StatusLineFiles, RemovalKeepsTheBackupUntilALaterLookFindsTheUsersLineBack) {
    write_settings(users_settings());
    ASSERT_TRUE(install());
    const auto backup = read(backup_path());
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(read(settings_path()), users_settings());
    EXPECT_EQ(read(backup_path()), backup);

    // The user's line is back in Claude Code's own layout: that counts.
    auto value = ordered_json::parse(users_settings());
    write_settings(value.dump());
    ASSERT_TRUE(look());
    EXPECT_FALSE(fs::exists(backup_path()));
}

// A program that read settings.json while our entry was in place saves its copy after the user's
// line was restored. The kept backup still brings the line back.
TEST_F(StatusLineFiles, AStaleCopyWithOurEntryStillGetsTheUsersLineBack) {
    write_settings(users_settings());
    // 1. Our entry goes in and the user's is saved; an open session holds this copy.
    ASSERT_TRUE(install());
    const auto stale_copy = read(settings_path());
    // 2. Removal restores the user's line.
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(read(settings_path()), users_settings());
    // 3. The session saves its copy, our entry with it.
    write_settings(stale_copy);
    // 4. A later look finds our entry and keeps the backup.
    auto looked = look();
    ASSERT_TRUE(looked);
    EXPECT_TRUE(looked->installed);
    EXPECT_TRUE(fs::exists(backup_path()));
    // 5. Removal still brings the user's line back, byte for byte.
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(read(settings_path()), users_settings());

    ASSERT_TRUE(look());
    EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(StatusLineFiles, ABackupOfOurOwnEntryIsNeverPutBack) {
    const std::string ours = R"({"statusLine": {"command": "/old/kestrelon capture-claude-status"}})";
    write_settings(R"({"a": 1, "statusLine": {"command": "/x capture-claude-status"}})");
    home_.write(".claude/kestrelon-statusline-backup.json",
                R"({"previousStatusLine": )" + json::parse(ours)["statusLine"].dump() + "}");
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(read(settings_path()), R"({"a": 1})");

    // Nor is it worth keeping over the user's nothing: installing saves that nothing.
    ASSERT_TRUE(install());
    EXPECT_EQ(read(backup_path()), "{\n  \"previousStatusLine\": null,\n  \"schemaVersion\": 1\n}");
}

TEST_F(StatusLineFiles, ALookKeepsTheBackupWhileTheUsersLineIsNotBack) {
    write_settings(users_settings());
    ASSERT_TRUE(install());
    ASSERT_TRUE(uninstall());
    // The user's line went elsewhere meanwhile, by hand; the backup is all that remembers it.
    write_settings(R"({"statusLine": {"command": "something else"}})");
    ASSERT_TRUE(look());
    EXPECT_TRUE(fs::exists(backup_path()));
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be edited are left alone, with nothing beside them.

// No write bit is the user's word even for root, so this holds whoever runs it.
TEST_F(StatusLineFiles, ASettingsFileWithoutAWriteBitIsLeftAlone) {
    write_settings(users_settings());
    fs::permissions(settings_path(), fs::perms(0444));
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, usage::ProviderErrorKind::Operation);
    EXPECT_EQ(installed.error().text, "Cannot replace " + settings_path().string() + ": it is read-only");
    EXPECT_EQ(read(settings_path()), users_settings());
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

    // Removal has nothing to write there and goes on; over our entry it stops.
    EXPECT_TRUE(uninstall());
    EXPECT_EQ(read(settings_path()), users_settings());
    const std::string ours = R"({"statusLine": {"command": "/x capture-claude-status"}})";
    fs::permissions(settings_path(), fs::perms(0644));
    write_settings(ours);
    fs::permissions(settings_path(), fs::perms(0444));
    auto removed = uninstall();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, "Cannot replace " + settings_path().string() + ": it is read-only");
    EXPECT_EQ(read(settings_path()), ours);
}

TEST_F(StatusLineFiles, ALinkLoopLeavesNoBackupOrTemporaryFile) {
    fs::create_symlink("loop.json", settings_path());
    fs::create_symlink("settings.json", claude() / "loop.json");
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("Too many levels of symbolic links"), std::string::npos)
        << result.error().text;
    EXPECT_EQ(names(), (std::vector<std::string>{"loop.json", "settings.json"}));
}

// Renaming over a file needs only the folder's permission, so in a folder open to all a user could
// replace, and take over, another user's settings. The check runs as such a user.
TEST_F(StatusLineFiles, AnotherUsersSettingsFileIsLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    write_settings(users_settings());
    fs::permissions(claude(), fs::perms::all);
    EXPECT_EXIT(
        {
            test_support::become_unprivileged(home_.path());
            auto result = install();
            if (result || read(settings_path()) != users_settings() ||
                names() != std::vector<std::string>{"settings.json"})
                std::_Exit(3);
            std::cerr << result.error().text;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Cannot write .*/settings.json: Permission denied");
}

// ---------------------------------------------------------------------------------------------
// Another program rewriting settings.json all the while.

struct WriterReport {
    std::uint64_t writes = 0;
    std::uint64_t regressions = 0;
    std::uint64_t unreadable = 0;
};

// Whether the user's line is in the settings or the backup. The two files are read one after the
// other; a reading counts only when the settings did not change in between, so it shows one moment.
std::optional<bool> users_line_kept(const fs::path& settings, const fs::path& backup,
                                    const json& users_line) {
    auto first = platform::read_bounded(settings, 1 << 20);
    auto saved = platform::read_bounded(backup, 1 << 20);
    auto second = platform::read_bounded(settings, 1 << 20);
    if (!first || !second || *first != *second)
        return std::nullopt;
    const auto value = json::parse(*first, nullptr, false);
    if (value.is_object() && value.contains("statusLine") && value["statusLine"] == users_line)
        return true;
    const auto backup_value = saved ? json::parse(*saved, nullptr, false) : json();
    return backup_value.is_object() && backup_value.contains("previousStatusLine") &&
           backup_value["previousStatusLine"] == users_line;
}

TEST_F(StatusLineFiles, InstallAndRemovalRaceAWriterWithoutLosingEitherSide) {
    constexpr int kPairs = 300;
    write_settings(users_settings());
    const json users_line = json::parse(kUsersLine);
    const auto stop = home_.path() / "stop";
    const auto report = home_.path() / "report";

    auto writer = platform::system_process_runner().spawn(platform::ProcessSpec{
        .program = KESTRELON_SETTINGS_WRITER,
        .arguments = {settings_path().string(), stop.string(), report.string(), "2000"}});
    ASSERT_TRUE(writer) << writer.error().message;

    std::atomic<bool> done = false;
    std::atomic<int> moments = 0;
    std::atomic<int> lost = 0;
    std::thread watcher([&] {
        while (!done) {
            std::this_thread::sleep_for(200us);
            if (auto kept = users_line_kept(settings_path(), backup_path(), users_line)) {
                ++moments;
                if (!*kept)
                    ++lost;
            }
        }
    });

    const auto gave_up = settings_kept_changing_text(settings_path());
    int done_edits = 0;
    int give_ups = 0;
    int other_errors = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        for (const bool installing : {true, false}) {
            auto result = installing ? install() : uninstall();
            if (result) {
                ++done_edits;
                continue;
            }
            if (result.error().kind == usage::ProviderErrorKind::Operation && result.error().text == gave_up)
                ++give_ups;
            else if (++other_errors < 5)
                ADD_FAILURE() << result.error().text;
        }
    }
    done = true;
    watcher.join();
    home_.write("stop", "");
    auto ended = (*writer)->wait_for(30s);
    ASSERT_TRUE(ended && *ended) << "the writer did not stop";
    EXPECT_EQ(**ended, (platform::ExitStatus{0, std::nullopt}));

    WriterReport figures;
    std::istringstream(read(report)) >> figures.writes >> figures.regressions >> figures.unreadable;
    const auto final_value = json::parse(read(settings_path()));
    std::cout << "[ figures  ] " << kPairs << " pairs: " << done_edits << " operations done, " << give_ups
              << " gave up; the writer wrote " << figures.writes << " times; " << moments
              << " moments watched\n";

    EXPECT_EQ(other_errors, 0);
    EXPECT_GT(done_edits, 0);
    EXPECT_GT(figures.writes, 0u);
    EXPECT_EQ(figures.unreadable, 0u);
    EXPECT_EQ(figures.regressions, 0u) << "a write of the writer was undone";
    EXPECT_EQ(final_value["counter"], figures.writes) << "a write of the writer was undone";
    EXPECT_GT(moments, 0);
    EXPECT_EQ(lost, 0) << "the user's line was in neither file";

    // Whatever the writer's stale copies did, one more removal leaves the user's own line.
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(json::parse(read(settings_path()))["statusLine"], users_line);
}

}  // namespace
}  // namespace kestrelon::claude_code
