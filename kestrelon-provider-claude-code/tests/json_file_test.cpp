#include "kestrelon/claude_code/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using usage::ProviderErrorKind;

// A JSON text of exactly `size` bytes: a string padded with spaces.
std::string json_of_size(std::size_t size) {
    return "\"x\"" + std::string(size - 3, ' ');
}

TEST(ReadJsonFile, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore) {
    TempDir dir;
    auto exact = dir.write("exact.json", json_of_size(kLargeJsonFileLimit));
    auto larger = dir.write("larger.json", json_of_size(kLargeJsonFileLimit + 1));
    auto read = read_json_file(exact, kLargeJsonFileLimit);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, "x");
    auto refused = read_json_file(larger, kLargeJsonFileLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_EQ(refused.error().text, larger.string() + " is too large");
}

TEST(ReadJsonFile, ReportsMissingFilesAndBrokenJsonByKind) {
    TempDir dir;
    auto missing = read_json_file(dir.path() / "missing.json", kSmallJsonFileLimit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::Operation);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

    auto broken = read_json_file(dir.write("broken.json", "{\"a\": "), kSmallJsonFileLimit);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_FALSE(broken.error().text.empty());

    auto not_utf8 = read_json_file(dir.write("latin1.json", "\"caf\xe9\""), kSmallJsonFileLimit);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, ProviderErrorKind::InvalidData);
}

TEST(ReadOrderedJsonFile, KeepsTheMembersInTheFilesOrder) {
    TempDir dir;
    auto path = dir.write("settings.json", R"({"zeta": 1, "alpha": {"y": 2, "b": 3}})");
    auto read = read_ordered_json_file(path, kLargeJsonFileLimit);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->dump(), R"({"zeta":1,"alpha":{"y":2,"b":3}})");
}

TEST(WriteJsonFile, CreatesMissingFoldersAndWritesTwoSpaceIndentWithoutFinalNewline) {
    TempDir dir;
    auto path = dir.path() / "a" / "b" / "file.json";
    ASSERT_TRUE(write_json_file(path, json{{"b", 1}, {"a", json::array({true})}}));
    auto text = platform::read_bounded(path, 1024);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
}

TEST(WriteJsonFile, ReplacesTheTargetOfALinkAndKeepsTheFileMode) {
    TempDir dir;
    auto target = dir.write("real/settings.json", "{}");
    fs::permissions(target, fs::perms(0600));
    auto link = dir.path() / "settings.json";
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_json_file(link, nlohmann::ordered_json{{"z", 1}, {"a", 2}}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*platform::read_bounded(target, 1024), "{\n  \"z\": 1,\n  \"a\": 2\n}");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace kestrelon::claude_code
