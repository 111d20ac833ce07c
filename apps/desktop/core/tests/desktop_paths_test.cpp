/*
 * Checks how file locations follow from environment variables, using Environment objects built
 * from maps in the tests. A table takes diagnostic_log_path through its order of fallbacks. The
 * plain tests then look at the set of paths from desktop_paths, with and without a runtime folder,
 * and at its error when no base folder is known.
 */
#include "kestrelon/desktop/desktop_paths.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::desktop;
using kestrelon::platform::Environment;
using Variables = std::map<std::string, std::string>;

namespace {

// One row of the table. The name becomes the end of the test's name, so it must be unique and hold
// only letters and digits. GoogleTest finds PrintTo through the type and shows the name instead of
// raw bytes.
struct LogPathCase {
    const char* name;
    Variables variables;
    const char* expected;
    friend void PrintTo(const LogPathCase& row, std::ostream* out) { *out << row.name; }
};

class LogPath : public ::testing::TestWithParam<LogPathCase> {};

TEST_P(LogPath, FollowsLocalAppDataThenTheXdgStateFolderThenTheTemporaryFolder) {
    EXPECT_EQ(diagnostic_log_path(Environment(GetParam().variables)), GetParam().expected);
}

// Rows go from the highest priority to the lowest. A LOCALAPPDATA that is set but empty still wins
// over HOME and gives a relative path. A relative XDG_STATE_HOME is skipped: "state" with
// HOME=/home/u leads to /home/u/.local/state. Without these, TMPDIR is taken, and /tmp comes last.
INSTANTIATE_TEST_SUITE_P(
    Rows, LogPath,
    ::testing::Values(
        LogPathCase{"LocalAppDataWins",
                    {{"LOCALAPPDATA", "/data/local"}, {"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}},
                    "/data/local/Kestrelon/Logs/kestrelon.log"},
        LogPathCase{"EmptyLocalAppDataIsUsedUnchanged",
                    {{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}},
                    "Kestrelon/Logs/kestrelon.log"},
        LogPathCase{"XdgStateHome",
                    {{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}},
                    "/state/Kestrelon/Logs/kestrelon.log"},
        LogPathCase{"RelativeXdgStateHomeIsIgnored",
                    {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
                    "/home/u/.local/state/Kestrelon/Logs/kestrelon.log"},
        LogPathCase{
            "NoHomeFallsBackToTmpdir", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/Kestrelon/Logs/kestrelon.log"},
        LogPathCase{"NothingAtAll", {}, "/tmp/Kestrelon/Logs/kestrelon.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopPaths, PlaceTheAppFolderLockAndAutostartEntryInTheXdgFolders) {
    // If desktop_paths returned an error, value() would throw and fail the test before the
    // comparisons.
    const auto paths = desktop_paths(Environment(Variables{{"HOME", "/home/u"},
                                                           {"XDG_DATA_HOME", "/data"},
                                                           {"XDG_CONFIG_HOME", "/config"},
                                                           {"XDG_RUNTIME_DIR", "/run/user/1000"}}))
                           .value();
    EXPECT_EQ(paths.app_folder, "/data/com.brivel.kestrelon");
    // The lock and the socket share a subfolder of the runtime folder, which other programs use
    // too.
    EXPECT_EQ(paths.instance_lock_file, "/run/user/1000/kestrelon/desktop.lock");
    EXPECT_EQ(paths.instance_socket_file, "/run/user/1000/kestrelon/desktop.socket");
    EXPECT_EQ(paths.autostart_entry, "/config/autostart/com.brivel.kestrelon.desktop");
    EXPECT_EQ(paths.launch_at_login_marker, "/data/com.brivel.kestrelon/.launch-at-login-default-configured");
    EXPECT_EQ(paths.service_integration_file, "/data/com.brivel.kestrelon/service-integration.json");
    // XDG_STATE_HOME is not set here, so the log falls back to HOME although the data and config
    // folders are given.
    EXPECT_EQ(paths.log_file, "/home/u/.local/state/Kestrelon/Logs/kestrelon.log");
}

TEST(DesktopPaths, WithoutARuntimeFolderTheLockLiesInTheAppFolder) {
    const auto paths = desktop_paths(Environment(Variables{{"HOME", "/home/u"}})).value();
    EXPECT_EQ(paths.app_folder, "/home/u/.local/share/com.brivel.kestrelon");
    // The app folder already belongs to this program, so the lock lies directly in it, without the
    // subfolder used under the runtime folder.
    EXPECT_EQ(paths.instance_lock_file, "/home/u/.local/share/com.brivel.kestrelon/desktop.lock");
    EXPECT_EQ(paths.autostart_entry, "/home/u/.config/autostart/com.brivel.kestrelon.desktop");
}

TEST(DesktopPaths, WithoutAnyHomeTheAppFolderCannotBeLocated) {
    // Unlike the log path, the app folder has no temporary fallback, so an empty environment gives
    // an error.
    EXPECT_EQ(desktop_paths(Environment(Variables{})).error(),
              "Could not locate the local application data directory");
}

}  // namespace
