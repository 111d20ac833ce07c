/*
 * Checks how the configuration folder is chosen from environment variables and from what lies in
 * the home folder, and which cache paths follow from it. For the default location, rows build a
 * real temporary home and compare the candidates found, including the limits on how many entries
 * are examined and kept. For the overrides, rows only set variables, since the answer depends on
 * their precedence. The last tests cover what counts as an absolute path, on text alone.
 */
#include "kestrelon/claude_code/config_location.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using Vars = std::map<std::string, std::string>;

namespace fs = std::filesystem;
using platform::Environment;
using test_support::TempDir;

// A home folder built for one row, with the names the row expects relative to it.
struct LocationCase {
    std::string name;
    // A function and not a list of files, because a row may also need empty folders or links, and
    // the home's path is known only when the test runs.
    std::function<void(const TempDir&)> build;
    std::vector<std::string> candidates;  // relative to the home folder
    // In these rows true exactly when there is more than one candidate.
    bool ambiguous;
};

// Found by argument-dependent lookup; it keeps GoogleTest from dumping the bytes of a row that
// holds a std::function.
void PrintTo(const LocationCase& row, std::ostream* out) {
    *out << row.name;
}

// The marker may name a nested path: "projects/x.jsonl" also brings the projects folder into
// being. The content is irrelevant to the rows, which vary only names and places.
void marked(const TempDir& home, const std::string& folder, const std::string& marker = "settings.json") {
    home.write(folder + "/" + marker, "{}");
}

class DefaultLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(DefaultLocation, ListsTheDefaultFolderFirstThenQualifyingSiblingsSorted) {
    TempDir home;
    GetParam().build(home);
    // HOME is the only variable, so no override can take the place of the default search.
    auto location = resolve_claude_config_dir(Environment(Vars{{"HOME", home.path().string()}}));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->source, ConfigSource::Default);
    // Holds even if the folder does not exist, as in EmptyHome: the default is named, not searched
    // for.
    EXPECT_EQ(location->directory, home.path() / ".claude");
    std::vector<std::string> relative;
    // Made relative so that the rows can state plain names; the temporary home has a different
    // path in each run.
    for (const auto& candidate : location->candidates)
        relative.push_back(candidate.lexically_relative(home.path()).string());
    EXPECT_EQ(relative, GetParam().candidates);
    EXPECT_EQ(location->ambiguous, GetParam().ambiguous);
}

// Siblings follow ".claude" in sorted order, and ".claude" comes first even when it is not on
// disk. A sibling needs both a fitting name and a marker, which the last two rows take away one at
// a time.
INSTANTIATE_TEST_SUITE_P(
    Trees, DefaultLocation,
    testing::Values(
        LocationCase{"EmptyHome", [](const TempDir&) {}, {".claude"}, false},
        LocationCase{
            "OnlyTheDefaultFolder", [](const TempDir& home) { marked(home, ".claude"); }, {".claude"}, false},
        LocationCase{"SiblingWithSettings",
                     [](const TempDir& home) {
                         marked(home, ".claude");
                         marked(home, ".claude-work");
                     },
                     {".claude", ".claude-work"},
                     true},
        LocationCase{"SiblingsWithoutDefaultFolderAreSortedAfterIt",
                     [](const TempDir& home) {
                         // Made before ".claude-a", so the order of creation cannot pass for the
                         // sorted order.
                         marked(home, ".claude-b", "history.jsonl");
                         marked(home, ".claude-a", "projects/x.jsonl");
                     },
                     {".claude", ".claude-a", ".claude-b"},
                     true},
        LocationCase{"EachMarkerCounts",
                     [](const TempDir& home) {
                         marked(home, ".claude1", "stats-cache.json");
                         // Left empty on purpose: the projects folder itself is the marker, with
                         // no file in it.
                         fs::create_directories(home.path() / ".claude2" / "projects");
                     },
                     {".claude", ".claude1", ".claude2"},
                     true},
        LocationCase{"FolderWithoutMarkerFileAndLinkAddNothing",
                     [](const TempDir& home) {
                         // Has content, but none of the markers, so it does not qualify.
                         fs::create_directories(home.path() / ".claude-old" / "misc");
                         home.write(".claude.json", "{}");
                         // The target does have a marker, so ".claude-x" can be left out only
                         // because it is a link.
                         marked(home, "real");
                         fs::create_directory_symlink(home.path() / "real", home.path() / ".claude-x");
                     },
                     {".claude"},
                     false},
        LocationCase{"ShortOrOtherNamesAddNothing",
                     [](const TempDir& home) {
                         // All three folders have a marker, so only the name rules them out: one
                         // letter short, no leading dot, and a capital letter.
                         marked(home, ".claud");
                         marked(home, "claude-work");
                         marked(home, ".Claude-work");
                     },
                     {".claude"},
                     false}),
    [](const auto& row) { return row.param.name; });

