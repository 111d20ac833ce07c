/*
 * Checks the autostart entry that LaunchAtLogin writes and removes, and the one-time default that
 * apply_launch_at_login_default puts on top of it. The default is remembered by a marker file: the
 * marker is there exactly when the default has been applied, so a later start leaves the user's
 * choice alone. Both failure orders are tried, a marker that cannot be written and an entry that
 * cannot be written, with real files below a TempDir.
 */
#include "kestrelon/desktop/launch_at_login.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kestrelon/desktop/desktop_paths.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::platform::Environment;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

// A folder nobody may write into. Root writes everywhere, so for root the "folder" lies below a
// regular file, which no user can create anything in either.
std::filesystem::path unwritable_folder(const TempDir& dir) {
    if (::geteuid() == 0) {
        dir.write("plain-file", "");
        return dir.path() / "plain-file" / "folder";
    }
    const auto folder = dir.path() / "locked";
    std::filesystem::create_directories(folder);
    // The mode is set after the folder exists and replaces the old one: 0500 still lets the owner
    // list and enter it, but creating anything inside fails.
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    return folder;
}

class AutostartEntry : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in the order they are declared, so `dir` must stay above `paths`,
    // and `paths` above `launch`. The environment is built by hand, which keeps the real home
    // folder out of the tests.
    DesktopPaths paths = desktop_paths(Environment(std::map<std::string, std::string>{
                                           {"HOME", (dir.path() / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}}))
                             .value();
    LaunchAtLogin launch{paths.autostart_entry, "/opt/Kestrelon App/kestrelon"};
};

TEST_F(AutostartEntry, LivesInTheAutostartFolderOfXdgConfigHome) {
    EXPECT_EQ(paths.autostart_entry, dir.path() / "config" / "autostart" / "com.brivel.kestrelon.desktop");
}

TEST_F(AutostartEntry, EnablingWritesAnEntryThatStartsTheQuotedExecutable) {
    EXPECT_EQ(launch.is_enabled(), false);
    ASSERT_TRUE(launch.enable());
    EXPECT_EQ(read_text(paths.autostart_entry),
              "[Desktop Entry]\nType=Application\nName=Kestrelon\nExec=\"/opt/Kestrelon App/kestrelon\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(launch.is_enabled(), true);
    ASSERT_TRUE(launch.disable());
    EXPECT_EQ(launch.is_enabled(), false);
    // Disabling twice succeeds: a missing entry is already the wanted state.
    EXPECT_TRUE(launch.disable());
}

TEST_F(AutostartEntry, AnEntryMarkedHiddenCountsAsDisabled) {
    // std::ofstream creates no folders, and a failed open would go unnoticed here.
    std::filesystem::create_directories(paths.autostart_entry.parent_path());
    // The blanks around the equals sign are deliberate input: the key must still be recognised.
    std::ofstream(paths.autostart_entry) << "[Desktop Entry]\nExec=kestrelon\nHidden = true\n";
    EXPECT_EQ(launch.is_enabled(), false);
    std::ofstream(paths.autostart_entry)
        << "[Desktop Entry]\nExec=kestrelon\n[Desktop Action x]\nHidden=true\n";
    // Hidden stands in a different group this time, so it says nothing about the entry itself and
    // the entry counts as enabled.
    EXPECT_EQ(launch.is_enabled(), true);
}

TEST(AutostartExec, QuotesReservedCharactersAndDoublesBackslashes) {
    EXPECT_EQ(desktop_entry_exec_value("/usr/bin/kestrelon"), "\"/usr/bin/kestrelon\"");
    // Two layers of escaping add up. Quoting puts one backslash before a dollar sign, quote,
    // backtick or backslash, and then each backslash is doubled: a dollar sign comes out with two
    // backslashes before it, and a single backslash becomes four.
    EXPECT_EQ(desktop_entry_exec_value("/o$p\"t\\x`y"), "\"/o\\\\$p\\\\\"t\\\\\\\\x\\\\`y\"");
}

class LaunchAtLoginDefault : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    // The logger's initialiser uses `dir` and `clock`, so both are declared before it. The
    // callback drops its text; the tests read the log file instead.
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    std::filesystem::path app_folder = dir.path() / "app";
    LaunchAtLogin launch{dir.path() / "config" / "autostart" / "com.brivel.kestrelon.desktop",
                         "/usr/bin/kestrelon"};

    std::string log() { return read_text(dir.path() / "kestrelon.log"); }
};

TEST_F(LaunchAtLoginDefault, FirstStartWritesTheMarkerAndEnables) {
    const auto marker = app_folder / ".launch-at-login-default-configured";
    // Nothing has created app_folder yet, so the call has to make the folder as well as the
    // marker.
    apply_launch_at_login_default(marker, launch, logger);
    EXPECT_EQ(read_text(marker), "enabled\n");
    EXPECT_EQ(launch.is_enabled(), true);
    EXPECT_NE(log().find("level=INFO category=app message=\"Launch at login enabled by default\"\n"),
              std::string::npos);
}

TEST_F(LaunchAtLoginDefault, AnExistingMarkerLeavesTheUsersChoice) {
    std::filesystem::create_directories(app_folder);
    const auto marker = app_folder / ".launch-at-login-default-configured";
    apply_launch_at_login_default(marker, launch, logger);
    ASSERT_TRUE(launch.disable());
    // The first call enabled the entry and left the marker; this one finds the marker and must not
    // undo the disable in between.
    apply_launch_at_login_default(marker, launch, logger);
    EXPECT_EQ(launch.is_enabled(), false);
}

TEST_F(LaunchAtLoginDefault, AMarkerThatCannotBeWrittenNeverEnables) {
    const auto marker = unwritable_folder(dir) / ".launch-at-login-default-configured";
    apply_launch_at_login_default(marker, launch, logger);
    // The second call stands for another start: with no marker saved it tries again, fails again,
    // and still leaves the entry off.
    apply_launch_at_login_default(marker, launch, logger);
    EXPECT_EQ(launch.is_enabled(), false);
    const std::string text = log();
    EXPECT_NE(text.find("level=WARN category=app message=\"Could not configure the launch-at-login default\" "
                        "error=\"Could not save the launch-at-login default: "),
              std::string::npos)
        << text;
}

TEST_F(LaunchAtLoginDefault, AFailedEnableTakesTheMarkerBackSoTheNextStartTriesAgain) {
    std::filesystem::create_directories(app_folder);
    const auto marker = app_folder / ".launch-at-login-default-configured";
    // Here the marker can be written but the entry cannot, the reverse of the test above.
    LaunchAtLogin blocked{unwritable_folder(dir) / "autostart" / "com.brivel.kestrelon.desktop",
                          "/usr/bin/kestrelon"};
    apply_launch_at_login_default(marker, blocked, logger);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_NE(
        log().find("level=WARN category=app message=\"Could not configure the launch-at-login default\""),
        std::string::npos);

    // Same marker path, now with an entry that can be written. Had the failed attempt left its
    // marker behind, this call would do nothing and the entry would stay off.
    apply_launch_at_login_default(marker, launch, logger);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(launch.is_enabled(), true);
}

}  // namespace
