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
using nlohmann::json;

namespace {

std::optional<std::string> must_be_object(const json& document) {
    if (document.is_object())
        return std::nullopt;
    return std::string("invalid type: expected struct SavedIntegrationSettings");
}

class SettingsFile : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock{1'765'000'000};  // 2025-12-06T05:46:40Z
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    std::filesystem::path file = dir.path() / "service-integration.json";

    LoadedSettings load() { return load_settings_file(file, must_be_object, clock, log_entry_of(logger)); }
    std::string log() { return read_text(dir.path() / "kestrelon.log"); }
};

TEST_F(SettingsFile, AMissingFileGivesTheDefaultsAndIsNotCreated) {
    EXPECT_EQ(load().source, SettingsSource::Missing);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, AValidRecordFollowedByBlanksIsLoaded) {
    std::ofstream(file) << "{\"basicEnabled\": true}\r\n\t \n";
    const auto loaded = load();
    EXPECT_EQ(loaded.source, SettingsSource::Loaded);
    EXPECT_EQ(loaded.document, (json{{"basicEnabled", true}}));
    EXPECT_TRUE(log().empty());
}

struct DamageCase {
    const char* name;
    std::string content;
    const char* line;
    const char* column;
    friend void PrintTo(const DamageCase& row, std::ostream* out) { *out << row.name; }
};

class DamagedSettingsFile : public SettingsFile, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSettingsFile, IsMovedAsideLoggedWithItsPositionAndReplacedByTheDefaults) {
    std::ofstream(file) << GetParam().content;
    const auto loaded = load();
    EXPECT_EQ(loaded.source, SettingsSource::Damaged);
    EXPECT_TRUE(loaded.document.is_null());

    const auto aside = dir.path() / "service-integration.json.damaged-20251206T054640Z";
    EXPECT_EQ(loaded.damaged_copy, aside);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_text(aside), GetParam().content);

    const std::string text = log();
    EXPECT_NE(
        text.find(" level=ERROR category=app message=\"Settings file is damaged; using the defaults\" "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(" column=\"") + GetParam().column + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(" line=\"") + GetParam().line + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(" moved_to=\"" + aside.string() + "\""), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedSettingsFile,
                         ::testing::Values(DamageCase{"CutOffDocument", "{\n  \"basicEnabled\": tr", "2",
                                                      "21"},
                                           DamageCase{"TextAfterTheRecord", "{}\nx", "2", "1"},
                                           DamageCase{"EmptyFile", "", "1", "1"},
                                           DamageCase{"NotTheRecord", "\n  [1, 2]", "2", "3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, ASecondDamageInTheSameSecondKeepsTheFirstCopy) {
    std::ofstream(file) << "first";
    ASSERT_EQ(load().source, SettingsSource::Damaged);
    std::ofstream(file) << "second";
    const auto loaded = load();
    EXPECT_EQ(read_text(dir.path() / "service-integration.json.damaged-20251206T054640Z"), "first");
    EXPECT_EQ(read_text(loaded.damaged_copy), "second");
}

TEST_F(SettingsFile, AFolderInItsPlaceIsLoggedAndGivesTheDefaultsAndIsLeftInPlace) {
    std::filesystem::create_directories(file);
    const auto loaded = load();
    EXPECT_EQ(loaded.source, SettingsSource::Unreadable);
    EXPECT_TRUE(loaded.document.is_null());
    EXPECT_TRUE(std::filesystem::is_directory(file));

    const std::string text = log();
    EXPECT_NE(text.find(" level=ERROR category=app message=\"Settings file could not be read; using the "
                        "defaults\" error=\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" path=\"" + file.string() + "\""), std::string::npos) << text;
}

}  // namespace