TEST(DefaultLocationLimits, KeepsTheFirstFifteenQualifyingSiblingsInListingOrder) {
    TempDir home;
    for (int index = 0; index < 20; ++index)
        marked(home, ".claude-" + std::to_string(100 + index));
    // The listing order is the file system's; the kept ones are the first fifteen of it, sorted.
    std::vector<fs::path> listed;
    // Repeats the listing the resolver will make. The expectation relies on an unchanged folder
    // being listed in the same order both times.
    for (const auto& entry : fs::directory_iterator(home.path()))
        listed.push_back(entry.path());
    // Cut before sorting. Sorting first would keep the fifteen smallest names, not the first
    // fifteen listed, and the two sets may differ.
    listed.resize(15);
    std::sort(listed.begin(), listed.end());
    // Added after the cut, because the default folder does not use up one of the fifteen places: 1
    // + 15 = 16 candidates in all.
    listed.insert(listed.begin(), home.path() / ".claude");

    auto location = resolve_claude_config_dir(Environment(Vars{{"HOME", home.path().string()}}));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->candidates, listed);
}

// The 200 plain files use up the limit although none of them qualifies, since it counts entries
// looked at and not siblings found.
TEST(DefaultLocationLimits, ExaminesOnlyTheFirstSixtyFourEntries) {
    TempDir home;
    for (int index = 0; index < 200; ++index)
        home.write("file-" + std::to_string(index), "");
    marked(home, ".claude-late");
    // Counts the entries listed before the sibling. At 63 it is the sixty-fourth entry and still
    // examined, giving 2 candidates; at 64 it comes too late and only the default remains.
    std::size_t position = 0;
    for (const auto& entry : fs::directory_iterator(home.path())) {
        if (entry.path().filename() == ".claude-late")
            break;
        ++position;
    }
    auto location = resolve_claude_config_dir(Environment(Vars{{"HOME", home.path().string()}}));
    ASSERT_TRUE(location);
    // Whether the sibling is seen depends only on where the listing puts it.
    EXPECT_EQ(location->candidates.size(), position < 64 ? 2u : 1u);
}

struct OverrideCase {
    std::string name;
    std::map<std::string, std::string> variables;
    // No value means that no location may be found; the test then returns early and does not look
    // at source or ambiguous.
    std::optional<std::string> directory;
    ConfigSource source;
    bool ambiguous;
};

void PrintTo(const OverrideCase& row, std::ostream* out) {
    *out << row.name;
}

class ConfigOverride : public testing::TestWithParam<OverrideCase> {};

TEST_P(ConfigOverride, ChoosesTheFolderAsTheVariablesSay) {
    auto location = resolve_claude_config_dir(Environment(GetParam().variables));
    if (!GetParam().directory) {
        EXPECT_FALSE(location);
        return;
    }
    ASSERT_TRUE(location);
    EXPECT_EQ(location->directory, fs::path(*GetParam().directory));
    EXPECT_EQ(location->source, GetParam().source);
    EXPECT_EQ(location->ambiguous, GetParam().ambiguous);
    // An override names one folder and starts no search for siblings, so the list holds just that
    // folder, even where the row is ambiguous.
    if (GetParam().source != ConfigSource::Default) {
        EXPECT_EQ(location->candidates, std::vector<fs::path>{location->directory});
    }
}

// Precedence runs from KESTRELON_CLAUDE_CONFIG_DIR over CLAUDE_CONFIG_DIR to HOME and then
// USERPROFILE. An empty override counts as unset and passes on to the next variable. An empty HOME
// does not: it ends the search without a location, even though USERPROFILE is set. A relative
// override is accepted but marked ambiguous, while a relative home is refused.
INSTANTIATE_TEST_SUITE_P(
    Variables, ConfigOverride,
    testing::Values(
        OverrideCase{"KestrelonOverrideAbsolute",
                     {{"KESTRELON_CLAUDE_CONFIG_DIR", "/cfg"}, {"HOME", "/nonexistent-home"}},
                     "/cfg",
                     ConfigSource::KestrelonOverride,
                     false},
        OverrideCase{"KestrelonOverrideRelativeIsAmbiguous",
                     {{"KESTRELON_CLAUDE_CONFIG_DIR", "claude-cfg"}},
                     "claude-cfg",
                     ConfigSource::KestrelonOverride,
                     true},
        OverrideCase{"KestrelonOverrideWinsOverClaudeConfigDir",
                     {{"KESTRELON_CLAUDE_CONFIG_DIR", "/first"}, {"CLAUDE_CONFIG_DIR", "/second"}},
                     "/first",
                     ConfigSource::KestrelonOverride,
                     false},
        OverrideCase{"EmptyKestrelonOverrideIsIgnored",
                     {{"KESTRELON_CLAUDE_CONFIG_DIR", ""}, {"CLAUDE_CONFIG_DIR", "/second"}},
                     "/second",
                     ConfigSource::ClaudeConfigDir,
                     false},
        OverrideCase{
            "EmptyOverridesFallBackToHome",
            {{"KESTRELON_CLAUDE_CONFIG_DIR", ""}, {"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/nonexistent-home"}},
            "/nonexistent-home/.claude",
            ConfigSource::Default,
            false},
        OverrideCase{"UserProfileWhenHomeIsUnset",
                     {{"USERPROFILE", "/profile"}},
                     "/profile/.claude",
                     ConfigSource::Default,
                     false},
        OverrideCase{"HomeWinsOverUserProfile",
                     {{"HOME", "/home-a"}, {"USERPROFILE", "/profile"}},
                     "/home-a/.claude",
                     ConfigSource::Default,
                     false},
        // An empty or relative home would put ".claude" in whatever folder a session runs in.
        OverrideCase{"EmptyHomeGivesNoLocation",
                     {{"HOME", ""}, {"USERPROFILE", "/profile"}},
                     std::nullopt,
                     ConfigSource::Default,
                     false},
        OverrideCase{
            "RelativeHomeGivesNoLocation", {{"HOME", "home"}}, std::nullopt, ConfigSource::Default, false},
        OverrideCase{"NothingSetGivesNoLocation", {}, std::nullopt, ConfigSource::Default, false}),
    [](const auto& row) { return row.param.name; });

