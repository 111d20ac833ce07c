/*
 * Tests how load_settings_file sorts what it finds at the settings path into missing, loaded,
 * damaged or unreadable, and what then happens to the file. A test may put something at file,
 * calls load, then looks at the returned source, the disk or the log text. Damaged content is
 * moved to a name stamped with the clock's time, while a folder stays where it is.
 */
#include "kestrelon/integration/settings_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::desktop::DiagnosticLogger;
using kestrelon::desktop::log_entry_of;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

// A reader that takes "{}" and names the place of anything else as the strict reader does.
std::optional<std::string> must_be_braces(std::string_view text) {
    if (text == "{}")
        return std::nullopt;
    return "invalid type: expected struct SavedIntegrationSettings at line 2 column 7";
}

class SettingsFile : public ::testing::Test {
protected:
    // Declaration order is initialization order: logger needs dir and clock, and file needs dir.
    TempDir dir;
    FakeClock clock{1'765'000'000};  // 2025-12-06T05:46:40Z
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    std::filesystem::path file = dir.path() / "service-integration.json";

    LoadedSettings load() { return load_settings_file(file, must_be_braces, clock, log_entry_of(logger)); }
    std::string log() { return read_text(dir.path() / "kestrelon.log"); }
};

TEST_F(SettingsFile, AMissingFileGivesTheDefaultsAndIsNotCreated) {
    EXPECT_EQ(load().source, SettingsSource::Missing);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, ARecordTheReaderTakesIsLoadedAndLeftInPlace) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before load runs.
    std::ofstream(file) << "{}";
    EXPECT_EQ(load().source, SettingsSource::Loaded);
    EXPECT_EQ(read_text(file), "{}");
    EXPECT_TRUE(log().empty());
}

TEST_F(SettingsFile, ARefusedFileIsMovedAsideAndLoggedWithThePlaceTheReaderNamed) {
    std::ofstream(file) << "{\"basicEnabled\": tr";
    const auto loaded = load();
    EXPECT_EQ(loaded.source, SettingsSource::Damaged);

    const auto aside = dir.path() / "service-integration.json.damaged-20251206T054640Z";
    EXPECT_EQ(loaded.damaged_copy, aside);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_text(aside), "{\"basicEnabled\": tr");

    const std::string text = log();
    EXPECT_NE(
        text.find(" level=ERROR category=app message=\"Settings file is damaged; using the defaults\" "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" line=\"2\""), std::string::npos) << text;
    EXPECT_NE(text.find(" column=\"7\""), std::string::npos) << text;
    EXPECT_NE(text.find(" moved_to=\"" + aside.string() + "\""), std::string::npos) << text;
}

TEST_F(SettingsFile, AFileLargerThanWeEverWriteIsDamagedWithoutAPlace) {
    std::ofstream(file) << std::string(5 * 1024 * 1024, ' ');
    const auto loaded = load();
    EXPECT_EQ(loaded.source, SettingsSource::Damaged);
    EXPECT_FALSE(std::filesystem::exists(file));
    const std::string text = log();
    EXPECT_NE(text.find("message=\"Settings file is damaged; using the defaults\""), std::string::npos)
        << text;
    EXPECT_EQ(text.find(" line="), std::string::npos) << text;
}

TEST_F(SettingsFile, ASecondDamageInTheSameSecondKeepsTheFirstCopy) {
    std::ofstream(file) << "first";
    ASSERT_EQ(load().source, SettingsSource::Damaged);
    std::ofstream(file) << "second";
    // Both loads get the same stamp, so the second copy needs another name, which the test learns
    // from damaged_copy. A plain rename to the stamped name would replace the first copy.
    const auto loaded = load();
    EXPECT_EQ(read_text(dir.path() / "service-integration.json.damaged-20251206T054640Z"), "first");
    EXPECT_EQ(read_text(loaded.damaged_copy), "second");
}

TEST_F(SettingsFile, AFolderInItsPlaceIsLoggedAndGivesTheDefaultsAndIsLeftInPlace) {
    std::filesystem::create_directories(file);
    const auto loaded = load();
    // A folder exists but cannot be read as a file, so it does not count as Damaged and is not
    // moved aside.
    EXPECT_EQ(loaded.source, SettingsSource::Unreadable);
    EXPECT_TRUE(std::filesystem::is_directory(file));

    const std::string text = log();
    EXPECT_NE(text.find(" level=ERROR category=app message=\"Settings file could not be read; using the "
                        "defaults\" error=\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" path=\"" + file.string() + "\""), std::string::npos) << text;
}

}  // namespace
