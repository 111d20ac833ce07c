#include <gtest/gtest.h>

#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::platform;
using kestrelon::test_support::TempDir;

TEST(ReadBounded, ReadsAFileUpToItsLimit) {
    TempDir dir;
    auto path = dir.write("exact.txt", std::string(100, 'x'));
    auto text = read_bounded(path, 100);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 100u);
}

TEST(ReadBounded, RefusesFilesOverTheLimitMissingFilesAndFolders) {
    TempDir dir;
    auto path = dir.write("big.txt", std::string(101, 'x'));

    auto too_large = read_bounded(path, 100);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, ErrorKind::TooLarge);

    auto missing = read_bounded(dir.path() / "nothing.txt", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_NE(missing.error().message.find("nothing.txt"), std::string::npos);

    auto folder = read_bounded(dir.path(), 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);
}
