/*
 * Pins what the desktop shell starts with: product identity, content security policy and the
 * properties of its four windows. The window test flattens each definition into one line of text
 * and compares the whole list, so the order of the windows counts too. The start log test runs the
 * logger on a fake clock and a temporary directory and ties the logged version to the one in the
 * about data.
 */
#include "kestrelon/desktop/shell_configuration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;

namespace {

TEST(ShellConfiguration, DefinesFourHiddenWindowsAndOnlySettingsHasAFrame) {
    const ShellConfiguration config = build_shell_config();
    EXPECT_EQ(config.product_name, "Kestrelon");
    EXPECT_EQ(config.version, "0.1.29");
    EXPECT_EQ(config.identifier, "com.brivel.kestrelon");
    EXPECT_EQ(config.security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'");

    // A flag adds its word only when set, so a missing word means false. The cast to int drops any
    // fraction, and an absent minimum prints as 0, just as a minimum of zero would.
    std::vector<std::string> rows;
    for (const WindowDefinition& window : config.windows) {
        // Visibility and drag and drop are checked here because the row text does not carry them.
        EXPECT_FALSE(window.visible) << window.label;
        EXPECT_TRUE(window.drag_drop_enabled) << window.label;
        rows.push_back(window.label + " " + window.url + " " + window.title + " " +
                       std::to_string(int(window.width)) + "x" + std::to_string(int(window.height)) +
                       " min " + std::to_string(int(window.min_width.value_or(0))) + "x" +
                       std::to_string(int(window.min_height.value_or(0))) + (window.center ? " center" : "") +
                       (window.resizable ? " resizable" : "") + (window.decorations ? " frame" : "") +
                       (window.transparent ? " transparent" : "") + (window.always_on_top ? " on-top" : "") +
                       (window.skip_taskbar ? " no-taskbar" : ""));
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{
                  "main index.html Kestrelon 1x1 min 0x0 no-taskbar",
                  "tray-panel tray.html Kestrelon 406x320 min 0x0 transparent on-top no-taskbar",
                  "token-history history.html Token History 820x580 min 760x420 center resizable transparent",
                  "settings settings.html Settings 800x620 min 560x420 center resizable frame",
              }));
}

TEST(ShellConfiguration, StartEntryNamesTheVersionAboutShows) {
    kestrelon::test_support::TempDir dir;
    kestrelon::test_support::FakeClock clock{1'741'064'767};
    DiagnosticLogger logger(dir.path() / "kestrelon.log", clock, [](std::string_view) {});
    log_desktop_start(logger);
    EXPECT_EQ(kestrelon::test_support::read_text(dir.path() / "kestrelon.log"),
              "2025-03-04T05:06:07.000Z level=INFO category=app message=\"Kestrelon desktop starting\" "
              "platform=\"linux\" version=\"" +
                  desktop_app_info()["version"].get<std::string>() + "\"\n");
    // The comparison above takes its version from the about data, so only this literal notices
    // when both change together.
    EXPECT_EQ(desktop_app_info()["version"], "0.1.29");
}

}  // namespace