// The override replaces the path only if a configuration folder can be resolved: set alone,
// without a home, it gives nothing. Empty counts as unset. The usage cache ignores this variable
// and stays in the configuration folder.
TEST(StatusCachePath, HonoursTheOverrideOnlyOnceALocationIsFound) {
    EXPECT_EQ(status_cache_path(Environment(Vars{{"HOME", "/h"}})),
              fs::path("/h/.claude/kestrelon-status.json"));
    EXPECT_EQ(status_cache_path(
                  Environment(Vars{{"HOME", "/h"}, {"KESTRELON_CLAUDE_STATUS_CACHE", "/tmp/cache.json"}})),
              fs::path("/tmp/cache.json"));
    EXPECT_EQ(status_cache_path(Environment(Vars{{"HOME", "/h"}, {"KESTRELON_CLAUDE_STATUS_CACHE", ""}})),
              fs::path("/h/.claude/kestrelon-status.json"));
    EXPECT_EQ(status_cache_path(Environment(Vars{{"KESTRELON_CLAUDE_STATUS_CACHE", "/tmp/cache.json"}})),
              std::nullopt);
    EXPECT_EQ(usage_cache_path(
                  Environment(Vars{{"CLAUDE_CONFIG_DIR", "/c"}, {"KESTRELON_CLAUDE_STATUS_CACHE", "/x"}})),
              fs::path("/c/kestrelon-usage.json"));
}

struct AbsoluteCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    std::string path;
    bool absolute;
};

void PrintTo(const AbsoluteCase& row, std::ostream* out) {
    *out << row.name;
}

class WindowsAbsolutePath : public testing::TestWithParam<AbsoluteCase> {};

// The function under test takes plain text, so the Windows rules can be checked on any platform.
TEST_P(WindowsAbsolutePath, FollowsTheDriveAndPrefixRules) {
    EXPECT_EQ(is_windows_absolute_path(GetParam().path), GetParam().absolute);
}

// Backslashes are doubled by C++ escaping: the UncShare text starts with two of them. A drive
// letter needs a separator after the colon, because "D:cfg" is relative to the current folder of
// that drive. "\\Tools" fails for the opposite reason: it has a root but no drive.
INSTANTIATE_TEST_SUITE_P(Paths, WindowsAbsolutePath,
                         testing::Values(AbsoluteCase{"DriveWithBackslash", "D:\\cfg", true},
                                         AbsoluteCase{"DriveWithSlash", "C:/Tools", true},
                                         AbsoluteCase{"DriveWithoutSeparator", "D:cfg", false},
                                         AbsoluteCase{"UncShare", "\\\\server\\share", true},
                                         AbsoluteCase{"VerbatimPrefix", "\\\\?\\C:\\Tools", true},
                                         AbsoluteCase{"DevicePrefix", "\\\\.\\pipe", true},
                                         AbsoluteCase{"RootWithoutDrive", "\\Tools", false},
                                         AbsoluteCase{"Relative", "claude-cfg", false},
                                         AbsoluteCase{"Empty", "", false}),
                         [](const auto& row) { return row.param.name; });

// The same "D:\\cfg" that is absolute under the Windows rules above is relative here, as it has no
// leading slash. The empty text is checked too, since it has no first character to look at.
TEST(LinuxAbsolutePath, MeansStartingWithASlash) {
    EXPECT_TRUE(is_absolute_config_path("/cfg"));
    EXPECT_FALSE(is_absolute_config_path("cfg"));
    EXPECT_FALSE(is_absolute_config_path("D:\\cfg"));
    EXPECT_FALSE(is_absolute_config_path(""));
}

}  // namespace
}  // namespace kestrelon::claude_code
