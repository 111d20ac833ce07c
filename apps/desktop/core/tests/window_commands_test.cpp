/*
 * Checks the commands that show, hide, rename and drag the auxiliary windows. Each test runs a
 * command on a fake host and compares the journal of requests, which fixes both their order and
 * the point where a failure ends the command. Commands that show or drag a window report a missing
 * one as an error, while hiding and renaming treat it as success.
 */
#include "kestrelon/desktop/window_commands.hpp"

#include <gtest/gtest.h>

#include "fake_shell_host.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;

namespace {

using Journal = std::vector<std::string>;

// The provider is selected while the window is still hidden, so the page has its selection before
// it appears. The "?." in the scripts makes the call do nothing when the page has not defined that
// function.
TEST(ShowTokenHistory, WithoutArgumentsSelectsCodexDefaultThenShowsTheWindow) {
    FakeShellHost host;
    ASSERT_TRUE(show_token_history(host, std::nullopt, std::nullopt));
    EXPECT_EQ(host.journal(),
              (Journal{"script token-history window.setKestrelonHistoryProvider?.(\"codex\", \"default\")",
                       "hide tray-panel", "taskbar token-history",
                       "script token-history window.activateKestrelonHistory?.()", "show token-history",
                       "unminimize token-history", "focus token-history"}));
}

TEST(ShowTokenHistory, PassesProviderAndInstanceAsJsonStringLiterals) {
    EXPECT_EQ(history_provider_script("claude_code", "default"),
              "window.setKestrelonHistoryProvider?.(\"claude_code\", \"default\")");
    EXPECT_EQ(history_provider_script("", "default"),
              "window.setKestrelonHistoryProvider?.(\"\", \"default\")");
    // Quotes and backslashes are escaped, while the apostrophes and brackets in the second value
    // stay plain text because the literal is enclosed in double quotes.
    EXPECT_EQ(history_provider_script("a\"b\\c", "x'); alert(1); ('"),
              "window.setKestrelonHistoryProvider?.(\"a\\\"b\\\\c\", \"x'); alert(1); ('\")");
    // The line break becomes the two characters \n, since a raw one would end the JavaScript
    // literal early. U+2028 passes through as it is.
    EXPECT_EQ(history_provider_script("line\nbreak\u2028", "i"),
              "window.setKestrelonHistoryProvider?.(\"line\\nbreak\u2028\", \"i\")");
}

// The provider script comes first, so its failure ends the command before the tray panel is
// hidden.
TEST(ShowTokenHistory, AFailedProviderScriptShowsNothing) {
    FakeShellHost host;
    host.set_visible(kTrayPanelWindow, true);
    host.failures["script"] = "page is gone";
    EXPECT_EQ(show_token_history(host, "codex", std::nullopt).error(), "page is gone");
    EXPECT_TRUE(host.visible(kTrayPanelWindow));
    EXPECT_FALSE(host.visible(kTokenHistoryWindow));
}

// A missing window takes another path than a failed script: the panel is hidden first, then the
// error is returned.
TEST(ShowTokenHistory, AMissingWindowStillHidesThePanelAndRunsNoScript) {
    FakeShellHost host({kMainWindow, kTrayPanelWindow});
    host.set_visible(kTrayPanelWindow, true);
    EXPECT_EQ(show_token_history(host, "claude_code", std::nullopt).error(),
              "Kestrelon window was not created: token-history");
    EXPECT_EQ(host.journal(), (Journal{"hide tray-panel"}));
}

// Unlike the history command, this one hides the panel before it runs any script.
TEST(ShowSettings, HidesTheOpenPanelAndBringsTheGeneralSectionToTheFront) {
    FakeShellHost host;
    host.set_visible(kTrayPanelWindow, true);
    ASSERT_TRUE(show_settings(host));
    EXPECT_FALSE(host.visible(kTrayPanelWindow));
    EXPECT_TRUE(host.visible(kSettingsWindow));
    EXPECT_EQ(host.journal(), (Journal{"hide tray-panel", "taskbar settings",
                                       "script settings window.showKestrelonSettingsSection?.('general')",
                                       "show settings", "unminimize settings", "focus settings"}));
}

// Hiding the panel and choosing the section are best effort, but a refused show ends the command:
// neither unminimize nor focus follows it.
TEST(ShowSettings, IgnoresFailedPanelHideAndScriptButStopsAtAFailedShow) {
    FakeShellHost host;
    host.failures["hide"] = "hide refused";
    host.failures["script"] = "no page";
    host.failures["show"] = "show refused";
    EXPECT_EQ(show_settings(host).error(), "show refused");
    EXPECT_EQ(host.journal().back(), "show settings");
}

struct LabelCase {
    const char* name;
    std::string label;
    bool refused;
    friend void PrintTo(const LabelCase& row, std::ostream* out) { *out << row.name; }
};

class HideAuxiliaryWindow : public ::testing::TestWithParam<LabelCase> {};

TEST_P(HideAuxiliaryWindow, HidesOnlyTheThreeAuxiliaryWindows) {
    FakeShellHost host;
    // Making the window visible first gives the hide something to change. This setup adds no
    // journal entry, so the check for an empty journal below still holds.
    host.set_visible(GetParam().label, true);
    const auto hidden = hide_auxiliary_window(host, GetParam().label);
    if (GetParam().refused) {
        EXPECT_EQ(hidden.error(), "Only auxiliary Kestrelon windows may be hidden.");
        // A refused label is turned away before any request is made to the host.
        EXPECT_TRUE(host.journal().empty());
    } else {
        EXPECT_TRUE(hidden);
        EXPECT_FALSE(host.visible(GetParam().label));
    }
}

// Labels must match exactly. Neither case nor surrounding blanks are evened out, so "Settings" and
// "settings " are refused.
INSTANTIATE_TEST_SUITE_P(Rows, HideAuxiliaryWindow,
                         ::testing::Values(LabelCase{"TrayPanel", "tray-panel", false},
                                           LabelCase{"TokenHistory", "token-history", false},
                                           LabelCase{"Settings", "settings", false},
                                           LabelCase{"MainIsNotAuxiliary", "main", true},
                                           LabelCase{"CapitalLetter", "Settings", true},
                                           LabelCase{"TrailingBlank", "settings ", true},
                                           LabelCase{"Empty", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The label is allowed but has no window. A window that does not exist counts as hidden, so the
// command succeeds without a request.
TEST(HideAuxiliaryWindowMissing, SucceedsWithoutAWindow) {
    FakeShellHost host({kMainWindow});
    EXPECT_TRUE(hide_auxiliary_window(host, "settings"));
    EXPECT_TRUE(host.journal().empty());
}

// Blank covers tabs and the ideographic space U+3000 as well as plain spaces. A title with any
// other text keeps its outer spaces, unlike the tray tooltip, which is trimmed.
TEST(SettingsTitle, BlankTitlesBecomeSettingsAndOthersStayAsSent) {
    EXPECT_EQ(settings_title_for(""), "Settings");
    EXPECT_EQ(settings_title_for("   "), "Settings");
    EXPECT_EQ(settings_title_for("\t\u3000"), "Settings");
    EXPECT_EQ(settings_title_for("  设置 Kestrelon  "), "  设置 Kestrelon  ");

    FakeShellHost host;
    ASSERT_TRUE(set_settings_title(host, "   "));
    EXPECT_EQ(host.journal(), (Journal{"title settings Settings"}));

    // A missing settings window is no error here, and no title request is made.
    FakeShellHost without({kMainWindow});
    EXPECT_TRUE(set_settings_title(without, "Einstellungen"));
    EXPECT_TRUE(without.journal().empty());
}

TEST(HistoryWindowDrag, StartsTheSystemMoveOrNamesTheMissingWindow) {
    FakeShellHost host;
    ASSERT_TRUE(start_history_window_drag(host));
    EXPECT_EQ(host.journal(), (Journal{"drag token-history"}));

    // Dragging needs the window, so here its absence is reported by label.
    FakeShellHost without({kMainWindow});
    EXPECT_EQ(start_history_window_drag(without).error(), "Kestrelon window was not created: token-history");
}

}  // namespace
