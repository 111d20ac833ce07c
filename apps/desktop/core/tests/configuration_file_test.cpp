/*
 * Exercises read_configuration_file on real files in a temporary directory: the grant check, the
 * accepted kind of file, the size limit, the encoding and system errors. Most tests go through
 * read_granted, which grants and reads in one step, so a refusal there comes from the file itself.
 * Failures are compared by message.
 */
#include "kestrelon/desktop/configuration_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::test_support::TempDir;

namespace {

class ConfigurationFile : public ::testing::Test {
protected:
    TempDir dir;
    GrantedFiles granted;

    // Grants and reads with the same string, because a grant is matched by window label and by the
    // exact spelling of the path.
    std::expected<std::string, std::string> read_granted(const std::filesystem::path& path) {
        granted.grant("settings", path.string());
        return read_configuration_file(granted, "settings", path.string());
    }
};

TEST_F(ConfigurationFile, ReadsTheWholeTextOfAGrantedJsonFile) {
    // The capital extension must be accepted, and the final newline must come back with the text.
    const auto file = dir.write("conn.JSON", "{\"endpoint\": \"https://example.test\"}\n");
    EXPECT_EQ(read_granted(file), "{\"endpoint\": \"https://example.test\"}\n");
}

TEST_F(ConfigurationFile, RefusesAPathTheWindowWasNotGiven) {
    const auto file = dir.write("conn.json", "{}");
    // A grant to one window label does not count for another.
    granted.grant("tray-panel", file.string());
    EXPECT_EQ(read_configuration_file(granted, "settings", file.string()).error(),
              "Select a JSON configuration file.");
    // The same file by another spelling is another path.
    granted.grant("settings", file.string());
    // The path operator keeps the dot, so this string differs from the granted one.
    EXPECT_EQ(read_configuration_file(granted, "settings", (dir.path() / "." / "conn.json").string()).error(),
              "Select a JSON configuration file.");
}

TEST_F(ConfigurationFile, RefusesWhatIsNoJsonFile) {
    const auto text_file = dir.write("notes.txt", "{}");
    const auto no_extension = dir.write("json", "{}");
    std::filesystem::create_directories(dir.path() / "folder.json");
    // The target is a proper JSON file, so the refusal is due to the link itself.
    std::filesystem::create_symlink(dir.write("target.json", "{}"), dir.path() / "link.json");
    ::mkfifo((dir.path() / "pipe.json").c_str(), 0600);
    // Nothing writes to the pipe, so a plain blocking open for reading would hang here instead of
    // answering.
    for (const auto& path : {text_file, no_extension, dir.path() / "folder.json", dir.path() / "link.json",
                             dir.path() / "pipe.json", dir.path() / "..", dir.path() / ""}) {
        EXPECT_EQ(read_granted(path).error(), "Select a JSON configuration file.") << path;
    }
}

TEST_F(ConfigurationFile, AcceptsExactlyOneMebibyteAndNoMore) {
    // The limit is inclusive: 1,048,576 bytes pass and one more fails. Blanks alone are no JSON
    // document, so success also shows that the syntax is not checked here.
    EXPECT_EQ(read_granted(dir.write("max.json", std::string(1'048'576, ' ')))->size(), 1'048'576u);
    EXPECT_EQ(read_granted(dir.write("big.json", std::string(1'048'577, ' '))).error(),
              "The configuration file must be smaller than 1 MB.");
}

TEST_F(ConfigurationFile, RefusesTextThatIsNotUtf8) {
    // The byte 0xFC cannot occur in UTF-8, and the escape ends before the l, which is no hex
    // digit.
    EXPECT_EQ(read_granted(dir.write("latin1.json", "{\"name\": \"M\xFCller\"}")).error(),
              "The configuration file must contain valid UTF-8 text.");
}

TEST_F(ConfigurationFile, AnswersTheSystemsTextForOtherFailures) {
    const auto missing = read_granted(dir.path() / "gone.json");
    // Stops the test here, since error() may only be called when there is no value.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
